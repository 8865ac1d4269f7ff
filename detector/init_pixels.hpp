// Pixel addressing and rounding shared by the INIT tables: the pixel windows of the detector
// segments, the element of a pixel in a frame, and NINT.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qem::detector {

// Pixel bounds of one detector segment, inclusive and counted from 1: x1, x2, y1, y2.
using segment_window = std::array<std::int32_t, 4>;

// Element of pixel (x, y), counted from 1, in an NX-wide image (x fastest).
inline std::size_t pixel_index(std::int32_t x, std::int32_t y, std::int32_t nx)
{
    return static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x - 1);
}

// NINT: the nearest integer, halves away from zero, saturating at the limits of 32 bits so
// that no input value can raise an invalid-operation trap.
inline std::int32_t nearest_int(float v)
{
    if (v < -2147483648.0f) return -2147483647 - 1;
    if (v >= 2147483648.0f) return 2147483647;
    if (v != v) return 0;
    // std::lround without the call: the fraction v - trunc(v) of a float is exact, and every
    // float of magnitude 2^23 or more is a whole number.
    const std::int32_t whole = static_cast<std::int32_t>(v);
    const float fraction = v - static_cast<float>(whole);
    return whole + (fraction >= 0.5f) - (fraction <= -0.5f);
}

}  // namespace qem::detector
