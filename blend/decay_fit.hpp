// Whether the intensities of one unique reflection fall with dose: the logarithm of a
// non-negative intensity from a measurement, straight lines of ln I against dose with one common
// slope, and the test that accepts the slope only when it is significant and useful.
#pragma once

#include <cstdint>
#include <span>

namespace qem::blend {

// ln J and its standard deviation, J the true intensity (J >= 0). sigma_y = -1: no estimate.
struct log_intensity {
    float y = 0.0f;
    float sigma_y = -1.0f;
};

// The posterior mean and standard deviation of ln J for a measurement I +- sigma, with a
// uniform prior on J >= 0 and a Gaussian error. Computed in double precision. A sigma that is
// not positive (a rejected observation), or an I or sigma that is not finite, gives no estimate.
log_intensity log_intensity_estimate(float intensity, float sigma);

// Straight lines y = a_g + b x, one intercept per group and one common slope.
struct line_fit {
    float b = 0.0f;        // common slope
    float sigma_b = 0.0f;
    float r = 0.0f;        // correlation of the pooled data, each point about its group's means
    std::int32_t nu = 0;   // degrees of freedom, N - groups - 1; b, sigma_b and r mean
                           // something only when nu >= 1
};

// Weighted least squares over groups of points stored one group after the other: group g
// holds counts[g] points of w, x and y (all at least sum(counts) long). Writes the intercepts a
// and their standard deviations sigma_a (one per group; 0 unless nu >= 1). A group whose weights
// do not sum to a positive value, or data without spread, give nu = 0 and a zero slope.
line_fit fit_common_slope(std::span<const std::int32_t> counts, std::span<const float> w, std::span<const float> x,
                          std::span<const float> y, std::span<float> a, std::span<float> sigma_a);

inline constexpr std::int32_t decay_accepted = 0;
inline constexpr std::int32_t decay_rejected = -1;

struct decay_test {
    float s = 1.0f;      // damping of the slope: |b s| x never exceeds 1
    float p = 1.0f;      // one-sided probability of a slope this steep when the true one is 0
    float chi0 = 0.0f;   // squared normalised deviations from the group means, uncorrected
    float chi1 = 0.0f;   // the same after the correction exp(-b s x)
    std::int32_t flag = decay_rejected;
};

// Tests the slope b (with r and nu from fit_common_slope) at the one-sided significance level alpha on
// the points of the groups (x the dose, intensity and sigma scaled, sigma > 0). When the decay is
// accepted, f holds the correction factor exp(-b s x) of every point; otherwise f is not defined.
decay_test test_decay_slope(float alpha, float b, float r, std::int32_t nu, std::span<const std::int32_t> counts,
                            std::span<const float> x, std::span<const float> intensity, std::span<const float> sigma,
                            std::span<float> f);

}  // namespace qem::blend
