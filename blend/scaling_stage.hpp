// The scaling stage of the multi-data-set scaling program: the tables of the unique
// reflections and the ranges of every set, the default resolution shells, the scaling engine
// on all sets together, the report of every set's error model, and the approximate absolute
// scale from a Wilson plot of all merged data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "blend/blend_tables.hpp"
#include "blend/reading_stage.hpp"
#include "scaling/observation_lists.hpp"
#include "scaling/scaling_problem.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::blend {

inline constexpr std::string_view merged_scratch_name = "QBLOUT_01.tmp";

struct scaling_stage {
    scaling::observation_tables tables;
    std::vector<scaling::data_set_ranges> ranges;  // per input set
    std::vector<std::array<float, 2>> error_model;  // per input set, fitted on top of the header's
    float absolute_scale = 1;
};

// nshell equal steps in 1/d^2 up to the largest 1/d^2 of the named outputs' sets, about one
// shell per hundred unique reflections (1 to 20).
void default_shells(blend_setup& run, std::span<const scaling::data_set_ranges> ranges,
                    std::int32_t unique_reflections);

// One row of the error-model table: a, b, ISa, ISa0 of the header's model (a0, b0) combined
// with the fitted one; all -1 when the header gives none (a0 <= 0).
struct error_model_row {
    float a = -1, b = -1, isa = -1, isa0 = -1;
};
error_model_row combined_error_model(const std::array<float, 2>& header, const std::array<float, 2>& fitted);

// The factor that puts data with the Wilson intercept `intercept` on an approximate absolute
// scale for a cell of volume `volume`: 1 when the log difference exceeds 23 or the volume is
// not positive.
float absolute_scale_factor(float volume, float intercept);

// The output names and the output (0-based) of every set, as the merged file takes them.
struct set_outputs {
    std::vector<std::string> names;
    std::vector<std::int32_t> groups;
};
set_outputs outputs_of(const blend_setup& run);

// The Wilson intercept of all named outputs' merged data gives the absolute scale, which every
// FACTOR is multiplied by (DCY is cleared). No reflection to merge stops the run with an error.
void apply_absolute_scale(toolkit::report_sink& lp, const blend_setup& run, scaling_stage& stage,
                          reading_result& reading);

// Builds the tables, scales all sets, reports the error models and applies the absolute scale
// to every FACTOR (DCY is cleared). The data's sigmas become the final standard deviations.
scaling_stage scale_all_sets(toolkit::report_sink& lp, blend_setup& run, reading_result& reading);

// The Wilson statistics of every named output into the report. An output without a
// reflection to analyse gets an error line instead and the others go on.
void wilson_of_outputs(toolkit::report_sink& lp, const blend_setup& run, const scaling_stage& stage,
                       const reading_result& reading);

}  // namespace qem::blend
