// The averaged tables: estimates at the representative pixels, the interpolation of the other
// pixels, the stored values of BKGINIT.cbf and GAIN.cbf, and sums that do not depend on how the
// frames were grouped.
#include "detector/gain_background.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "detector/frame_statistics.hpp"
#include "detector/trusted_mask.hpp"
#include "formats/correction_grid.hpp"

namespace qem::detector {
namespace {

// Sums with one frame's value at the given points, nothing elsewhere.
estimate_sums one_frame(std::size_t points, const std::vector<std::pair<std::size_t, float>>& background,
                        float gain = 2.0f)
{
    estimate_sums s(points);
    for (const auto& [p, b] : background) {
        s.count[p] = 1;
        s.gain[p].add(gain);
        s.background[p].add(b);
    }
    return s;
}

TEST(InitGainBackground, InterpolatesFromRepresentativePixelsOfTheSegment)
{
    // 20 x 20 pixels; representative pixels at x, y = 4, 8, 12, 16, 20 (points 0 .. 4).
    const int nx = 20, ny = 20;
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    auto point = [&](int x, int y) { return static_cast<std::size_t>(y / 4 - 1) * g.width + (x / 4 - 1); };
    const std::vector<segment_window> whole = {{1, nx, 1, ny}};
    const estimate_sums s =
        one_frame(g.size(), {{point(8, 8), 10.0f}, {point(12, 8), 20.0f}, {point(8, 12), 30.0f}, {point(12, 12), 40.0f},
                             {point(16, 16), 8.0f}});
    const averaged_estimates a = average_estimates(s, 1.5f, whole, nx, ny);
    auto b = [&](int x, int y) { return a.background[pixel_index(x, y, nx)]; };

    struct pixel_case {
        const char* what;
        int x, y;
        float expected;
    };
    const pixel_case cases[] = {
        {"representative pixel", 8, 8, 10.0f},
        {"representative pixel without an estimate", 4, 4, -1.0f},
        {"midway along a row", 10, 8, 15.0f},
        {"midway along a column", 8, 10, 20.0f},
        {"quarter steps", 9, 9, 0.5625f * 10 + 0.1875f * 20 + 0.1875f * 30 + 0.0625f * 40},
        {"one neighbour without an estimate takes the other", 14, 16, 8.0f},
        {"no neighbour with an estimate: no value", 2, 2, -1.0f},
        {"support of weight 0.0625 only: no value", 19, 19, -1.0f},
        {"support of weight 0.1875 is enough", 17, 19, 8.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(b(c.x, c.y), c.expected) << c.what;

    // Gain grid: the average where there are estimates, the mean gain of the frames elsewhere.
    EXPECT_FLOAT_EQ(a.gain_grid[point(8, 8)], 2.0f);
    EXPECT_FLOAT_EQ(a.gain_grid[point(4, 4)], 1.5f);
}

TEST(InitGainBackground, SegmentsDoNotShareRepresentativePixels)
{
    // Two segments split between x = 10 and 11; 18 pixels wide, so the last point (c = 4)
    // represents no pixel and has no gain.
    const int nx = 18, ny = 20;
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    ASSERT_EQ(g.width, 5);
    auto point = [&](int x, int y) { return static_cast<std::size_t>(y / 4 - 1) * g.width + (x / 4 - 1); };
    const std::vector<segment_window> two = {{1, 10, 1, ny}, {11, nx, 1, ny}};
    const estimate_sums s = one_frame(g.size(), {{point(8, 8), 10.0f}, {point(12, 8), 20.0f}});
    const averaged_estimates a = average_estimates(s, 1.5f, two, nx, ny);
    EXPECT_FLOAT_EQ(a.background[pixel_index(10, 8, nx)], 10.0f);  // (12, 8) lies in the other segment
    EXPECT_FLOAT_EQ(a.background[pixel_index(11, 8, nx)], 20.0f);  // (8, 8) likewise
    EXPECT_EQ(a.gain_grid[1 * g.width + 4], no_value);
    EXPECT_FLOAT_EQ(a.gain_grid[1 * g.width + 3], 1.5f);
}

TEST(InitGainBackground, StoredBackgroundValues)
{
    const std::vector<float> b = {12.3456f, 0.0f, -1.0f, 3.0e6f, 7.0f, 0.0004f, 0.0005f};
    const std::vector<std::int8_t> mask = {0, 0, 0, 0, untrusted_mark, 0, 0};
    const std::vector<std::int32_t> expected = {12346, 0, -2, -2, -3, 0, 1};
    EXPECT_EQ(initial_background_values(b, mask), expected);
}

TEST(InitGainBackground, StoredGainValues)
{
    // 18 x 10 pixels: 5 x 3 points; the last column of points is used by pixel column 18 alone.
    // A point gives no gain only when every pixel that uses it is untrusted: point (1, 0)
    // (pixels 6 .. 9, 1 .. 5) and point (4, 1) (pixel 18, rows 6 .. 9) lose theirs, while
    // point (2, 1) keeps its own beside a module gap that takes its representative pixel
    // (12, 8) and the row below it.
    const int nx = 18, ny = 10;
    std::vector<std::int8_t> mask(nx * ny, trusted_mark);
    for (int y = 1; y <= 5; ++y)
        for (int x = 6; x <= 9; ++x) mask[pixel_index(x, y, nx)] = untrusted_mark;
    for (int y = 6; y <= 9; ++y) mask[pixel_index(18, y, nx)] = untrusted_mark;
    for (int x = 1; x <= nx; ++x) {
        mask[pixel_index(x, 8, nx)] = untrusted_mark;
        mask[pixel_index(x, 9, nx)] = untrusted_mark;
    }
    std::vector<float> s(15, 1.0f);
    s[0] = 1.2345f;
    s[1] = 5.0f;      // every pixel untrusted
    s[2] = 2000.0f;   // capped
    s[3] = 0.0004f;   // rounds to 0
    s[5] = 0.0f;
    s[6] = -1.0f;
    s[7] = 2.5f;      // representative pixel in the gap
    s[9] = 3.0f;      // point (4, 1)
    const std::vector<std::int32_t> t = gain_values(s, mask, nx, ny);
    EXPECT_EQ(t[0], 1235);
    EXPECT_EQ(t[1], -3);
    EXPECT_EQ(t[2], 1048576);
    EXPECT_EQ(t[3], 0);
    EXPECT_EQ(t[4], 1000);
    EXPECT_EQ(t[5], -3);
    EXPECT_EQ(t[6], -3);
    EXPECT_EQ(t[7], 2500);
    EXPECT_EQ(t[9], -3);
    EXPECT_EQ(t[14], 1000);
}

TEST(InitGainBackground, NearestIntRoundsAsLround)
{
    // Halves away from zero, the largest float below a half, whole numbers beyond 2^23 and the
    // saturation at the 32-bit limits.
    const float cases[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f, 1234.5f,
                           1234.4999f, -7.5000005f, 8388607.5f, -8388607.5f, 8388609.0f, 16777217.0f, 2147483520.0f,
                           -2147483648.0f, 1e-30f, 999999.56f};
    for (const float v : cases) EXPECT_EQ(nearest_int(v), static_cast<std::int32_t>(std::lround(v))) << v;
    EXPECT_EQ(nearest_int(3e9f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(nearest_int(-3e9f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(nearest_int(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(InitGainBackground, FactorLine) { EXPECT_EQ(factor_line(), " FACTOR=   0.10000E+04"); }

TEST(InitGainBackground, SumsDoNotDependOnTheGrouping)
{
    // The same values summed one by one, and in groups of 3 and of 7 combined afterwards.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 5000.0f);
    std::vector<float> v(100);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = u(rng) / (1.0f + static_cast<float>(i * i) * 0.37f);
    exact_sum serial;
    for (float x : v) serial.add(x);
    for (std::size_t group : {3u, 7u, 50u}) {
        exact_sum total;
        for (std::size_t i = 0; i < v.size(); i += group) {
            exact_sum part;
            for (std::size_t j = i; j < std::min(v.size(), i + group); ++j) part.add(v[j]);
            total += part;
        }
        EXPECT_EQ(total.value(), serial.value()) << group;
    }
    double d = 0;
    for (float x : v) d += x;
    EXPECT_NEAR(serial.value(), d, 1e-9 * d);

    // Values on both sides of 2^22 (one 64-bit word or the split into two), exact to 2^-40;
    // negative values count as 0, values beyond 2^60 as 2^60.
    struct sum_case {
        std::vector<float> values;
        long double expected;
    };
    const sum_case cases[] = {
        {{0.5f, 0x1p22f, 0x1.fffffep21f}, 0.5L + 0x1p22L + 0x1.fffffep21L},
        {{1e17f, 3.0f, 0x1p-40f}, static_cast<long double>(1e17f) + 3.0L + 0x1p-40L},
        {{-2.0f, 7.25f, 0x1p61f}, 7.25L + 0x1p60L},
    };
    for (const sum_case& c : cases) {
        exact_sum s;
        for (float x : c.values) s.add(x);
        EXPECT_EQ(s.value(), static_cast<double>(c.expected)) << c.values[0];
    }

    estimate_sums a(2), b(2);
    a.count[0] = 2;
    a.gain[0].add(1.5f);
    b.count[0] = 1;
    b.gain[0].add(0.25f);
    a += b;
    EXPECT_EQ(a.count[0], 3);
    EXPECT_EQ(a.gain[0].value(), 1.75);
}

}  // namespace
}  // namespace qem::detector
