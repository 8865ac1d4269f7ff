// The grids on which the correction factors of a data set live: the ranges they span, the
// number of points on each axis, the point coordinates, and the interpolation weights by which
// an observation takes its factor from the grid points nearest to it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "scaling/observation_lists.hpp"
#include "scaling/scaling_problem.hpp"

namespace qem::scaling {

// The ranges of every data set (one entry per list of the tables): x, y, z of the observations
// (companion words 0, 1, 2) and 1/d^2 of the unique reflections, over the reflections that are
// not systematically absent, and the lower bound of the error-model b, -0.9 / (largest |I/sigma|)^2
// or -0.9 when that is at most 1. A data set without such observations keeps the start values
// of data_set_ranges.
std::vector<data_set_ranges> data_set_ranges_of(const observation_arrays& obs, const observation_tables& tables);

// Points on each axis of every data set and NGRID, the number of grid coordinates they need.
struct grid_points {
    std::vector<std::array<std::int32_t, axis::count>> points;
    std::int32_t ngrid = 0;
};

// The most image bins of a data set. Each bin carries 13 ABSORPTION and up to 20 DECAY factors,
// and the solver keeps four sums of every factor in each of its blocks of reflections: about
// 13 KB and a few tenths of a millisecond per bin and scaling, 130 MB at this bound.
inline constexpr std::int32_t max_image_bins = 10000;

// Chooses the points from the usable count, the ranges, kind, NBATCH and CORRECTIONS of each
// data set, MINREF and BATCHSIZE; a given NBATCH beyond max_image_bins is cut to it with a
// warning in the report. MINREF or BATCHSIZE not positive is refused with
// " !!! ERROR !!! ILLEGAL REFLECTIONS/CORRECTION_FACTOR=" or " !!! ERROR !!! ILLEGAL BATCHSIZE=".
grid_points choose_grid_points(const scaling_problem& problem);

// Bin centres on the straight axes and the 1 or 13 surface points of every data set, laid out
// axis by axis, data set by data set. An axis without points or a table that needs more than
// `ngrid` coordinates stops with " !!! ERROR !!! ASSERT VIOLATION IN \"SETGRID2\"".
grid_layout lay_out_grid_coordinates(const scaling_problem& problem,
                                     const std::vector<std::array<std::int32_t, axis::count>>& points,
                                     std::int32_t ngrid);

// choose_grid_points, then lay_out_grid_coordinates.
grid_layout lay_out_grids(const scaling_problem& problem);

// One data set's entry in the type table of a factor type.
struct type_entry {
    std::int32_t fast_points = 1, slow_points = 1;
    std::int32_t factor_offset = -1;          // factors of the type before its first; -1: no factors
    std::int32_t fast_offset = 0, slow_offset = 0;  // first grid coordinate of each axis
};

// The type table: an entry per data set, and the factors of each selected group (first and
// count; a group's factors are consecutive, groups in the order of problem.selected, within a
// group by data set, within a data set by grid point with the fast axis running fastest).
struct type_table {
    std::vector<type_entry> sets;
    std::vector<std::int32_t> group_first, group_count;
    std::int32_t factor_count = 0;
};

// Built from problem.selected, the data sets' groups and problem.grids.
type_table make_type_table(const scaling_problem& problem, factor_type type);

// At most six (factor address, weight) pairs: up to two fast points times up to two points of a
// straight slow axis, or times up to three surface points. Addresses count from 0 within the
// type's factors; the weights add up to 1.
struct grid_weights {
    std::int32_t count = 0;
    std::array<std::int32_t, 6> address{};
    std::array<float, 6> weight{};
};

// The weights of an observation at detector x, y, image z with 1/d^2 `ss` on the grid of one
// data set; no pairs when the data set has no factors of the type. On each axis the nearest
// points are kept (the lower index wins among equal distances) with weights d2_nearest / d2,
// normalised; a point on a grid point gets the whole weight of its axis.
grid_weights grid_weights_at(factor_type type, const type_entry& set, std::span<const float> coordinates, float x,
                             float y, float z, float ss);

}  // namespace qem::scaling
