// The comparison of two data sets on their common strong reflections: the correlation of their
// intensities and their relative scale K * exp(B * SS), fitted on resolution bins from which
// the bins whose ratio departs from their neighbours' are left out.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "scaling/scaling_problem.hpp"

namespace qem::scaling {

// The intensities of set i are about exp(log_scale) * exp(b_factor * SS) times those of set j.
// A zero weight means the value could not be determined; the pair is then of no use.
struct pair_comparison {
    std::int32_t common = 0;  // unique reflections measured strongly in both sets
    float correlation = 0;
    float log_scale = 0, log_scale_weight = 0;
    float b_factor = 0, b_factor_weight = 0;
};

// Compares data sets i and j (0-based) of `problem` over the common SS range of their
// ranges.ss_min/ss_max. An observation counts when it is not rejected, its model standard
// deviation model_sigma(I, sigma, a, b) (I and sigma times g) is positive and I > threshold * sigma.
// The SS range is cut into 200 bins; a fit needs 8 occupied bins with positive intensity sums
// and 3 left after the outlier test. Reads only its inputs; results are always finite.
pair_comparison compare_set_pair(const scaling_problem& problem, std::int32_t i, std::int32_t j, float threshold,
                                 std::span<const std::array<float, 2>> error_model,
                                 std::span<const std::uint8_t> rejected, std::span<const float> g) noexcept;

}  // namespace qem::scaling
