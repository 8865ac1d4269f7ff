// The numerical core of the brass-plate calibration: the parabolic pre-correction that lets
// the indexing follow a distorted grid, the fit of an ideal grid to the indexed spots, and the
// interpolation of the spots' corrections onto the correction grid.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "detector/brass_plate_search.hpp"
#include "formats/correction_grid.hpp"

namespace qem::detector {

// The coefficient e (1/pixel^2) of the trials f = d/(200 R^2), d = -50 .. 50, R the largest
// radius, under which the positions (relative to the origin) scaled by 1 + f r^2 come nearest
// to a square lattice of spacing h: scored by the mean of cos(2 pi dx/h) and cos(2 pi dy/h)
// over the pairs within 3h along both axes, the later trial winning on equal scores. The
// positions are scaled by the chosen coefficient. Without such pairs nothing can be judged and
// e stays 0, as it does for fewer than 2 positions, h <= 0 or all positions at the origin.
float fit_grid_distortion(float h, std::span<spot_position> relative);

// An indexed spot: grid indices, observed position in tenths of a pixel, rounded weight.
struct accepted_spot {
    std::int32_t i = 0, j = 0;
    std::int32_t ix = 0, iy = 0;
    std::int32_t weight = 0;
};

using pixel_pair = std::array<float, 2>;

struct grid_fit {
    float rms = -1.0f;      // -1: no fit (no spot, every spot at the origin, a grid of no size)
    float lattice = 0.0f;   // refined lattice constant L, pixels
    float rotation = 0.0f;  // degrees about the detector normal, from the detector x axis
    float parabolic = 0.0f; // the radial term of the fit, which has none
    std::vector<pixel_pair> ideal;        // per spot, absolute pixels
    std::vector<pixel_pair> corrections;  // per spot, ideal minus observed, pixels
};

// Least-squares fit of relative x = p1 I - p2 J + p3, y = p2 I + p1 J + p4 (a turned, scaled
// and shifted index grid) to the observed spots, solved with a unit diagonal and pivots at or
// below 1e-7 dropped. The ideal positions are the fitted grid brought to the given spacing h
// by scaling about the origin; rms is their deviation from the observed ones.
grid_fit fit_hole_grid(std::span<const accepted_spot> spots, float orgx, float orgy, float h);

// The corrections on the correction grid, pixels: each spot's correction spread over the
// points within NINT(h/2) points of its own, weighted 16/(d^2 + 16) by its distance d from
// the point at pixel (4 col, 4 row) (col, row from 1); a point that no spot reaches holds
// 1000 and is counted as invalid.
struct interpolated_corrections {
    formats::correction_grid grid;
    std::vector<pixel_pair> values;  // grid.size() points, row by row
    std::int32_t invalid = 0;
};

inline constexpr float unsupported_correction = 1000.0f;

interpolated_corrections interpolate_corrections(const formats::correction_grid& grid, std::span<const accepted_spot> spots,
                                                 std::span<const pixel_pair> corrections, float h);

// The tables of the interpolated corrections in tenths of a pixel (10000 where invalid).
formats::spatial_correction_tables correction_tables_of(const interpolated_corrections& c);

// The point of the correction grid whose correction the spot table shows beside a spot.
std::size_t table_point_of(const formats::correction_grid& grid, const accepted_spot& spot);

}  // namespace qem::detector
