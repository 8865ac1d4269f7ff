// The profile section of the integration report: its whole text on a small run of two
// batches, and the rules behind its numbers on profiles built to show them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integration/profile_report.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

namespace {

namespace integration = qem::integration;

// A run of `batches` batches on a grid of (2n + 1)^2 (2 n_gamma + 1) points, every profile
// empty (zero and masked out) until a test fills it.
struct run_fixture {
    std::int32_t batches = 2, n = 1, n_gamma = 1;
    float relrad = 5, relbet = 4, cut = 2;
    std::vector<float> delta_b, delta_r;
    std::vector<float> position_x{100, 300, 500, 100, 300, 500, 100, 300, 500};
    std::vector<float> position_y{100, 100, 100, 300, 300, 300, 500, 500, 500};
    std::vector<float> profiles, counts;

    run_fixture(std::int32_t nb, std::int32_t n_, std::int32_t ng) : batches(nb), n(n_), n_gamma(ng)
    {
        delta_b.assign(static_cast<std::size_t>(nb), 0.3f);
        delta_r.assign(static_cast<std::size_t>(nb), 0.5f);
        profiles.assign(9 * static_cast<std::size_t>(nb + 1) * 2 * m(), 0.0f);
        counts.assign(9 * static_cast<std::size_t>(nb + 1), 0.0f);
    }
    std::size_t m() const
    {
        const auto side = static_cast<std::size_t>(2 * n + 1);
        return side * side * static_cast<std::size_t>(2 * n_gamma + 1);
    }
    std::size_t at(int i, int j, int k) const
    {
        const int side = 2 * n + 1;
        return static_cast<std::size_t>((i + n) + side * (j + n) + side * side * (k + n_gamma));
    }
    // Column of position r (1 ... 9) of batch b (1 ... batches; batches + 1 the run average).
    std::span<float> values(int b, int r) { return std::span<float>(profiles).subspan(column(b, r), m()); }
    std::span<float> mask(int b, int r) { return std::span<float>(profiles).subspan(column(b, r) + m(), m()); }
    std::size_t column(int b, int r) const { return static_cast<std::size_t>(9 * (b - 1) + r - 1) * 2 * m(); }

    // A Gaussian of widths sb (alpha, beta) and sr (gamma) in grid steps, peak 100, masked
    // where it reaches 20.
    void gaussian(int b, int r, double sb, double sr)
    {
        for (int k = -n_gamma; k <= n_gamma; ++k)
            for (int j = -n; j <= n; ++j)
                for (int i = -n; i <= n; ++i) {
                    const double v = 100 * std::exp(-(i * i + j * j) / (2 * sb * sb) - k * k / (2 * sr * sr));
                    values(b, r)[at(i, j, k)] = static_cast<float>(v);
                    mask(b, r)[at(i, j, k)] = v >= 20 ? 1.0f : 0.0f;
                }
    }

