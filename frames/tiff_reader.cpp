// TIFF reader: the 8-byte file header, the first image file directory, the tags that give the
// sizes, the strip and the resolution, and then the pixels of the one strip, read in large
// pieces into the caller's image.
#include "frames/tiff_reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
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

// Turns a single-strip, uncompressed TIFF of 16 or 32 bits into 32-bit pixels and a header with
// the image size and pixel size in mm. Both entry points end in read_tiff, which runs strictly in
// order: tiff_rh finds the byte order and the directory, tiff_rd collects its entries, apply_tags
// fills the layout and the header, and read_pixels runs only once the layout is accepted. The
// first step that fails ends the read with its status, and the header keeps what was found up to
// then. An empty image asks for the header alone.
constexpr std::int32_t largest_size = 32767;
constexpr std::int64_t largest_offset = 2147483647;  // byte positions stay within 32 bits
// Entries beyond this number are still read and checked, but their tags have no effect.
constexpr std::size_t kept_entries = 64;

// Multi-byte numbers in the file's byte order.
struct tiff_order {
    // Set by tiff_rh from the magic number; every later number of the file is decoded with it.
    bool big = false;
    std::uint16_t u16(const unsigned char* p) const
    {
        return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
    }
    std::uint32_t u32(const unsigned char* p) const
    {
        // Widened to unsigned first, since shifting a byte of 128 or more left by 24 would
        // overflow a signed int.
        const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
        return big ? (b0 << 24 | b1 << 16 | b2 << 8 | b3) : (b3 << 24 | b2 << 16 | b1 << 8 | b0);
    }
    // Tells whether file and machine differ in byte order. Only the pixels need this, as u16 and
    // u32 build their numbers byte by byte and work on either machine.
    bool swapped() const { return big != (std::endian::native == std::endian::big); }
};

struct tiff_entry {
    std::int32_t tag = 0;
    std::int32_t type = 0;
    // Counts and values of 2^31 or more turn negative in these signed fields, so a test against 0
    // or 1 refuses them along with the small ones.
    std::int32_t count = 0;
    std::int32_t value = 0;  // the number itself when it fits in the entry, else the data's offset
};

// One 12-byte directory entry.
tiff_entry tiff_re(const tiff_order& order, const unsigned char* p)
{
    tiff_entry e;
    e.tag = order.u16(p);
    e.type = order.u16(p + 2);
    e.count = static_cast<std::int32_t>(order.u32(p + 4));
    // Bytes per element: 1 for BYTE and ASCII, 2 for SHORT, 4 for LONG, and 8 for the other types,
    // RATIONAL among them. It is 64 bits wide so that size times count cannot overflow.
    const std::int64_t size = e.type <= 2 ? 1 : e.type == 3 ? 2 : e.type == 4 ? 4 : 8;
    const unsigned char* v = p + 8;
    // Short values stand at the start of the 4-byte field, so they must be read at their own
    // width. A big-endian SHORT 64 is stored as 00 40 00 00: read as 16 bits it gives 64, as 32
    // bits 4194304.
    if (size < 4 && size * e.count <= 4) {
        // Two SHORTs share one number, the first in the low 16 bits and the second in the high 16
        // bits.
        if (size == 2 && e.count == 2)
            e.value = static_cast<std::int32_t>(std::uint32_t{order.u16(v)} | std::uint32_t{order.u16(v + 2)} << 16);
        else if (size == 2)
            e.value = order.u16(v);
        else
            std::memcpy(&e.value, v, 4);  // single bytes stand as they are in the file
    } else {
        // A single LONG gives its own value here; data that does not fit gives its offset, as with
        // one RATIONAL of 8 bytes or three SHORTs of 6.
        e.value = static_cast<std::int32_t>(order.u32(v));
    }
    return e;
}

// Serves for the directory offset and the entry count as well as for statuses.
void print_status_line(std::string_view text, std::int32_t status)
{
    std::string s(text);
    toolkit::put_i(s, status, 12);
    toolkit::console_line(s);
}

