// The starting doses of the data sets of each crystal, from the intercepts of the lines of ln I
// against dose that reflections with a significant common decay show in the different sets.
#pragma once

#include <span>

#include "blend/reading_stage.hpp"
#include "blend/zero_dose_model.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::blend {

// Refines STARTING_DOSE (dosefit[set][0], in the units of the refined dose rates dosefit[set][1])
// of the sets whose STARTING_DOSE is not fixed, in every crystal of two or more sets. A crystal
// with fewer accepted reflections than sets, or whose equations do not determine the doses, keeps
// its starting doses and gets an error block in the report.
void refine_starting_doses(toolkit::report_sink& lp, const zero_dose_inputs& in, const blend_observations& data,
                           std::span<dose_pair> dosefit);

}  // namespace qem::blend
