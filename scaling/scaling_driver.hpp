// The entry of the scaling engine: usable observations, the output groups that get correction
// factors, two cycles of DECAY, MODULATION and ABSORPTION factors each followed by the error
// model, the final standard deviations, and the factor tables and images.
#pragma once

#include <cstdint>
#include <vector>

#include "scaling/scaling_problem.hpp"

namespace qem::scaling {

// The parallel loops over unique reflections work on blocks of consecutive reflections, at
// most this many, of equal length (the last shorter). Their partial sums are combined in block
// order, and the blocks depend only on the number of unique reflections, never on the number
// of threads: every thread count gives the same sums, to the last bit. Enough blocks that 1 to
// 8 threads, and 16 or 32, share them evenly; few enough that combining their slices costs
// little.
inline constexpr std::int32_t unique_blocks = 64;

// Cuts `unique` unique reflections into blocks [first[j], last[j]] by the rule above; no
// blocks when there are none.
void cut_blocks(std::int32_t unique, std::vector<std::int32_t>& first, std::vector<std::int32_t>& last);

// Per data set, the observations that can serve the factor fit: those above SNRC standard
// deviations in a non-absent unique reflection that has at least one more such observation in
// the same output group (and, for a group that keeps Friedel halves apart, the same half).
std::vector<std::int32_t> select_scaling_observations(const scaling_problem& p);

// Scales the data sets of `p`. The caller fills the control values, the output groups, the data
// sets with their ranges (data_set_ranges_of), the observation lists and their tables; the blocks, usable
// counts, selected groups and grids are filled here. Returns g, the final standard deviations,
// the rejection marks and the error model of every data set.
scaling_results scale_data_sets(scaling_problem& p);

}  // namespace qem::scaling
