// Tests of the half-set, completeness and significance routines: closed-form identities for
// the expected deviations and the anomalous terms, scipy values for Student's t and cctbx
// counts of possible reflections (tools/gen_half_set_oracle.py).
#include "scaling/half_set_statistics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "toolkit/space_group.hpp"
#include "toolkit/unit_cell.hpp"

namespace {

using qem::scaling::friedel_half;
using qem::scaling::half_set_generator;
using qem::toolkit::cell_basis;
using qem::toolkit::cell_constants;

// Inverts the cell first, then takes its basis, so the result holds a*, b* and c* one after the
// other, three components each.
cell_basis reciprocal_basis(const cell_constants& cell)
{
    return qem::toolkit::standard_basis(qem::toolkit::invert_cell(cell).cell);
}

// Parallel arrays: index i is one observation in all three, so they must have equal length.
struct observation_class {
    std::vector<std::int16_t> signs;
    std::vector<float> intensities, sigmas;
};

// Mean with weights 1/sigma^2, or its sigma 1/sqrt(W). Values 10 and 20 with sigmas 1 and 2 have
// weights 1 and 0.25, which gives the mean 15 / 1.25 = 12 and the sigma 0.894. No sigma may be 0
// and the class may not be empty, since both divide by zero.
float weighted(const std::vector<float>& values, const std::vector<float>& sigmas, bool want_sigma)
{
    double w = 0, wi = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        w += 1.0 / (double(sigmas[i]) * sigmas[i]);
        wi += values[i] / (double(sigmas[i]) * sigmas[i]);
    }
    return float(want_sigma ? 1.0 / std::sqrt(w) : wi / w);
}

}  // namespace

TEST(Student, AgreesWithClosedFormsAndScipy)
{
    // Without degrees of freedom there is no distribution, and -1 lies outside the range of a
    // probability.
    EXPECT_FLOAT_EQ(qem::scaling::student_t_probability(0, 1.0f), -1.0f);
    // For n = 1 the probability is 2 atan(t) / pi, which is 0.5 at t = 1.
    EXPECT_NEAR(qem::scaling::student_t_probability(1, 1.0f), 0.5f, 1e-6f);
    // The sign of t does not count: -4 gives 4 / sqrt(18) = 0.943, as 4 would.
    for (float t : {0.3f, 1.0f, 2.5f, -4.0f})
        EXPECT_NEAR(qem::scaling::student_t_probability(2, t), std::fabs(t) / std::sqrt(2.0f + t * t), 1e-6f) << t;
    // 2 F(t; n) - 1 from scipy.stats.t.cdf.
    struct scipy_case {
        std::int32_t n;
        float t;
        double p;
    };
    const scipy_case cases[] = {{3, 1.5f, 0.7694161347551771}, {4, 2.0f, 0.8838834764831844},
                                {5, 0.7f, 0.4848510516851836}, {7, 3.1f, 0.9826777105745026},
                                {10, 2.2f, 0.947558931550647}, {15, 1.1f, 0.7113270423700269},
                                {30, 4.0f, 0.9996181543639162}};
    for (const auto& c : cases) {
        EXPECT_NEAR(qem::scaling::student_t_probability(c.n, c.t), c.p, 2e-6) << c.n << " " << c.t;
        EXPECT_NEAR(qem::scaling::student_t_probability(c.n, -c.t), c.p, 2e-6) << c.n << " " << -c.t;
    }
}

TEST(Ccmin, SignificanceLimits)
{
    // One or two pairs leave no degree of freedom. The limit then lies above 1, where no
    // correlation can reach it.
    EXPECT_FLOAT_EQ(qem::scaling::significant_correlation(1), 1.001f);
    EXPECT_FLOAT_EQ(qem::scaling::significant_correlation(2), 1.001f);
    EXPECT_NEAR(qem::scaling::significant_correlation(3), 0.9999988f, 2e-7f);
    // A limit t on Student's scale becomes the correlation t / sqrt(t^2 + n - 2). Twelve pairs
    // have 10 degrees of freedom: 4.587 / sqrt(21.04 + 10) = 0.8233.
    EXPECT_NEAR(qem::scaling::significant_correlation(12), 4.587f / std::sqrt(4.587f * 4.587f + 10.0f), 1e-6f);
    EXPECT_NEAR(qem::scaling::significant_correlation(12), 0.8233f, 1e-4f);
    // From 32 pairs on, one t of 3.646 serves all the sizes tried here, and only n - 2 still
    // lowers the limit. For n = 100 it is about 0.346.
    for (std::int32_t n : {32, 33, 100, 10000})
        EXPECT_NEAR(qem::scaling::significant_correlation(n), 3.646f / std::sqrt(3.646f * 3.646f + float(n - 2)), 1e-6f)
            << n;
    // More pairs need a smaller correlation.
    for (std::int32_t n = 3; n < 60; ++n)
        EXPECT_GT(qem::scaling::significant_correlation(n), qem::scaling::significant_correlation(n + 1)) << n;
}

