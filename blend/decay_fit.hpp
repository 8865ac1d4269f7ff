// Whether the intensities of one unique reflection fall with dose: the logarithm of a
// non-negative intensity from a measurement, straight lines of ln I against dose with one common
// slope, and the test that accepts the slope only when it is significant and useful.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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

// The level that the one-sided probabilities of a whole family of slope tests (every reflection
// of one crystal, or of one data set) must not exceed. Testing thousands of reflections at alpha
// each accepts a fraction of 2 alpha of the slopes of data without any decay (either sign passes),
// and correcting those with their chance slopes only adds noise. The level keeps the expected
// share of chance slopes among the accepted ones below alpha (false discovery rate): with the
// two-sided probabilities q = 2 p sorted, q(1) <= ... <= q(m), it is q(k) / 2 for the largest k
// with q(k) <= alpha k / m. A negative level when no slope qualifies; then every test rejects.
// The order of `p` is not kept.
float family_level(std::vector<float>& p, float alpha);

// The slope tests of several families run in two passes over the reflections: the first only
// notes the probability of every slope of each family, the second tests each slope at the level
// that its family's probabilities set.
class family_levels {
public:
    family_levels(std::size_t families, float alpha) : p_(families), level_(families, -1.0f), alpha_(alpha) {}
    // Ends the first pass.
    void settle()
    {
        for (std::size_t k = 0; k < p_.size(); ++k) level_[k] = family_level(p_[k], alpha_);
        settled_ = true;
    }
    bool settled() const { return settled_; }
    // In the first pass a level below every probability: the test stops once it has the probability.
    float level(std::size_t family) const { return settled_ ? level_[family] : -1.0f; }
    void note(std::size_t family, float p) { p_[family].push_back(p); }

private:
    std::vector<std::vector<float>> p_;
    std::vector<float> level_;
    float alpha_;
    bool settled_ = false;
};

}  // namespace qem::blend