// The file header: byte order and the offset of the first directory.
std::int32_t tiff_rh(std::int32_t debug, const frame_file& file, tiff_order& order, std::int64_t& position)
{
    unsigned char h[8];
    const std::int64_t got = file.read_some(0, h);
    // Two bytes are enough to rule out TIFF, so a file of 2 to 7 bytes with other letters is
    // reported as another format, and one with the right letters as unreadable.
    if (got < 2) return frame_status::unreadable;
    if (h[0] != h[1] || (h[0] != 'I' && h[0] != 'M')) return frame_status::not_this_format;
    if (got < 8) return frame_status::unreadable;
    // The magic number, not the letters, tells the byte order.
    if (h[2] == 42 && h[3] == 0)
        order.big = false;
    else if (h[2] == 0 && h[3] == 42)
        order.big = true;
    else
        return frame_status::not_this_format;
    const std::uint32_t offset = order.u32(h + 4);
    // The offset must be even and within 31 bits. It is compared while still unsigned, so
    // 0xFFFFFFF0 is refused as too large rather than taken as negative.
    const std::int32_t status =
        offset % 2 != 0 || offset < 2 || offset > largest_offset ? frame_status::not_this_format : frame_status::ok;
    if (debug != 0) {
        toolkit::console_line(order.swapped() ? "    BYTE SWAPPING REQUIRED" : " NO BYTE SWAPPING REQUIRED");
        print_status_line(" OFFSET OF FIRST IMAGE FILE DIRECTORY", static_cast<std::int32_t>(offset));
        print_status_line(" Returning from TIFF_RH ::  IER=", status);
    }
    position = offset;
    return status;
}

// The first image file directory; the first 64 entries are kept.
std::int32_t tiff_rd(std::int32_t debug, const frame_file& file, const tiff_order& order, std::int64_t position,
                     std::vector<tiff_entry>& entries)
{
    unsigned char c[2];
    // The 2-byte count is read by itself because it decides how much directory follows.
    if (!file.read(position, c)) return frame_status::unreadable;
    const std::uint16_t n = order.u16(c);
    if (debug != 0) print_status_line(" NUMBER OF ENTRIES IN IFD ", n);
    if (n < 1) return frame_status::not_this_format;
    // The extra 4 bytes hold the offset of the next directory. With a 16-bit count the buffer
    // stays below 800 kB, whatever the file claims.
    std::vector<unsigned char> d(std::size_t{n} * 12 + 4);
    if (!file.read(position + 2, d)) return frame_status::unreadable;
    std::int32_t status = frame_status::ok;
    for (std::size_t k = 0; k < n; ++k) {
        const tiff_entry e = tiff_re(order, d.data() + 12 * k);
        if (debug != 0) {
            std::string s;
            for (const std::int32_t v : {e.tag, e.type, e.count, e.value}) toolkit::put_i(s, v, 12);
            toolkit::console_line(s);
        }
        // The loop goes on after a bad count, so that the debug output still lists the whole
        // directory.
        if (e.count < 1) status = frame_status::not_this_format;
        if (k < kept_entries) entries.push_back(e);
    }
    // The next directory is not read; its offset must merely be even, and the 0 that marks the
    // last directory passes.
    if (status == frame_status::ok && order.u32(d.data() + 12 * std::size_t{n}) % 2 != 0)
        status = frame_status::not_this_format;
    if (debug > 0) {
        std::string s(" Returning from TIFF_RD ::  N=");
        toolkit::put_i(s, static_cast<long long>(entries.size()), 12);
        s += " IER=";
        toolkit::put_i(s, status, 12);
        toolkit::console_line(s);
    }
    return status;
}

// What the tags of the directory say about the image.
struct tiff_layout {
    // The -1 defaults stand for tags that are absent. Without bits the file is refused as an
    // unsupported variant, without a strip offset or rows per strip as not this format.
    std::int32_t bits = -1;
    // A file without the tag counts as uncompressed.
    std::int32_t compression = 1;
    // The position of the pixels only when there is one strip; with more, the entry does not hold
    // a single offset, and read_tiff refuses the file before using it.
    std::int32_t strip_offset = -1;
    std::int32_t strips = -1;
    std::int32_t rows_per_strip = -1;
    // Printed in the summary only; nothing is read at this position.
    std::int32_t vendor_header = -1;
    // 2 is inch and 3 is centimetre; other values leave the resolution unscaled.
    std::int32_t resolution_unit = 1;
};

// The pixel size in mm from a rational pixels-per-unit value at `offset`; -1 when unusable.
std::int32_t resolution(const frame_file& file, const tiff_order& order, std::int32_t offset, float& q)
{
    unsigned char r[8];
    // A negative offset is one of 2^31 or more in the file. Failure here ends the whole read, even
    // when only the header is wanted.
    if (offset < 0 || !file.read(offset, r)) return frame_status::unreadable;
    const auto numerator = static_cast<std::int32_t>(order.u32(r));
    const auto denominator = static_cast<std::int32_t>(order.u32(r + 4));
    // The file states pixels per unit, so the fraction is inverted to give units per pixel: 254/1
    // per inch becomes 1/254, and the factor 25.4 in apply_tags makes it 0.1 mm. A zero or
    // negative part leaves q as it was.
    if (numerator >= 1 && denominator >= 1)
        q = static_cast<float>(denominator) / static_cast<float>(numerator);
    return frame_status::ok;
}