    integration::profile_report_setup setup() const
    {
        return {batches, n, n_gamma, relrad, relbet, cut, delta_b, delta_r, position_x, position_y};
    }
    std::vector<std::string> run(integration::spot_shape_esd& esd)
    {
        return integration::profcor(setup(), profiles, counts, esd);
    }
};

// The table rows (batch rows, then the margin row when there is one) that follow `title`.
std::vector<std::string> table(const std::vector<std::string>& lines, std::string_view title)
{
    std::size_t i = 0;
    while (i < lines.size() && lines[i].find(title) == std::string::npos) ++i;
    while (i < lines.size() && lines[i].rfind(" NUMBER   ", 0) != 0) ++i;
    std::vector<std::string> rows;
    for (++i; i < lines.size() && !lines[i].empty(); ++i) rows.push_back(lines[i]);
    return rows;
}

std::string line_with(const std::vector<std::string>& lines, std::string_view text)
{
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return l;
    return {};
}

TEST(ProfileReport, GoldenReportOfTwoBatches)
{
    run_fixture f(2, 1, 1);
    for (int b = 1; b <= 2; ++b)
        for (int r = 1; r <= 9; ++r) {
            if (b == 2 && r == 9) continue;  // a position batch 2 has not learned
            f.gaussian(b, r, 0.8 + 0.05 * r + 0.1 * b, 0.7 + 0.03 * r);
            f.counts[static_cast<std::size_t>(9 * (b - 1) + r - 1)] = static_cast<float>(10 * r + b) + 0.6f;
        }
    f.delta_b[1] = 0.4f;
    f.delta_r[1] = 0.6f;
    f.cut = 15;
    integration::spot_shape_esd esd{0.1f, 0.2f};
    const std::vector<std::string> lines = f.run(esd);

    std::string text;
    for (const std::string& l : lines) text += l + '\n';
    EXPECT_EQ(text, std::string_view(R"(

 ******************************************************************************
  REFERENCE PROFILES AS FUNCTION OF DETECTOR POSITION
 ******************************************************************************

 PROFILES ARE DETERMINED AT 9 POSITIONS ON THE DETECTOR SURFACE.
 POSITION NUMBER        1      2      3      4      5      6      7      8      9
 X-COORDINATE (pixel)  100.0  300.0  500.0  100.0  300.0  500.0  100.0  300.0  500.0
 Y-COORDINATE (pixel)  100.0  100.0  100.0  300.0  300.0  300.0  500.0  500.0  500.0




 ***** RUN-AVERAGE OF PROFILE #  1 *****


     0 24  0    37 61 37     0 24  0
    24 39 24    61100 61    24 39 24
     0 24  0    37 61 37     0 24  0


 ***** RUN-AVERAGE OF PROFILE #  2 *****


     0 27  0    40 63 40     0 27  0
    27 42 27    63100 63    27 42 27
     0 27  0    40 63 40     0 27  0


 ***** RUN-AVERAGE OF PROFILE #  3 *****


    21 30 21    44 66 44    21 30 21
    30 45 30    66100 66    30 45 30
    21 30 21    44 66 44    21 30 21


 ***** RUN-AVERAGE OF PROFILE #  4 *****


    22 33 22    47 68 47    22 33 22
    33 48 33    68100 68    33 48 33
    22 33 22    47 68 47    22 33 22


 ***** RUN-AVERAGE OF PROFILE #  5 *****


    25 35 25    50 71 50    25 35 25
    35 50 35    71100 71    35 50 35
    25 35 25    50 71 50    25 35 25


 ***** RUN-AVERAGE OF PROFILE #  6 *****


    28 38 28    53 73 53    28 38 28
    38 52 38    73100 73    38 52 38
    28 38 28    53 73 53    28 38 28


 ***** RUN-AVERAGE OF PROFILE #  7 *****


    30 41 30    55 74 55    30 41 30
    41 55 41    74100 74    41 55 41
    30 41 30    55 74 55    30 41 30


 ***** RUN-AVERAGE OF PROFILE #  8 *****


    33 43 33    58 76 58    33 43 33
    43 57 43    76100 76    43 57 43
    33 43 33    58 76 58    33 43 33


 ***** RUN-AVERAGE OF PROFILE #  9 *****


    34 45 34    58 76 58    34 45 34
    45 59 45    76100 76    45 59 45
    34 45 34    58 76 58    34 45 34


 STANDARD DEVIATION (DEGREES) OF BEAM DIVERGENCE
 BATCH-                           PROFILE NUMBER
 NUMBER      1      2      3      4      5      6      7      8      9
     1    0.137  0.138  0.139  0.151  0.152  0.153  0.154  0.155  0.155
     2    0.187  0.188  0.203  0.204  0.205  0.206  0.207  0.208  0.000


 STANDARD DEVIATION (DEGREES) OF REFLECTING RANGE
 BATCH-                           PROFILE NUMBER
 NUMBER      1      2      3      4      5      6      7      8      9
     1    0.184  0.187  0.192  0.256  0.266  0.277  0.287  0.297  0.310
     2    0.214  0.222  0.294  0.307  0.320  0.332  0.344  0.356  0.000


 ***** SUGGESTED VALUES FOR INPUT PARAMETERS *****
 BEAM_DIVERGENCE=   1.73010  BEAM_DIVERGENCE_E.S.D.=   0.17301
 REFLECTING_RANGE=  2.18527  REFLECTING_RANGE_E.S.D.=  0.27316



 NUMBER OF STRONG REFLECTIONS USED FOR LEARNING REFERENCE PROFILES

 BATCH-                           PROFILE NUMBER
 NUMBER      1      2      3      4      5      6      7      8      9
     1       12     22     32     42     52     62     72     82     92
     2       13     23     33     43     53     63     73     83      0
 margin      24     44     64     84    104    124    144    164     92



 NUMBER OF GRID POINTS IN REFERENCE PROFILES WITH  SIGNAL >  15.% OF MAXIMUM

 BATCH-                           PROFILE NUMBER
 NUMBER      1      2      3      4      5      6      7      8      9
     1       19     19     19     27     27     27     27     27     27
     2       19     19     27     27     27     27     27     27      0
 margin      19     19     27     27     27     27     27     27     27

 MINIMUM INTEGRATION VOLUME IS    0 GRID POINTS



 CORRELATIONS BETWEEN REFERENCE PROFILES WITH CENTRAL PROFILE #1

 BATCH-                           PROFILE NUMBER
 NUMBER      1      2      3      4      5      6      7      8      9
     1     1.00   1.00   1.00   1.00   0.99   0.99   0.99   0.99   0.99
     2     1.00   1.00   1.00   1.00   1.00   1.00   0.99   0.99   0.00
 margin    1.00   1.00   1.00   1.00   1.00   0.99   0.99   0.99   0.99



 CORRELATIONS BETWEEN REFERENCE PROFILES WITH RUN-AVERAGED PROFILES

 BATCH-                           PROFILE NUMBER
 NUMBER      1      2      3      4      5      6      7      8      9
     1     1.00   1.00   1.00   1.00   1.00   1.00   1.00   1.00   1.00
     2     1.00   1.00   1.00   1.00   1.00   1.00   1.00   1.00   0.00
 margin    1.00   1.00   1.00   1.00   1.00   1.00   1.00   1.00   1.00

)"));
}

TEST(ProfileReport, RunAveragedProfiles)
{
    run_fixture f(2, 1, 0);
    // Position 1: point a is learned by both batches, point b by batch 2 only (batch 1 holds
    // a large value there but masks it out), point c by neither; once scaled, point d lies
    // below the cut and point g on it.
    const std::size_t a = f.at(0, 0, 0), b = f.at(1, 0, 0), c = f.at(-1, 0, 0), d = f.at(0, 1, 0),
                      g = f.at(0, -1, 0);
    f.values(1, 1)[a] = 30, f.mask(1, 1)[a] = 1;
    f.values(2, 1)[a] = 50, f.mask(2, 1)[a] = 0.6f;
    f.values(1, 1)[b] = 900, f.mask(1, 1)[b] = 0.5f;  // not above 0.5
    f.values(2, 1)[b] = 20, f.mask(2, 1)[b] = 1;
    f.values(1, 1)[c] = 70;
    f.values(1, 1)[d] = 0.6f, f.mask(1, 1)[d] = 1;
    f.values(1, 1)[g] = 0.8f, f.mask(1, 1)[g] = 1;
    f.cut = 2;
    for (int r = 1; r <= 9; ++r) {
        f.counts[static_cast<std::size_t>(r - 1)] = static_cast<float>(r);
        f.counts[static_cast<std::size_t>(9 + r - 1)] = 0.5f;
    }
    // Stale contents of the run-average columns are overwritten.
    for (float& v : f.values(3, 9)) v = 7;
    for (float& v : f.mask(3, 9)) v = 1;
    integration::spot_shape_esd esd;
    f.run(esd);

    EXPECT_FLOAT_EQ(f.values(3, 1)[a], 100);  // mean 40, the largest, scaled to 100
    EXPECT_FLOAT_EQ(f.values(3, 1)[b], 50);   // batch 2's 20 alone
    EXPECT_EQ(f.mask(3, 1)[a], 1);
    EXPECT_FLOAT_EQ(f.values(3, 1)[g], 2);
    for (const std::size_t e : {a, b, g}) EXPECT_EQ(f.mask(3, 1)[e], 1) << e;
    for (const std::size_t e : {c, d}) {
        EXPECT_EQ(f.values(3, 1)[e], 0) << e;
        EXPECT_EQ(f.mask(3, 1)[e], 0) << e;
    }
    // Positions nobody learned: all zero and masked out.
    for (int r = 2; r <= 9; ++r)
        for (std::size_t e = 0; e < f.m(); ++e) {
            EXPECT_EQ(f.values(3, r)[e], 0) << r << ' ' << e;
            EXPECT_EQ(f.mask(3, r)[e], 0) << r << ' ' << e;
        }
    for (int r = 1; r <= 9; ++r) EXPECT_FLOAT_EQ(f.counts[static_cast<std::size_t>(18 + r - 1)], r + 0.5f) << r;
}

TEST(ProfileReport, MinimumIntegrationVolumeCountsBatchProfilesOnly)
{
    // Batch profiles of 5 ... 9 points; the cut leaves the run averages 1 point each, which
    // shows in the margin but not in the minimum.
    run_fixture f(2, 1, 0);
    for (int b = 1; b <= 2; ++b)
        for (int r = 1; r <= 9; ++r) {
            const int points = b == 1 ? 9 : 5 + r % 4;
            for (int e = 0; e < points; ++e) {
                f.values(b, r)[static_cast<std::size_t>(e)] = e == 0 ? 100.0f : 1.0f;
                f.mask(b, r)[static_cast<std::size_t>(e)] = 1;
            }
        }
    f.cut = 50;
    integration::spot_shape_esd esd;
    const std::vector<std::string> lines = f.run(esd);
    const std::vector<std::string> rows = table(lines, "NUMBER OF GRID POINTS IN REFERENCE PROFILES");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "     1        9      9      9      9      9      9      9      9      9");
    EXPECT_EQ(rows[1], "     2        6      7      8      5      6      7      8      5      6");
    EXPECT_EQ(rows[2], " margin       1      1      1      1      1      1      1      1      1");
    EXPECT_EQ(line_with(lines, "MINIMUM INTEGRATION VOLUME"), " MINIMUM INTEGRATION VOLUME IS    5 GRID POINTS");

    // Without batches the minimum is the whole grid.
    run_fixture none(0, 1, 1);
    EXPECT_EQ(line_with(none.run(esd), "MINIMUM INTEGRATION VOLUME"), " MINIMUM INTEGRATION VOLUME IS   27 GRID POINTS");
}

TEST(ProfcorCorrelation, Rules)
{
    struct case_ {
        const char* what;
        std::vector<float> x, x_mask, y, y_mask;
        float expected;
    };
    const std::vector<case_> cases = {
        {"anticorrelated", {1, 2, 3}, {1, 1, 1}, {6, 4, 2}, {1, 1, 1}, -1.0f},
        {"only points both masks hold", {1, 2, 3, 100}, {1, 1, 1, 1}, {2, 4, 6, -5}, {1, 1, 0.5f, 0.49f}, 1.0f},
        {"a known value", {1, 2, 3, 4}, {1, 1, 1, 1}, {1, 3, 2, 4}, {1, 1, 1, 1}, 0.8f},
        {"no shared point", {1, 2, 3}, {1, 1, 0}, {1, 2, 3}, {0, 0, 1}, 0.0f},
        {"one shared point", {1, 2, 3}, {1, 0, 0}, {1, 2, 3}, {1, 1, 1}, 0.0f},
        // Sums of many equal non-integral values leave rounding residues that must not pass
        // for a variance.
        {"constant side", std::vector<float>(200, 0.1f), std::vector<float>(200, 1), std::vector<float>(200, 0.1f),
         std::vector<float>(200, 1), 0.0f},
    };
    for (const case_& c : cases)
        EXPECT_NEAR(integration::profile_correlation(c.x, c.x_mask, c.y, c.y_mask), c.expected, 1e-6) << c.what;

    // A varying profile against itself.
    const std::vector<float> v{3, 1, 4, 1, 5, 9, 2, 6}, w(8, 1);
    EXPECT_NEAR(integration::profile_correlation(v, w, v, w), 1.0f, 1e-6);
}

TEST(ProfileReport, SpotShapeEsdFromPositiveValuesOnly)
{
    // Every profile of batch 1 holds weights 50 at the centre and 25 at i = +-1, j = 0,
    // k = 0: S11 = 0.5, S22 = 0, so sigma_b = sqrt(0.25) * 0.3 / 1.5 = 0.1. No spread
    // along gamma: sigma_r is 0 everywhere.
    run_fixture f(2, 1, 1);
    for (int r = 1; r <= 9; ++r)
        for (const auto& [i, v] : {std::pair{0, 50.0f}, std::pair{1, 25.0f}, std::pair{-1, 25.0f}}) {
            f.values(1, r)[f.at(i, 0, 0)] = v;
            f.mask(1, r)[f.at(i, 0, 0)] = 1;
        }
    // Batch 2, position 4: positive values outside the mask and negative ones inside, so no
    // positive masked point: sigma 0, and the mean takes it as absent.
    for (std::size_t e = 0; e < f.m(); ++e) {
        f.values(2, 4)[e] = e % 2 == 0 ? 40.0f : -40.0f;
        f.mask(2, 4)[e] = e % 2 == 0 ? 0.0f : 1.0f;
    }
    integration::spot_shape_esd esd{0.7f, 0.8f};
    const std::vector<std::string> lines = f.run(esd);
    EXPECT_FLOAT_EQ(esd.sigma_b, 0.1f);
    EXPECT_EQ(esd.sigma_r, 0.8f);
    const std::vector<std::string> rows = table(lines, "OF BEAM DIVERGENCE");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "     1    0.100  0.100  0.100  0.100  0.100  0.100  0.100  0.100  0.100");
    EXPECT_EQ(rows[1], "     2    0.000  0.000  0.000  0.000  0.000  0.000  0.000  0.000  0.000");
    EXPECT_EQ(line_with(lines, " BEAM_DIVERGENCE="), " BEAM_DIVERGENCE=   1.00000  BEAM_DIVERGENCE_E.S.D.=   0.10000");
    EXPECT_EQ(line_with(lines, " REFLECTING_RANGE="), " REFLECTING_RANGE=  6.40000  REFLECTING_RANGE_E.S.D.=  0.80000");

