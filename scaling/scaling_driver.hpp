// The entry of the scaling engine: usable observations, the output groups that get correction
// factors, two cycles of DECAY, MODULATION and ABSORPTION factors each followed by the error
// model, the final standard deviations, and the factor tables and images.
#pragma once

#include <cstdint>
#include <vector>

#include "scaling/scaling_problem.hpp"

namespace qem::scaling {

// Per data set, the observations that can serve the factor fit: those above SNRC standard
// deviations in a non-absent unique reflection that has at least one more such observation in
// the same output group (and, for a group that keeps Friedel halves apart, the same half).
std::vector<std::int32_t> scalhkl(const scaling_problem& p);

// Scales the data sets of `p`. The caller fills the control values, the output groups, the data
// sets with their ranges (datvar), the observation lists and their tables; the blocks, usable
// counts, selected groups and grids are filled here. Returns g, the final standard deviations,
// the rejection marks and the error model of every data set.
scaling_results scalsets(scaling_problem& p);

}  // namespace qem::scaling
