// R-AXIS frames, with the two detector layouts whose header values are taken as fixed.
#include "frames/raxis_reader.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "frames/frame_file.hpp"
#include "frames/untrusted_values.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::frames {

namespace {

constexpr std::uint64_t values_offset = 768;

void print_int(std::string_view label, std::int32_t v)
{
    std::string s(label);
    toolkit::put_i(s, v, 10);
    toolkit::console_line(s);
}

void print_real(std::string_view label, float v)
{
    std::string s(label);
    toolkit::put_g(s, v, 12, 4);
    toolkit::console_line(s);
}

// The largest ratio whose high values a 32-bit pixel holds.
constexpr float largest_ratio = 65536.0f;

// nint in single precision, halves away from zero; -3 for what a 32-bit pixel cannot hold.
inline std::int32_t scaled_high_value(std::int32_t v, float ratio)
{
    const float f = std::round(static_cast<float>(v + 32768) * ratio);
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return untrusted_pixel;
    return static_cast<std::int32_t>(f);
}

}  // namespace

std::int32_t raxis(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header)
{
    header = frame_header{};
    const frame_file file(name);
    if (!file.is_open()) return frame_status::unreadable;
    std::array<unsigned char, 10> magic;
    if (!file.read(0, magic)) return frame_status::unreadable;
    const std::string_view text(reinterpret_cast<const char*>(magic.data()), magic.size());
    if (text.find("R-AXIS") == std::string_view::npos && text.find("RAXIS") == std::string_view::npos)
        return frame_status::not_this_format;

    std::array<unsigned char, 36> v;
    if (!file.read(values_offset, v)) return frame_status::unreadable;
    const std::int32_t native_nx = load_i32(v.data(), false);
    const bool swap = !(native_nx >= 256 && native_nx <= 32767);
    header.nx = load_i32(&v[0], swap);
    header.ny = load_i32(&v[4], swap);
    header.qx = load_f32(&v[8], swap);
    header.qy = load_f32(&v[12], swap);
    const std::int32_t record_length = load_i32(&v[16], swap);
    const std::int32_t records = load_i32(&v[20], swap);
    const std::int32_t start_line = load_i32(&v[24], swap);
    const std::int32_t ip_number = load_i32(&v[28], swap);
    float ratio = load_f32(&v[32], swap);
    if (header.nx == 950 && record_length == 2048) {
        header.qx = header.qy = 0.21f;
        ratio = 8.0f;
    } else if (header.nx == 1900 && record_length == 4096) {
        header.qx = header.qy = 0.105f;
        ratio = 8.0f;
    }
    // Values that are no finite numbers are not taken: an ordered comparison with one would trap.
    if (!std::isfinite(header.qx) || !std::isfinite(header.qy)) {
        header.qx = header.qy = -1.0f;
        header.unusable_key = "PIXEL SIZE";
    }
    // A ratio that is no finite number, or maps the high values beyond 32 bits, leaves them
    // untrusted; tested without an ordered comparison, which would trap on a NaN.
    const bool mapped = std::isfinite(ratio) && std::fabs(ratio) <= largest_ratio;
    if (debug != 0) {
        toolkit::console_line("");
        print_int(" NX = NUMBER OF X-PIXELS=", header.nx);
        print_int(" NY = NUMBER OF Y-PIXELS=", header.ny);
        print_real(" QX = X-PIXEL SIZE (mm) =", header.qx);
        print_real(" QY = Y-PIXEL SIZE (mm) =", header.qy);
        print_int(" RECORD LENGTH (bytes)  =", record_length);
        print_int(" NUMBER OF RECORDS      =", records);
        print_int(" READING START LINE     =", start_line);
        print_int(" IP NUMBER              =", ip_number);
        print_real(" OUTPUT RATIO (Hi/Lo)   =", ratio);
    }
    if (!frame_size_in_range(header.nx) || !frame_size_in_range(header.ny) || record_length < 2 * header.nx ||
        record_length > largest_frame_size || !frame_size_in_range(records) || ip_number < 0 ||
        ip_number > largest_frame_size)
        return frame_status::not_this_format;
    const std::size_t nx = static_cast<std::size_t>(header.nx);
    const std::size_t ny = static_cast<std::size_t>(header.ny);
    if (image.size() < nx * ny) return frame_status::ok;  // header only

    // Line j is record j + 1, records padded to a multiple of 4 bytes; the padding of the
    // last line need not be in the file.
    const std::uint64_t record_size = (static_cast<std::uint64_t>(record_length) + 3) / 4 * 4;
    std::vector<unsigned char> line(2 * nx);
    std::int32_t* out = image.data();
    for (std::size_t j = 1; j <= ny; ++j) {
        if (!file.read(j * record_size, line)) return frame_status::unreadable;
        const unsigned char* p = line.data();
        for (std::size_t i = 0; i < nx; ++i, p += 2) {
            const std::int32_t value = load_i16(p, swap);
            // The largest stored value, 0xFFFF, is no count, whatever the ratio makes of it.
            *out++ = value >= 0                ? value
                     : value == -1 || !mapped ? untrusted_pixel
                                              : scaled_high_value(value, ratio);
        }
    }
    return frame_status::ok;
}

}  // namespace qem::frames
