// One iteration of the geometry refinement: predictions with derivatives, residual
// statistics, weights, normal equations of the refined parameters, and the shifts that give
// the next state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/refinement_model.hpp"

namespace qem::toolkit {

// Working arrays of one refinement call, allocated once and reused by every iteration.
struct refinement_workspace {
    std::vector<std::uint8_t> flags;             // 1 while the observation takes part
    std::vector<derivative_record> records;      // one per observation
    std::vector<std::int32_t> map;               // slots 1..16, or 6 entries per segment
    std::vector<double> normal;                  // packed: 136, or 21 per segment
    std::vector<double> rhs;                     // 16, or 6 per segment
    std::array<double, 3> weights{-1, -1, -1};   // x, y, spindle angle; -1 until set in a cycle
    model_directions directions;
    // Partial normal equations of fixed blocks of observations, summed in block order so
    // that the result does not depend on the number of threads.
    std::vector<double> block_sums;
};

// Observations per block of the normal-equation sums.
inline constexpr std::size_t normal_equation_block = 1024;

refinement_workspace make_refinement_workspace(std::size_t observations, std::size_t segments, refinement_mode mode);

// One iteration from `current`: fills its objective, shift, weight deviation and segment
// statistics and writes the next state. A failed step shows as a negative shift (and, when
// the frame cannot be built, negative objective and weight deviation too).
void refinement_iteration(const refinement_problem& problem, refinement_workspace& work, refinement_state& current,
                          refinement_state& next);

// The largest standard deviation of the cell parameters of a global refinement at `state` (its
// cell directions are strains of the reciprocal basis, so this is a relative deviation), from
// the normal equations of the observations' residuals there. A cell direction that the
// observations do not determine at all gives 1; no refined cell gives 0.
double cell_deviation(const refinement_problem& problem, refinement_workspace& work, refinement_state state);

// How well the observations determine the detector distance (the origin's component along
// `normal`) of a global refinement at `state`: its standard deviation (mm) with every other
// refined parameter free. `refined` is false when the job does not refine POSITION.
struct distance_determination {
    bool refined = false;
    double sd = 0;
};
distance_determination distance_deviation(const refinement_problem& problem, refinement_workspace& work,
                                          refinement_state state, const dvec3& normal);

// Solves the global normal equations (destroyed) and applies the shifts of the mapped slots
// to `next`. Returns the size of the step, or -1 when it cannot be applied.
double apply_global_shifts(std::span<const std::int32_t> map, std::int32_t cell_count,
                           const model_directions& directions, const refinement_state& current, refinement_state& next,
                           std::span<double> normal, std::span<double> rhs);

// Solves the normal equations of every segment (destroyed) and applies their position and
// orientation shifts to `next`. Returns the size of the step, or -1.
double apply_segment_shifts(std::span<const std::int32_t> map, const refinement_state& current, refinement_state& next,
                            std::span<double> normal, std::span<double> rhs);

}  // namespace qem::toolkit
