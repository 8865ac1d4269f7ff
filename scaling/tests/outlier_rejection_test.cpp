// The weighted mean with outlier rejection: worked classes for each rule (levels, halves, the
// switch q <= 0, failures, ties), and random classes against an independent numpy/scipy
// evaluation (tools/gen_error_model_oracle.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scaling/outlier_rejection.hpp"

using namespace qem::scaling;

namespace {

// One call of reject with its expected outcome: the members from half to level go in, the rest
// must come back. A mean and sd of -1 with kept 0 stand for a class that fails.
struct worked_class {
    const char* name;
    friedel_half half;
    std::vector<std::int16_t> signs;
    std::vector<float> intensities, sigmas;
    float q;
    rejection_level level;
    float mean, sd;
    std::int32_t kept;
    // The sigmas as reject leaves them. A rejected observation carries a negative sigma, the
    // others are unchanged.
    std::vector<float> sigmas_out;
};

// The mean of n observations of unit sigma has sigma 1/sqrt(n), hence 1 / root2 where two are kept
// and 1 / root3 where three are.
const float root2 = std::sqrt(2.0f), root3 = std::sqrt(3.0f);

}  // namespace

TEST(Reject, WorkedClasses)
{
    constexpr auto l1 = rejection_level::one_percent;
    constexpr auto l2 = rejection_level::half_percent;
    constexpr auto l3 = rejection_level::tenth_percent;
    constexpr auto all = friedel_half::all;
    // {0, 0, x} with unit sigmas has chi^2 = 2 x^2 / 3. The thresholds at two degrees of
    // freedom are 9.22, 10.67 and 14.13 at the three levels: chi^2 = 10 fails only level 1,
    // chi^2 = 12 fails levels 1 and 2; rejecting x leaves {0, 0}.
    const float x10 = std::sqrt(15.0f), x12 = std::sqrt(18.0f);
    // With unequal weights 1 and 1/4 the mean is (10 + 10) / 1.25 = 16 and its sigma 1/sqrt(1.25).
    // In the tie, 0 and 20 both lie 10 from the mean; 20 goes, and q = 3 is wide enough to keep
    // {0, 10}, whose chi^2 is 50.
    const std::vector<worked_class> cases = {
        {"empty class", all, {}, {}, {}, 1, l1, -1, -1, 0, {}},
        {"no positive sigma fails", all, {1, 1}, {10, 20}, {0, -2}, 1, l1, -1, -1, 0, {-0.0f, -2}},
        {"a single observation is its own mean", all, {1, 1}, {10, 99}, {2, -1}, 1, l1, 10, 2, 1, {2, -1}},
        {"two that disagree both fail", all, {1, 1}, {0, 100}, {1, 1}, 1, l1, -1, -1, 0, {-1, -1}},
        {"q = 0 tests nothing", all, {1, 1, 1}, {0, 0, 100}, {1, 1, 1}, 0, l1, 100.0f / 3, 1 / root3, 3, {1, 1, 1}},
        {"q < 0 tests nothing", all, {1, 1, 1}, {0, 0, 100}, {1, 1, 1}, -1, l3, 100.0f / 3, 1 / root3, 3, {1, 1, 1}},
        {"unequal weights", all, {1, 1}, {10, 40}, {1, 2}, 0, l1, 16, 2 / std::sqrt(5.0f), 2, {1, 2}},
        {"failure marks the marked again", all, {1, 1, 1}, {0, 100, 5}, {1, 1, -3}, 1, l1, -1, -1, 0, {-1, -1, -3}},
        {"of equal deviations the later goes", all, {1, 1, 1}, {0, 10, 20}, {1, 1, 1}, 3, l1, 5, 1 / root2, 2,
         {1, 1, -1}},
        {"chi2 10 at level 1", all, {1, 1, 1}, {0, 0, x10}, {1, 1, 1}, 1, l1, 0, 1 / root2, 2, {1, 1, -1}},
        {"chi2 10 at level 2", all, {1, 1, 1}, {0, 0, x10}, {1, 1, 1}, 1, l2, x10 / 3, 1 / root3, 3, {1, 1, 1}},
        {"chi2 12 at level 2", all, {1, 1, 1}, {0, 0, x12}, {1, 1, 1}, 1, l2, 0, 1 / root2, 2, {1, 1, -1}},
        {"chi2 12 at level 3", all, {1, 1, 1}, {0, 0, x12}, {1, 1, 1}, 1, l3, x12 / 3, 1 / root3, 3, {1, 1, 1}},
        {"chi2 12 at level 3, q halved", all, {1, 1, 1}, {0, 0, x12}, {1, 1, 1}, 0.5f, l3, 0, 1 / root2, 2, {1, 1, -1}},
        {"minus half: signs <= 0", friedel_half::minus, {-1, 0, 1, 2}, {10, 20, 30, 40}, {1, 1, 1, 1}, 0, l1, 15,
         1 / root2, 2, {1, 1, 1, 1}},
        {"plus half: signs >= 0", friedel_half::plus, {-1, 0, 1, 2}, {10, 20, 30, 40}, {1, 1, 1, 1}, 0, l1, 30,
         1 / root3, 3, {1, 1, 1, 1}},
        {"all signs", all, {-1, 0, 1, 2}, {10, 20, 30, 40}, {1, 1, 1, 1}, 0, l1, 25, 0.5f, 4, {1, 1, 1, 1}},
        {"a failing half leaves the other alone", friedel_half::plus, {-1, 1, 2}, {0, 0, 100}, {1, 1, 1}, 1, l1, -1, -1,
         0, {1, -1, -1}},
        {"an empty half fails", friedel_half::minus, {1, 2}, {0, 1}, {1, 1}, 1, l1, -1, -1, 0, {1, 1}},
    };
    for (const worked_class& c : cases) {
        SCOPED_TRACE(c.name);
        // reject marks its rejections in the sigmas it is given, so it gets a copy and the table
        // stays const.
        std::vector<float> sigmas = c.sigmas;
        const weighted_mean r = reject(c.half, c.signs, c.intensities, sigmas, c.q, c.level);
        // The added 1 keeps the tolerance usable where the expected mean is 0.
        EXPECT_NEAR(r.mean, c.mean, 1e-5f * (1 + std::abs(c.mean)));
        EXPECT_NEAR(r.sigma, c.sd, 1e-6f);
        EXPECT_EQ(r.kept, c.kept);
        // Stops here before the loop could index past the end of sigmas_out.
        ASSERT_EQ(sigmas.size(), c.sigmas_out.size());
        for (std::size_t j = 0; j < sigmas.size(); ++j) {
            EXPECT_EQ(sigmas[j], c.sigmas_out[j]) << "observation " << j;
            // -0.0f compares equal to 0.0f, so equality alone would miss the mark on a zero sigma;
            // the case without positive sigmas expects 0 to become -0.0f.
            EXPECT_EQ(std::signbit(sigmas[j]), std::signbit(c.sigmas_out[j])) << "observation " << j;
        }
    }
}

