// What the stages of the correction step share for the duration of one step.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "correction/correct.hpp"
#include "correction/reflection_input.hpp"
#include "correction/vivovadod_header.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::correction {

struct correct_state {
    correct_state(const correct_arguments& a, toolkit::report_sink&& r) : args(a), report(std::move(r)) {}

    const correct_arguments& args;
    toolkit::report_sink report;  // VODIDAZ.LP
    double cpu_start = 0;
    std::int32_t wall_start = 0;
    std::uint64_t random_seed = 0;  // for the random halves of the statistics

    // The header of VIVOVADOD.HKL, with the rotation axis and the distance replaced by the
    // input's values where the refinement keeps them fixed.
    vivovadod_header header;
    std::vector<toolkit::segment_geometry_record> segments;  // with their laboratory fields

    reflection_input_result reflections;  // what the reflection reader wrote to the scratch file

    bool finished = false;  // set by a stage that ends the step early
};

}  // namespace qem::correction
