// Tests of the standard-error table: a hand-worked class set for each way of taking the Friedel
// halves, shell counts and limits, and chi^2 near 1 for observations scattered by their sigma.
#include "scaling/standard_error_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "scaling/tests/quality_statistics_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using qem::scaling::output_group;
using qem::scaling::testing::fields;
using qem::scaling::testing::planted_lists;
using qem::scaling::testing::planted_reflection;

// Character widths of the nine columns, 77 in all. Rows are cut by position, so the order and
// number must match the `column` enumeration.
const std::vector<int> row_widths{9, 8, 9, 7, 10, 10, 8, 8, 8};

// The report of report_standard_errors on the planted lists, and the rows of its only table.
struct table_run {
    std::vector<std::string> lines;
    std::vector<std::vector<double>> shells;
    std::vector<double> total;
    std::size_t tables = 0;
};

// Writes the report to a temporary file and parses the text back, so the tests check the printed,
// rounded values.
table_run run(const planted_lists& p, const std::vector<output_group>& groups, const std::vector<std::int32_t>& list_groups)
{
    // Lives outside the inner block because the file is read after the sink has been closed and
    // destroyed.
    qem::testing::temp_dir dir;
    {
        qem::toolkit::report_sink report((dir / "TABLE.LP").string());
        qem::scaling::report_standard_errors(report, groups, list_groups, p.tables, p.obs, p.g, p.sigmas);
        report.close();
    }
    table_run out;
    out.lines = qem::scaling::testing::read_lines(dir / "TABLE.LP");
    std::size_t i = 0;
    // Stops at the second heading line, so only titles up to that point are counted. If the
    // heading is missing, `i` reaches the end, no rows are collected and the size assertions of
    // the tests fail.
    for (; i < out.lines.size(); ++i) {
        if (out.lines[i].find("STANDARD ERROR OF REFLECTION INTENSITIES") != std::string::npos) ++out.tables;
        if (out.lines[i] == "                                   observed  expected") break;
    }
    // Skips the heading and the blank line under it, then takes shell rows up to the dashed rule.
    // The total is the row after the rule.
    for (i += 2; i < out.lines.size() && out.lines[i].rfind("   ---", 0) != 0; ++i)
        out.shells.push_back(fields(out.lines[i], row_widths));
    if (i + 1 < out.lines.size()) out.total = fields(out.lines[i + 1], row_widths);
    return out;
}

// Columns of a row.
enum column { d_low, d_high, i_sigma, chi2, r_obs, r_exp, number, accepted, rejected };

}  // namespace