std::int32_t apply_tags(const frame_file& file, const tiff_order& order, const std::vector<tiff_entry>& entries,
                        tiff_layout& l, frame_header& header)
{
    // If a tag occurs twice, the later entry wins. Tags without a case are passed over.
    for (const tiff_entry& e : entries) {
        std::int32_t status = frame_status::ok;
        switch (e.tag) {
        case 256: header.nx = e.value; break;
        case 257: header.ny = e.value; break;
        case 258: l.bits = e.value; break;
        case 259: l.compression = e.value; break;
        case 273:
            l.strip_offset = e.value;
            // The count of this entry is the number of strips.
            l.strips = e.count;
            break;
        case 278: l.rows_per_strip = e.value; break;
        case 282: status = resolution(file, order, e.value, header.qx); break;
        case 283: status = resolution(file, order, e.value, header.qy); break;
        case 296: l.resolution_unit = e.value; break;
        case 34710: l.vendor_header = e.value; break;
        default: break;
        }
        if (status != frame_status::ok) return status;
    }
    // Scaling waits until after the loop because the unit's tag, 296, normally follows the
    // resolutions, 282 and 283.
    const float factor = l.resolution_unit == 2 ? 25.4f : l.resolution_unit == 3 ? 10.0f : 1.0f;
    // A size that was not stated is negative and must stay as it is, not become -25.4 or -10.
    if (header.qx > 0) header.qx *= factor;
    if (header.qy > 0) header.qy *= factor;
    return frame_status::ok;
}

// Called before the layout is judged, so the numbers of a refused file can be seen as well.
void print_summary(const tiff_layout& l, const frame_header& h)
{
    std::string s(" NX=");
    toolkit::put_i(s, h.nx, 6);
    s += " NY=";
    toolkit::put_i(s, h.ny, 6);
    s += " QX=";
    toolkit::put_f(s, h.qx, 10, 6);
    s += " QY=";
    toolkit::put_f(s, h.qy, 10, 6);
    s += " Bits/Sample=";
    toolkit::put_i(s, l.bits, 6);
    s += " Compression=";
    toolkit::put_i(s, l.compression, 6);
    s += " (1 = none)";
    toolkit::console_line(s);
    s = " Rows/Strip=";
    toolkit::put_i(s, l.rows_per_strip, 6);
    s += " NumberOfStrips=";
    toolkit::put_i(s, l.strips, 6);
    s += " FirstStripOffset=";
    toolkit::put_i(s, l.strip_offset, 8);
    toolkit::console_line(s);
    s = " BytePointerToMarCCD_Header=";
    toolkit::put_i(s, l.vendor_header, 8);
    toolkit::console_line(s);
}

// Reads `out.size()` pixels of the strip at `offset` into `out`, in pieces small enough that
// the byte swap and the widening of 16-bit values find them still in cache.
bool read_pixels(const frame_file& file, const tiff_order& order, std::int64_t offset, std::int32_t bits,
                 std::span<std::int32_t> out)
{
    // 65536 pixels take 256 KiB as 32-bit values and 128 KiB as 16-bit ones.
    constexpr std::size_t piece = 1 << 16;  // pixels
    const bool swap = order.swapped();
    std::unique_ptr<std::uint16_t[]> narrow;
    // Only 16-bit files need this buffer; 32-bit pixels are read straight into the image and
    // swapped in place.
    if (bits == 16) narrow = std::make_unique_for_overwrite<std::uint16_t[]>(std::min(piece, out.size()));
    for (std::size_t done = 0; done < out.size(); done += piece) {
        const std::span<std::int32_t> part = out.subspan(done, std::min(piece, out.size() - done));
        if (bits == 32) {
            // When a later piece fails, the pieces before it have already been written to the
            // image.
            if (!file.read(offset + 4 * static_cast<std::int64_t>(done),
                           {reinterpret_cast<unsigned char*>(part.data()), 4 * part.size()}))
                return false;
            if (swap) {
#pragma omp simd
                for (std::size_t i = 0; i < part.size(); ++i)
                    part[i] = static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(part[i])));
            }
            continue;
        }
        if (!file.read(offset + 2 * static_cast<std::int64_t>(done),
                       {reinterpret_cast<unsigned char*>(narrow.get()), 2 * part.size()}))
            return false;
        const std::uint16_t* src = narrow.get();
        if (swap) {
#pragma omp simd
            // The source is unsigned, so 0xFFFF widens to 65535 and not to -1.
            for (std::size_t i = 0; i < part.size(); ++i) part[i] = __builtin_bswap16(src[i]);
        } else {
#pragma omp simd
            for (std::size_t i = 0; i < part.size(); ++i) part[i] = src[i];
        }
    }
    return true;
}