TEST(Rest, ExpectedDeviationIsThatOfTheDifferenceFromTheMean)
{
    // Two of equal sigma: sqrt((s/2)^2 + (s/2)^2) / sqrt(pi/2).
    {
        const std::vector<std::int16_t> signs{1, -2};
        const std::vector<float> sigmas{4.0f, 4.0f};
        // The start value -9 can be no result, so an element that rest leaves untouched shows up.
        std::vector<float> dev(2, -9.0f);
        qem::scaling::rest(friedel_half::all, signs, sigmas, dev);
        EXPECT_NEAR(dev[0], 4.0f * 0.5642f, 1e-4f);
        EXPECT_NEAR(dev[1], 4.0f * 0.5642f, 1e-4f);
    }
    // Var(I_j - mean) = sigma_j^2 - 1/W over the used observations; the others get 0.
    const std::vector<std::int16_t> signs{1, -1, 3, 0, -4, 2, 5};
    // The sigmas -2 and 0 mark unusable observations. The fourth observation has sign 0 and
    // belongs to both Friedel halves.
    const std::vector<float> sigmas{2.0f, 3.0f, 1.5f, 5.0f, -2.0f, 0.0f, 7.0f};
    for (friedel_half half : {friedel_half::all, friedel_half::plus, friedel_half::minus}) {
        // Sums the weights of just the observations that rest may use, by the same two conditions
        // as the check below.
        double w = 0;
        for (std::size_t i = 0; i < signs.size(); ++i)
            if (qem::scaling::in_half(half, signs[i]) && sigmas[i] > 0) w += 1.0 / (double(sigmas[i]) * sigmas[i]);
        std::vector<float> dev(signs.size(), -9.0f);
        qem::scaling::rest(half, signs, sigmas, dev);
        for (std::size_t i = 0; i < signs.size(); ++i) {
            if (qem::scaling::in_half(half, signs[i]) && sigmas[i] > 0) {
                // An observation is part of its own mean, which takes 1/W off its variance. The
                // factor sqrt(2/pi) turns a standard deviation into a mean absolute deviation. In
                // the minus half sigmas 3 and 5 remain: 1/W = 6.618, v = 9 - 6.618 = 2.382 for the
                // first, and the result is 1.232.
                const double v = double(sigmas[i]) * sigmas[i] - 1.0 / w;
                EXPECT_NEAR(dev[i], std::sqrt(2.0 * v / M_PI), 1e-5) << int(half) << " " << i;
            } else {
                EXPECT_EQ(dev[i], 0.0f) << int(half) << " " << i;
            }
        }
    }
}

