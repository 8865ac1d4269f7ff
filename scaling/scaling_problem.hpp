// What one call of the scaling engine works on: the caller's data sets and output groups, the
// sorted observation lists with their tables, and the engine's working arrays (blocks, grids).
// The driver (scale_data_sets) fills it once; the grid, solver, error-model and table routines read
// it and write only the results they own.
//
// Indices are 0-based throughout: data sets 0..N-1, output groups 0..NOUT-1, unique reflections
// 0..NU-1, observation positions as in observation_lists.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "scaling/observation_lists.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::scaling {

// The three factor types and the five grid axes of a data set.
enum class factor_type { decay = 0, modulation = 1, absorption = 2 };
inline constexpr int factor_type_count = 3;
namespace axis {
inline constexpr int x = 0, y = 1, image = 2, resolution = 3, surface = 4;
inline constexpr int count = 5;
}  // namespace axis
// The grid axes of each factor type, the fast one first: DECAY image x resolution, MODULATION
// x x y, ABSORPTION image x surface point.
inline constexpr std::array<int, factor_type_count> fast_axis = {axis::image, axis::x, axis::image};
inline constexpr std::array<int, factor_type_count> slow_axis = {axis::resolution, axis::y, axis::surface};

struct output_group {
    std::string name;               // blank: the group takes no part in factors and error model
    std::int32_t friedel_code = 1;  // magnitude 2: Friedel's law does not hold
    bool strict_absorption = false;
};

// The ranges of a data set that its grids span (data_set_ranges_of).
struct data_set_ranges {
    float b_lower = -0.9f;               // lower bound of the error-model b
    float ss_min = 1e10f, ss_max = -1e10f;  // 1/d^2 of its unique reflections
    std::array<float, 3> lower{1e10f, 1e10f, 1e10f};    // smallest x, y (pixels), image number z
    std::array<float, 3> upper{-1e10f, -1e10f, -1e10f};  // largest x, y, z
};

struct data_set {
    std::string name;                  // input file name (tables, image names)
    std::int32_t group = 0;            // output group index
    std::int32_t kind = 6;             // below 2: merged data (no MODULATION, ABSORPTION, image bins)
    std::int32_t nbatch = -1;          // image bins wanted; below 1 automatic
    std::string corrections;           // the words DECAY, MODULA(TION), ABSORP(TION)
    float oscillation_range = 0;       // degrees per image; 0 or less: none
    data_set_ranges ranges;
};

// The grids of all data sets (choose_grid_points, lay_out_grid_coordinates).
struct grid_layout {
    std::vector<std::array<std::int32_t, axis::count>> points;   // per data set: points of each axis
    std::vector<std::array<std::int32_t, axis::count>> offsets;  // per data set: first coordinate of each axis
    std::vector<float> coordinates;  // bin centres; surface points as (x, y) pairs
};

// A selected output group: one that gets correction factors and an error model.
struct selected_group {
    std::int32_t group = 0;
    bool strict = false;  // Friedel halves kept apart: |Friedel code| = 2 and strict absorption
};

struct scaling_problem {
    // Control values.
    bool print_correlations = true;   // CORPRINT: the table of correlations between data sets
    toolkit::report_sink* report = nullptr;  // where the tables go; scale_data_sets needs one
    float snrc = 0.1f;                // I > SNRC * sigma for the factor fit
    float wfac1 = 1.0f;               // rejection factor of the error-model cycles
    std::int32_t reference_set = 0;   // the data set whose scale the others follow
    bool save_images = true;          // SAVCBF holds TRUE
    float batchsize = 5.0f;
    std::int32_t minref = 50;         // usable observations wanted per correction factor
    std::int32_t max_observations = 0;  // of one unique reflection over all data sets

    std::vector<output_group> groups;
    std::vector<data_set> sets;

    // The observation lists and their tables (observation_lists.hpp); companion words 0, 1, 2
    // are x, y, z of each observation.
    const observation_arrays* obs = nullptr;
    const observation_tables* tables = nullptr;

    // Blocks of consecutive unique reflections for the parallel loops: [first[j], last[j]].
    std::vector<std::int32_t> block_first, block_last;
    std::vector<selected_group> selected;
    std::vector<std::int32_t> usable;  // per data set (select_scaling_observations)
    grid_layout grids;

    std::int32_t set_count() const { return static_cast<std::int32_t>(sets.size()); }
    std::int32_t unique_count() const { return static_cast<std::int32_t>(tables->unique.size()); }
    // Observations of data set k in unique reflection u: count and first position.
    std::int32_t run_count(std::int32_t u, std::int32_t k) const
    {
        return tables->runs[static_cast<std::size_t>(2 * tables->lists * u + k)];
    }
    std::int32_t run_first(std::int32_t u, std::int32_t k) const
    {
        return tables->runs[static_cast<std::size_t>(2 * tables->lists * u + tables->lists + k)];
    }
};

// The per-observation results, indexed by position: the correction factor g (I*g, sigma*g
// are the corrected values), the final standard deviation (negative when rejected, -1 where
// the model gives none), the rejection mark; and the error model (a, b) of every data set.
struct scaling_results {
    std::vector<float> g;
    std::vector<float> sigma;
    std::vector<std::uint8_t> rejected;
    std::vector<std::array<float, 2>> error_model;
};

}  // namespace qem::scaling
