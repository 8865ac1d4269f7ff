// The decay fit of one reflection against scipy and numpy (tools/gen_zero_dose_oracle.py): the
// log-intensity posterior, the common-slope regression and the Student test of the slope.
#include "blend/decay_fit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "blend/tests/zero_dose_oracle.hpp"

namespace qem::blend {
namespace {

using testing::read_oracle;

TEST(Trunclg, MatchesIntegralOfThePosteriorFromMinus20To200Sigma)
{
    for (auto& row : read_oracle("zero_dose_oracle_trunclg.txt")) {
        const float i = row.next_float(), sigma = row.next_float();
        const double mean = row.next(), sd = row.next();
        const log_intensity got = log_intensity_estimate(i, sigma);
        SCOPED_TRACE(::testing::Message() << "I=" << i << " sigma=" << sigma);
        // Simpson's rule on 29 points inside the exp(-10) limits is good to about 1 % of the
        // standard deviation where the posterior is most skewed (I / sigma near 2), and to 0.01 %
        // from I / sigma = 10 on.
        const double tol = i / sigma >= 10.0f ? 2e-4 : 1.5e-2;
        EXPECT_NEAR(got.y, mean, tol * sd);
        EXPECT_NEAR(got.sigma_y, sd, tol * sd);
    }
}

TEST(Trunclg, KnownValuesAndRejectedMeasurements)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct expected {
        float i, sigma;
        float y, sigma_y, tol_y, tol_sigma;
    };
    const expected cases[] = {
        {0.0f, 1.0f, -0.64f, 1.11f, 0.005f, 0.005f},     // the prior keeps the estimate finite
        {1000.0f, 10.0f, 6.908f, 0.0100f, 5e-4f, 1e-4f},  // close to ln I and sigma / I
        {0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f},           // rejected observations
        {50.0f, -3.0f, 0.0f, -1.0f, 0.0f, 0.0f},
        {nan, 1.0f, 0.0f, -1.0f, 0.0f, 0.0f},
        {5.0f, nan, 0.0f, -1.0f, 0.0f, 0.0f},
        {inf, 1.0f, 0.0f, -1.0f, 0.0f, 0.0f},
        {5.0f, inf, 0.0f, -1.0f, 0.0f, 0.0f},
    };
    for (const expected& c : cases) {
        SCOPED_TRACE(::testing::Message() << "I=" << c.i << " sigma=" << c.sigma);
        const log_intensity got = log_intensity_estimate(c.i, c.sigma);
        EXPECT_NEAR(got.y, c.y, c.tol_y);
        EXPECT_NEAR(got.sigma_y, c.sigma_y, c.tol_sigma);
    }
}

// Far beyond any real measurement the search for the limits of the posterior creeps or stalls
// in double precision. The result must still come back, and quickly: ln I and sigma / I while
// the limits are found, no estimate once they are not, never a NaN or a collapsed width.
TEST(Trunclg, ExtremeSignificanceGivesTheAsymptoticEstimateOrNone)
{
    const auto start = std::chrono::steady_clock::now();
    for (const float ratio : {1e3f, 1e4f, 5e4f, 1e5f, 1e6f, 1e8f, 1e12f, 1e20f, 1e30f, 1e38f}) {
        for (const float sigma : {1.0f, 1e-6f}) {
            const float i = ratio * sigma;
            const log_intensity got = log_intensity_estimate(i, sigma);
            SCOPED_TRACE(::testing::Message() << "I/sigma=" << ratio << " sigma=" << sigma);
            if (ratio > 5e4f && got.sigma_y == -1.0f) {
                EXPECT_EQ(got.y, 0.0f);
                continue;
            }
            EXPECT_NEAR(got.y, std::log(double(i)), 1e-6 * std::fabs(std::log(double(i))));
            EXPECT_NEAR(got.sigma_y, 1.0f / ratio, 1e-3f / ratio);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Far below zero the posterior of J / sigma tends to the exponential density of rate |I| / sigma,
// whose logarithm has the mean -(Euler's constant) - ln(|I| / sigma) and the deviation pi / sqrt(6).
TEST(Trunclg, StronglyNegativeMeasurementsApproachTheExponentialLimit)
{
    const double euler = 0.5772156649015329, spread = 3.141592653589793 / std::sqrt(6.0);
    for (const float ratio : {-1e3f, -1e6f, -1e9f, -1e15f}) {
        for (const float sigma : {1.0f, 40.0f}) {
            const log_intensity got = log_intensity_estimate(ratio * sigma, sigma);
            SCOPED_TRACE(::testing::Message() << "I/sigma=" << ratio << " sigma=" << sigma);
            EXPECT_NEAR(got.y, std::log(double(sigma)) - euler - std::log(-double(ratio)), 0.01 * spread);
            EXPECT_NEAR(got.sigma_y, spread, 0.01 * spread);
        }
    }
}

TEST(Fitlines, MatchesWeightedRegressionWithGroupIntercepts)
{
    for (auto& row : read_oracle("zero_dose_oracle_fitlines.txt")) {
        const int ng = row.next_int();
        std::vector<std::int32_t> counts(static_cast<std::size_t>(ng));
        for (auto& m : counts) m = row.next_int();
        const std::size_t n = std::size_t(std::accumulate(counts.begin(), counts.end(), 0));
        const auto w = row.floats(n), x = row.floats(n), y = row.floats(n);
        const auto a_ref = row.doubles(std::size_t(ng)), sa_ref = row.doubles(std::size_t(ng));
        const double b_ref = row.next(), sb_ref = row.next(), r_ref = row.next();
        const int nu_ref = row.next_int();
        ASSERT_TRUE(row.used_up());

        std::vector<float> a(std::size_t(ng), -7.0f), sa(std::size_t(ng), -7.0f);
        const line_fit fit = fit_common_slope(counts, w, x, y, a, sa);
        SCOPED_TRACE(::testing::Message() << "groups=" << ng << " points=" << n);
        EXPECT_EQ(fit.nu, nu_ref);
        EXPECT_NEAR(fit.b, b_ref, 1e-4 * sb_ref);
        EXPECT_NEAR(fit.sigma_b, sb_ref, 1e-4 * sb_ref);
        EXPECT_NEAR(fit.r, r_ref, 1e-5);
        for (std::size_t g = 0; g < std::size_t(ng); ++g) {
            EXPECT_NEAR(a[g], a_ref[g], 1e-4 * sa_ref[g]) << "group " << g;
            EXPECT_NEAR(sa[g], sa_ref[g], 1e-4 * sa_ref[g]) << "group " << g;
        }
    }
}

TEST(Fitlines, DegenerateDataGiveNoSlope)
{
    struct degenerate {
        const char* what;
        std::vector<std::int32_t> counts;
        std::vector<float> w, x, y;
        std::int32_t nu;
    };
    const degenerate cases[] = {
        {"two points in one group", {2}, {1, 1}, {0, 10}, {5, 4}, 0},
        {"a weightless group beside a good one", {4, 2}, {1, 1, 1, 1, 0, 0}, {0, 1, 2, 3, 0, 5},
         {5, 4.2f, 2.9f, 2.1f, 3, 3}, 0},
        {"no spread in x", {4}, {1, 2, 1, 2}, {7, 7, 7, 7}, {1, 2, 3, 4}, 0},
        {"no spread in y", {2, 3}, {1, 1, 1, 1, 1}, {0, 4, 1, 2, 9}, {3, 3, 6, 6, 6}, 0},
        {"an empty group", {0, 5}, {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}, {5, 4.1f, 3.2f, 1.9f, 1.1f}, 0},
        {"one point less than a fit needs", {2, 1}, {1, 1, 1}, {0, 1, 0}, {3, 2, 5}, 0},
    };
    for (const degenerate& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> a(c.counts.size(), -7.0f), sa(c.counts.size(), -7.0f);
        const line_fit fit = fit_common_slope(c.counts, c.w, c.x, c.y, a, sa);
        EXPECT_EQ(fit.nu, c.nu);
        EXPECT_EQ(fit.b, 0.0f);
        EXPECT_EQ(fit.sigma_b, 0.0f);
        for (std::size_t g = 0; g < a.size(); ++g) {
            EXPECT_EQ(a[g], 0.0f);
            EXPECT_EQ(sa[g], 0.0f);
        }
    }
}

// Points exactly on lines: the correlation is held just below 1, so the slope keeps a small
// standard deviation, |b| sqrt((1 - 0.9999^2) / nu), and the intercepts come out exactly.
TEST(Fitlines, ExactLinesClampTheCorrelation)
{
    for (const float slope : {-0.25f, 0.5f}) {
        const std::vector<std::int32_t> counts = {3, 4};
        const std::vector<float> x = {0, 2, 4, 1, 3, 5, 9};
        const std::vector<float> w = {1, 2, 1, 4, 1, 1, 2};
        std::vector<float> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = (i < 3 ? 6.0f : 2.0f) + slope * x[i];
        std::vector<float> a(2), sa(2);
        const line_fit fit = fit_common_slope(counts, w, x, y, a, sa);
        EXPECT_EQ(fit.nu, 4);
        EXPECT_FLOAT_EQ(fit.r, std::copysign(0.9999f, slope));
        EXPECT_FLOAT_EQ(fit.b, slope);
        EXPECT_NEAR(fit.sigma_b, std::fabs(slope) * std::sqrt((1.0 - 0.9999 * 0.9999) / 4.0), 1e-6);
        EXPECT_GT(fit.sigma_b, 0.0f);
        EXPECT_NEAR(a[0], 6.0f, 1e-5);
        EXPECT_NEAR(a[1], 2.0f, 1e-5);
        // sqrt((mean x * sigma_b)^2 + 1 / sum w) for the first group: mean x = 2, sum w = 4.
        EXPECT_NEAR(sa[0], std::sqrt(std::pow(2.0 * fit.sigma_b, 2) + 0.25), 1e-6);
    }
}

// Points that make no difference to the chi-square steps: the probability tests return first.
struct idle_points {
    std::vector<std::int32_t> counts = {3};
    std::vector<float> x = {0.0f, 10.0f, 20.0f}, i = {100.0f, 90.0f, 80.0f}, sigma = {5.0f, 5.0f, 5.0f};
    std::vector<float> f = std::vector<float>(3);
};

TEST(Hyptest, ProbabilityMatchesStudentDistribution)
{
    int rows = 0;
    for (auto& row : read_oracle("zero_dose_oracle_hyptest.txt", true)) {
        if (row.word != "p") continue;
        ++rows;
        const float r = row.next_float();
        const int nu = row.next_int();
        const double p_ref = row.next();
        idle_points pts;
        const decay_test got = test_decay_slope(0.0f, -0.01f, r, nu, pts.counts, pts.x, pts.i, pts.sigma, pts.f);
        EXPECT_NEAR(got.p, p_ref, 2e-6 + 1e-4 * p_ref) << "r=" << r << " nu=" << nu;
    }
    EXPECT_GT(rows, 100);
}

TEST(Hyptest, CorrectionFactorsAndChiSquaresMatchTheirDefinitions)
{
    int rows = 0;
    for (auto& row : read_oracle("zero_dose_oracle_hyptest.txt", true)) {
        if (row.word != "chi") continue;
        ++rows;
        const float alpha = row.next_float(), b = row.next_float(), r = row.next_float();
        const int nu = row.next_int(), ng = row.next_int();
        std::vector<std::int32_t> counts(static_cast<std::size_t>(ng));
        for (auto& m : counts) m = row.next_int();
        const std::size_t n = std::size_t(std::accumulate(counts.begin(), counts.end(), 0));
        const auto x = row.floats(n), inten = row.floats(n), sigma = row.floats(n);
        const double s = row.next(), p = row.next(), chi0 = row.next(), chi1 = row.next();
        const int flag = row.next_int();
        const auto f_ref = row.doubles(p > alpha ? 0 : n);
        ASSERT_TRUE(row.used_up());

        std::vector<float> f(n, -1.0f);
        const decay_test got = test_decay_slope(alpha, b, r, nu, counts, x, inten, sigma, f);
        SCOPED_TRACE(::testing::Message() << "case " << rows);
        EXPECT_EQ(got.flag, flag);
        EXPECT_NEAR(got.s, s, 1e-6 * s);
        EXPECT_NEAR(got.p, p, 2e-6 + 1e-4 * p);
        EXPECT_NEAR(got.chi0, chi0, 1e-4 * chi0 + 1e-6);
        EXPECT_NEAR(got.chi1, chi1, 1e-4 * chi1 + 1e-6);
        for (std::size_t i = 0; i < f_ref.size(); ++i) EXPECT_NEAR(f[i], f_ref[i], 2e-6 * f_ref[i]) << i;
    }
    EXPECT_EQ(rows, 7);
}

TEST(Hyptest, UntestableSlopesAreRejectedWithoutChiSquares)
{
    struct untestable {
        float r;
        std::int32_t nu;
    };
    for (const untestable c : {untestable{0.0f, 5}, untestable{0.7f, 0}, untestable{-0.7f, -2},
                               untestable{1.0f, 5}, untestable{-1.0f, 5}}) {
        idle_points pts;
        const decay_test got = test_decay_slope(1.0f, -0.01f, c.r, c.nu, pts.counts, pts.x, pts.i, pts.sigma, pts.f);
        SCOPED_TRACE(::testing::Message() << "r=" << c.r << " nu=" << c.nu);
        EXPECT_EQ(got.flag, decay_rejected);
        EXPECT_EQ(got.p, 1.0f);
        EXPECT_EQ(got.s, 1.0f);
        EXPECT_EQ(got.chi0, 0.0f);
        EXPECT_EQ(got.chi1, 0.0f);
    }
}

// r = -0.8 with 3 degrees of freedom: t = 2.309 and p = 0.052, inside the level 0.1 but not 0.05.
TEST(Hyptest, SignificanceLevelDecidesWhetherTheChiSquaresAreFormed)
{
    idle_points pts;
    const decay_test loose = test_decay_slope(0.1f, -0.01f, -0.8f, 3, pts.counts, pts.x, pts.i, pts.sigma, pts.f);
    EXPECT_NEAR(loose.p, 0.0523, 5e-4);
    EXPECT_GT(loose.chi0, 0.0f);
    EXPECT_EQ(loose.flag, decay_accepted);  // 100, 90, 80 come close together when corrected

    const decay_test strict = test_decay_slope(0.05f, -0.01f, -0.8f, 3, pts.counts, pts.x, pts.i, pts.sigma, pts.f);
    EXPECT_FLOAT_EQ(strict.p, loose.p);
    EXPECT_EQ(strict.flag, decay_rejected);
    EXPECT_EQ(strict.s, 1.0f);
    EXPECT_EQ(strict.chi0, 0.0f);
    EXPECT_EQ(strict.chi1, 0.0f);
}

// A steep slope is damped so that no intensity changes by more than a factor e.
TEST(Hyptest, SteepSlopeIsDampedToAFactorE)
{
    for (const float b : {-0.04f, 0.04f}) {
        const std::vector<std::int32_t> counts = {5};
        const std::vector<float> x = {0.0f, 25.0f, 50.0f, -100.0f, 100.0f};  // |b| x_max = 4
        const std::vector<float> i = {200.0f, 150.0f, 120.0f, 400.0f, 60.0f};
        const std::vector<float> sigma = {10.0f, 10.0f, 10.0f, 10.0f, 10.0f};
        std::vector<float> f(5);
        const decay_test got = test_decay_slope(0.1f, b, -0.95f, 3, counts, x, i, sigma, f);
        EXPECT_FLOAT_EQ(got.s, 0.25f);
        EXPECT_FLOAT_EQ(f[4], b < 0 ? std::exp(1.0f) : std::exp(-1.0f));
        EXPECT_FLOAT_EQ(f[3], b < 0 ? std::exp(-1.0f) : std::exp(1.0f));
        for (const float v : f) {
            EXPECT_GE(v, std::exp(-1.0f) * 0.99999f);
            EXPECT_LE(v, std::exp(1.0f) * 1.00001f);
        }
    }
}

// The level of a family of slope tests, worked out by hand from the sorted two-sided
// probabilities 2p against alpha k / m.
TEST(FamilyLevel, StepsUpToTheLargestProbabilityBelowItsShareOfAlpha)
{
    struct level_case {
        const char* what;
        std::vector<float> p;
        float level;
    };
    const level_case cases[] = {
        {"no tests", {}, -1.0f},
        {"nothing beyond chance", {0.3f, 0.06f, 0.45f, 0.2f}, -1.0f},
        // 2p = 0.008, 0.024, 0.04 lie below 0.02, 0.04, 0.06; 0.6 not below 0.08.
        {"three of five", {0.3f, 0.012f, 0.004f, 0.4f, 0.02f}, 0.02f},
        // 2p = 0.04 is above 0.1 / 3, yet 0.042 lies below 0.2 / 3: both smallest pass.
        {"a later one carries an earlier one", {0.9f, 0.021f, 0.02f}, 0.021f},
        // One slope at p = 0.01 among 100 does not stand out; at 0.0004 it does.
        {"one of a hundred, weak", [] { std::vector<float> v(100, 0.4f); v[7] = 0.01f; return v; }(), -1.0f},
        {"one of a hundred, strong", [] { std::vector<float> v(100, 0.4f); v[7] = 0.0004f; return v; }(), 0.0004f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> p = c.p;
        EXPECT_FLOAT_EQ(family_level(p, 0.1f), c.level);
    }
}

}  // namespace
}  // namespace qem::blend
