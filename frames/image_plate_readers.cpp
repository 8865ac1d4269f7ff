// MAR345, MAR and CCP4 packed frames.
#include "frames/image_plate_readers.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frames/frame_file.hpp"
#include "frames/untrusted_values.hpp"
#include "frames/packed_pixels.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

namespace {

// Indexed in step with the header words: entry k is printed before word k when debug is non-zero,
// so a change of order here mislabels the output. The reader itself uses only words 1 to 4 and 6
// to 8; the others are just printed.
constexpr std::array<std::string_view, 16> mar345_labels{
    " Magic number (must be 1234)",
    " Number of image pixels in a line",
    " Number of high intensity pixels",
    " Image format (0:UNCOMPRESSED, 1=COMPRESSED, 2=SPIRAL)",
    " Collection mode (0=DOSE, 1=TIME)",
    " Total number of pixels in image",
    " Pixel length (micron)",
    " Pixel hight (micron)",
    " Used wavelength",
    " Used distance (micron)",
    " Used starting PHI  (*1000)",
    " Used ending  PHI (*1000)",
    " Used starting OMEGA(*1000)",
    " Used ending OMEGA(*1000)",
    " Used CHI(in deg.*1000)",
    " Used TWOTHETA(in deg.*1000)",
};

constexpr std::uint64_t mar345_overflow_offset = 4096;

// Unsigned 16-bit pixels were read as signed ones.
void as_unsigned_16(std::span<std::int32_t> pixels)
{
    // A stored 40000 was read as -25536 and becomes 40000 again; -1 becomes 65535. This must run
    // before the overflow table is applied, whose 32-bit values are final and must not be shifted.
    for (std::int32_t& v : pixels) v += v < 0 ? 65536 : 0;
}

// Applies `count` overflow entries (two 32-bit words: address counted from 1, value) from
// `offset`. -1 when the table is not wholly in the file or an address lies outside the image.
std::int32_t apply_overflow_table(const frame_file& file, std::uint64_t offset, std::int32_t count, bool swap,
                                  std::int32_t debug, std::int32_t nx, std::span<std::int32_t> pixels,
                                  bool mar345_lines)
{
    // `count` must be positive, which both callers see to: a negative one would turn into a huge
    // unsigned size here.
    const std::uint64_t bytes = 8 * std::uint64_t(count);
    // Checked before the table is allocated, since the count comes from the file and could ask for
    // up to 16 GB.
    if (!file.holds(offset, bytes)) return frame_status::unreadable;
    std::vector<unsigned char> table(static_cast<std::size_t>(bytes));
    if (!file.read(offset, table)) return frame_status::unreadable;
    const std::int64_t npix = static_cast<std::int64_t>(pixels.size());
    for (std::int32_t e = 0; e < count; ++e) {
        const std::int64_t k = load_i32(&table[8 * std::size_t(e)], swap);
        const std::int32_t value = load_i32(&table[8 * std::size_t(e) + 4], swap);
        // Entries are applied as they are read, so a bad address leaves the earlier ones in the
        // image although the call fails.
        if (k < 1 || k > npix) return frame_status::unreadable;
        std::int32_t& pixel = pixels[static_cast<std::size_t>(k - 1)];
        if (debug != 0) {
            std::string s(" OVERFLOW-PIXEL AT ADDRESS");
            toolkit::put_i(s, k, 8);
            toolkit::put_i(s, (k - 1) % nx + 1, 5);
            toolkit::put_i(s, (k - 1) / nx + 1, 5);
            s += mar345_lines ? " INITIAL VALUE" : " FLAG=";
            toolkit::put_i(s, pixel, 8);
            s += mar345_lines ? " FINAL VALUE" : " VALUE=";
            toolkit::put_i(s, value, 8);
            if (mar345_lines) toolkit::console_line("");
            toolkit::console_line(s);
        }
        // Comes after the debug output, which shows the pixel's former value. If an address occurs
        // twice, the later entry wins.
        pixel = value;
    }
    return frame_status::ok;
}

// Reads header words 1..n from byte 0; the byte order is the machine's when `native_word1`
// accepts word 1 read in it. False when the bytes are not in the file.
template <std::size_t n, typename Pred>
bool read_header_words(const frame_file& file, Pred native_word1, std::array<std::int32_t, n>& words, bool& swap)
{
    std::array<unsigned char, 4 * n> bytes;
    if (!file.read(0, bytes)) return false;
    // The other byte order is inferred, not tested: a file of another format also ends up with
    // `swap` set, so callers must check word 1 again after this returns true.
    swap = !native_word1(load_i32(bytes.data(), false));
    for (std::size_t k = 0; k < n; ++k) words[k] = load_i32(&bytes[4 * k], swap);
    return true;
}

// A list-directed integer: blanks before it, ended by a blank, a comma, a slash or the end.
std::optional<std::int32_t> free_format_integer(std::string_view s)
{
    const std::size_t a = s.find_first_not_of(' ');
    if (a == std::string_view::npos) return std::nullopt;
    std::size_t i = a;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    std::int64_t v = 0;
    const std::size_t digits = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = 10 * v + (s[i] - '0');
        // Tested after each digit, so that a long run of digits cannot overflow the 64-bit sum.
        // The limit applies before the sign, hence -2147483648 is refused too.
        if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    // No digit at all, as in a lone sign or a word.
    if (i == digits) return std::nullopt;
    // "8,5" gives 8, but "8.5" and "8x" give nothing.
    if (i < s.size() && s[i] != ' ' && s[i] != ',' && s[i] != '/') return std::nullopt;
    return static_cast<std::int32_t>(negative ? -v : v);
}

}  // namespace

