// What the stages of the correction step share for the duration of one step.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "correction/correct.hpp"
#include "correction/observation_loading.hpp"
#include "correction/reflection_input.hpp"
#include "correction/removal_list.hpp"
#include "formats/vivovadod_hkl.hpp"
#include "scaling/observation_lists.hpp"
#include "scaling/quality_statistics.hpp"
#include "scaling/scaling_problem.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group_table.hpp"

namespace qem::correction {

struct correct_state {
    correct_state(const correct_arguments& a, toolkit::report_sink&& r) : args(a), report(std::move(r)) {}

    const correct_arguments& args;
    toolkit::report_sink report;  // VODIDAZ.LP
    double cpu_start = 0;
    std::int32_t wall_start = 0;

    // The header of VIVOVADOD.HKL, with the rotation axis and the distance replaced by the
    // input's values where the refinement keeps them fixed.
    formats::vivovadod_hkl_header header;
    std::vector<toolkit::segment_geometry_record> segments;  // with their laboratory fields

    std::string date;  // DD-Mon-YYYY of the step

    reflection_input_result reflections;  // the reflection reader's observations, until they are loaded
    removal_set removed;                  // REMOVE.HKL, under SPACE_GROUP_NUMBER= of the input

    // The chosen setting: space group, cell, axes (row i = axis i), the reindexing of the
    // integrated data into it, and the operators of the group.
    std::int32_t space_group = 0;
    toolkit::cell_constants cell{};
    std::array<float, 9> cell_axes{};
    reindexing reindex;
    bool reindexed = false;
    std::vector<toolkit::symmetry_operator_record> operators;
    bool setting_contradicted = false;  // the data contradict the user's space group

    // The orientation U of the chosen setting (column order) and the error code of its
    // superposition; U means nothing unless the code is 0.
    toolkit::matrix3 orientation = toolkit::identity_matrix3;
    std::int32_t orientation_status = -1;

    loaded_observations data;                // the observation arrays and the refinement list
    scaling::observation_tables tables;      // unique reflections, runs, 1/d^2
    std::vector<float> g;                    // total correction factor of every observation
    std::vector<float> final_sigma;          // negative when rejected, -1 without a model value
    std::int32_t max_observations = 0;       // of one unique reflection, all data sets
    std::vector<scaling::data_set_ranges> set_ranges;      // of every data set (data_set_ranges_of)
    std::array<float, 2> scaling_error_model{1.0f, 0.0f};  // a, b the scaling fitted for data set 1
    std::array<float, 2> variance_model{};   // a, b of the final reflection file
    float isa = 0;                           // the asymptotic I/sigma of that model
    scaling::quality_summary quality;        // the shells of the statistics over all images

    bool finished = false;  // set by a stage that ends the step early
};

}  // namespace qem::correction
