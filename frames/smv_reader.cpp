// SMV reader: the text header streamed line by line up to "}", then the pixel block read in
// large pieces and mapped into the caller's image.
#include "frames/smv_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "frames/frame_file.hpp"
#include "frames/untrusted_values.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

namespace {

constexpr std::int32_t largest_size = 32767;
constexpr std::int64_t largest_offset = 2147483647;
constexpr std::int64_t record_length = 512;
constexpr std::size_t line_length = 80;  // of which 79 characters are kept

struct smv_values {
    std::int32_t header_bytes = 0;
    std::int32_t byte_order = 0;  // 1 little-endian, 2 big-endian
    std::int32_t bytes_per_pixel = 0;
    float ratio = 1.0f;
    float saturated = 0.0f;  // SATURATED_VALUE=, 0 when not given
};

// The numbers of a list-directed read: separated by blanks or commas; false when fewer than
// `n` read as numbers of the kind asked for. A real number that is not finite is none;
// `non_finite`, when given, tells whether one was met.
template <class T>
bool read_numbers(std::string_view text, T* out, int n, bool* non_finite = nullptr)
{
    std::size_t pos = 0;
    for (int k = 0; k < n; ++k) {
        pos = text.find_first_not_of(" ,\t", pos);
        if (pos == std::string_view::npos) return false;
        std::size_t end = text.find_first_of(" ,\t", pos);
        if (end == std::string_view::npos) end = text.size();
        const char* first = text.data() + pos;
        const char* last = text.data() + end;
        if (*first == '+') ++first;
        const auto r = std::from_chars(first, last, out[k]);
        if (r.ec != std::errc() || r.ptr != last) return false;
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(out[k])) {
                if (non_finite) *non_finite = true;
                return false;
            }
        }
        pos = end;
    }
    return true;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One header line: every key of the table whose value lies before the line's first ";".
void apply_line(std::string_view line, smv_values& v, frame_header& h)
{
    const std::size_t semicolon = line.find(';');
    const std::size_t end = semicolon == std::string_view::npos ? line.size() : semicolon;
    const auto value_of = [&](std::string_view key, std::string_view& value) {
        const std::size_t p = line.find(key);
        if (p == std::string_view::npos || p + key.size() >= end) return false;
        value = line.substr(p + key.size(), end - p - key.size());
        return true;
    };
    std::string_view value;
    std::int32_t i = 0;
    float f[4];
    // A real value that reads as a number but not as a finite one (nan, inf) is not taken, and
    // the key is kept for the warning; an ordered comparison with it would trap.
    const auto real_of = [&](std::string_view key, int n) {
        if (!value_of(key, value)) return false;
        bool non_finite = false;
        if (read_numbers(value, f, n, &non_finite)) return true;
        if (non_finite && h.unusable_key.empty()) h.unusable_key = key;
        return false;
    };
    if (value_of("HEADER_BYTES=", value) && read_numbers(value, &i, 1)) v.header_bytes = i;
    if (value_of("BYTE_ORDER=", value)) {
        if (contains(value, "big_endian"))
            v.byte_order = 2;
        else if (contains(value, "little_endian"))
            v.byte_order = 1;
    }
    if (value_of("TYPE=", value) && contains(value, "unsigned_short")) v.bytes_per_pixel = 2;
    if (value_of("Data_type=", value)) {
        if (contains(value, "unsigned short"))
            v.bytes_per_pixel = 2;
        else if (contains(value, "long int"))
            v.bytes_per_pixel = 4;
    }
    if (value_of("SIZE1=", value) && read_numbers(value, &i, 1)) h.nx = i;
    if (value_of("SIZE2=", value) && read_numbers(value, &i, 1)) h.ny = i;
    if (real_of("PIXEL_SIZE=", 1)) h.qx = f[0];
    if (real_of("WAVELENGTH=", 1) && f[0] > 0) h.stated_wavelength = f[0];
    // Without its ratio the high values cannot be mapped: a ratio that is no number refuses the frame.
    if (value_of("RAXIS_COMPRESSION_RATIO=", value)) {
        bool non_finite = false;
        if (read_numbers(value, f, 1, &non_finite))
            v.ratio = f[0];
        else if (non_finite)
            v.ratio = -1.0f;
    }
    if (real_of("SATURATED_VALUE=", 1)) v.saturated = f[0];
    if (real_of("PILT_SPATIAL_DISTORTION_INFO=", 4)) {
        h.qx = f[2];
        h.qy = f[3];
    }
}