TEST(Reject, PlantedOutlierAmongEquivalents)
{
    // Six equivalents within their sigmas and one ten sigmas off, in every position.
    const std::vector<float> clean = {1000, 1003, 997, 1001, 999, 1002};
    const std::vector<std::int16_t> signs(7, 1);
    for (std::size_t planted = 0; planted < 7; ++planted) {
        SCOPED_TRACE("outlier at " + std::to_string(planted));
        std::vector<float> intensities = clean;
        intensities.insert(intensities.begin() + static_cast<std::ptrdiff_t>(planted), 1030.0f);
        // Built anew for each position, because the call below leaves one sigma negative.
        std::vector<float> sigmas(7, 3.0f);
        const weighted_mean r = reject(friedel_half::all, signs, intensities, sigmas, 1, rejection_level::one_percent);
        EXPECT_EQ(r.kept, 6);
        // The six others sum to 6002, which gives 1000.3333. With sigma 3 their chi^2 is about
        // 2.6, so no second rejection follows.
        EXPECT_NEAR(r.mean, 1000.3333f, 1e-3f);
        EXPECT_NEAR(r.sigma, 3 / std::sqrt(6.0f), 1e-6f);
        for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(sigmas[j] < 0, j == planted) << "observation " << j;
    }
}

TEST(Reject, SignZeroRejectedInOneHalfTakesNoPartInTheOther)
{
    // The observation of sign 0 belongs to both halves: it is far from its partners 0 and 0.5 in
    // the minus half but agrees with 50.2 and 49.9 in the plus half.
    const std::vector<std::int16_t> signs = {-1, -2, 0, 1, 2};
    const std::vector<float> intensities = {0.0f, 0.5f, 50.0f, 50.2f, 49.9f};
    std::vector<float> sigmas(5, 1.0f);
    constexpr auto level = rejection_level::one_percent;
    const weighted_mean minus = reject(friedel_half::minus, signs, intensities, sigmas, 1, level);
    EXPECT_EQ(minus.kept, 2);
    EXPECT_NEAR(minus.mean, 0.25f, 1e-6f);
    EXPECT_LT(sigmas[2], 0.0f);
    // Must follow the minus call on the same sigmas, since the mark left there shuts out the 50.
    // If it took part, kept would be 3 and the mean 50.03 instead of (50.2 + 49.9) / 2 = 50.05.
    const weighted_mean plus = reject(friedel_half::plus, signs, intensities, sigmas, 1, level);
    EXPECT_EQ(plus.kept, 2);
    EXPECT_NEAR(plus.mean, 50.05f, 1e-5f);
    EXPECT_EQ(sigmas, (std::vector<float>{1, 1, -1, 1, 1}));
}

