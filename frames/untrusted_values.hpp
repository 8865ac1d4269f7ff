// Pixel values that are not counts: the largest value of an unsigned pixel field, which
// detectors write for a pixel they cannot count (dead, stuck, in a gap, or beyond the field),
// and any value above a saturation value or count cutoff that the file itself states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "frames/frame_image.hpp"

namespace qem::frames {

// The largest value of an unsigned field of one and of two bytes.
inline constexpr std::int32_t full_8bit = 255;
inline constexpr std::int32_t full_16bit = 65535;

// No stated cutoff: every value that a 32-bit pixel holds stays.
inline constexpr std::int32_t no_cutoff = std::numeric_limits<std::int32_t>::max();

// The largest value of an unsigned field of `bytes` bytes, when the field is of one or two
// bytes; 0 otherwise (no value of a wider field is singled out here).
constexpr std::int32_t full_value_of(std::int64_t bytes)
{
    return bytes == 1 ? full_8bit : bytes == 2 ? full_16bit : 0;
}

// A stated cutoff as the largest trusted value: a value at the cutoff is a count (a saturated
// one, for OVERLOAD= to name), one above it is not. None when it is not a count of at least 1.
constexpr std::int32_t cutoff_from(double stated)
{
    if (!(stated >= 1) || !(stated < static_cast<double>(no_cutoff))) return no_cutoff;
    return static_cast<std::int32_t>(stated);
}

// Marks untrusted every pixel that holds `full` (0: none) or a value above `cutoff`; the
// number of pixels above the cutoff.
inline std::size_t untrust_values(std::span<std::int32_t> image, std::int32_t full, std::int32_t cutoff = no_cutoff)
{
    if (full == 0) full = untrusted_pixel;  // matches nothing that changes
    std::size_t above = 0;
    for (std::size_t i = 0; i < image.size(); ++i) {
        above += image[i] > cutoff && image[i] != full ? 1 : 0;
        image[i] = (image[i] == full || image[i] > cutoff) ? untrusted_pixel : image[i];
    }
    return above;
}

}  // namespace qem::frames