TEST(Fehlstat, HandWorkedClassesWithAndWithoutFriedelHalves)
{
    // e of each of n observations of one sigma: sqrt((s^2 - s^2/n) / (pi/2)).
    const auto e_equal = [](double s, int n) { return std::sqrt((s * s - s * s / n) / 1.570796); };
    // With unequal sigmas the variance of the weighted mean is 1/w6, about 14.75, and takes the
    // place of s^2/n. The two terms are about 2.55 and 3.68.
    const double w6 = 1.0 / 25 + 1.0 / 36;  // reflection 6: I' 50 (sigma' 5), 60 (sigma' 6)
    const double e6 = std::sqrt((25 - 1 / w6) / 1.570796) + std::sqrt((36 - 1 / w6) / 1.570796);
    // Accepted observations in the named group are 3 + 1 + 1 + 2 + 2 = 9. Reflections left with
    // one observation count there and in I/Sigma, but not in chi^2, the R-factors or NUMBER, which
    // need at least two to form a mean.
    const std::vector<planted_reflection> reflections = {
        {1, 0, 0, 0, 0.01f, {{{1, 100, 10}, {2, 110, 10}, {3, 90, 10}}}},
        {1, 1, 0, 0, 0.02f, {{{1, 50, 5}}, {{1, 70, 5}}}},            // once; list 2 is the blank group
        {1, 1, 1, 0, 0.04f, {{{1, 80, -8}, {2, 60, 6}}}},            // one rejected by the error model
        {2, 0, 0, 0, 0.05f, {{{1, 40, 4}, {-1, 48, 4}}}},            // once in each Friedel half
        {2, 1, 0, 0, 0.06f, {{{1, 100, 10, 0.5f}, {2, 60, 6}}}},     // I g, sigma g
        {3, 0, 0, -1, 0.09f, {{{1, 1000, 1}, {2, 3000, 1}}}},       // absent: range only
    };
    const planted_lists p = qem::scaling::testing::plant(reflections, 2);

    struct friedel_case {
        std::int32_t code;
        double number, freedom, chi2_sum, deviation, intensity, expected;
    };
    // Code 1 merges the Friedel halves, so the pair 40 and 48 adds 2 observations, 1 degree of
    // freedom, chi^2 2 and deviation 8 about its mean of 44. Code -2 splits it into two single
    // observations and these terms vanish. The term 100/61 comes from 50 and 60 about their
    // weighted mean of 54.1.
    const friedel_case cases[] = {
        {1, 7, 4, 2 + 2 + 100.0 / 61, 20 + 8 + 10, 300 + 88 + 110, 3 * e_equal(10, 3) + 2 * e_equal(4, 2) + e6},
        {-2, 5, 3, 2 + 100.0 / 61, 20 + 10, 300 + 110, 3 * e_equal(10, 3) + e6},
    };
    for (const auto& c : cases) {
        const std::vector<output_group> groups = {{"QEM_ASCII.HKL", c.code, false}, {"", 1, false}};
        // The first list goes to the named group and the second to the blank one, so the 70 in the
        // second list does not pair with the 50 in the first.
        const table_run t = run(p, groups, {0, 1});
        ASSERT_EQ(t.tables, 1u) << c.code;
        ASSERT_EQ(t.shells.size(), 1u) << c.code;  // 9 observations: one shell
        const auto& s = t.shells[0];
        EXPECT_DOUBLE_EQ(s[d_low], 10.0);
        EXPECT_DOUBLE_EQ(s[d_high], 0.995);  // 1/sqrt(SSmin + 1)
        // The I/sigma ratios add up to 30 + 10 + 10 + 22 + 20 = 92 over 9 observations. The
        // tolerance of 0.006 allows for rounding to two printed decimals.
        EXPECT_NEAR(s[i_sigma], 92.0 / 9, 0.006) << c.code;
        EXPECT_NEAR(s[chi2], c.chi2_sum / c.freedom, 0.006) << c.code;
        EXPECT_NEAR(s[r_obs], 100 * c.deviation / c.intensity, 0.006) << c.code;
        EXPECT_NEAR(s[r_exp], 100 * c.expected / c.intensity, 0.006) << c.code;
        EXPECT_EQ(s[number], c.number) << c.code;
        EXPECT_EQ(s[accepted], 9) << c.code;
        EXPECT_EQ(s[rejected], 1) << c.code;
        // The total line shows the true range, the absent reflection's 1/d^2 included.
        ASSERT_EQ(t.total.size(), row_widths.size());
        EXPECT_DOUBLE_EQ(t.total[d_low], 10.0);
        EXPECT_DOUBLE_EQ(t.total[d_high], 3.333);
        // With a single shell the remaining total columns must equal those of the shell; only the
        // resolution limits may differ.
        for (int col = i_sigma; col <= rejected; ++col) EXPECT_EQ(t.total[col], s[col]) << c.code << " " << col;
    }
}

TEST(Fehlstat, LayoutOfTheTable)
{
    const planted_lists p = qem::scaling::testing::plant({{1, 0, 0, 0, 0.25f, {{{1, 100, 10}, {2, 120, 10}}}}}, 1);
    const table_run t = run(p, {{"QEM_ASCII.HKL", 1, false}}, {0});
    ASSERT_GE(t.lines.size(), 8u);
    EXPECT_EQ(t.lines[0], "");
    EXPECT_EQ(t.lines[1], " " + std::string(78, '*'));
    EXPECT_EQ(t.lines[2], "      STANDARD ERROR OF REFLECTION INTENSITIES AS FUNCTION OF RESOLUTION");
    // The name and its trailing blanks together fill 50 characters, and the blanks are part of the
    // expected line.
    EXPECT_EQ(t.lines[3], "      FOR DATA SET  QEM_ASCII.HKL" + std::string(37, ' '));
    // Taken from the end of the file; the size assertion above keeps this iterator arithmetic in
    // range.
    const std::vector<std::string> tail(t.lines.end() - 7, t.lines.end());
    // The values follow from 100 and 120 with sigma 10: I/Sigma (10 + 12) / 2 = 11, chi^2 (1 + 1)
    // / 1 = 2, observed R 20/220 = 9.09 per cent and expected R 2 * 5.64 / 220 = 5.13 per cent.
    // The shell ends at 1/sqrt(0.25 + 1) = 0.894, while the total shows the true limit 2.000.
    const std::vector<std::string> expected = {
        " RESOLUTION RANGE  I/Sigma  Chi^2  R-FACTOR  R-FACTOR  NUMBER ACCEPTED REJECTED",
        "                                   observed  expected",
        "",
        "    2.000   0.894    11.00   2.00      9.09      5.13       2       2       0",
        "   " + std::string(74, '-'),
        "    2.000   2.000    11.00   2.00      9.09      5.13       2       2       0",
        "",
    };
    EXPECT_EQ(tail, expected);
}