    // Spread along gamma for batch 1, position 1 only: sigma_r becomes that one value; with
    // a profile box of no width along gamma (batch 2) every sigma_r of that batch is 0.
    f.values(1, 1)[f.at(0, 0, 1)] = 25;
    f.mask(1, 1)[f.at(0, 0, 1)] = 1;
    f.gaussian(2, 2, 1.0, 1.0);
    f.delta_r[1] = 0;
    esd = {0.7f, 0.8f};
    const std::vector<std::string> again = f.run(esd);
    const std::vector<std::string> range = table(again, "OF REFLECTING RANGE");
    ASSERT_EQ(range.size(), 2u);
    EXPECT_EQ(range[1], "     2    0.000  0.000  0.000  0.000  0.000  0.000  0.000  0.000  0.000");
    EXPECT_GT(esd.sigma_r, 0);
    EXPECT_EQ(range[0].substr(0, 15), "     1    " + qem::toolkit::fmt_f(esd.sigma_r, 5, 3));
    EXPECT_EQ(range[0].substr(15), "  0.000  0.000  0.000  0.000  0.000  0.000  0.000  0.000");

    // Without any positive sigma both means stay as they came in.
    run_fixture empty(2, 1, 1);
    esd = {0.7f, 0.8f};
    empty.run(esd);
    EXPECT_EQ(esd.sigma_b, 0.7f);
    EXPECT_EQ(esd.sigma_r, 0.8f);
}

TEST(ProfileReport, ShortInputsThrow)
{
    integration::spot_shape_esd esd;
    run_fixture f(2, 1, 1);
    f.profiles.pop_back();
    EXPECT_THROW(f.run(esd), qem::fatal_error);
    run_fixture g(2, 1, 1);
    g.counts.pop_back();
    EXPECT_THROW(g.run(esd), qem::fatal_error);
    run_fixture h(2, 1, 1);
    h.delta_r.pop_back();
    EXPECT_THROW(h.run(esd), qem::fatal_error);
}

}  // namespace
