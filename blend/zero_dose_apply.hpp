// The zero-dose correction itself: one decay factor per unique reflection and crystal, tested and
// applied to the observations with the final dose parameters, the sigmas of each crystal's
// corrected observations rescaled to their new spread, and then the sigma factors per data set
// and resolution bin that make the sigmas describe the scatter of the corrected equivalents.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "blend/reading_stage.hpp"
#include "blend/zero_dose_model.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::blend {

// Sets MISFIT of the nobs records to 0, then corrects FACTOR of every observation whose
// reflection has an accepted common decay in its crystal, stores the damped decay factor in DCY
// and the crystal number in MISFIT, and multiplies SIGMA of each crystal's corrected observations
// by that crystal's sigma ratio. Reports the statistics per crystal and shell. Returns the sigma
// ratio of every crystal (index c - 1).
std::vector<float> apply_zero_dose_correction(toolkit::report_sink& lp, const zero_dose_inputs& in,
                                              std::span<const dose_pair> dosefit, blend_observations& data,
                                              std::int32_t nobs);

inline constexpr std::int32_t sigma_factor_bins = 13;

// The sums of one block of unique reflections [u_first, u_last): per set k and bin b the squared
// normalised deviations from the class means at sdev[k * bins + b] and their expected values at
// sexp[...]. Both are cleared first.
void sigma_scale_sums(const zero_dose_inputs& in, const blend_observations& data, std::int32_t bins,
                      std::int32_t u_first, std::int32_t u_last, std::span<double> sdev, std::span<double> sexp);

// Multiplies SIGMA of every observation of a set with a named output by the factor of its set and
// resolution bin and reports the factors. The sums run on `threads` threads over the scaling
// engine's blocks of unique reflections and are combined in block order, so the factors do
// not depend on the thread count. Returns the factors, set after set, bins of a set together.
std::vector<float> scale_standard_deviations(toolkit::report_sink& lp, const zero_dose_inputs& in,
                                             blend_observations& data, std::int32_t bins, std::int32_t threads);

}  // namespace qem::blend
