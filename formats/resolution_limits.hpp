// The resolution range that the trusted pixels of a detector record for a given geometry,
// and the Bragg angle of one detector position; shared by the background, strategy and
// integration steps.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "toolkit/geometry.hpp"

namespace qem::formats {

// d_max: the lowest resolution (largest spacing) recorded, d_min the highest; Angstrom.
struct resolution_limits {
    float d_max = 0;
    float d_min = 1;
};

// sin(theta) of the diffracted beam along the laboratory vector p from the crystal, for the
// incident beam s0 with s2 = |s0|^2; negative when |p| or s0 is zero (no direction).
inline float sin_theta(const toolkit::vec3& p, const toolkit::vec3& s0, float s2)
{
    const float m = std::sqrt((p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) * s2);
    if (!(m > 0)) return -1.0f;
    const float c = (p[0] * s0[0] + p[1] * s0[1] + p[2] * s0[2]) / m;
    return std::sqrt(std::fabs(1.0f - c) * 0.5f);
}

// The resolution range of the pixels of every segment window whose `table` value (nx*ny,
// x fastest) is 0 or more, at their corrected positions x + xcorr, y + ycorr (pixels, on the
// correction grid of the detector: (nx - 2)/4 + 1 points per row). s0 is the incident beam
// (1/Angstrom). Each limit is 1 / max(2 |s0| sin(theta), 0.0005), so without a trusted pixel
// d_max is tiny and d_min is 2000; a zero s0 gives (0, 1). Windows are clipped to the image.
// Touches only its arguments: safe to call from several threads at once.
resolution_limits trusted_resolution_range(std::int32_t nx, std::int32_t ny,
                                           std::span<const toolkit::segment_geometry_record> segments,
                                           const toolkit::vec3& s0, std::span<const float> xcorr,
                                           std::span<const float> ycorr, std::span<const std::int32_t> table);

}  // namespace qem::formats
