// BRUKER reader: the header in groups of five 512-byte records, the pixels read in large pieces
// into the caller's image, then the values of the marked pixels from the overflow table.
#include "frames/bruker_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "frames/frame_file.hpp"
#include "frames/untrusted_values.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

namespace {

// Fills the caller's array with the pixels of one frame and sets the frame header from the keyword
// lines. Each step depends on the one before: the header gives the format, sizes and table counts,
// these fix where the pixels start and end, and the end of the pixels fixes where the overflow
// table lies. A one-byte pixel of 255 or a two-byte pixel of 65535 is a marker, and the number of
// markers must agree with the header before a table is applied. Failures come back as frame_status
// codes, and by then the image may be partly filled.
constexpr std::int32_t largest_size = 32767;
constexpr std::int64_t largest_offset = 2147483647;
constexpr std::int64_t record_length = 512;
// Five records are 2560 bytes, exactly 32 lines of 80 characters, so no line is split between two
// groups; a single record would end inside its seventh line.
constexpr std::int64_t group_records = 5;
constexpr std::size_t line_length = 80;
constexpr std::int64_t unit_length = 16;  // of the binary tables of formats 100 and up
constexpr std::int64_t entry_length = 16;  // of the text table of format 86

struct bruker_header {
    // The start values of format and header_records fail the checks in read_header, so a first
    // group without either keyword is rejected.
    std::int32_t format = -1;
    std::int32_t header_records = 0;  // HDRBLKS
    std::array<std::int32_t, 2> bytes{0, 0};        // NPIXELB: image, underflow table entries
    // In formats 100 and up the counts belong to the underflow, the 2-byte overflow and the 4-byte
    // overflow entries; format 86 fills just the first, which is then its overflow count.
    std::array<std::int32_t, 3> overflows{0, 0, 0};  // NOVERFL
    // Kept as text until the whole header is read, because the format decides how many numbers are
    // required and its line may come later.
    std::string bytes_text;
    std::string overflows_text;
};

// `n` integers of a free-format value, separated by blanks or commas.
bool read_integers(std::string_view text, std::int32_t* out, int n)
{
    std::size_t pos = 0;
    for (int k = 0; k < n; ++k) {
        pos = text.find_first_not_of(" ,", pos);
        if (pos == std::string_view::npos) return false;
        std::size_t end = text.find_first_of(" ,", pos);
        if (end == std::string_view::npos) end = text.size();
        // std::from_chars accepts a minus sign but no plus sign, so a leading plus is stepped
        // over.
        const char* first = text.data() + pos + (text[pos] == '+' ? 1 : 0);
        const auto r = std::from_chars(first, text.data() + end, out[k]);
        // The whole token must be an integer that fits 32 bits: 86 passes, while 86.5 stops at the
        // point and fails.
        if (r.ec != std::errc() || r.ptr != text.data() + end) return false;
        pos = end;
    }
    return true;
}

// A fixed-column integer field: blanks are ignored, an all-blank field is 0.
bool fixed_integer(std::string_view field, std::int32_t& v)
{
    // Blanks are dropped wherever they stand, so 1 and 2 with a blank between them give 12; a sign
    // is accepted once, before the first digit.
    std::int64_t value = 0;
    bool negative = false, sign_allowed = true;
    for (char c : field) {
        if (c == ' ') continue;
        if (sign_allowed && (c == '-' || c == '+')) {
            negative = c == '-';
            sign_allowed = false;
            continue;
        }
        if (c < '0' || c > '9') return false;
        sign_allowed = false;
        value = 10 * value + (c - '0');
    }
    v = static_cast<std::int32_t>(negative ? -value : value);  // at most 9 digits
    return true;
}

// The keyword lines of one group of header records; -3 for a number that does not read.
std::int32_t apply_lines(std::int32_t debug, std::string_view group, bruker_header& h, frame_header& image)
{
    for (std::size_t at = 0; at + line_length <= group.size(); at += line_length) {
        const std::string_view line = group.substr(at, line_length);
        if (debug > 0) toolkit::console_line(line);
        const std::string_view key = line.substr(0, 8), value = line.substr(8);
        std::int32_t* target = key == "FORMAT :"   ? &h.format
                               : key == "HDRBLKS:" ? &h.header_records
                               : key == "NROWS  :" ? &image.ny
                               : key == "NCOLS  :" ? &image.nx
                                                   : nullptr;
        if (target && !read_integers(value, target, 1)) return frame_status::not_this_format;
        // The text is copied, since the view points into a buffer that the next group overwrites.
        if (key == "NPIXELB:") h.bytes_text = value;
        if (key == "NOVERFL:") h.overflows_text = value;
    }
    return frame_status::ok;
}

// Reads groups until the number of records that the header itself gives is covered; with HDRBLKS
// 15 they start at records 0, 5 and 10. FORMAT and HDRBLKS must both stand in the first group,
// because they are checked after each group.
std::int32_t read_header(std::int32_t debug, const frame_file& file, bruker_header& h, frame_header& image)
{
    std::vector<unsigned char> group(static_cast<std::size_t>(group_records * record_length));
    for (std::int64_t first = 0;; first += group_records) {
        const std::int64_t got = file.read_some(first * record_length, group);
        if (got < record_length) return frame_status::unreadable;
        const std::string_view text(reinterpret_cast<const char*>(group.data()), static_cast<std::size_t>(got));
        const std::int32_t status = apply_lines(debug, text, h, image);
        if (status != frame_status::ok) return status;
        if (h.format < 86 || h.header_records < 1) return frame_status::not_this_format;
        if (std::int64_t{h.header_records} * record_length > largest_offset) return frame_status::not_this_format;
        // The header records themselves must be there; the rest of the last group may be short.
        if (got < std::min(group_records, h.header_records - first) * record_length) return frame_status::unreadable;
        if (first + group_records >= h.header_records) return frame_status::ok;
    }
}

void print_counts(std::int64_t computed, std::int32_t specified)
{
    std::string s(" COMPUTED NUMBER OF ITEMS IN OVERFLOW LIST ");
    toolkit::put_i(s, computed, 8);
    toolkit::console_line("");
    toolkit::console_line(s);
    s = " NUMBER OF OVERFLOWS SPECIFIED IN HEADER   ";
    toolkit::put_i(s, specified, 8);
    toolkit::console_line(s);
    toolkit::console_line("");
}

// A k of 0 leaves the number out; apply_text_table uses this to show what the pixel held before
// the replacement.
void print_entry(std::int64_t k, std::int32_t value, std::int64_t index, std::string_view first = " OVERFLOW #")
{
    std::string s(first);
    if (k > 0) toolkit::put_i(s, k, 6);
    s += " CONTENTS=";
    toolkit::put_i(s, value, 9);
    s += " ADDRESS=";
    toolkit::put_i(s, index, 7);
    toolkit::console_line(s);
}

// The text table of format 86: value and 0-based address of each marked pixel.
std::int32_t apply_text_table(std::int32_t debug, const frame_file& file, std::int64_t offset, std::int32_t marker,
                              std::span<std::int32_t> image, std::int32_t count)
{
    std::vector<unsigned char> table(static_cast<std::size_t>(count) * entry_length);
    if (!file.read(offset, table)) return frame_status::unreadable;
    for (std::int32_t k = 0; k < count; ++k) {
        const std::string_view entry(reinterpret_cast<const char*>(table.data()) + k * entry_length, entry_length);
        std::int32_t value = 0, address = 0;
        if (!fixed_integer(entry.substr(0, 9), value) || !fixed_integer(entry.substr(9, 7), address))
            return frame_status::not_this_format;
        // The address counts from 0 and the index from 1: address 0 is the first pixel, and
        // address -1 gives index 0 and is refused.
        const std::int64_t index = std::int64_t{address} + 1;
        if (debug != 0) print_entry(k + 1, value, index);
        if (index < 1 || index > static_cast<std::int64_t>(image.size())) return frame_status::not_this_format;
        std::int32_t& pixel = image[static_cast<std::size_t>(index - 1)];
        if (debug != 0) print_entry(0, pixel, index, "             OLD  CONTENTS=");
        // A second entry for the same pixel is refused here too, unless the first one stored a
        // value equal to the marker.
        if (pixel != marker) return frame_status::not_this_format;
        pixel = value;
    }
    return frame_status::ok;
}

// The binary overflow table of formats 100 and up: one entry per marked pixel, in pixel order.
std::int32_t apply_binary_table(std::int32_t debug, const frame_file& file, std::int64_t offset,
                                std::int32_t marker, std::span<std::int32_t> image, std::int64_t count,
                                std::int64_t entry_bytes)
{
    std::vector<unsigned char> table(static_cast<std::size_t>(count * entry_bytes));
    if (!file.read(offset, table)) return frame_status::unreadable;
    const unsigned char* e = table.data();
    std::int64_t k = 0;
    // Entries carry no address: the k-th entry belongs to the k-th marker in image order. The scan
    // must therefore run forward, and one marker too many or too few would shift values to wrong
    // pixels, which is why bruker compares the counts first.
    for (std::size_t i = 0; i < image.size() && k < count; ++i) {
        if (image[i] != marker) continue;
        const unsigned char* p = e + k * entry_bytes;
        // The least significant byte comes first: the 2-byte entry 2C 01 is 0x012C, or 300.
        const std::uint32_t u = entry_bytes == 2 ? (std::uint32_t{p[1]} << 8 | p[0])
                                                 : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                                                    std::uint32_t{p[1]} << 8 | p[0]);
        // The largest value of a 2-byte entry is no count either.
        image[i] = entry_bytes == 2 && u == full_16bit ? untrusted_pixel : static_cast<std::int32_t>(u);
        ++k;
        if (debug != 0) print_entry(k, image[i], static_cast<std::int64_t>(i + 1));
    }
    return frame_status::ok;
}

