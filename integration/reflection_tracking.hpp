// One reflection on one image: its Bragg solution, its local frame, its predicted raw pixel
// position and the box of pixels that belong to it, the rows of a cone around the diffracted
// beam trimmed at both ends to the pixels whose scattering vector rounds to its indices.
#pragma once

#include <cstdint>
#include <span>

#include "integration/integration_tables.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/reflection_symmetry.hpp"

namespace qem::integration {

// The orientation of the crystal on an image and the integration cone.
struct track_geometry {
    std::int32_t nx = 0, ny = 0;
    float qx = 0, qy = 0;    // mm
    toolkit::vec3 s0{};      // unit incident-beam direction
    toolkit::matrix3 m{};    // columns: the reciprocal basis at this image's spindle angle, units of 1/wavelength
    toolkit::matrix3 q{};    // the inverse of m: fractional indices of a reciprocal vector
    float delta_b = 0;       // half-angle of the cone around the diffracted beam, degrees
};

inline constexpr float no_bragg_solution = 1000.0f;

struct track_result {
    float xr = 0, yr = 0;  // predicted position: raw pixels once the correction is inverted
    float sin2t = 0;
    float dist = 0;  // degrees from the Ewald sphere, positive outside; 1000 without a solution, 0 for the origin
    toolkit::vec3 e1{}, e2{};  // unit S x s0 and the direction of S (S . s0) - s0 |S|^2
    toolkit::vec3 e3w{};       // (180/pi)^2 |QX QY F| S
    std::int32_t npix = 0;     // pixels in the box
};

// Fills `rows` (at least 2 (ny + 1) entries): the first and last row y1, y2 of the box, then for
// each row y1..y2 its first and last pixel (a row whose first exceeds its last is empty; empty
// rows remain only inside the box). An empty box is y1 = ny + 1, y2 = 0. Pixels with a negative
// `image` value, or on a grid point without a valid spatial correction, belong to no reflection.
// The box never leaves the segment's window. Touches only its arguments.
track_result track(const toolkit::miller_index& hkl, const track_geometry& geometry, const toolkit::segment_geometry_record& segment,
                   const spatial_corrections& corrections, std::span<const std::int32_t> image, std::span<std::int32_t> rows);

}  // namespace qem::integration
