// The small routines behind the data-quality tables: random half-set means (CC(1/2)), the
// anomalous half-set terms and SigAno, expected absolute deviations (expected R-factor), the
// number of possible reflections in a resolution shell (completeness), the 0.1 % significance
// limit of a correlation coefficient and the two-sided Student t probability.
//
// A class is one unique reflection's observations as three parallel spans of one length: the
// operator signs (fourth key component), intensities and sigmas. Only the observations of the
// chosen Friedel half (outlier_rejection.hpp) with sigma > 0 are used anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>

#include "scaling/outlier_rejection.hpp"
#include "toolkit/space_group_table.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::scaling {

// The generator of the random half-sets. A run makes one, seeded with the default unless the
// caller asks otherwise, and hands it to every split, so that a run repeats exactly.
using half_set_generator = std::mt19937;
inline constexpr std::uint32_t default_half_set_seed = 19970412u;

// The weighted means and their standard deviations of two random halves of a class; `used` is
// the number of observations split. Fewer than two give means 0 and sigmas -1.
struct half_set_means {
    float mean1 = 0.0f, sigma1 = -1.0f;
    float mean2 = 0.0f, sigma2 = -1.0f;
    std::int32_t used = 0;
};

// Shuffles the usable observations of `half` (for p = 1 .. v-1 exchange p with
// p + nint(r (v - p)), r uniform on [0, 1)) and splits them into the first v/2 and the rest.
half_set_means random_half_split(friedel_half half, std::span<const std::int16_t> signs,
                                 std::span<const float> intensities, std::span<const float> sigmas,
                                 half_set_generator& generator);

// The anomalous terms of one unique reflection from one split of each Friedel half (the plus
// half drawn first): sums[0..5] = w-weighted 1, x, y, x^2, xy, y^2 over the two pairs of
// anomalous differences from independent halves, sums[6] = |sqrt(I+) - sqrt(I-)| and
// sums[7] its standard deviation. Not formed (all zero) unless each half has two usable
// observations.
struct anomalous_terms {
    std::array<double, 8> sums{};
    bool formed = false;
};
anomalous_terms anomalous_sums(std::span<const std::int16_t> signs, std::span<const float> intensities,
                               std::span<const float> sigmas, half_set_generator& generator);

// deviations[j] = the expected |I_j - mean| of each usable observation of `half`, sqrt(2 V_j / pi)
// with V_j the variance of I_j minus the weighted mean; 0 for the others. The spans share one
// length; the cost is linear in it.
void rest(friedel_half half, std::span<const std::int16_t> signs, std::span<const float> sigmas,
          std::span<float> deviations);

// The unique reflections that the operators allow with s_lo < 1/d^2 <= s_hi, and the centric
// ones among them; Friedel mates count once (with Friedel pairs apart the number is
// 2 count - centric). A degenerate reciprocal basis or s_lo < 0 gives count -1; s_lo > s_hi
// gives 0 and 0. No operators: every lattice point of the half space counts, none centric.
struct possible_reflections {
    std::int32_t count = 0;
    std::int32_t centric = 0;
};
possible_reflections count_possible_reflections(float s_lo, float s_hi,
                                                std::span<const toolkit::symmetry_operator_record> operators,
                                                const toolkit::cell_basis& reciprocal_basis);

// The smallest correlation coefficient of n pairs significant at the 0.1 % level; 1.001 (which
// no correlation exceeds) below three pairs.
float significant_correlation(std::int32_t n);

// The probability that a Student t variable of n degrees of freedom lies in (-t, t); -1 for
// n < 1.
float student_t_probability(std::int32_t n, float t);

}  // namespace qem::scaling