// Pixels of one or two bytes, least significant first, read in pieces that stay in cache.
bool read_pixels(const frame_file& file, std::int64_t offset, std::int32_t bytes, std::span<std::int32_t> out)
{
    constexpr std::size_t piece = 1 << 16;  // pixels
    const auto raw = std::make_unique_for_overwrite<unsigned char[]>(std::min(piece, out.size()) * 2);
    const unsigned char* src = raw.get();
    for (std::size_t done = 0; done < out.size(); done += piece) {
        const std::span<std::int32_t> part = out.subspan(done, std::min(piece, out.size() - done));
        const std::size_t n = part.size() * static_cast<std::size_t>(bytes);
        if (!file.read(offset + bytes * static_cast<std::int64_t>(done), {raw.get(), n}))
            return false;
        if (bytes == 1) {
#pragma omp simd
            for (std::size_t i = 0; i < part.size(); ++i) part[i] = src[i];
        } else {
#pragma omp simd
            // The bytes are promoted to int before the shift, so the largest pixel becomes 65535
            // and not a negative number.
            for (std::size_t i = 0; i < part.size(); ++i) part[i] = src[2 * i] | src[2 * i + 1] << 8;
        }
    }
    return true;
}

}  // namespace

std::int32_t bruker(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header)
{
    // Cleared first, so that no value of an earlier frame remains when a keyword is absent or the
    // read fails.
    header = frame_header{};
    const frame_file file(name);
    if (!file.is_open()) return frame_status::unreadable;
    bruker_header h;
    std::int32_t status = read_header(debug, file, h, header);
    if (status != frame_status::ok) return status;
    if (header.nx < 1 || header.nx > largest_size || header.ny < 1 || header.ny > largest_size)
        return frame_status::not_this_format;
    const bool binary_tables = h.format >= 100;
    if (h.format != 86 && !binary_tables) return frame_status::not_this_format;
    // Formats 100 and up need two and three numbers, format 86 one each; a missing line leaves an
    // empty text and fails here.
    if (!read_integers(h.bytes_text, h.bytes.data(), binary_tables ? 2 : 1) ||
        !read_integers(h.overflows_text, h.overflows.data(), binary_tables ? 3 : 1))
        return frame_status::not_this_format;
    const std::int32_t bytes = h.bytes[0];
    if (bytes != 1 && bytes != 2) return frame_status::not_this_format;

    const std::int64_t npix = std::int64_t{header.nx} * header.ny;
    const std::int64_t pixels_at = std::int64_t{h.header_records} * record_length;
    const std::int64_t pixels_end = pixels_at + bytes * npix;
    if (pixels_end > largest_offset) return frame_status::not_this_format;
    // The header is complete at this point, so a call with an empty image still returns NX and NY,
    // from which the caller can size its array.
    if (static_cast<std::int64_t>(image.size()) < npix) return frame_status::ok;  // header only

    const std::span<std::int32_t> out = image.first(static_cast<std::size_t>(npix));
    if (!read_pixels(file, pixels_at, bytes, out)) return frame_status::unreadable;
    const std::int32_t marker = bytes == 1 ? 255 : 65535;
    std::int64_t marked = 0;
#pragma omp simd reduction(+ : marked)
    for (std::size_t i = 0; i < out.size(); ++i) marked += out[i] == marker;
    if (marked == 0) return frame_status::ok;

    if (!binary_tables) {
        if (debug != 0) print_counts(marked, h.overflows[0]);
        if (marked != h.overflows[0]) return frame_status::unreadable;
        // The table starts with the record after the last pixel record.
        const std::int64_t table_at = (pixels_end + record_length - 1) / record_length * record_length;
        // An example of the rounding: pixels that end at byte 1007680 reach 64 bytes into a
        // record, so the table starts at 1969 * 512 = 1008128. The check also bounds the size of
        // the table before memory is taken for it.
        if (table_at + marked * entry_length > largest_offset) return frame_status::not_this_format;
        return apply_text_table(debug, file, table_at, marker, out, h.overflows[0]);
    }
    const std::int64_t expected = bytes == 1 ? h.overflows[1] : h.overflows[2];
    if (debug != 0) print_counts(marked, static_cast<std::int32_t>(expected));
    if (marked != expected) return frame_status::unreadable;
    const std::int64_t underflow_bytes = std::int64_t{h.bytes[1]} * h.overflows[0];
    if (underflow_bytes > largest_offset) return frame_status::not_this_format;
    // The underflow table takes up whole 16-byte units; a product of 0 or less counts as no table.
    const std::int64_t underflow_units = underflow_bytes > 0 ? (underflow_bytes + unit_length - 1) / unit_length : 0;
    const std::int64_t entry_bytes = bytes == 1 ? 2 : 4;
    // With 15 header records and 512 x 512 one-byte pixels, the pixels end at 269824, which is
    // unit 16864; ten underflow bytes take one unit, so the table starts at 16865 * 16 = 269840.
    const std::int64_t table_at = (pixels_end / unit_length + underflow_units) * unit_length;
    if (table_at + marked * entry_bytes > largest_offset) return frame_status::not_this_format;
    return apply_binary_table(debug, file, table_at, marker, out, marked, entry_bytes);
}

}  // namespace qem::frames
