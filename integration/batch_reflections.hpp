// The reflections of one integration batch: every lattice point inside the limiting sphere
// that crosses the Ewald sphere during the batch's images, with where and when it diffracts,
// its image range, segment, raw pixel position and nearest reference-profile position; with
// the inversion of the spatial correction and the weights of the profile positions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "integration/integration_tables.hpp"
#include "toolkit/geometry.hpp"

namespace qem::integration {

// Indices, nearest profile position (1..n), first and last image counted from 1 at the
// batch's first image, and segment (1..nseg).
struct batch_reflection_index {
    std::int16_t h = 0, k = 0, l = 0;
    std::int16_t position = 1;
    std::int16_t first_image = 0, last_image = 0;
    std::int16_t segment = 0;
};

struct batch_reflection_geometry {
    float x = 0, y = 0;        // predicted position, corrected pixel coordinates of the segment
    float z = 0;               // frame coordinate of the diffracting position, (phi - phi1) / dphi
    toolkit::vec3 s{};         // diffracted beam (laboratory frame, 1/Angstrom)
    float inverse_lp = 0;      // 2 |zeta| sin 2theta / (1 + cos^2 2theta)
    float psi = 0;             // degrees
};

// The geometry of a batch as the prediction takes it.
struct prediction_geometry {
    float phi1 = 0;   // spindle angle at frame coordinate 0 (degrees)
    float dphi = 0;   // oscillation range of one image (degrees)
    toolkit::vec3 rotation_axis{};
    toolkit::vec3 s0{};  // incident beam, length 1 / wavelength
    std::array<toolkit::vec3, 3> reciprocal_basis{};  // a*, b*, c* at spindle angle 0 (laboratory frame)
    std::int32_t nx = 0, ny = 0;
    float qx = 0, qy = 0;  // mm
    // Segments with their laboratory fields filled (det2lab).
    std::span<const toolkit::segment_geometry_record> segments;
};

// The reference-profile positions (pixels) and their Gaussian widths (pixels^2).
struct profile_positions {
    std::span<const float> x, y;
    float wx = 1, wy = 1;
};

struct batch_request {
    float dmin = 0;             // high-resolution limit (Angstrom)
    float zeta_min = 0;         // smallest accepted |zeta|
    std::int32_t centring = 0;  // lattice-centring code of centring_absence
    std::int32_t first_image = 1;
    std::int32_t nimages = 0;
    float delta_r = 0;          // half-width of a rotation range at |zeta| = 1 (degrees)
};

// The most lattice points that a batch looks through for its reflections, and their number
// within the limiting sphere of resolution d (Angstrom) of a cell of volume V (Angstrom^3),
// 4/3 pi V / d^3.
inline constexpr double most_lattice_points = 1e9;
double lattice_points_within(double cell_volume, double d);

// Lists the reflections of the batch. Entry j of `index` and `geometry` (both written up to
// the smaller of their sizes, the capacity) is the j-th reflection in (h, k, l) order; entry i
// of `per_image` (nimages values) counts all reflections found whose range contains image i.
// Returns the number of reflections found, also beyond the capacity, or -1 for an invalid
// input: a non-positive oscillation, cell volume, beam, zeta_min or pixel size, a negative
// delta_r, a batch that is not shorter than 360 degrees, an axis parallel to the beam, tables
// and a trusted-pixel table not of the detector's size, an index range or image count that
// the 16-bit records cannot hold, or more lattice points than `most_lattice_points`. The lattice rows are shared out between threads; the result
// is the same for any thread count.
std::int32_t predict_batch_reflections(const batch_request& request, const prediction_geometry& geometry,
                                       const spatial_corrections& corrections, std::span<const std::int32_t> trusted,
                                       const profile_positions& positions, std::span<batch_reflection_index> index,
                                       std::span<batch_reflection_geometry> geometry_out,
                                       std::span<std::int32_t> per_image);

struct raw_position {
    float x = 0, y = 0;  // raw pixel position
    float err = 0;       // remaining mismatch (pixels); 1000 at a grid point without a valid correction
};
// The raw pixel position whose corrected position is (xc, yc): at most 20 steps of the
// fixed-point iteration raw = corrected - correction(raw), steps above 30 pixels halved.
inline constexpr float invalid_correction_mismatch = 1000.0f;
raw_position raw_from_corrected(const spatial_corrections& corrections, float xc, float yc);

// Index (1..n) of the position nearest to (x, y) in d = dx^2 / wx + dy^2 / wy, ties to the
// lower; 1 when there are none.
std::int32_t nearest_position(const profile_positions& positions, float x, float y);
// The same, with the weights exp(-(d_i - d_nearest)) (exponent at most 20) normalised to sum 1
// written to `weights` (one per position).
std::int32_t nearest_position_weights(const profile_positions& positions, float x, float y, std::span<float> weights);

}  // namespace qem::integration