// Checks the header words, lets read_pck decode the stream, then corrects the pixels in a fixed
// order: unsigned range, overflow values, untrusted values.
std::int32_t mar345(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header)
{
    header = frame_header{};
    std::array<std::int32_t, 16> w;
    bool swap = false;
    {
        const frame_file file(name);
        if (!file.is_open()) return frame_status::unreadable;
        if (!read_header_words(file, [](std::int32_t v) { return v == 1234; }, w, swap)) return frame_status::unreadable;
    }
    if (w[0] != 1234) return frame_status::not_this_format;
    if (debug != 0)
        for (std::size_t k = 0; k < w.size(); ++k) {
            std::string s(mar345_labels[k]);
            toolkit::put_i(s, w[k], 10);
            toolkit::console_line(s);
        }
    header.nx = w[1];
    if (header.nx < 2 || header.nx > largest_frame_size) return frame_status::not_this_format;
    // The number of lines follows from the total, and the product test below refuses a total that
    // is no whole number of lines: 1440001 pixels at 1200 a line also give 1200, but the product
    // is 1440000.
    header.ny = w[5] / header.nx;
    if (header.ny < 2 || header.ny > largest_frame_size || std::int64_t{header.nx} * header.ny != w[5])
        return frame_status::not_this_format;
    header.qx = static_cast<float>(w[6]) / 1000.0f;
    header.qy = static_cast<float>(w[7]) / 1000.0f;
    // Comes before the test of the image format, so the header of an image that is not packed can
    // still be read.
    if (static_cast<std::int64_t>(image.size()) < w[5]) return frame_status::ok;  // header only
    if (w[3] != 1) return frame_status::not_this_format;

    std::int32_t x = 0, y = 0;
    const std::int32_t st = read_pck(name, image, x, y);
    // Tested before the status: read_pck leaves both sizes 0 when it finds no stream header, which
    // thus counts as another format. Only a failure after matching sizes is a read error.
    if (x != header.nx || y != header.ny) return frame_status::not_this_format;
    if (st != frame_status::ok) return frame_status::unreadable;
    const std::span<std::int32_t> pixels = image.first(static_cast<std::size_t>(w[5]));
    as_unsigned_16(pixels);
    std::int32_t status = frame_status::ok;
    if (w[2] >= 1) {
        const frame_file file(name);
        if (!file.is_open()) return frame_status::unreadable;
        // The status is kept rather than returned at once, so the untrusted values are marked even
        // when the table fails.
        status = apply_overflow_table(file, mar345_overflow_offset, w[2], swap, debug, header.nx, pixels, true);
    }
    untrust_values(pixels, full_16bit);  // still the largest 16-bit value: no count for it
    return status;
}

std::int32_t mar(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header)
{
    header = frame_header{};
    std::array<std::int32_t, 5> w;
    bool swap = false;
    {
        const frame_file file(name);
        if (!file.is_open()) return frame_status::unreadable;
        // Word 1 is itself the line length, and the range settles the byte order: a number from
        // 1001 to 7999 read in the wrong order has its low 16 bits zero and so cannot fall in the
        // range.
        if (!read_header_words(file, [](std::int32_t v) { return v >= 1001 && v <= 7999; }, w, swap))
            return frame_status::unreadable;
    }
    // Word 2 must repeat word 1, as the image is square. Word 5 counts the overflow entries.
    if (w[0] < 1001 || w[0] > 7999 || w[1] != w[0] || w[4] < 0) return frame_status::not_this_format;
    const bool packed = name.find(".pck") != std::string_view::npos;
    if (packed) {
        // An empty image yields just the stream's sizes, which must still agree with the header
        // words.
        const std::int32_t st = read_pck(name, image, header.nx, header.ny);
        if (st != frame_status::ok) return frame_status::unreadable;
        if (w[0] != header.nx || w[1] != header.ny) return frame_status::not_this_format;
    }
    header.nx = w[0];
    header.ny = w[1];
    header.qx = header.qy = 0.15f;
    const std::size_t npix = static_cast<std::size_t>(w[0]) * static_cast<std::size_t>(w[1]);
    if (image.size() < npix) return frame_status::ok;  // header only

    const frame_file file(name);
    if (!file.is_open()) return frame_status::unreadable;
    const std::span<std::int32_t> pixels = image.first(npix);
    // The header record is as long as one line of pixels. With NX = 1200 the data begin at byte
    // 2400; the overflow table follows the plain pixels at 2882400, but in a packed file it is
    // looked for at 2400.
    const std::uint64_t data_offset = 2 * std::uint64_t(w[0]);
    std::uint64_t table_offset = data_offset;
    if (!packed) {
        std::vector<unsigned char> raw(2 * npix);
        if (!file.read(data_offset, raw)) return frame_status::unreadable;
        const unsigned char* p = raw.data();
        for (std::size_t i = 0; i < npix; ++i, p += 2) pixels[i] = load_i16(p, swap);
        table_offset += raw.size();
    }
    as_unsigned_16(pixels);
    const std::int32_t status =
        w[4] == 0 ? frame_status::ok : apply_overflow_table(file, table_offset, w[4], swap, debug, w[0], pixels, false);
    untrust_values(pixels, full_16bit);  // still the largest 16-bit value: no count for it
    return status;
}