// Streams the header from byte 0 to the first "}", applying each line that ends in LF.
std::int32_t read_header(std::int32_t debug, const frame_file& file, smv_values& v, frame_header& h)
{
    std::array<unsigned char, 4096> chunk;
    std::array<char, line_length> line;
    line.fill(' ');
    std::size_t used = 0;
    for (std::int64_t offset = 0;; offset += static_cast<std::int64_t>(chunk.size())) {
        const std::int64_t got = file.read_some(offset, chunk);
        if (got <= 0) return frame_status::unreadable;  // no "}" before the end
        if (offset == 0 && chunk[0] != '{') return frame_status::not_this_format;
        for (std::int64_t k = 0; k < got; ++k) {
            const unsigned char c = chunk[static_cast<std::size_t>(k)];
            if (c == '}') return frame_status::ok;
            if (c != '\n') {
                if (used < line_length - 1) line[used++] = static_cast<char>(c);
                continue;
            }
            const std::string_view text(line.data(), line.size());
            if (debug >= 1) toolkit::console_line(text);
            apply_line(text, v, h);
            line.fill(' ');
            used = 0;
        }
    }
}

void print_values(const smv_values& v, const frame_header& h)
{
    std::string s(" HEADER_BYTES=");
    toolkit::put_i(s, v.header_bytes, 6);
    toolkit::console_line(s);
    s = " BYTE_ORDER_CODE=";
    toolkit::put_i(s, v.byte_order, 3);
    toolkit::console_line(s);
    s = " BYTES/PIXEL=";
    toolkit::put_i(s, v.bytes_per_pixel, 3);
    toolkit::console_line(s);
    s = " RAXIS_COMPRESSION_RATIO=";
    toolkit::put_f(s, v.ratio, 6, 1);
    toolkit::console_line(s);
    s = " NX0=";
    toolkit::put_i(s, h.nx, 6);
    s += " NY0=";
    toolkit::put_i(s, h.ny, 6);
    s += " QX0=";
    toolkit::put_f(s, h.qx, 10, 6);
    s += " QY0=";
    toolkit::put_f(s, h.qy, 10, 6);
    toolkit::console_line(s);
}

// Reads the whole 32-bit block at `offset` into `out`, swapping each piece while it is in cache.
bool read_32bit(const frame_file& file, std::int64_t offset, std::span<std::int32_t> out, bool swap)
{
    constexpr std::size_t piece = 1 << 16;  // pixels
    for (std::size_t done = 0; done < out.size(); done += piece) {
        const std::span<std::int32_t> part = out.subspan(done, std::min(piece, out.size() - done));
        if (!file.read(offset + 4 * static_cast<std::int64_t>(done),
                       {reinterpret_cast<unsigned char*>(part.data()), 4 * part.size()}))
            return false;
        if (swap) {
#pragma omp simd
            for (std::size_t i = 0; i < part.size(); ++i)
                part[i] = static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(part[i])));
        }
    }
    return true;
}

