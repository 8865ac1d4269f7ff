// The report section on the completeness and quality of the corrected data: for cumulative
// subsets of the images, by resolution shell, the observed, unique and possible reflections,
// completeness, observed and expected R-factor, R-meas, I/sigma, CC(1/2), the anomalous
// half-set correlation and SigAno; the comparison with a reference data set; the axial and
// absent reflections; the summary counts of each subset.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scaling/half_set_statistics.hpp"
#include "scaling/observation_lists.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group_table.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::scaling {

struct quality_statistics_setup {
    bool anomalous = false;  // Friedel pairs are different reflections
    std::span<const toolkit::symmetry_operator_record> operators;
    toolkit::cell_basis reciprocal_basis{};
    std::int32_t first_image = 1, last_image = 1;  // DATA_RANGE=
    std::int32_t subsets = 1;                      // cumulative image subsets, the last one all images
    float ss_min = 0, ss_max = 0;                  // 1/d^2 range of the data set (list 0)
};

// The definitions of the columns of the quality tables, one report line each, from R-FACTOR
// to the closing empty line; the multi-data-set program prints them under its own title.
std::span<const char* const> quality_definitions();

// The number of cumulative image subsets of a rotation: one per 10 degrees of total rotation,
// nint((last - first + 1) * oscillation_range / 10), at least 1 and at most 9.
std::int32_t image_subset_count(std::int32_t first_image, std::int32_t last_image, float oscillation_range);

// Writes the section for the lists of `tables` (list 0 the data set, list 1 a reference data
// set when there are two). An observation takes part as I g, sigma g when g > 0 and sigma > 0
// (sigma the final one, negative when rejected); its third companion word is its image
// coordinate. Nothing is written when there is no list or ss_max <= ss_min. The random
// half-sets are drawn from `generator`. Changes nothing but the report; returns the shells of
// the table over all images (none when nothing is written).
// The figures of one resolution shell of the table over all images (the last subset).
struct shell_figures {
    float limit = 0;            // high-resolution limit of the shell, Angstrom
    std::int32_t unique = 0;    // unique reflections
    std::int32_t compared = 0;  // reflections in the half-set correlation
    float i_over_sigma = 0;     // mean I/sigma of the unique reflections
    float r_meas = -99.9f;      // percent, -99.9 without intensity
    double cc_half = 0;         // the half-set correlation (a fraction)
};
struct quality_summary {
    std::vector<shell_figures> shells;  // the shells with possible reflections, low resolution first
};

quality_summary report_quality_statistics(toolkit::report_sink& report, const quality_statistics_setup& setup,
                               const observation_tables& tables, const observation_arrays& obs,
                               std::span<const float> g, std::span<const float> sigmas, half_set_generator& generator);

}  // namespace qem::scaling