TEST(Rest, LargeClassTakesLinearTimeAndKeepsTheClosedForm)
{
    // One reflection measured 200 000 times, as in data merged from many sets: sigmas spread over
    // two orders of magnitude, every 7th observation unusable, signs of both halves.
    constexpr std::size_t n = 200000;
    std::vector<std::int16_t> signs(n);
    std::vector<float> sigmas(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Every third sign is negative, from -1 to -5, and the others run from 1 to 4.
        signs[i] = static_cast<std::int16_t>(i % 3 == 0 ? -1 - int(i % 5) : 1 + int(i % 4));
        // Stepping by 7919 modulo 1000 scatters the sigmas between 0.5 and about 50.5, so that
        // neighbours differ.
        sigmas[i] = i % 7 == 3 ? 0.0f : 0.5f + 50.0f * float((i * 7919) % 1000) / 1000.0f;
    }
    // A class that one precise observation dominates leaves a small remainder beside it.
    sigmas[11] = 1e-3f;
    const auto start = std::chrono::steady_clock::now();
    for (friedel_half half : {friedel_half::all, friedel_half::plus, friedel_half::minus}) {
        double w = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (qem::scaling::in_half(half, signs[i]) && sigmas[i] > 0) w += 1.0 / (double(sigmas[i]) * sigmas[i]);
        std::vector<float> dev(n, -9.0f);
        qem::scaling::rest(half, signs, sigmas, dev);
        for (std::size_t i = 0; i < n; ++i) {
            if (!(qem::scaling::in_half(half, signs[i]) && sigmas[i] > 0)) {
                // ASSERT ends the test at the first wrong element instead of printing up to 200
                // 000 messages.
                ASSERT_EQ(dev[i], 0.0f) << int(half) << " " << i;
                continue;
            }
            const double expected = std::sqrt(2.0 * (double(sigmas[i]) * sigmas[i] - 1.0 / w) / M_PI);
            // The absolute part of the tolerance covers the dominant observation, whose expected
            // value is itself far below 1e-3.
            ASSERT_NEAR(dev[i], expected, 1e-4 * expected + 1e-6) << int(half) << " " << i;
        }
    }
    // The time includes the loops of the test. Work that grew with the square of the class size
    // would need 4e10 steps for each run and miss the limit by far.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
}

TEST(Ransplit, HalvesOfSmallClasses)
{
    // One generator serves the whole test, so each split depends on the number of draws before it.
    // The seed is fixed and every run sees the same splits.
    half_set_generator gen(qem::scaling::default_half_set_seed);
    // Two: each half holds one of them, in either order; both orders occur.
    bool seen_first = false, seen_second = false;
    for (int trial = 0; trial < 40; ++trial) {
        const auto r =
            qem::scaling::random_half_split(friedel_half::all, std::vector<std::int16_t>{1, -1},
                                            std::vector<float>{10.0f, 20.0f}, std::vector<float>{1.0f, 2.0f}, gen);
        ASSERT_EQ(r.used, 2);
        // A half with one observation returns its value and sigma unchanged, which is why exact
        // comparison works here.
        if (r.mean1 == 10.0f) {
            seen_first = true;
            EXPECT_EQ(r.sigma1, 1.0f);
            EXPECT_EQ(r.mean2, 20.0f);
            EXPECT_EQ(r.sigma2, 2.0f);
        } else {
            seen_second = true;
            EXPECT_EQ(r.mean1, 20.0f);
            EXPECT_EQ(r.sigma1, 2.0f);
            EXPECT_EQ(r.mean2, 10.0f);
            EXPECT_EQ(r.sigma2, 1.0f);
        }
    }
    EXPECT_TRUE(seen_first && seen_second);

    // Three: half 1 holds one observation, half 2 the other two (its sigma tells).
    const std::vector<float> equal{3.0f, 3.0f, 3.0f};
    const auto three = qem::scaling::random_half_split(friedel_half::all, std::vector<std::int16_t>{1, 2, 3},
                                                       std::vector<float>{5.0f, 6.0f, 7.0f}, equal, gen);
    EXPECT_EQ(three.used, 3);
    EXPECT_FLOAT_EQ(three.sigma1, 3.0f);
    // Two observations of sigma 3 have the weight 2/9 together, hence 3 / sqrt(2) = 2.121. Halves
    // of the other sizes would swap the two sigmas.
    EXPECT_FLOAT_EQ(three.sigma2, 3.0f / std::sqrt(2.0f));
    // With equal sigmas mean2 is the plain average of its two values, so the sum is 5 + 6 + 7 = 18
    // whichever observation is drawn alone.
    EXPECT_FLOAT_EQ(three.mean1 + 2.0f * three.mean2, 18.0f);

    // Nothing usable: the wrong Friedel half, sigma <= 0, or a single observation.
    struct empty_case {
        const char* name;
        friedel_half half;
        std::vector<std::int16_t> signs;
        std::vector<float> sigmas;
        std::int32_t used;
    };
    // The last number is the count reported as used. In "one left" the minus half keeps only the
    // first observation and reports 1, while a class of a single observation reports 0.
    const empty_case empties[] = {
        {"plus half of minus signs", friedel_half::plus, {-1, -2, -3}, {1, 1, 1}, 0},
        {"no positive sigma", friedel_half::all, {1, 2, 3}, {0, -1, -2}, 0},
        {"one left", friedel_half::minus, {-1, 2, 0}, {1, 1, -1}, 1},
        {"single observation", friedel_half::all, {1}, {1}, 0},
    };
    for (const auto& c : empties) {
        const std::vector<float> intensities(c.signs.size(), 50.0f);
        const auto r = qem::scaling::random_half_split(c.half, c.signs, intensities, c.sigmas, gen);
        EXPECT_EQ(r.used, c.used) << c.name;
        EXPECT_EQ(r.mean1, 0.0f) << c.name;
        EXPECT_EQ(r.mean2, 0.0f) << c.name;
        // A sigma of -1 marks a half that was not formed. The mean of 0 alone could be a real
        // result.
        EXPECT_EQ(r.sigma1, -1.0f) << c.name;
        EXPECT_EQ(r.sigma2, -1.0f) << c.name;
    }
}

