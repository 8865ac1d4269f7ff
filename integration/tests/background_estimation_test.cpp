// The background window against Poisson limits computed by scipy, and the background plane
// against planes, spot terms and count limits planted in small synthetic boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "integration/background_estimation.hpp"

namespace {

using qem::integration::background_estimate;
using qem::integration::background_window;
using qem::integration::count_window;
using qem::integration::estimate_background;
using qem::integration::profile_coordinates;

// ---------------------------------------------------------------------------------------
// background_window

struct limits_entry {
    int index = 0, lo = 0, hi = 0;
};

// tools/gen_background_limits_oracle.py: the Poisson window of the mean index/10.
std::vector<limits_entry> load_limits()
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/background_limits_oracle.txt");
    EXPECT_TRUE(in.good());
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the header line
    std::vector<limits_entry> out;
    for (limits_entry e; in >> e.index >> e.lo >> e.hi;) out.push_back(e);
    return out;
}

// Ten counts of mean index/10, all of value q or q + 1. Their median's window holds both
// values, so the second pass takes the window of exactly that index.
std::vector<std::int32_t> counts_of_mean(int index)
{
    const int q = index / 10, r = index % 10;
    std::vector<std::int32_t> counts(std::size_t(10 - r), q);
    counts.insert(counts.end(), std::size_t(r), q + 1);
    return counts;
}

TEST(BkgdomWindow, MatchesThePoissonLimitsAtEveryTableIndex)
{
    const std::vector<limits_entry> limits = load_limits();
    ASSERT_EQ(limits.size(), 300u);
    for (const limits_entry& e : limits) {
        std::vector<std::int32_t> counts = counts_of_mean(e.index);
        const count_window w = background_window(counts);
        EXPECT_EQ(w.lo, e.lo) << "index " << e.index;
        EXPECT_EQ(w.hi, e.hi) << "index " << e.index;
        EXPECT_EQ(w.inside, 10) << "index " << e.index;
        EXPECT_FLOAT_EQ(w.mean, float(e.index) / 10) << "index " << e.index;
    }
}

struct window_case {
    const char* name;
    std::vector<std::int32_t> counts;
    float mean;
    std::int32_t lo, hi, inside;
};
void PrintTo(const window_case& c, std::ostream* os) { *os << c.name; }

