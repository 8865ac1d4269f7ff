// Second moments of sampled Gaussians of known widths, and the printed layout of profiles
// against hand-checked golden text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "integration/profile_moments.hpp"
#include "toolkit/error.hpp"

namespace {

namespace integration = qem::integration;

std::size_t at(int n, int n_gamma, int i, int j, int k)
{
    const int side = 2 * n + 1;
    return static_cast<std::size_t>((i + n) + side * (j + n) + side * side * (k + n_gamma));
}

// A correlated Gaussian in (i, j), sampled at the grid points, times a Gaussian in k
// integrated over each unit section; widths in grid steps.
struct planted_gaussian {
    int n = 6, n_gamma = 4;
    double s1 = 1.5, s2 = 1.2, rho = 0.4, s3 = 1.0;

    std::vector<float> values() const
    {
        const int side = 2 * n + 1;
        std::vector<float> v(static_cast<std::size_t>(side * side * (2 * n_gamma + 1)));
        for (int k = -n_gamma; k <= n_gamma; ++k) {
            const double section = std::erf((k + 0.5) / (std::sqrt(2.0) * s3)) - std::erf((k - 0.5) / (std::sqrt(2.0) * s3));
            for (int j = -n; j <= n; ++j)
                for (int i = -n; i <= n; ++i) {
                    const double u = i / s1, w = j / s2;
                    const double e = (u * u + w * w - 2 * rho * u * w) / (2 * (1 - rho * rho));
                    v[at(n, n_gamma, i, j, k)] = static_cast<float>(1000 * std::exp(-e) * section);
                }
        }
        return v;
    }
};

TEST(Moment, SecondMomentsOfASampledGaussian)
{
    const planted_gaussian g;
    std::vector<float> profile = g.values();
    std::vector<float> mask(profile.size(), 1.0f);
    const auto s = integration::moment(g.n, g.n_gamma, profile, mask);

    EXPECT_NEAR(s[0], g.s1 * g.s1, 0.02 * g.s1 * g.s1);
    EXPECT_NEAR(s[4], g.s2 * g.s2, 0.02 * g.s2 * g.s2);
    EXPECT_NEAR(s[1], g.rho * g.s1 * g.s2, 0.02);
    EXPECT_EQ(s[1], s[3]);
    for (std::size_t e : {2u, 5u, 6u, 7u}) EXPECT_NEAR(s[e], 0.0, 1e-4) << e;
    // The sections' plain variance is s3^2 + 1/12 from the binning; the fit of binned
    // Gaussians recovers s3^2 itself.
    EXPECT_NEAR(s[8], g.s3 * g.s3, 0.035);

    // Masked-out points and non-positive values take no part.
    profile[at(g.n, g.n_gamma, 6, 6, 4)] = 1.0e6f;
    mask[at(g.n, g.n_gamma, 6, 6, 4)] = 0.0f;
    profile[at(g.n, g.n_gamma, -6, 5, -4)] = -1.0e6f;  // replaces a value of about 1e-10
    const auto again = integration::moment(g.n, g.n_gamma, profile, mask);
    for (std::size_t e = 0; e < 9; ++e) EXPECT_NEAR(again[e], s[e], 1e-5) << e;
}

TEST(Moment, DegenerateProfiles)
{
    // Nothing positive inside the mask: all moments zero.
    const planted_gaussian g;
    const std::vector<float> profile = g.values();
    const std::vector<float> no_mask(profile.size(), 0.0f);
    for (float v : integration::moment(g.n, g.n_gamma, profile, no_mask)) EXPECT_EQ(v, 0.0f);

    // A single section has no spread along gamma, and S33 is not refined away from 0.
    const planted_gaussian flat{2, 0, 1.0, 1.0, 0.0, 1.0};
    const std::vector<float> p = flat.values(), mask(p.size(), 1.0f);
    const auto s = integration::moment(flat.n, flat.n_gamma, p, mask);
    EXPECT_EQ(s[8], 0.0f);
    EXPECT_GT(s[0], 0.0f);

    EXPECT_THROW(integration::moment(flat.n, 1, p, mask), qem::fatal_error);
}

TEST(Pripro, ThreeSectionsOnOneLine)
{
    // N = 1, three sections; the most negative value outweighs the largest: scale 99/150.
    std::vector<float> p(27, 0.0f);
    p[at(1, 1, -1, 0, -1)] = 120.0f;  // alpha index 1, beta index 2, section 1: 79
    p[at(1, 1, 0, 0, 0)] = 60.0f;     // centre: 40
    p[at(1, 1, 1, -1, 1)] = -150.0f;  // alpha index 3, beta index 1, section 3: -99
    const std::vector<std::string> expected = {
        "",
        "",
        "     0 79  0     0  0  0     0  0  0",
        "     0  0  0     0 40  0     0  0  0",
        "     0  0  0     0  0  0   -99  0  0",
    };
    EXPECT_EQ(integration::format_profiles(1, 27, p), expected);
}

TEST(Pripro, NineSectionsInTwoBlocks)
{
    // N = 2: seven sections fit a line, so nine print as blocks of five and four. Values
    // 10 (section) + alpha index; 100 at alpha 1, beta 2 of section 1; -100 does not fit I3.
    const int n = 2, n_gamma = 4;
    std::vector<float> p(225);
    for (int k = 1; k <= 9; ++k)
        for (int b = 1; b <= 5; ++b)
            for (int a = 1; a <= 5; ++a) p[at(n, n_gamma, a - 3, b - 3, k - 5)] = static_cast<float>(10 * k + a);
    p[at(n, n_gamma, -2, -1, -4)] = 100.0f;
    p[at(n, n_gamma, 2, 2, 4)] = -100.0f;
    const std::vector<std::string> expected = {
        "",
        "",
        "    11100 11 11 11    21 21 21 21 21    31 31 31 31 31    41 41 41 41 41    51 51 51 51 51",
        "    12 12 12 12 12    22 22 22 22 22    32 32 32 32 32    42 42 42 42 42    52 52 52 52 52",
        "    13 13 13 13 13    23 23 23 23 23    33 33 33 33 33    43 43 43 43 43    53 53 53 53 53",
        "    14 14 14 14 14    24 24 24 24 24    34 34 34 34 34    44 44 44 44 44    54 54 54 54 54",
        "    15 15 15 15 15    25 25 25 25 25    35 35 35 35 35    45 45 45 45 45    55 55 55 55 55",
        "",
        "",
        "    61 61 61 61 61    71 71 71 71 71    81 81 81 81 81    91 91 91 91 91",
        "    62 62 62 62 62    72 72 72 72 72    82 82 82 82 82    92 92 92 92 92",
        "    63 63 63 63 63    73 73 73 73 73    83 83 83 83 83    93 93 93 93 93",
        "    64 64 64 64 64    74 74 74 74 74    84 84 84 84 84    94 94 94 94 94",
        "    65 65 65 65 65    75 75 75 75 75    85 85 85 85 85    95 95 95 95***",
    };
    EXPECT_EQ(integration::format_profiles(n, 225, p), expected);
}

TEST(Pripro, BlockSplits)
{
    struct split_case {
        int n, sections;
        std::size_t blocks, first_line_length;
    };
    // 9 x 9 sections, four to a line: three blocks of three. Five sections of 7 x 7 (six to
    // a line) stay one block; five sections of 9 x 9 print as three and two.
    const split_case cases[] = {{4, 9, 3, 3 * 30}, {3, 5, 1, 5 * 24}, {4, 5, 2, 3 * 30}};
    for (const auto& c : cases) {
        const int side = 2 * c.n + 1;
        const std::vector<float> p(static_cast<std::size_t>(side * side * c.sections), 1.0f);
        const auto lines = integration::format_profiles(c.n, side * side * c.sections, p);
        ASSERT_EQ(lines.size(), c.blocks * static_cast<std::size_t>(side + 2)) << c.n << " " << c.sections;
        EXPECT_EQ(lines[2].size(), c.first_line_length);
        for (const auto& l : lines) EXPECT_LE(l.size(), 132u);
    }
    // A section wider than a line prints nothing.
    const std::vector<float> wide(45 * 45, 1.0f);
    EXPECT_TRUE(integration::format_profiles(22, 45 * 45, wide).empty());
}

}  // namespace