TEST(Reject, RandomClassesAgreeWithTheOracle)
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/reject_oracle.txt");
    ASSERT_TRUE(in) << "reject_oracle.txt";
    std::string line;
    int cases = 0, failures = 0, rejections = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        SCOPED_TRACE(line);
        std::istringstream s(line);
        int selector = 0, level = 0, n = 0;
        float q = 0;
        char bar = 0;
        // A line holds selector, level, q and n, a bar, n triples of sign, intensity and sigma, a
        // bar, the expected mean, sd and kept, a bar, and the n expected sigmas. n has to be read
        // first, as it sizes the vectors.
        s >> selector >> level >> q >> n >> bar;
        std::vector<std::int16_t> signs(static_cast<std::size_t>(n));
        std::vector<float> intensities(signs.size()), sigmas(signs.size()), want(signs.size());
        for (std::size_t j = 0; j < signs.size(); ++j) s >> signs[j] >> intensities[j] >> sigmas[j];
        double mean = 0, sd = 0;
        std::int32_t kept = 0;
        s >> bar >> mean >> sd >> kept >> bar;
        for (float& w : want) s >> w;
        // Catches a short or malformed line, whose remaining values would otherwise be compared as
        // if they were valid.
        ASSERT_FALSE(s.fail());
        const std::vector<float> given = sigmas;

        const weighted_mean r = reject(static_cast<friedel_half>(selector), signs, intensities, sigmas, q,
                                       static_cast<rejection_level>(level));
        EXPECT_EQ(r.kept, kept);
        // The share of sd carries the tolerance when the mean is close to 0 and a purely relative
        // bound would vanish.
        EXPECT_NEAR(r.mean, mean, 2e-6 * std::abs(mean) + 1e-3 * std::abs(sd));
        EXPECT_NEAR(r.sigma, sd, 1e-6 * std::abs(sd));
        EXPECT_EQ(sigmas, want);
        ++cases;
        failures += kept == 0;
        // Counts observations rejected from classes that survive: positive before, negative after,
        // and something kept. Marks from failed classes are left out.
        for (std::size_t j = 0; j < given.size(); ++j) rejections += given[j] > 0 && want[j] < 0 && kept > 0;
    }
    // The exact count exposes a truncated data file, and the two lower bounds make sure that the
    // failing and the rejecting paths were really exercised.
    EXPECT_EQ(cases, 250);
    EXPECT_GT(failures, 20);
    EXPECT_GT(rejections, 20);
}