std::vector<std::int32_t> repeated(std::int32_t value, std::size_t times, std::vector<std::int32_t> rest = {})
{
    std::vector<std::int32_t> out(times, value);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

const window_case window_cases[] = {
    {"no_counts", {}, 0, 0, 2, 0},
    // Means on either side of 30.049: the table's last window and the square-root rule agree.
    {"mean_30_04_from_the_table", repeated(30, 24, {31}), 30.04f, 13, 51, 25},
    {"mean_30_05_by_the_square_root_rule", repeated(30, 19, {31}), 30.05f, 13, 51, 20},
    {"median_31_by_the_square_root_rule", repeated(31, 10), 31, 13, 53, 10},
    // Both passes by the rule: the mean 30.2 of the first narrows the top to 52.
    {"mean_30_2_after_a_median_of_31", repeated(31, 7, {20, 32, 33}), 30.2f, 13, 52, 10},
    // The first pass keeps 67..137 (limits inclusive); the refined mean 904/9 widens the top
    // to 138 in the second.
    {"second_pass_widens_the_window", repeated(100, 7, {66, 67, 137, 138}), 104.2f, 67, 138, 10},
    // A median of 0 keeps the window 0..2 for the first pass: mean 1/7, then the window of
    // index 1 takes the 3 but not the 5.
    {"median_zero_keeps_the_initial_window", repeated(0, 6, {1, 3, 5, 9, 40}), 0.5f, 0, 3, 8},
    {"negative_median_keeps_the_initial_window", {-5, -4, -3, -2, -1, 0, 1}, 0.5f, 0, 6, 2},
    {"nothing_inside_keeps_the_median", repeated(-3, 5), -3, 0, 2, 0},
    // Even counts take the lower of the two middle values.
    {"even_count_lower_median_low", repeated(0, 3, {30, 30, 30}), 0, 0, 2, 3},
    {"even_count_lower_median_pair", {100, 5}, 5, 0, 17, 1},
    // The top of the square-root rule passes the 32-bit limit and saturates.
    {"counts_at_the_32_bit_limit", repeated(INT_MAX, 7), 2147483648.0f, 2147319552, INT_MAX, 7},
};

class BkgdomWindowCases : public ::testing::TestWithParam<window_case> {};

TEST_P(BkgdomWindowCases, GivesTheRefinedWindow)
{
    const window_case& c = GetParam();
    std::vector<std::int32_t> counts = c.counts;
    const count_window w = background_window(counts);
    EXPECT_FLOAT_EQ(w.mean, c.mean);
    EXPECT_EQ(w.lo, c.lo);
    EXPECT_EQ(w.hi, c.hi);
    EXPECT_EQ(w.inside, c.inside);
}

INSTANTIATE_TEST_SUITE_P(Cases, BkgdomWindowCases, ::testing::ValuesIn(window_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// estimate_background

constexpr float untouched = -7.0f;

// The pixels of one box; the border is given apart, as the caller gathers it.
struct box {
    std::vector<float> border = std::vector<float>(8, 100.0f);
    std::vector<profile_coordinates> coordinates;
    std::vector<float> values;
    std::vector<float> background;
    std::vector<std::int32_t> counts;

    void add(float e1, float e2, float s, float value)
    {
        coordinates.push_back({e1, e2, s});
        values.push_back(value);
    }
    background_estimate estimate(float gain = 1.0f, std::span<const float> expected = {})
    {
        background.assign(values.size(), untouched);
        counts.assign(border.size() + values.size(), 0);
        return estimate_background(gain, border, coordinates, values, expected, background, counts);
    }
};

// A square of side 2 * half + 1 on the profile grid with the plane c0 + g1 e1 + g2 e2 and a
// Gaussian spot of height `spot` and width `sigma` at its centre; the border is its edge.
box square_box(int half, double c0, double g1, double g2, double spot = 0, double sigma = 1)
{
    box b;
    b.border.clear();
    for (int y = -half; y <= half; ++y)
        for (int x = -half; x <= half; ++x) {
            const double s = std::exp(-(x * x + y * y) / (2 * sigma * sigma));
            const double value = c0 + g1 * x + g2 * y + spot * s;
            b.add(float(x), float(y), float(s), float(value));
            if (std::abs(x) == half || std::abs(y) == half) b.border.push_back(float(value));
        }
    return b;
}

void expect_mean_of_background(const box& b, const background_estimate& r)
{
    const double sum = std::accumulate(b.background.begin(), b.background.end(), 0.0);
    EXPECT_NEAR(r.mean, sum / double(b.background.size()), 1e-4 * std::fabs(r.mean) + 1e-6);
}

TEST(BackgroundEstimate, RecoversATiltedPlaneExactly)
{
    // Gain 2.5: the window is in photons, the plane in pixel-value units.
    box b = square_box(5, 200, 4, -2.5);
    const background_estimate r = b.estimate(2.5f);
    ASSERT_EQ(r.pixels, 121);
    for (std::size_t j = 0; j < b.values.size(); ++j) EXPECT_NEAR(b.background[j], b.values[j], 1e-3) << j;
    EXPECT_NEAR(r.mean, 200, 1e-3);
}

TEST(BackgroundEstimate, RemovesTheSpotTermFromThePlane)
{
    // A border window of about 67..137: the pixels nearest the centre pass twice its top and are
    // strong; the background pixels near the spot carry a little of it, which the spot term
    // takes out.
    box b = square_box(6, 100, 2, 1.5, 2000, 1.2);
    const background_estimate r = b.estimate();
    EXPECT_GT(r.pixels, 100);
    for (std::size_t j = 0; j < b.values.size(); ++j) {
        const double plane = 100 + 2 * b.coordinates[j][0] + 1.5 * b.coordinates[j][1];
        EXPECT_NEAR(b.background[j], plane, 1e-2) << j;
    }
    expect_mean_of_background(b, r);
}

// A faint spot (nowhere above the window) on a flat background: inside the window its pixels
// would raise the background; the pixels where its expected profile is positive are left out,
// unless too few pixels remain outside it.
TEST(BackgroundEstimate, LeavesThePixelsOfTheSpotOut)
{
    box b = square_box(6, 10, 0, 0, 8, 2.0);
    std::vector<float> expected;
    for (const profile_coordinates& c : b.coordinates) expected.push_back(c[2] > 0.01f ? c[2] : 0.0f);
    const auto inside = static_cast<std::int32_t>(std::count_if(expected.begin(), expected.end(), [](float p) { return p > 0; }));
    ASSERT_GT(inside, 20);

    const background_estimate all = b.estimate();
    EXPECT_EQ(all.pixels, 169);
    EXPECT_GT(all.mean, 10.5f);

    const background_estimate outside = b.estimate(1.0f, expected);
    EXPECT_EQ(outside.pixels, 169 - inside);
    EXPECT_NEAR(outside.mean, 10, 0.05);  // the tail beyond the cut adds 0.03
    for (std::size_t j = 0; j < b.values.size(); ++j) EXPECT_NEAR(b.background[j], outside.mean, 1e-3) << j;

    // A spot region that covers all but nine pixels: the window alone decides.
    std::vector<float> everywhere(expected.size(), 1.0f);
    for (std::size_t j = 0; j < 9; ++j) everywhere[j] = 0;
    EXPECT_EQ(b.estimate(1.0f, everywhere).pixels, 169);
}

// A cosmic ray of one to three pixels at 500 on a faint spot's box, on its border or inside
// it beyond the spot's profile, stands far above the window: the background of every pixel is
// the one without it.
TEST(BackgroundEstimate, ACosmicRayOnTheBackgroundLeavesItAsItIs)
{
    const box clean = square_box(6, 10, 0.3, -0.2, 8, 2.0);
    std::vector<float> expected;
    for (const profile_coordinates& c : clean.coordinates) expected.push_back(c[2] > 0.01f ? c[2] : 0.0f);
    box reference = clean;
    ASSERT_GT(reference.estimate(1.0f, expected).pixels, 40);

    struct hit_case {
        const char* what;
        int x, y, dx, dy, length;
    };
    const hit_case cases[] = {
        {"one pixel beyond the profile", 5, 4, 0, 0, 1},
        {"a streak beyond the profile", 4, 5, 1, -1, 2},
        {"a streak along the border", 2, 6, 1, 0, 3},
        {"a streak across the border's corner", 5, -6, 1, 0, 2},
    };
    for (const hit_case& c : cases) {
        box b = clean;
        for (int n = 0; n < c.length; ++n) {
            const int x = c.x + n * c.dx, y = c.y + n * c.dy;
            const std::size_t j = static_cast<std::size_t>((y + 6) * 13 + x + 6);
            ASSERT_EQ(expected[j], 0.0f) << c.what;
            b.values[j] += 500;
            const auto on_border = std::find(b.border.begin(), b.border.end(), clean.values[j]);
            if (std::abs(x) == 6 || std::abs(y) == 6) *on_border += 500;
        }
        const background_estimate r = b.estimate(1.0f, expected);
        EXPECT_GT(r.pixels, 40) << c.what;
        for (std::size_t j = 0; j < b.values.size(); ++j)
            EXPECT_NEAR(b.background[j], reference.background[j], 0.01) << c.what << ", pixel " << j;
    }
}

// A strong spot rises above the window: its pixels inside the expected profile are left out
// as a faint spot's are, and the spot term takes out what its tail adds to the pixels beyond
// the profile, so that the background is the planted plane.
TEST(BackgroundEstimate, StrongSpotsLeaveTheirPixelsOutAndTheSpotTermTakesTheTail)
{
    box b = square_box(6, 100, 2, 1.5, 2000, 1.2);
    const background_estimate plain = b.estimate();
    std::vector<float> expected;
    for (const profile_coordinates& c : b.coordinates) expected.push_back(c[2] > 0.01f ? c[2] : 0.0f);
    // The window pixels the expected profile covers: with its tail of up to 20 photons on the
    // plane, every pixel beyond the profile stays inside the window 67..137.
    std::int32_t covered = 0;
    for (std::size_t j = 0; j < b.values.size(); ++j)
        if (expected[j] > 0 && b.values[j] >= 67 && b.values[j] <= 137) ++covered;
    ASSERT_GT(covered, 0);
    const background_estimate r = b.estimate(1.0f, expected);
    EXPECT_EQ(r.pixels, plain.pixels - covered);
    for (std::size_t j = 0; j < b.values.size(); ++j) {
        const double plane = 100 + 2 * b.coordinates[j][0] + 1.5 * b.coordinates[j][1];
        EXPECT_NEAR(b.background[j], plane, 1e-2) << j;
    }
    expect_mean_of_background(b, r);
}

// A strip along e1 at e2 = 0, without spot: n values c0 + slope * e1, e1 = 0 ... n - 1.
box strip(int n, double c0, double slope)
{
    box b;
    for (int j = 0; j < n; ++j) b.add(float(j), 0, 0, float(c0 + slope * j));
    return b;
}

struct plane_gate_case {
    const char* name;
    int pixels;    // background pixels on the line 100 + 3 e1
    float step;    // > 0: a step of that height halfway along the strip instead of the line
    bool fitted;   // the slope is fitted (else the background is their mean everywhere)
};
void PrintTo(const plane_gate_case& c, std::ostream* os) { *os << c.name; }

const plane_gate_case plane_gate_cases[] = {
    {"nine_background_pixels_give_a_constant", 9, 0, false},
    {"ten_background_pixels_give_the_line", 10, 0, true},
    // Values within 1 of their mean are flat: no slope although e1 spans 19.
    {"step_below_two_is_flat", 20, 1.9f, false},
    {"step_of_two_is_fitted", 20, 2.0f, true},
};

class BackgroundEstimatePlaneGate : public ::testing::TestWithParam<plane_gate_case> {};

TEST_P(BackgroundEstimatePlaneGate, FitsTheSlopeOnlyWithEnoughVaryingPixels)
{
    const plane_gate_case& c = GetParam();
    box b = strip(c.pixels, 100, c.step > 0 ? 0 : 3);
    if (c.step > 0)
        for (int j = c.pixels / 2; j < c.pixels; ++j) b.values[std::size_t(j)] += c.step;
    // Three strong pixels that are not background and must not move the fit.
    for (int j = 0; j < 3; ++j) b.add(float(j), 0, 1, 1000);
    const background_estimate r = b.estimate();
    ASSERT_EQ(r.pixels, c.pixels);

    const double mean = std::accumulate(b.values.begin(), b.values.begin() + c.pixels, 0.0) / c.pixels;
    const float first = b.background.front(), last = b.background[std::size_t(c.pixels - 1)];
    if (c.fitted) {
        EXPECT_LT(first, last);
        if (c.step == 0) {
            for (int j = 0; j < c.pixels; ++j) EXPECT_NEAR(b.background[std::size_t(j)], b.values[std::size_t(j)], 1e-4);
        }
    } else {
        for (const float v : b.background) EXPECT_NEAR(v, mean, 1e-4);
    }
    expect_mean_of_background(b, r);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackgroundEstimatePlaneGate, ::testing::ValuesIn(plane_gate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackgroundEstimate, ClampsTheExtendedPlaneAtZero)
{
    // The line 20 + 2 e1 over e1 = -4 ... 5 (window 6..38), and strong pixels at e1 = -15 where
    // it would be -10.
    box b;
    b.border.assign(8, 20.0f);
    for (int e = -4; e <= 5; ++e) b.add(float(e), 0, 0, float(20 + 2 * e));
    for (int j = 0; j < 2; ++j) b.add(-15, 0, 0, 500);
    const background_estimate r = b.estimate();
    ASSERT_EQ(r.pixels, 10);
    EXPECT_NEAR(b.background[0], 12, 1e-4);
    EXPECT_EQ(b.background[10], 0.0f);
    EXPECT_EQ(b.background[11], 0.0f);
    // The mean is over every pixel of the box, the clamped ones included.
    EXPECT_NEAR(r.mean, (10 * 21.0) / 12, 1e-4);
}

struct spot_gate_case {
    const char* name;
    int background;  // pixels c0 + height * s with e1 = e2 = 0
    int strong;
    double c0, height;
    bool fitted;     // the spot term is fitted: the background is c0, else their mean
    bool read;       // the spot-model values are read: more than three strong pixels
};
void PrintTo(const spot_gate_case& c, std::ostream* os) { *os << c.name; }

const spot_gate_case spot_gate_cases[] = {
    {"fifteen_background_four_strong", 15, 4, 100, 1000, true, true},
    {"three_strong_pixels_are_too_few", 15, 3, 100, 1000, false, false},
    {"fourteen_background_pixels_are_too_few", 14, 4, 100, 1000, false, true},
    // A dip under the spot would give a negative slope, which is held at 0.
    {"negative_spot_slope_is_dropped", 15, 4, 120, -1000, false, true},
};

class BackgroundEstimateSpotGate : public ::testing::TestWithParam<spot_gate_case> {};

TEST_P(BackgroundEstimateSpotGate, FitsTheSpotTermOnlyWhenItIsDetermined)
{
    const spot_gate_case& c = GetParam();
    box b;
    double sum = 0;
    for (int j = 0; j < c.background; ++j) {
        const double s = 0.0013 * j;
        b.add(0, 0, float(s), float(c.c0 + c.height * s));
        sum += b.values.back();
    }
    for (int j = 0; j < c.strong; ++j) b.add(0, 0, 1, 1000);  // above twice the top, 137
    const background_estimate r = b.estimate();
    ASSERT_EQ(r.pixels, c.background);

    const double expected = c.fitted ? c.c0 : sum / c.background;
    for (const float v : b.background) EXPECT_NEAR(v, expected, 1e-3);

    // The spot-model values written on demand: asked for only when the spot term may be fitted,
    // and the background bit for bit the same as with the values given.
    std::vector<profile_coordinates> later = b.coordinates;
    for (profile_coordinates& p : later) p[2] = untouched;
    int asked = 0;
    const qem::integration::spot_model_writer write = [&](std::span<profile_coordinates> to) {
        ++asked;
        ASSERT_EQ(to.size(), b.coordinates.size());
        for (std::size_t j = 0; j < to.size(); ++j) to[j][2] = b.coordinates[j][2];
    };
    std::vector<float> background(b.values.size(), untouched);
    std::vector<std::int32_t> counts(b.border.size() + b.values.size());
    const background_estimate w =
        estimate_background(1.0f, b.border, later, b.values, {}, background, counts, write);
    EXPECT_EQ(asked, c.read ? 1 : 0);
    EXPECT_EQ(w.pixels, r.pixels);
    EXPECT_EQ(w.mean, r.mean);
    EXPECT_EQ(background, b.background);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackgroundEstimateSpotGate, ::testing::ValuesIn(spot_gate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackgroundEstimate, CountsAboveTheCapShareItsWindow)
{
    // Every count is held at 2147483520, inside the window of the capped border, so every
    // pixel is background; the window's doubled top passes 2^31 yet no pixel is strong, so no
    // spot term pulls the background below the mean.
    box b;
    b.border.assign(8, 3e9f);
    double sum = 0;
    for (int j = 0; j < 20; ++j) {
        b.add(0, 0, float(j) / 19, 3e9f + 1e7f * float(j) / 19);
        sum += b.values.back();
    }
    b.add(0, 0, 1, 1e12f);
    sum += b.values.back();
    const background_estimate r = b.estimate();
    ASSERT_EQ(r.pixels, 21);
    for (const float v : b.background) EXPECT_NEAR(v, sum / 21, 1e-6 * sum / 21);
}

TEST(BackgroundEstimate, FarNegativeValuesStayOutsideTheWindow)
{
    // -2^32 photons would wrap to a count of 0, inside the window 0..8 of a border at 3.
    box b;
    b.border.assign(8, 3.0f);
    for (int j = 0; j < 12; ++j) b.add(float(j), 0, 0, 3);
    b.add(0, 0, 0, -4294967296.0f);
    const background_estimate r = b.estimate();
    EXPECT_EQ(r.pixels, 12);
    for (const float v : b.background) EXPECT_FLOAT_EQ(v, 3);
}

struct failure_case {
    const char* name;
    std::vector<float> border;
    float value;  // of the twelve box pixels
    float gain;
    int scratch_shortfall;  // counts entries fewer than the border and box values
    int coordinates_shortfall, background_shortfall;
    bool estimated;
};
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

std::vector<float> border_of(float value, std::size_t times, std::vector<float> rest = {})
{
    std::vector<float> out(times, value);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

const float nan = std::numeric_limits<float>::quiet_NaN();

const failure_case failure_cases[] = {
    {"five_border_values", border_of(100, 5), 100, 1, 0, 0, 0, false},
    {"six_border_values", border_of(100, 6), 100, 1, 0, 0, 0, true},
    {"zero_gain", border_of(100, 8), 100, 0, 0, 0, 0, false},
    {"negative_gain", border_of(100, 8), 100, -1, 0, 0, 0, false},
    {"nan_gain", border_of(100, 8), 100, nan, 0, 0, 0, false},
    // The median 0 keeps the window 0..2: five of ten border counts inside are too few, six
    // of eleven enough.
    {"five_border_counts_inside", border_of(0, 5, border_of(50, 5)), 0, 1, 0, 0, 0, false},
    {"six_border_counts_inside", border_of(0, 6, border_of(50, 5)), 0, 1, 0, 0, 0, true},
    // A valid window (67..137) that no pixel of the box falls in.
    {"no_box_pixel_inside", border_of(100, 8), 150, 1, 0, 0, 0, false},
    {"scratch_too_small", border_of(100, 8), 100, 1, 1, 0, 0, false},
    {"coordinates_too_few", border_of(100, 8), 100, 1, 0, 1, 0, false},
    {"background_too_short", border_of(100, 8), 100, 1, 0, 0, 1, false},
};

class BackgroundEstimateFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(BackgroundEstimateFailure, GivesNoPixelsAndLeavesTheBackground)
{
    const failure_case& c = GetParam();
    std::vector<profile_coordinates> coordinates(12 - std::size_t(c.coordinates_shortfall), {0, 0, 0});
    const std::vector<float> values(12, c.value);
    std::vector<float> background(12 - std::size_t(c.background_shortfall), untouched);
    std::vector<std::int32_t> counts(c.border.size() + values.size() - std::size_t(c.scratch_shortfall), 0);

    const background_estimate r = estimate_background(c.gain, c.border, coordinates, values, {}, background, counts);
    if (c.estimated) {
        EXPECT_EQ(r.pixels, 12);
        for (const float v : background) EXPECT_FLOAT_EQ(v, c.value);
    } else {
        EXPECT_EQ(r.pixels, 0);
        EXPECT_EQ(r.mean, 0.0f);
        for (const float v : background) EXPECT_EQ(v, untouched);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BackgroundEstimateFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