// Reads the 16-bit block at `offset` into `out` in pieces that stay in cache, values with the
// sign bit set scaled by the ratio; the number of whole pixels that the file holds, or -1.
// The largest stored value, 0xFFFF, is no count (also where a ratio scales it): untrusted.
std::int64_t read_16bit(const frame_file& file, std::int64_t offset, std::span<std::int32_t> out, bool swap,
                        float ratio)
{
    constexpr std::size_t piece = 1 << 16;  // pixels
    std::vector<std::int32_t> high;  // what the stored values 32768..65535 read as
    if (ratio != 1.0f) {
        const float shift = ratio > 1.1f ? 32768.0f : 65536.0f;
        high.resize(32768);
        for (std::int32_t u = 32768; u < 65536; ++u)
            high[static_cast<std::size_t>(u - 32768)] =
                static_cast<std::int32_t>(std::lround((static_cast<float>(u - 65536) + shift) * ratio));
        high.back() = untrusted_pixel;
    }
    const auto narrow = std::make_unique_for_overwrite<std::uint16_t[]>(std::min(piece, out.size()));
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t want = std::min(piece, out.size() - done);
        const std::int64_t got = file.read_some(offset + 2 * static_cast<std::int64_t>(done),
                                                {reinterpret_cast<unsigned char*>(narrow.get()), 2 * want});
        if (got < 0) return -1;
        const std::size_t n = static_cast<std::size_t>(got) / 2;
        std::uint16_t* src = narrow.get();
        std::int32_t* dst = out.data() + done;
        if (swap) {
#pragma omp simd
            for (std::size_t i = 0; i < n; ++i) src[i] = __builtin_bswap16(src[i]);
        }
        if (high.empty()) {
#pragma omp simd
            for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] == full_16bit ? untrusted_pixel : src[i];
        } else {
#pragma omp simd
            for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] < 32768 ? src[i] : high[src[i] - 32768u];
        }
        done += n;
        if (n < want) break;
    }
    return static_cast<std::int64_t>(done);
}

}  // namespace

std::int32_t smv(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header)
{
    header = frame_header{};
    const frame_file file(name);
    if (!file.is_open()) return frame_status::unreadable;
    smv_values v;
    std::int32_t status = read_header(debug, file, v, header);
    if (status != frame_status::ok) return status;
    if (header.qx > 0) header.qy = header.qx;
    if (header.qx > 0) header.stated_qx = header.qx;
    if (header.qy > 0) header.stated_qy = header.qy;
    if (debug >= 1) print_values(v, header);

    if (v.header_bytes < 0 || v.header_bytes % record_length != 0 || header.nx < 1 || header.nx > largest_size ||
        header.ny < 1 || header.ny > largest_size || v.byte_order == 0)
        return frame_status::not_this_format;
    if (v.bytes_per_pixel != 2 && v.bytes_per_pixel != 4) return frame_status::unsupported_variant;
    // The largest mapped value must stay a 32-bit integer (a NaN ratio is refused too).
    const float largest_mapped = (v.ratio > 1.1f ? 32767.0f : 65535.0f) * v.ratio;
    if (!(v.ratio >= 0.99f) || !(largest_mapped < 2147483648.0f)) return frame_status::not_this_format;
    const std::int64_t npix = std::int64_t{header.nx} * header.ny;
    const std::int64_t block = npix * v.bytes_per_pixel;
    if (v.header_bytes + block > largest_offset) return frame_status::not_this_format;
    if (static_cast<std::int64_t>(image.size()) < npix) return frame_status::ok;  // header only

    const std::span<std::int32_t> out = image.first(static_cast<std::size_t>(npix));
    const bool swap = (v.byte_order == 2) != (std::endian::native == std::endian::big);
    // A value above the saturation that the header states is no count.
    const std::int32_t cutoff = cutoff_from(v.saturated);
    if (cutoff != no_cutoff) {
        header.cutoff_key = "SATURATED_VALUE=";
        header.stated_cutoff = v.saturated;
    }
    if (v.bytes_per_pixel == 4) {
        if (!read_32bit(file, v.header_bytes, out, swap)) return frame_status::unreadable;
        if (cutoff != no_cutoff) header.above_cutoff = static_cast<std::int64_t>(untrust_values(out, 0, cutoff));
        return frame_status::ok;
    }
    // Every pixel up to the last whole 512-byte record must be there; of a short last record
    // the pixels that the file holds are read and the missing ones are untrusted.
    const std::int64_t last_record_pixels = ((block + v.header_bytes) % record_length) / 2;
    const std::int64_t present = read_16bit(file, v.header_bytes, out, swap, v.ratio);
    if (present < npix - last_record_pixels) return frame_status::unreadable;
    if (debug >= 1) {
        std::string s(" LAST ");
        toolkit::put_i(s, npix - present, 12);
        s += " IMAGE PIXELS SET TO -3";
        toolkit::free_format_line(s);
    }
    std::fill(out.begin() + present, out.end(), untrusted_pixel);
    if (cutoff != no_cutoff) header.above_cutoff = static_cast<std::int64_t>(untrust_values(out, 0, cutoff));
    return frame_status::ok;
}

}  // namespace qem::frames
