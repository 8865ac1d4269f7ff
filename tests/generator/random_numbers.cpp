// Uniform, normal and Poisson variates on top of std::mt19937_64.
#include "tests/generator/random_numbers.hpp"

#include <array>
#include <cmath>

namespace qem::generator {

// Offers two sources of variates that share the conversion from 64 bits to a uniform number. The
// hashed functions depend on their arguments alone, so they may be called in whatever order;
// `random_stream` depends on how many numbers were drawn before. Both make normals from two
// uniforms, and the rejection branch of the Poisson sampler relies on `log_factorial`.
std::uint64_t mix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Mixes between the arguments, so their order matters: (1, 2) and (2, 1) hash differently.
std::uint64_t hash_seed(std::uint64_t seed, std::int64_t a, std::int64_t b, std::int64_t c)
{
    std::uint64_t h = mix64(seed);
    h = mix64(h ^ static_cast<std::uint64_t>(a));
    h = mix64(h ^ static_cast<std::uint64_t>(b));
    return mix64(h ^ static_cast<std::uint64_t>(c));
}

double hashed_uniform(std::uint64_t seed, std::uint64_t tag, std::int64_t i, std::int64_t j)
{
    return uniform01(hash_seed(seed ^ tag, i, j));
}

double hashed_normal(std::uint64_t seed, std::uint64_t tag, std::int64_t i, std::int64_t j)
{
    // Box-Muller on two hashed uniforms; 1 - u keeps the logarithm finite.
    const double u1 = 1 - hashed_uniform(seed, tag, i, 2 * j);
    // Draw j uses the uniforms 2j and 2j + 1, so different j do not share one. A `hashed_uniform`
    // call with the same seed, tag and i does overlap: normal 0 consumes uniforms 0 and 1.
    const double u2 = hashed_uniform(seed, tag, i, 2 * j + 1);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.14159265358979323846 * u2);
}

double random_stream::normal()
{
    const double u1 = 1.0 - uniform();  // (0, 1]
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.14159265358979323846 * u2);
}

double log_factorial(std::int64_t k)
{
    static const std::array<double, 16> small = [] {
        std::array<double, 16> t{};
        double s = 0;
        for (int i = 1; i < 16; ++i) {
            s += std::log(static_cast<double>(i));
            t[static_cast<std::size_t>(i)] = s;
        }
        return t;
    }();
    if (k < 16) return small[static_cast<std::size_t>(k < 0 ? 0 : k)];
    // Stirling's series for log Gamma(n + 1) with n = k.
    const double n = static_cast<double>(k);
    const double r = 1.0 / n, r2 = r * r;
    return (n + 0.5) * std::log(n) - n + 0.91893853320467274178 +
           r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 / 1680)));
}

std::int64_t random_stream::poisson(double mean)
{
    return poisson(mean, mean > 0 && mean < 10 ? std::exp(-mean) : 0.0);
}

std::int64_t random_stream::poisson(double mean, double exp_minus_mean)
{
    // Written as a negation so that NaN returns 0 too; no number is drawn in this case.
    if (!(mean > 0)) return 0;
    if (mean < 10) {
        // Inversion: walk the cumulative distribution from k = 0.
        const double u = uniform();
        double p = exp_minus_mean, cdf = p;
        std::int64_t k = 0;
        // With mean 2 and u = 0.5 the sums are 0.135, 0.406, 0.677, giving k = 2. The cap of 200
        // ends the walk if rounding keeps the sum just below a u close to 1.
        while (u > cdf && k < 200) {
            ++k;
            p *= mean / static_cast<double>(k);
            cdf += p;
        }
        return k;
    }
    // W. Hoermann, "The transformed rejection method for generating Poisson random variables",
    // Insurance: Mathematics and Economics 12 (1993) 39-45, algorithm PTRS.
    const double slam = std::sqrt(mean), loglam = std::log(mean);
    const double b = 0.931 + 2.53 * slam;
    const double a = -0.059 + 0.02483 * b;
    const double inv_alpha = 1.1239 + 1.1328 / (b - 3.4);
    const double vr = 0.9277 - 3.6224 / (b - 2);
    for (;;) {
        const double u = uniform() - 0.5;
        const double v = uniform();
        // u = -0.5 makes `us` zero and `kf` minus infinity; the test for `kf < 0` below then
        // rejects it before the cast to an integer.
        const double us = 0.5 - std::fabs(u);
        const double kf = std::floor((2 * a / us + b) * u + mean + 0.43);
        // Quick acceptance, which spares the logarithms of the full test.
        if (us >= 0.07 && v <= vr) return static_cast<std::int64_t>(kf);
        if (kf < 0 || (us < 0.013 && v > us)) continue;
        const auto k = static_cast<std::int64_t>(kf);
        if (std::log(v) + std::log(inv_alpha) - std::log(a / (us * us) + b) <=
            -mean + kf * loglam - log_factorial(k))
            return k;
    }
}

}  // namespace qem::generator
