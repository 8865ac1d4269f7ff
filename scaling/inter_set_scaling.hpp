// Puts several data sets on the scale of a reference set: an overall scale K and a B factor
// per data set from the pairwise comparisons (data_set_comparison.hpp), applied to the
// correction factors as K * exp(B * SS), with the report section on overall scaling.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "scaling/scaling_problem.hpp"

namespace qem::scaling {

struct inter_set_scale {
    std::vector<float> k, b;  // per data set; 1 and 0 for the reference
    std::int32_t status = 0;  // the number of data sets after a normal end
};

// Compares every pair of data sets (in parallel over the pairs), solves K and B relative to
// problem.reference_set, multiplies g of every observation of set k in unique reflection u by
// K_k * exp(B_k * SS_u) and writes the report (with the correlation table when
// problem.print_correlations) to problem.report when there is one. Fewer than two sets: status
// N, nothing changed. Throws fatal_error for a reference outside the sets, and, after the
// report lines, when the largest group of connected sets does not hold the first set.
inter_set_scale scale_sets_to_reference(const scaling_problem& problem,
                                        std::span<const std::array<float, 2>> error_model,
                                        std::span<const std::uint8_t> rejected, std::span<float> g);

// One relation x[second] - x[first] ~ value with its weight.
struct set_relation {
    std::int32_t first = 0, second = 0;
    float value = 0, weight = 0;
};

struct relation_solution {
    std::vector<float> x;
    float shift = 0;  // largest change of the last iteration
};

// Damped iterative least squares of the relations over n unknowns, from x = 0: each iteration
// moves every unknown a `damping` part of the way to the weighted mean its relations predict,
// then removes the mean over the unknowns that take part in a relation. Unknowns without a
// relation stay 0. Stops when the shift falls below `tolerance` or after `max_iterations`.
relation_solution solve_relations(std::int32_t max_iterations, float tolerance, float damping, std::int32_t n,
                                  std::span<const set_relation> relations);

}  // namespace qem::scaling
