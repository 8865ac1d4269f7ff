// HARVARD frames: a 1024-byte header, the overflow table, then the pixel block.
#include "frames/harvard_reader.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "frames/frame_file.hpp"
#include "frames/untrusted_values.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::frames {

namespace {

constexpr std::size_t side = 512;
constexpr std::size_t npix = side * side;
constexpr std::uint64_t table_offset = 1024;

// Serves also to find the byte order: 8 read in the wrong order is 134217728, so no file passes in
// both orders.
bool known_datfrm(std::int32_t d) { return d == 8 || d == 10 || d == 16; }

void print_expected_overflows(std::span<const std::int32_t> pixels)
{
    for (std::size_t a = 0; a < npix; ++a) {
        // In one-byte data only 255 passes this test, so the caller must run this before
        // untrust_values replaces those pixels.
        if (pixels[a] <= 254) continue;
        std::string s(" OVERFLOW EXPECTED AT ADDRESS=");
        toolkit::put_i(s, static_cast<long long>(a + 1), 8);
        s += " FRAME-VALUES ";
        // Prints up to three neighbours on each side, clipped at the ends of the image: for a = 1
        // these are the pixels 0 to 4.
        for (std::size_t k = a < 3 ? 0 : a - 3; k <= a + 3 && k < npix; ++k) toolkit::put_i(s, pixels[k], 5);
        toolkit::console_line(s);
    }
}

}  // namespace

std::int32_t xengen(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header)
{
    header = frame_header{};
    const frame_file file(name);
    if (!file.is_open()) return frame_status::unreadable;
    std::array<unsigned char, 4> word;
    if (!file.read(0, word)) return frame_status::unreadable;
    bool swap = false;
    std::int32_t datfrm = load_i32(word.data(), false);
    if (!known_datfrm(datfrm)) {
        swap = true;
        datfrm = load_i32(word.data(), true);
        if (!known_datfrm(datfrm)) return frame_status::not_this_format;
    }
    // The position of the overflow count depends on the format code. The buffer is reused, as
    // datfrm has already been decoded.
    if (!file.read(datfrm == 10 ? 36 : 48, word)) return frame_status::unreadable;
    std::int32_t n = load_i32(word.data(), swap);
    // A negative count would turn into a huge offset once made unsigned. The test precedes the
    // reset below, so it refuses 16-bit files too.
    if (n < 0) return frame_status::not_this_format;
    if (datfrm == 16) n = 0;  // such files have no overflow table
    if (debug != 0) {
        std::string s(" DATFRM=");
        toolkit::put_i(s, datfrm, 12);
        s += " (should be 8, 10, or 16)";
        toolkit::free_format_line(s);
        s = " OVFL  =";
        toolkit::put_i(s, n, 12);
        toolkit::free_format_line(s);
        if (swap) toolkit::free_format_line(" BYTE SWAPPING REQUIRED");
    }
    header.nx = header.ny = static_cast<std::int32_t>(side);
    header.qx = header.qy = 0.19f;
    if (image.size() < npix) return frame_status::ok;  // header only

    // The pixel block follows the table, four 6-byte entries to 24 bytes. A file cut short
    // inside the block keeps the pixels it holds; only the missing ones are untrusted.
    const std::size_t bytes_per_pixel = datfrm == 16 ? 2 : 1;
    // The table is padded to whole groups of four entries: n = 5 takes two groups, so the pixels
    // begin at 1024 + 48 = 1072, and with n = 0 they begin at 1024.
    const std::uint64_t block_offset = table_offset + 24 * ((std::uint64_t(n) + 3) / 4);
    std::vector<unsigned char> block(npix * bytes_per_pixel);
    const std::int64_t got = file.read_some(block_offset, block);
    if (got < 0) return frame_status::unreadable;
    // A two-byte pixel cut in half is dropped: 1001 bytes give 500 pixels.
    const std::size_t present = static_cast<std::size_t>(got) / bytes_per_pixel;
    std::int32_t* out = image.data();
    if (bytes_per_pixel == 1)
        for (std::size_t i = 0; i < present; ++i) out[i] = block[i];
    else
        for (std::size_t i = 0; i < present; ++i) out[i] = load_i16(&block[2 * i], swap);
    std::fill(out + present, out + npix, untrusted_pixel);

    if (n > 0 && debug != 0) print_expected_overflows(image.first(npix));
    // A one-byte pixel at 255 has no count of its own: the overflow table gives one, or none.
    if (bytes_per_pixel == 1) untrust_values(image.first(present), full_8bit);
    if (n > 0) {
        // Checked before the table is allocated, so that a damaged count cannot ask for gigabytes
        // the file does not hold.
        if (!file.holds(table_offset, 6 * std::uint64_t(n))) return frame_status::unreadable;
        std::vector<unsigned char> table(6 * static_cast<std::size_t>(n));
        if (!file.read(table_offset, table)) return frame_status::unreadable;
        for (std::size_t e = 0; e < static_cast<std::size_t>(n); ++e) {
            const std::int32_t v = load_i16(&table[6 * e], swap);
            // An entry is a two-byte value followed by a four-byte address counted from 0. Adding
            // 1 in 64 bits cannot overflow, even for 2147483647.
            const std::int64_t k = std::int64_t{load_i32(&table[6 * e + 2], swap)} + 1;
            // Leaves at the first bad address; pixels set by earlier entries keep their new values
            // in the caller's image.
            if (k < 1 || k > static_cast<std::int64_t>(npix)) return frame_status::not_this_format;
            std::int32_t& pixel = out[k - 1];
            // What the file holds for the pixel: 255 marks an overflow (the pixel is untrusted by now).
            const std::int32_t stored = static_cast<std::size_t>(k) <= present ? block[k - 1] : pixel;
            // Only a debug message: the table's value is stored below whatever the pixel held, and
            // of two entries for one address the later wins.
            if (debug != 0 && stored != full_8bit) {
                std::string s(" ILLEGAL OVERFLOW AT  IX,IY=");
                // Column and row count from 1: k = 513 is IX = 1, IY = 2.
                toolkit::put_i(s, (k - 1) % std::int64_t{side} + 1, 5);
                toolkit::put_i(s, (k - 1) / std::int64_t{side} + 1, 5);
                s += " IFRAME(";
                toolkit::put_i(s, k, 8);
                s += ")=";
                toolkit::put_i(s, stored, 6);
                s += " OV-VALUE=";
                toolkit::put_i(s, v, 6);
                toolkit::console_line(s);
            }
            // So 300 stays 300, and -2 becomes 65534.
            pixel = v == -1 ? untrusted_pixel : v < 0 ? v + 65536 : v;  // 0xFFFF is no count
        }
    }
    return frame_status::ok;
}

}  // namespace qem::frames