std::int32_t ccp4(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header)
{
    header = frame_header{};
    // The added blank ties the match to the end of a word: "a.pck" passes, "a.pckx" does not.
    if ((std::string(rtrim(name)) + ' ').find(".pck ") == std::string::npos) return frame_status::not_this_format;

    // The text lines before the stream header, each seen as its first 80 characters.
    std::int32_t ratio = 8;
    {
        const frame_file file(name);
        if (!file.is_open()) return frame_status::unreadable;
        constexpr std::size_t line_length = 80;
        std::vector<unsigned char> chunk(1 << 16);
        std::string line;
        bool found = false;
        std::uint64_t offset = 0;
        bool bad_ratio = false;
        // True at the stream header, which ends the search. Any other line may set the ratio and
        // is then dropped; of several ratio lines the last one decides, also on whether the ratio
        // is bad.
        auto end_of_line = [&] {
            if (line.find("CCP4 packed image, X:") != std::string::npos) return true;
            const std::size_t p = line.find("COMPRESSION_RATIO=");
            if (p != std::string::npos) {
                const auto r = free_format_integer(std::string_view(line).substr(p + 18));
                bad_ratio = !r;
                if (r) ratio = *r;
            }
            line.clear();
            return false;
        };
        while (!found) {
            const std::int64_t got = file.read_some(offset, chunk);
            if (got <= 0) break;
            offset += static_cast<std::uint64_t>(got);
            for (std::int64_t k = 0; k < got && !found; ++k) {
                const char c = static_cast<char>(chunk[static_cast<std::size_t>(k)]);
                // Characters past the 80th are skipped, which also keeps `line` short in a binary
                // file without line ends.
                if (c == '\n')
                    found = end_of_line();
                else if (line.size() < line_length)
                    line += c;
            }
        }
        if (!found && !line.empty()) found = end_of_line();  // a last line without its line end
        // A ratio of zero must not get through, as the threshold below divides by it.
        if (!found || bad_ratio || ratio <= 0) return frame_status::not_this_format;
    }

    // Searches the file for the stream header anew; the loop above served only to find the ratio
    // and to confirm the header.
    const std::int32_t st = read_pck(name, image, header.nx, header.ny);
    // Sizes out of range are not this format; every other failure of the stream is a read error.
    if (st == frame_status::not_this_format && (!frame_size_in_range(header.nx) || !frame_size_in_range(header.ny)))
        return frame_status::not_this_format;
    if (st != frame_status::ok) return frame_status::unreadable;
    if (debug != 0) {
        std::string s(" NX0=");
        toolkit::put_i(s, header.nx, 6);
        s += " NY0=";
        toolkit::put_i(s, header.ny, 6);
        s += " COMPRESSION_RATIO=";
        toolkit::put_i(s, ratio, 5);
        toolkit::console_line(s);
    }
    if (image.empty()) return frame_status::ok;  // header only
    // For r = 8 the threshold is -4095: -4095 stays as it is, -4096 becomes 32768, the first count
    // above the 16-bit range, and -32768 becomes 262144.
    const std::int32_t t = 1 - 32768 / ratio;
    const std::int64_t r = ratio;
    // A non-empty image holds at least this many pixels here, since read_pck fails on a smaller
    // one.
    const std::size_t npix = static_cast<std::size_t>(header.nx) * static_cast<std::size_t>(header.ny);
    for (std::int32_t& v : image.first(npix))
        if (v < t) {
            // Formed in 64 bits because a large ratio exceeds 32: -32768 with r = 65536 gives
            // 2147483648, one too many, and the pixel becomes untrusted.
            const std::int64_t scaled = -r * v;
            v = scaled > std::numeric_limits<std::int32_t>::max() ? untrusted_pixel : static_cast<std::int32_t>(scaled);
        }
    return frame_status::ok;
}

}  // namespace qem::frames