TEST(Fehlstat, ShellsOfEqualWidthAndChiSquareOfPlantedScatter)
{
    // Reflections at evenly spread 1/d^2, each observed twice with a normal scatter of its sigma.
    struct shell_case {
        std::int32_t observations;
        std::size_t shells;
    };
    // These cases fit one shell per 200 observations, rounded down and held between 1 and 100: 398
    // gives 1, 400 gives 2, and 45000 would give 225 but stops at 100.
    const shell_case cases[] = {{398, 1}, {400, 2}, {1000, 5}, {20000, 100}, {45000, 100}};
    std::mt19937 rng(31);
    for (const auto& c : cases) {
        std::vector<planted_reflection> reflections;
        std::normal_distribution<float> noise(0.0f, 1.0f);
        const std::int32_t nu = c.observations / 2;
        for (std::int32_t u = 0; u < nu; ++u) {
            // The smallest intensity is 200 and the largest sigma 15, so the scatter stays far
            // from zero and negative intensities do not arise in practice.
            const float truth = 200.0f + 10.0f * float(u % 37);
            const float sigma = 5.0f + float(u % 11);
            // Splitting u into h and k gives each reflection its own indices, up to h = 225 for
            // the largest case.
            planted_reflection r{std::int16_t(u / 100 + 1), std::int16_t(u % 100), 0, 0,
                                 0.01f + 0.2f * float(u) / float(nu - 1), {{}}};
            for (std::int16_t j = 1; j <= 2; ++j) r.lists[0].push_back({j, truth + sigma * noise(rng), sigma});
            reflections.push_back(r);
        }
        const planted_lists p = qem::scaling::testing::plant(reflections, 1);
        const table_run t = run(p, {{"QEM_ASCII.HKL", 1, false}}, {0});
        ASSERT_EQ(t.shells.size(), c.shells) << c.observations;
        ASSERT_EQ(t.total.size(), row_widths.size());
        const double nb = double(c.shells), ss_min = 0.01f, ss_max = 0.21f, width = (ss_max - ss_min) / nb;
        double accepted_sum = 0;
        for (std::size_t b = 0; b < c.shells; ++b) {
            const auto& s = t.shells[b];
            // A lone shell is left out because its upper limit is SSmin + 1, not SSmax. For 400
            // observations the edges in 1/d^2 are 0.01, 0.11 and 0.21, or 10.0, 3.015 and 2.182 in
            // d.
            if (c.shells > 1) {
                EXPECT_NEAR(s[d_low], 1 / std::sqrt(ss_min + double(b) * width), 6e-4) << c.observations << " " << b;
                EXPECT_NEAR(s[d_high], 1 / std::sqrt(ss_min + double(b + 1) * width), 6e-4) << c.observations << " " << b;
                // Equal widths of an even spread hold equal numbers of reflections.
                EXPECT_NEAR(s[accepted], c.observations / nb, 4) << c.observations << " " << b;
            }
            accepted_sum += s[accepted];
        }
        // The exact sum shows that no observation is lost or counted twice at a shell edge,
        // including the reflection at the upper end of the range.
        EXPECT_EQ(accepted_sum, c.observations);
        EXPECT_EQ(t.total[accepted], c.observations);
        EXPECT_EQ(t.total[number], c.observations);
        // Small cases scatter too much for these limits. With 10000 pairs there are 10000 degrees
        // of freedom, so chi^2 has a standard deviation of about sqrt(2/10000) = 0.014, against a
        // tolerance of 0.04.
        if (c.observations >= 20000) {
            // Scatter as the sigmas say: chi^2 near 1 and the observed R-factor near the expected.
            EXPECT_NEAR(t.total[chi2], 1.0, 0.04) << c.observations;
            EXPECT_NEAR(t.total[r_obs] / t.total[r_exp], 1.0, 0.03) << c.observations;
        }
    }
}
