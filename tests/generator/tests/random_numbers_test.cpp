// The generator's Poisson and hashed normal variates against their exact distributions, and their
// reproducibility.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "tests/generator/random_numbers.hpp"

namespace qem::generator {
namespace {

// Chi-square of the observed counts of k against n * P(k; mean), cells with fewer than 20
// expected counts pooled into the tails; `dof` gets the degrees of freedom.
double poisson_chi2(double mean, int n, std::uint64_t seed, double& sample_mean, double& sample_var, int& dof)
{
    random_stream rng(seed);
    std::vector<double> count;
    double s = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        const std::int64_t k = rng.poisson(mean);
        if (k < 0) return 1e9;  // impossible value
        if (static_cast<std::size_t>(k) >= count.size()) count.resize(static_cast<std::size_t>(k) + 1, 0);
        count[static_cast<std::size_t>(k)] += 1;
        s += static_cast<double>(k);
        s2 += static_cast<double>(k) * static_cast<double>(k);
    }
    sample_mean = s / n;
    sample_var = s2 / n - sample_mean * sample_mean;
    // Exact probabilities from the log pmf, cells pooled until each expects at least 20.
    double chi2 = 0, pooled_obs = 0, pooled_exp = 0, total_exp = 0;
    dof = -1;
    const std::size_t kmax = count.size() + 50;
    for (std::size_t k = 0; k < kmax; ++k) {
        const double p = std::exp(-mean + static_cast<double>(k) * std::log(mean) - std::lgamma(static_cast<double>(k) + 1));
        pooled_exp += n * p;
        total_exp += n * p;
        pooled_obs += k < count.size() ? count[k] : 0;
        if (pooled_exp >= 20 && n - total_exp >= 20) {
            chi2 += (pooled_obs - pooled_exp) * (pooled_obs - pooled_exp) / pooled_exp;
            pooled_obs = pooled_exp = 0;
            ++dof;
        }
    }
    const double rest_exp = pooled_exp + (n - total_exp);
    double rest_obs = pooled_obs;
    for (std::size_t k = kmax; k < count.size(); ++k) rest_obs += count[k];
    chi2 += (rest_obs - rest_exp) * (rest_obs - rest_exp) / rest_exp;
    ++dof;
    return chi2;
}

// Both methods (inversion below 10, transformed rejection above) and the switch between them.
TEST(GeneratorRandomNumbers, PoissonVariatesFollowThePoissonDistribution)
{
    const int n = 200000;
    for (double mean : {0.05, 0.7, 3.0, 9.99, 10.0, 10.5, 37.0, 250.0, 4000.0}) {
        double m = 0, v = 0;
        int dof = 0;
        const double chi = poisson_chi2(mean, n, 1234 + static_cast<std::uint64_t>(mean * 100), m, v, dof);
        const double se = std::sqrt(mean / n);
        EXPECT_NEAR(m, mean, 5 * se) << mean;
        EXPECT_NEAR(v / mean, 1.0, 0.03) << mean;
        ASSERT_GE(dof, 1) << mean;
        // Far beyond the 0.1 % point of the chi-square distribution of `dof` degrees.
        EXPECT_LT(chi, dof + 5 * std::sqrt(2.0 * dof) + 6) << mean << " dof " << dof;
    }
}

TEST(GeneratorRandomNumbers, StreamsRepeatFromTheirSeed)
{
    random_stream a(77), b(77), c(78);
    int differ = 0;
    for (int i = 0; i < 1000; ++i) {
        const double mean = 0.5 + (i % 40) * 3.1;
        const std::int64_t x = a.poisson(mean), y = b.poisson(mean), z = c.poisson(mean);
        EXPECT_EQ(x, y);
        differ += x != z;
    }
    EXPECT_GT(differ, 500);
    EXPECT_EQ(a.poisson(0.0), 0);
    EXPECT_EQ(a.poisson(-1.0), 0);
}

// The hashed normal variates have the normal distribution's tails, where outlier rejection
// looks, and the streams of two tags are uncorrelated.
TEST(GeneratorRandomNumbers, HashedNormalsFollowTheNormalDistribution)
{
    const int n = 200000;
    const double tail[3] = {0.31731051, 0.04550026, 0.00269980};  // P(|x| > 1, 2, 3)
    int beyond[3] = {};
    double s = 0, s2 = 0, cross = 0;
    for (int i = 0; i < n; ++i) {
        const double x = hashed_normal(11, 0x51, i), y = hashed_normal(11, 0x52, i);
        EXPECT_EQ(x, hashed_normal(11, 0x51, i));
        s += x;
        s2 += x * x;
        cross += x * y;
        for (int k = 0; k < 3; ++k) beyond[k] += std::fabs(x) > k + 1;
    }
    EXPECT_NEAR(s / n, 0, 5 / std::sqrt(double(n)));
    EXPECT_NEAR(s2 / n, 1, 5 * std::sqrt(2.0 / n));
    EXPECT_NEAR(cross / n, 0, 5 / std::sqrt(double(n)));
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(beyond[k], n * tail[k], 5 * std::sqrt(n * tail[k] * (1 - tail[k]))) << k + 1;
}

TEST(GeneratorRandomNumbers, LogFactorialIsAccurate)
{
    for (std::int64_t k : {0, 1, 2, 15, 16, 17, 30, 1000, 1000000})
        EXPECT_NEAR(log_factorial(k), std::lgamma(static_cast<double>(k) + 1), 1e-12 * (1 + std::lgamma(static_cast<double>(k) + 1)))
            << k;
}

}  // namespace
}  // namespace qem::generator