TEST(Ransplit, HalvesPartitionTheUsableObservationsAndRepeatWithTheSeed)
{
    std::mt19937 make(7);
    std::uniform_real_distribution<float> value(0.0f, 1000.0f), error(1.0f, 30.0f);
    std::uniform_int_distribution<int> sign(-3, 3);
    // Both generators start from the same seed and get the same calls in the same order. They stay
    // in step only while that holds, so both splits are drawn before any case is left with
    // continue.
    half_set_generator a(12345u), b(12345u);
    for (int trial = 0; trial < 200; ++trial) {
        observation_class c;
        // Classes of 2 to 12 observations.
        const int n = 2 + trial % 11;
        for (int i = 0; i < n; ++i) {
            // Signs run from -3 to 3, and an observation with sign 0 takes part in all three runs.
            c.signs.push_back(std::int16_t(sign(make)));
            c.intensities.push_back(value(make));
            // Every fifth observation gets a negative sigma and must be left out.
            c.sigmas.push_back(i % 5 == 4 ? -error(make) : error(make));
        }
        for (friedel_half half : {friedel_half::all, friedel_half::plus, friedel_half::minus}) {
            std::vector<float> vi, vs;
            for (int i = 0; i < n; ++i)
                if (qem::scaling::in_half(half, c.signs[i]) && c.sigmas[i] > 0) {
                    vi.push_back(c.intensities[i]);
                    vs.push_back(c.sigmas[i]);
                }
            const auto r = qem::scaling::random_half_split(half, c.signs, c.intensities, c.sigmas, a);
            const auto again = qem::scaling::random_half_split(half, c.signs, c.intensities, c.sigmas, b);
            EXPECT_EQ(r.mean1, again.mean1);
            EXPECT_EQ(r.mean2, again.mean2);
            ASSERT_EQ(r.used, std::int32_t(vi.size()));
            // Fewer than two usable observations give no halves, and the sigmas of -1 would turn
            // into false weights below.
            if (vi.size() < 2) continue;
            // The two halves together give the weighted mean and sigma of all of them.
            const double w1 = 1.0 / (double(r.sigma1) * r.sigma1), w2 = 1.0 / (double(r.sigma2) * r.sigma2);
            // The weights 1/sigma^2 of the halves add up to that of the whole class only if each
            // usable observation lies in exactly one half. One lost or counted twice would shift
            // the mean or the sigma.
            EXPECT_NEAR((w1 * r.mean1 + w2 * r.mean2) / (w1 + w2), weighted(vi, vs, false), 2e-3);
            EXPECT_NEAR(1.0 / std::sqrt(w1 + w2), weighted(vi, vs, true), 1e-4);
        }
    }
}

