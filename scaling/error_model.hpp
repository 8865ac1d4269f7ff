// The error model of the scaling engine: the model standard deviation sqrt(a (sigma^2 + b I^2))
// of an observation, and the fit of (a, b) for every data set from the scatter of equivalent
// observations about their weighted mean, with outliers marked as it goes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "scaling/scaling_problem.hpp"

namespace qem::scaling {

// sqrt(a b (i/sigma)^2 + a) * sigma, which is sqrt(a (sigma^2 + b i^2)); -1 when sigma <= 0 or
// the factor under the root is not positive.
float model_sigma(float i, float sigma, float a, float b);

// Fits the error model of every data set of the selected groups (problem.selected) in cycles.
// Each cycle marks no observation, then, block by block over problem.block_first/block_last
// (in parallel), works every unique reflection that is not systematically absent: per selected
// group it collects the observations of its data sets with corrected I = I g, sigma = sigma g
// (problem.obs, g one per position) and their model standard deviation under the current
// (a, b); an observation without one is marked. The collection (or each Friedel half of it,
// when the group's Friedel code has magnitude 2) goes through reject at the 1 % level with
// factor 0 in the first cycle and problem.wfac1 after it; rejected observations are marked,
// and every class that keeps two or more adds the residuals of its observations to the sums
// of their data sets. The sums of the blocks are combined in block order, so a given block
// table gives the same result on any number of threads (the process's; the caller sets them).
// The work lists are sized from the observation run table, not from max_observations.
//
// From its sums a data set gets a as the intercept and a b as the slope of the expected
// squared normalised residual against (I/sigma)^2, b no lower than its ranges.b_lower; a data
// set without enough sums, or with an intercept that is not positive, keeps its (a, b). The
// cycles end when a has changed by less than 1e-4 relative in every data set, but not before
// the third cycle, or after the fifteenth.
//
// error_model holds (a, b) per data set, the start values on entry. rejected is set to one
// mark per observation position, 1 = rejected, as the last cycle left them. Returns the
// number of cycles run.
std::int32_t refine_error_model(const scaling_problem& problem, std::span<const float> g,
                                std::vector<std::array<float, 2>>& error_model, std::vector<std::uint8_t>& rejected);

}  // namespace qem::scaling