std::int32_t read_tiff(std::int32_t debug, const frame_file& file, std::span<std::int32_t> image,
                       frame_header& header)
{
    // Clears what an earlier read left, so that tags missing from this file show as not stated.
    header = frame_header{};
    tiff_order order;
    std::int64_t position = 0;
    std::int32_t status = tiff_rh(debug, file, order, position);
    if (status != frame_status::ok) return status;
    std::vector<tiff_entry> entries;
    status = tiff_rd(debug, file, order, position, entries);
    if (status != frame_status::ok) return status;
    tiff_layout l;
    status = apply_tags(file, order, entries, l, header);
    if (status != frame_status::ok) return status;
    if (debug > 0) print_summary(l, header);

    // A directory without the sizes names no image to read.
    if (l.strip_offset < 0 || l.rows_per_strip < 1 || header.nx < 1 || header.nx > largest_size || header.ny < 1 ||
        header.ny > largest_size)
        return frame_status::not_this_format;
    // Comes after the size checks, so a file with both an impossible size and an unsupported
    // variant is reported as not this format.
    if (l.strips != 1 || l.compression > 1 || (l.bits != 16 && l.bits != 32)) return frame_status::unsupported_variant;
    // One strip must hold the whole image, or some pixels would stay unset.
    if (l.rows_per_strip < header.ny) return frame_status::not_this_format;
    // Needs 64 bits: 32767 by 32767 pixels of 4 bytes come to 4294705156 bytes.
    const std::int64_t npix = std::int64_t{header.nx} * header.ny;
    // Tests the whole image even when the caller asks for fewer pixels or none, so the status does
    // not depend on the capacity.
    if (l.strip_offset + npix * (l.bits / 8) > largest_offset) return frame_status::not_this_format;

    // The smaller of image and buffer: room for 100 pixels gets the first 100, and a larger buffer
    // keeps its tail untouched.
    const auto m = static_cast<std::size_t>(std::min<std::int64_t>(npix, static_cast<std::int64_t>(image.size())));
    // Pixels missing from the file go unnoticed on this path, as none are read.
    if (m == 0) return frame_status::ok;  // header only
    if (!read_pixels(file, order, l.strip_offset, l.bits, image.first(m))) return frame_status::unreadable;
    // Must come before untrust_values, while the overflowed pixels still hold 65535.
    if (debug != 0 && l.bits == 16)
        for (std::size_t i = 0; i < m; ++i)
            if (image[i] == 65535) {
                std::string s(" Overflow-Pixel at Address");
                // The address counts from 1 through the rows: in an image 64 pixels wide, 65 is
                // the first pixel of the second row.
                toolkit::put_i(s, static_cast<long long>(i + 1), 8);
                s += " Pixel Value";
                toolkit::put_i(s, image[i], 8);
                toolkit::console_line("");
                toolkit::console_line(s);
            }
    // The largest 16-bit value is no count: the pixel overflowed or was not counted at all.
    if (l.bits == 16) untrust_values(image.first(m), full_16bit);
    return frame_status::ok;
}

}  // namespace

std::int32_t tiff_read_descriptor(std::int32_t debug, int fd, std::span<std::int32_t> image, frame_header& header)
{
    // The descriptor is only borrowed: it stays open, and closing it is left to the caller.
    return read_tiff(debug, frame_file::borrowed(fd), image, header);
}

std::int32_t tiff_read(std::int32_t debug, std::string_view name, std::span<std::int32_t> image,
                       frame_header& header)
{
    // Cleared here as well because a failed open returns before read_tiff could do it.
    header = frame_header{};
    const frame_file file(name);
    if (!file.is_open()) return frame_status::unreadable;
    return read_tiff(debug, file, image, header);
}

}  // namespace qem::frames