TEST(Anosig, TermsOfEqualHalvesAndTooSmallHalves)
{
    half_set_generator gen(qem::scaling::default_half_set_seed);
    // Each half's observations are equal, so the split cannot matter: I+ = 100 (sigma 10 each),
    // I- = 64 (sigma 8 each).
    const std::vector<std::int16_t> signs{1, -2, 3, -4};
    const std::vector<float> intensities{100.0f, 64.0f, 100.0f, 64.0f};
    const std::vector<float> sigmas{10.0f, 8.0f, 10.0f, 8.0f};
    const auto a = qem::scaling::anomalous_sums(signs, intensities, sigmas, gen);
    ASSERT_TRUE(a.formed);
    // The four half means have variances 100, 100, 64 and 64, and 0.0025 times the square of each
    // mean is added: 328 + 70.48 = 398.48, so w is about 0.00251.
    const double w = 1.0 / (100 + 100 + 64 + 64 + 0.0025 * (2 * 10000 + 2 * 4096));
    // Both halves give the same difference 100 - 64 = 36. The terms are therefore the weight
    // twice, the weighted difference twice, and three times a sum of its squares, 2 * 36^2 * w.
    const double expected[6] = {2 * w, 72 * w, 72 * w, 2 * 1296 * w, 2 * 1296 * w, 2 * 1296 * w};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(a.sums[i], expected[i], 1e-6 * std::fabs(expected[i])) << i;
    // The mean of two observations with sigma 10 has sigma sqrt(200) / 2 = 7.07. Its amplitude
    // error is the step from sqrt(100) to sqrt(107.07), about 0.348; the minus side gives about
    // 0.346 in the same way.
    const double sfp = std::sqrt(0.5 * std::sqrt(200.0) + 100.0) - 10.0;
    const double sfm = std::sqrt(0.5 * std::sqrt(128.0) + 64.0) - 8.0;
    // The amplitudes are sqrt(100) = 10 and sqrt(64) = 8, so they differ by 2. The next term is
    // their combined error, about 0.490.
    EXPECT_NEAR(a.sums[6], 2.0, 1e-6);
    EXPECT_NEAR(a.sums[7], std::sqrt(sfp * sfp + sfm * sfm), 1e-6);

    // Negative half means give amplitude 0.
    const auto negative =
        qem::scaling::anomalous_sums(signs, std::vector<float>{-50.0f, 64.0f, -50.0f, 64.0f}, sigmas, gen);
    ASSERT_TRUE(negative.formed);
    // The plus amplitude is 0 instead of the root of -50, which leaves |0 - 8| = 8.
    EXPECT_NEAR(negative.sums[6], 8.0, 1e-6);

    // Three of one half and one of the other; a sign of 0 counts in both halves; a rejected
    // observation is never used.
    struct small_case {
        const char* name;
        std::vector<std::int16_t> signs;
        std::vector<float> sigmas;
        bool formed;
    };
    // Terms need two usable observations on each side. In the second case the minus side has just
    // -3 and the shared 0, which is enough; in the third the rejected -4 leaves one.
    const small_case cases[] = {
        {"three plus, one minus", {1, 2, 3, -1}, {1, 1, 1, 1}, false},
        {"zero sign in both halves", {0, 2, -3, 4}, {1, 1, 1, 1}, true},
        {"rejected minus", {1, 2, -3, -4}, {1, 1, 1, -1}, false},
    };
    for (const auto& c : cases) {
        const auto r = qem::scaling::anomalous_sums(c.signs, std::vector<float>{10, 20, 30, 40}, c.sigmas, gen);
        EXPECT_EQ(r.formed, c.formed) << c.name;
        if (!r.formed) {
            // Sums that were not formed stay 0, so adding them to a total changes nothing.
            for (double s : r.sums) EXPECT_EQ(s, 0.0) << c.name;
        }
    }
}

TEST(Nuhkl, CountsAgreeWithCctbx)
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/half_set_nuhkl_oracle.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int cases = 0;
    // Each line holds the space group, six cell constants, the two limits of the shell and the
    // three expected counts.
    while (std::getline(in, line)) {
        std::istringstream is(line);
        std::int32_t sg = 0, count = 0, centric = 0, anomalous = 0;
        cell_constants cell{};
        std::string lo, hi;
        is >> sg;
        for (float& c : cell) is >> c;
        is >> lo >> hi >> count >> centric >> anomalous;
        ASSERT_FALSE(is.fail()) << line;
        // The limits are read as text and converted by stof, which also takes hexadecimal floats.
        const float s_lo = std::stof(lo), s_hi = std::stof(hi);
        const auto group = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cell, sg);
        // The operators are used only after the group has been found for this cell.
        ASSERT_GT(group.system, 0) << line;
        const auto r = qem::scaling::count_possible_reflections(s_lo, s_hi, group.operators, reciprocal_basis(cell));
        EXPECT_EQ(r.count, count) << line;
        EXPECT_EQ(r.centric, centric) << line;
        // With Friedel mates kept apart an acentric reflection counts twice and a centric one
        // once. For 10 reflections of which 4 are centric that is 12 + 4 = 20 - 4 = 16.
        EXPECT_EQ(2 * r.count - r.centric, anomalous) << line;
        // An empty list of operators must count as P1 does, where no reflection is centric.
        if (sg == 1) {
            const auto bare = qem::scaling::count_possible_reflections(s_lo, s_hi, {}, reciprocal_basis(cell));
            EXPECT_EQ(bare.count, count) << line;
            EXPECT_EQ(bare.centric, 0) << line;
        }
        ++cases;
    }
    // Without this a file with few or no lines would pass.
    EXPECT_GE(cases, 30);
}

