// The reference profiles of a batch: the learned profiles of its strong reflections summed
// into one profile per detector position (and one for all of them) with Gaussian position
// weights, their second-moment analysis, the fallbacks for positions that learned nothing,
// and the Gaussian model profile of the batch's spot shape.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "integration/batch_reflections.hpp"
#include "integration/profile_collection.hpp"

namespace qem::integration {

// The profile grid along alpha and beta (2n + 1 points each) and the half-widths of the
// profile box (degrees). The number of points along gamma follows from the profile size m.
struct profile_extent {
    std::int32_t n = 0;
    float delta_b = 0;  // along alpha and beta
    float delta_r = 0;  // along gamma
};

// One slot per profile position and a last one for all positions together (the batch's
// average profile). Slot s (from 0; slot s belongs to position s + 1) occupies
// profiles[2 m s, 2 m (s + 1)): m values, alpha fastest, then beta, then gamma, followed by
// m mask values (1 inside the profile, 0 outside, -1 covered too rarely by the learned
// profiles). occupancy[s] is the sum of the position weights that went into slot s.
struct reference_profile_store {
    std::int32_t points = 0;  // m
    std::vector<float> profiles;
    std::vector<float> occupancy;
};

std::span<float> profile_values(reference_profile_store& store, std::size_t slot);
std::span<float> profile_mask(reference_profile_store& store, std::size_t slot);

// Sums the learned profiles (K = x.size() of them, each of 2 m reals in `learned`: m values,
// then m coverage weights) into one slot per position of `positions` plus the average slot,
// each with the position weights of nearest_position_weights; then averages every slot, marks the points
// covered by at most a fifth of its best-covered point (and at most 0.2) with -1, scales it
// to a largest magnitude of 1 and masks the points whose value exceeds `cut` (CUT= / 100).
// A learned profile without a nonzero value, and a position whose weight is not positive,
// contribute nothing. Sizes that do not fit each other throw qem::fatal_error.
reference_profile_store build_reference_profiles(std::int32_t m, const profile_positions& positions,
                                                 std::span<const float> x, std::span<const float> y,
                                                 std::span<const float> learned, float cut);

// The Gaussian of `shape` centred at `centre` (degrees along alpha, beta, gamma) on the grid
// of m points, normalised to sum 1. The correlation is limited to -0.99 .. 0.99. A zero
// width puts that axis's weight on the grid points at the centre.
std::vector<float> gaussian_profile(const profile_extent& box, std::int32_t m, const std::array<float, 3>& centre,
                                    const profile_shape& shape);

struct profile_analysis {
    std::vector<profile_shape> shapes;  // fitted shape per slot
    // Report lines for the task report, the two empty lines before each warning included.
    std::vector<std::string> warnings;
};

// Fits the second moments of every slot inside the region where the batch model (the
// Gaussian of `batch_shape`) reaches `cut` of its peak, narrows each mask to where the fitted
// Gaussian reaches 1 % of its peak, replaces slots that could not be fitted by the average
// slot (and the average slot, when it cannot be fitted either, by the batch model), and
// normalises every slot to values summing to 1 over its mask. A slot left without any
// signal in its mask (for example with a cut of 1 or more) is set to zero, never divided by
// zero, and reported. Grid sizes that do not match the store, a negative n or a box
// half-width that is not positive throw qem::fatal_error.
profile_analysis analyse_reference_profiles(const profile_extent& box, const profile_shape& batch_shape, float cut,
                                            reference_profile_store& store);

}  // namespace qem::integration
