// The inverse-variance weighted mean of one class of equivalent observations, with optional
// removal of outliers one at a time until the scatter of the rest passes a chi-square test.
// This is the one place where the system decides that an observation is an outlier.
#pragma once

#include <cstdint>
#include <span>

namespace qem::scaling {

// Which observations of a class are worked, by the sign that comes with each (the fourth key
// component: negative for a Friedel mate). `minus` takes signs <= 0, `plus` signs >= 0, `all`
// every sign; a sign of 0 belongs to both halves.
enum class friedel_half : std::int32_t { minus = -1, all = 0, plus = 1 };

inline bool in_half(friedel_half half, std::int16_t sign)
{
    return static_cast<std::int32_t>(half) * sign >= 0;
}

// The one-sided probability at which the chi-square test rejects: 1 %, 0.5 % or 0.1 %.
enum class rejection_level : std::int32_t { one_percent = 1, half_percent = 2, tenth_percent = 3 };

// The result of reject; the default value (-1, -1, 0) is failure.
struct weighted_mean {
    float mean = -1.0f;
    float sigma = -1.0f;  // of the mean
    std::int32_t kept = 0;
};

// Weighted mean sum(w I)/sum(w), w = 1/sigma^2, and its standard deviation 1/sqrt(sum(w)) over
// the observations of `half` whose sigma is positive (sigma <= 0 marks one already rejected).
//
// With q > 0 the class is tested: it passes while chi^2 = sum(w I^2) - sum(w I)^2/sum(w) stays
// below q^2 nu t^3, the Wilson-Hilferty approximation of the chi-square quantile at the level's
// probability with nu = kept - 1 degrees of freedom (Wilson & Hilferty, Proc. Natl. Acad. Sci.
// 17 (1931) 684). While it fails, the observation that lies farthest from the weighted mean of
// the others, measured in the standard deviation of that difference, is rejected (the later
// of equal ones) by negating its sigma. q <= 0 or a single observation skips the test.
//
// Failure gives (-1, -1, 0) and sets every observation of the half to -|sigma|: when no
// positive weight is left, or a rejection leaves fewer than two observations. An empty class
// gives (-1, -1, 0) and touches nothing. Observations outside the half are never changed.
// The three spans are of one length, the class size.
weighted_mean reject(friedel_half half, std::span<const std::int16_t> signs, std::span<const float> intensities,
                     std::span<float> sigmas, float q, rejection_level level);

}  // namespace qem::scaling