// One record with l = -32768 sets the last shell of a 50 A cell at 1/d^2 = 430 1/A^2, a
// sphere of 1e12 lattice points: counted by the share of the shell's volume, at once.
TEST(Nuhkl, AbsurdShellsAreCountedByVolume)
{
    const cell_constants cell{50.0f, 50.0f, 50.0f, 90.0f, 90.0f, 90.0f};
    const auto p1 = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cell, 1);
    const cell_basis rb = reciprocal_basis(cell);
    const auto start = std::chrono::steady_clock::now();
    // The shell runs from half the upper limit. For 430 that is about 1.51e9 unique points, which
    // still fits a 32-bit count.
    for (const float s_hi : {430.0f, 300.0f}) {
        const float s_lo = s_hi / 2;
        // Lattice points between the spheres, 125000 A^3 each, half of them unique in P1.
        const double expected = 4.0 / 3.0 * std::numbers::pi * (std::pow(s_hi, 1.5) - std::pow(s_lo, 1.5)) * 125000.0 / 2;
        const auto r = qem::scaling::count_possible_reflections(s_lo, s_hi, p1.operators, rb);
        EXPECT_NEAR(r.count, expected, 1e-3 * expected) << s_hi;
    }
    // Visiting the lattice points one by one could not finish within this second.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    // An infinite limit has no volume to count and gives -1.
    EXPECT_EQ(
        qem::scaling::count_possible_reflections(0.0f, std::numeric_limits<float>::infinity(), p1.operators, rb).count,
        -1);
}

TEST(Nuhkl, LimitsAndDegenerateBasis)
{
    const cell_constants cell{50.0f, 60.0f, 70.0f, 90.0f, 90.0f, 90.0f};
    const auto p1 = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cell, 1);
    const cell_basis rb = reciprocal_basis(cell);
    struct limit_case {
        const char* name;
        float s_lo, s_hi;
        std::int32_t count, centric;
    };
    // Empty and reversed shells count 0, but a negative lower limit is an error and gives -1. The
    // last case ends at 1e-4, below 1/70^2 = 2.04e-4, and its count of 0 shows that the origin is
    // not counted.
    const limit_case cases[] = {
        {"equal limits", 0.05f, 0.05f, 0, 0},
        {"reversed limits", 0.06f, 0.05f, 0, 0},
        {"negative lower limit", -0.01f, 0.05f, -1, 0},
        {"below the first point", 0.0f, 1e-4f, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = qem::scaling::count_possible_reflections(c.s_lo, c.s_hi, p1.operators, rb);
        EXPECT_EQ(r.count, c.count) << c.name;
        EXPECT_EQ(r.centric, c.centric) << c.name;
    }
    // Just beyond 1/c^2: (0, 0, 1) alone; just beyond 1/a^2: also (0, 1, 0) and (1, 0, 0).
    EXPECT_EQ(qem::scaling::count_possible_reflections(0.0f, 1.01f / 4900.0f, p1.operators, rb).count, 1);
    // The limit is 4.04e-4. It takes in 1/60^2 = 2.78e-4 and 1/50^2 = 4e-4 but not (0, 1, 1) at
    // 4.82e-4. Each point and its Friedel mate count once.
    EXPECT_EQ(qem::scaling::count_possible_reflections(0.0f, 1.01f / 2500.0f, p1.operators, rb).count, 3);
    // b* and c* parallel: no metric.
    const cell_basis flat{0.02f, 0, 0, 0, 0.02f, 0, 0, 0.04f, 0};
    const auto flat_r = qem::scaling::count_possible_reflections(0.0f, 0.1f, p1.operators, flat);
    EXPECT_EQ(flat_r.count, -1);
    EXPECT_EQ(flat_r.centric, 0);
}
