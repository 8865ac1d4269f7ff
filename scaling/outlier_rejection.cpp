// Weighted mean of a class of equivalents with chi-square outlier rejection. The weights are
// single precision and the three moment sums double; a rejection subtracts the observation's
// terms from the sums, which are never formed again.
#include "scaling/outlier_rejection.hpp"

#include <array>
#include <cmath>
#include <cstddef>

namespace qem::scaling {

namespace {

// Upper standard normal quantiles at one-sided probabilities 0.01, 0.005 and 0.001.
constexpr std::array<float, 3> upper_normal_quantile = {2.32635f, 2.57583f, 3.09023f};

// Does chi2 lie below q^2 times the Wilson-Hilferty chi-square quantile with nu degrees of
// freedom? z is the normal quantile of the probability.
bool passes(double chi2, std::int32_t nu, float q, float z)
{
    const float n = static_cast<float>(nu);
    const float c = 2.0f / (9.0f * n);
    const float t = 1.0f - c + z * std::sqrt(c);
    return q * q * n * t * t * t > static_cast<float>(chi2);
}

}  // namespace

weighted_mean reject(friedel_half half, std::span<const std::int16_t> signs, std::span<const float> intensities,
                     std::span<float> sigmas, float q, rejection_level level)
{
    const std::size_t n = sigmas.size();
    if (n == 0) return {};
    auto failure = [&]() {
        for (std::size_t j = 0; j < n; ++j)
            if (in_half(half, signs[j])) sigmas[j] = -std::abs(sigmas[j]);
        return weighted_mean{};
    };
    auto counts = [&](std::size_t j) { return in_half(half, signs[j]) && sigmas[j] > 0.0f; };

    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    std::int32_t m = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (!counts(j)) continue;
        const float w = 1.0f / (sigmas[j] * sigmas[j]);
        const double wi = static_cast<double>(w) * intensities[j];
        s0 += w;
        s1 += wi;
        s2 += wi * intensities[j];
        ++m;
    }
    if (s0 <= 0.0) return failure();

    const float z = upper_normal_quantile[static_cast<std::size_t>(level) - 1];
    std::int32_t k = m;
    while (k != 1 && q > 0.0f && !passes(s2 - s1 * s1 / s0, k - 1, q, z)) {
        // The worst observation: the largest squared deviation from the mean of the others over
        // its variance sigma^2 + 1/W'.
        std::size_t worst = n;
        float largest = 0.0f, worst_w = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
            if (!counts(j)) continue;
            const float w = 1.0f / (sigmas[j] * sigmas[j]);
            const float others = static_cast<float>(s0 - w);
            if (others <= 0.0f) continue;
            const double rest = s1 - static_cast<double>(w) * intensities[j];
            const auto d = static_cast<float>(rest / others - intensities[j]);
            const float e = d * d / (sigmas[j] * sigmas[j] + 1.0f / others);
            if (worst == n || e >= largest) {
                worst = j;
                largest = e;
                worst_w = w;
            }
        }
        if (worst == n) return failure();
        const double wi = static_cast<double>(worst_w) * intensities[worst];
        sigmas[worst] = -sigmas[worst];
        s0 -= worst_w;
        s1 -= wi;
        s2 -= wi * intensities[worst];
        --k;
        if (s0 <= 0.0) return failure();
    }
    // A class cut down to one observation has no equivalents left to vouch for it.
    if (k < m && k < 2) return failure();
    return {static_cast<float>(s1 / s0), static_cast<float>(1.0 / std::sqrt(s0)), k};
}

}  // namespace qem::scaling
