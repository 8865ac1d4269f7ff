// Strong-pixel classification: the sliding-window pass against window sums taken pixel by
// pixel, the Poisson limits against an independent quantile, and the decision rules on small
// frames built to hit each of them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "pixels/strong_pixels.hpp"

using namespace qem::pixels;

namespace {

struct test_frame {
    std::int32_t nx = 0, ny = 0;
    std::vector<std::int32_t> image, dark, background;
    std::vector<float> gain;
};

// A frame with Poisson background, a few spots, some untrusted pixels, and dark current, gain
// and background tables that vary across the detector.
test_frame random_frame(std::int32_t nx, std::int32_t ny, unsigned seed)
{
    std::mt19937 rng(seed);
    test_frame f;
    f.nx = nx;
    f.ny = ny;
    const std::int32_t gw = grid_extent(nx), gh = grid_extent(ny);
    std::uniform_int_distribution<int> dark(0, 4);
    std::uniform_real_distribution<float> gain(0.7f, 1.6f);
    for (int i = 0; i < gw * gh; ++i) {
        f.dark.push_back(dark(rng));
        f.gain.push_back(i % 17 == 5 ? 0.0f : gain(rng));  // a few points without a valid gain
    }
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const double level = 3.0 + 6.0 * x / nx + 2.0 * y / ny;
            std::poisson_distribution<int> counts(level);
            std::int32_t v = counts(rng) + f.dark[static_cast<std::size_t>(grid_point(x, y, gw))];
            if (u(rng) < 0.01) v = -1;    // gaps and dead pixels
            if (u(rng) < 0.02) v += 200;  // hot pixels
            if (u(rng) < 0.01) v = 0;     // below the dark current
            f.image.push_back(v);
            std::int32_t b = static_cast<std::int32_t>(1000.0 * level);
            if (u(rng) < 0.01) b = -1000;  // untrusted in the background table
            f.background.push_back(b);
        }
    std::uniform_int_distribution<int> px(1, nx), py(1, ny);
    for (int s = 0; s < 4; ++s) {
        const int x0 = px(rng), y0 = py(rng);
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const int x = x0 + dx, y = y0 + dy;
                if (x < 1 || x > nx || y < 1 || y > ny) continue;
                std::int32_t& v = f.image[static_cast<std::size_t>((y - 1) * nx + x - 1)];
                if (v >= 0) v += static_cast<std::int32_t>(400.0 / (1 + dx * dx + dy * dy));
            }
    }
    return f;
}

std::int64_t nint(float v) { return std::llround(v); }

// The classification as it is defined: every window sum taken over the window's pixels.
pixel_classification reference(std::int32_t nbx, std::int32_t nby, const std::vector<segment_window>& segments,
                               const test_frame& fr, float t, float cut, std::vector<std::int8_t>& cls)
{
    const std::int32_t nx = fr.nx, ny = fr.ny, gw = grid_extent(nx);
    const auto at = [nx](int x, int y) { return static_cast<std::size_t>((y - 1) * nx + x - 1); };
    const auto grid = [gw](int x, int y) { return static_cast<std::size_t>(grid_point(x, y, gw)); };
    pixel_classification r;
    cls.assign(static_cast<std::size_t>(nx * ny), 0);
    for (std::size_t k = 0; k < cls.size(); ++k) cls[k] = fr.image[k] < 0 ? -3 : 0;
    const int wx = 2 * nbx + 1, wy = 2 * nby + 1;
    if (wx < 1 || wy < 1 || wx > nx || wy > ny) return r;
    const float f = 1.0f + t * std::sqrt(4.0f / static_cast<float>(wx * wy - 1));
    for (const auto& s : segments)
        for (int cy = s[2]; cy <= s[3] - nby; ++cy)
            for (int cx = s[0]; cx <= s[1] - nbx; ++cx) {
                std::int64_t n = 0, sum = 0, sq = 0;
                for (int y = std::max(s[2], cy - nby); y <= cy + nby; ++y)
                    for (int x = std::max(s[0], cx - nbx); x <= cx + nbx; ++x) {
                        const std::int64_t v = fr.image[at(x, y)];
                        const std::int64_t d = v - fr.dark[grid(x, y)];
                        if (v >= 0 && d >= 0) {
                            ++n;
                            sum += d;
                            sq += d * d;
                        }
                    }
                const std::int64_t v = fr.image[at(cx, cy)];
                const float g = fr.gain[grid(cx, cy)];
                if (v >= 0 && n >= 3 && v - fr.dark[grid(cx, cy)] > 0 && g > 0.0f &&
                    (g * static_cast<float>(sum) / static_cast<float>(n)) * f <
                        static_cast<float>(sq * n - sum * sum) / static_cast<float>((n - 1) * n))
                    cls[at(cx, cy)] = 1;
            }
    std::int64_t isum = 0, bsum = 0;
    for (std::size_t k = 0; k < cls.size(); ++k)
        if (cls[k] == 0) {
            isum += fr.image[k] - fr.dark[grid(static_cast<int>(k) % nx + 1, static_cast<int>(k) / nx + 1)];
            bsum += fr.background[k];
        }
    if (bsum > 0) r.scale = static_cast<float>(isum) / static_cast<float>(bsum);
    const auto limits = background_limits(t);
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            std::int8_t& c = cls[at(x, y)];
            if (c != 1) continue;
            const float g = fr.gain[grid(x, y)];
            const float e = static_cast<float>(fr.background[at(x, y)]) * r.scale;
            if (fr.image[at(x, y)] < 0 || e < 0.0f || g <= 0.0f) {
                c = -3;
                continue;
            }
            const float ep = e / g;
            const float op = static_cast<float>(fr.image[at(x, y)] - fr.dark[grid(x, y)]) / g;
            const std::int64_t i = std::max<std::int64_t>(1, nint(10.0f * ep));
            const std::int64_t limit = i <= 300 ? std::max<std::int64_t>(1, limits[static_cast<std::size_t>(i - 1)])
                                                : nint(ep + t * std::sqrt(ep));
            if (nint(op) <= limit) {
                c = 0;
                ++r.returned;
            } else if (op - ep > 0.0f && op > 0.0f && (op - ep) / std::sqrt(op) > cut) {
                c = static_cast<std::int8_t>(nint(std::min(127.0f, 10.0f * (op - ep) / std::sqrt(op))));
                ++r.strong;
            }
        }
    return r;
}

struct window_case {
    std::int32_t nbx, nby;
};

// Classifies the frame with the window w and compares every class and count with the
// reference; returns the number of strong pixels.
int expect_as_reference(window_case w, const std::vector<segment_window>& segments, const test_frame& fr)
{
    SCOPED_TRACE(testing::Message() << "nbx " << w.nbx << " nby " << w.nby << " segments " << segments.size());
    std::vector<std::int8_t> expected, got(static_cast<std::size_t>(fr.nx * fr.ny), 99);
    const pixel_classification want = reference(w.nbx, w.nby, segments, fr, 2.0f, 3.0f, expected);
    const pixel_classification r = classify_pixels(w.nbx, w.nby, segments, fr.nx, fr.ny, fr.image, fr.dark,
                                                   fr.background, fr.gain, 2.0f, 3.0f, got);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r.scale, want.scale);
    EXPECT_EQ(r.returned, want.returned);
    EXPECT_EQ(r.strong, want.strong);
    return r.strong;
}

// The frames of the window tests: ordinary counts; a dark current with negative entries; a few
// pixels so bright that the window sums need 64 bits; and bright patches whose window sums lie
// beyond 46341 and beyond 65536, where 32-bit sums of squares no longer hold every window.
std::vector<test_frame> window_test_frames()
{
    std::vector<test_frame> frames{random_frame(23, 17, 7), random_frame(23, 17, 8), random_frame(23, 17, 9),
                                   random_frame(23, 17, 10)};
    for (auto& d : frames[1].dark) d -= 2;
    frames[2].image[40] = 100000000;
    frames[2].image[41] = 40000000;
    frames[2].image[200] = 70000000;
    for (int k : {50, 51, 52, 73, 74, 75}) frames[3].image[static_cast<std::size_t>(k)] = 6000 + 37 * k;
    for (int k : {250, 251, 273, 274, 296}) frames[3].image[static_cast<std::size_t>(k)] = 21000 + k;
    return frames;
}

TEST(StrongPixels, SlidingWindowsAgreeWithPixelByPixelSums)
{
    for (const test_frame& fr : window_test_frames()) {
        const std::vector<std::vector<segment_window>> layouts = {
            {{1, 23, 1, 17}},                   // one segment over the frame
            {{1, 11, 1, 17}, {12, 23, 1, 17}},  // two side by side
            {{4, 20, 3, 15}},                   // an inner segment (windows clipped at its edges)
            {{1, 15, 1, 17}, {9, 23, 5, 17}},   // overlapping segments: a pixel is flagged once
            {},                                 // no segment
        };
        const window_case windows[] = {{0, 0}, {1, 1},  {2, 1},  {1, 3}, {3, 3},  {5, 2},  {11, 8},
                                       {0, 8}, {11, 0}, {12, 1}, {1, 9}, {-1, 2}, {40, 40}};
        int compared_strong = 0;
        for (const auto& segments : layouts)
            for (const window_case w : windows) {
                compared_strong += expect_as_reference(w, segments, fr);
            }
        EXPECT_GT(compared_strong, 50);  // the frames exercise the strong branch
    }
}

// Frames wide enough for the vector loops, with tails, for every way the window sums are
// formed (spans summed column by column up to 11, prefix sums beyond), and a segment that
// starts inside the frame.
TEST(StrongPixels, WideFramesAgreeWithPixelByPixelSums)
{
    const test_frame fr = random_frame(203, 61, 31);
    const std::vector<std::vector<segment_window>> layouts = {{{1, 203, 1, 61}}, {{9, 190, 5, 58}, {1, 8, 1, 61}}};
    for (const auto& segments : layouts)
        for (const window_case w :
             {window_case{0, 2}, window_case{3, 3}, window_case{5, 1}, window_case{6, 2}, window_case{9, 4}}) {
            expect_as_reference(w, segments, fr);
        }
}

// A trust rule gives what marking the frame first gives: pixels below the minimum value or
// with a negative background entry are untrusted, in every pass and in the scale.
TEST(StrongPixels, TrustRuleEqualsMarkingTheFrameFirst)
{
    struct rule_case {
        trust_rule rule;
        unsigned seed;
        std::int32_t nbx, nby;
    };
    const rule_case cases[] = {
        {{0, false}, 41, 3, 3},  // no further pixels
        {{4, false}, 42, 3, 3},  // a minimum above some background counts
        {{0, true}, 43, 2, 1},   // negative background entries
        {{3, true}, 44, 6, 2},   // both, with a window summed through prefix sums
        {{-5, true}, 45, 1, 1},  // a negative minimum adds nothing to the negative values
    };
    for (const rule_case& c : cases) {
        const test_frame fr = random_frame(97, 41, c.seed);
        test_frame marked = fr;
        for (std::size_t k = 0; k < marked.image.size(); ++k)
            if (marked.image[k] < c.rule.minimum_value || (c.rule.negative_background && marked.background[k] < 0))
                marked.image[k] = -3;
        const std::vector<segment_window> seg = {{1, fr.nx, 1, fr.ny}};
        std::vector<std::int8_t> expected(fr.image.size()), got(fr.image.size());
        pixel_classification_workspace work;
        const pixel_classification want = classify_pixels(c.nbx, c.nby, seg, fr.nx, fr.ny, marked.image, fr.dark,
                                                          fr.background, fr.gain, 2.0f, 3.0f, expected);
        const pixel_classification r = classify_pixels(c.nbx, c.nby, seg, fr.nx, fr.ny, fr.image, fr.dark,
                                                       fr.background, fr.gain, 2.0f, 3.0f, got, work, c.rule);
        EXPECT_EQ(got, expected) << "seed " << c.seed;
        EXPECT_EQ(r.scale, want.scale);
        EXPECT_EQ(r.returned, want.returned);
        EXPECT_EQ(r.strong, want.strong);
    }
}

// The job summarises its background table once and classifies every frame against it; each
// frame must come out as it does when the table itself is given, with the same rule.
TEST(StrongPixels, SummaryMadeOnceServesEveryFrame)
{
    const test_frame table = random_frame(131, 37, 51);
    background_summary summary;
    summarise_background(table.background, table.nx, table.ny, true, summary);
    pixel_classification_workspace shared, own;
    for (unsigned seed : {52u, 53u, 54u}) {
        test_frame fr = random_frame(131, 37, seed);
        fr.background = table.background;
        const std::vector<segment_window> seg = {{1, fr.nx, 1, 20}, {1, fr.nx, 21, fr.ny}};
        std::vector<std::int8_t> expected(fr.image.size()), got(fr.image.size());
        const pixel_classification want = classify_pixels(3, 3, seg, fr.nx, fr.ny, fr.image, fr.dark, fr.background,
                                                          fr.gain, 2.0f, 3.0f, expected, own, trust_rule{3, true});
        const pixel_classification r =
            classify_pixels(3, 3, seg, fr.nx, fr.ny, fr.image, fr.dark, summary, fr.gain, 2.0f, 3.0f, got, shared, 3);
        EXPECT_EQ(got, expected) << "seed " << seed;
        EXPECT_EQ(r.scale, want.scale);
        EXPECT_EQ(r.returned, want.returned);
        EXPECT_EQ(r.strong, want.strong);
    }
}

// Gains chosen so that the variance test of one window is decided by the last bits of its
// single-precision evaluation: the classification must still agree with the definition.
TEST(StrongPixels, WindowsAtTheLimitOfTheVarianceTest)
{
    test_frame fr = random_frame(9, 9, 21);
    for (auto& d : fr.dark) d = 0;
    for (auto& v : fr.image) v = std::max(v, 1);
    fr.image[40] = 40;  // the centre (5, 5)
    std::int64_t n = 0, sum = 0, sq = 0;
    for (int y = 4; y <= 6; ++y)
        for (int x = 4; x <= 6; ++x) {
            const std::int64_t v = fr.image[static_cast<std::size_t>((y - 1) * 9 + x - 1)];
            ++n;
            sum += v;
            sq += v * v;
        }
    const float t = 2.0f;
    const float f = 1.0f + t * std::sqrt(4.0f / 8.0f);
    const double g0 = static_cast<double>(n * sq - sum * sum) / (static_cast<double>((n - 1) * sum) * f);
    float g = std::nextafter(static_cast<float>(g0), 0.0f);
    for (int k = 0; k < 3; ++k) g = std::nextafter(g, 0.0f);
    std::vector<std::int32_t> outcomes;
    const std::vector<segment_window> seg = {{1, 9, 1, 9}};
    for (int k = 0; k < 8; ++k, g = std::nextafter(g, 1e9f)) {
        fr.gain.assign(fr.gain.size(), g);
        std::vector<std::int8_t> expected, got(81);
        const pixel_classification want = reference(1, 1, seg, fr, t, 3.0f, expected);
        const pixel_classification r =
            classify_pixels(1, 1, seg, 9, 9, fr.image, fr.dark, fr.background, fr.gain, t, 3.0f, got);
        EXPECT_EQ(got, expected) << "gain " << g;
        EXPECT_EQ(r.returned, want.returned);
        outcomes.push_back(r.returned * 1000 + r.strong);
    }
    // The gains cross the limit of the centre's window.
    EXPECT_NE(outcomes.front(), outcomes.back());
}

TEST(StrongPixels, WorkspaceReuseAcrossFramesOfOtherSizes)
{
    pixel_classification_workspace work;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const test_frame fr = random_frame(10 + 7 * static_cast<int>(seed), 30 - 3 * static_cast<int>(seed), seed);
        const std::vector<segment_window> seg = {{1, fr.nx, 1, fr.ny}};
        std::vector<std::int8_t> expected, got(static_cast<std::size_t>(fr.nx * fr.ny));
        const pixel_classification want = reference(2, 2, seg, fr, 1.5f, 2.5f, expected);
        const pixel_classification r =
            classify_pixels(2, 2, seg, fr.nx, fr.ny, fr.image, fr.dark, fr.background, fr.gain, 1.5f, 2.5f, got, work);
        EXPECT_EQ(got, expected) << "seed " << seed;
        EXPECT_EQ(r.strong, want.strong);
    }
}

TEST(StrongPixels, WindowLargerThanFrameFlagsNothingAndKeepsTheScale)
{
    const test_frame fr = random_frame(12, 9, 3);
    const std::vector<segment_window> seg = {{1, 12, 1, 9}};
    std::vector<std::int8_t> cls(108);
    for (const window_case w : {window_case{6, 1}, window_case{1, 5}, window_case{-1, 0}}) {
        const pixel_classification r =
            classify_pixels(w.nbx, w.nby, seg, 12, 9, fr.image, fr.dark, fr.background, fr.gain, 2.0f, 3.0f, cls);
        EXPECT_EQ(r.scale, 0.001f);
        EXPECT_EQ(r.returned, 0);
        EXPECT_EQ(r.strong, 0);
        for (std::size_t k = 0; k < cls.size(); ++k) EXPECT_EQ(cls[k], fr.image[k] < 0 ? -3 : 0);
    }
}

TEST(StrongPixels, WithoutSegmentsTheScaleComesFromAllTrustedPixels)
{
    test_frame fr;
    fr.nx = 8;
    fr.ny = 6;
    fr.image.assign(48, 30);
    fr.image[5] = -3;  // not counted
    fr.background.assign(48, 10000);
    fr.background[5] = 999999;
    fr.dark.assign(static_cast<std::size_t>(grid_extent(8) * grid_extent(6)), 0);
    fr.gain.assign(fr.dark.size(), 1.0f);
    std::vector<std::int8_t> cls(48);
    const pixel_classification r =
        classify_pixels(1, 1, {}, 8, 6, fr.image, fr.dark, fr.background, fr.gain, 2.0f, 3.0f, cls);
    EXPECT_EQ(r.scale, 0.003f);
    EXPECT_EQ(cls[5], -3);
}

// Poisson quantiles from the log-probabilities, independent of the recurrence in the code.
int poisson_limit(double lambda, double q)
{
    if (std::exp(-lambda) > q) return 0;
    double cdf = 0.0;
    for (int n = 0; n <= 127; ++n) {
        cdf += std::exp(n * std::log(lambda) - lambda - std::lgamma(n + 1.0));
        if (n >= 1 && cdf > q) return n;
    }
    return 127;
}

TEST(StrongPixels, BackgroundLimitsArePoissonQuantiles)
{
    for (const float t : {0.0f, 0.5f, 1.0f, 2.0f, 3.5f}) {
        const double q = std::min(0.9999999f, (1.0f + std::erf(t / 1.4142135f)) * 0.5f);
        const auto limits = background_limits(t);
        for (int i = 1; i <= 300; ++i)
            EXPECT_EQ(limits[static_cast<std::size_t>(i - 1)], poisson_limit(i / 10.0, q)) << "t " << t << " i " << i;
    }
    // Hand-checked: level 2 (q = 0.97725) at mean 1 gives 3; level 0 (q = 0.5) at mean 0.1
    // gives 0, since P(X = 0) = 0.905 already exceeds q.
    EXPECT_EQ(background_limits(2.0f)[9], 3);
    EXPECT_EQ(background_limits(0.0f)[0], 0);
    // A level beyond the cap uses the cap: every entry is the 0.99999988 quantile.
    const auto capped = background_limits(9.0f);
    EXPECT_EQ(capped, background_limits(20.0f));
    EXPECT_EQ(capped[299], poisson_limit(30.0, 0.9999999f));
}

// A flat frame of value 10 with one very bright pixel at (5, 5) beside the pixel under test at
// (6, 5): the bright pixel makes the window pass flag its neighbour, whose decision is then
// fixed by its own value and background. The background table is 10 elsewhere, so the scale
// is exactly 1.
struct decision_case {
    std::int32_t value;       // pixel under test
    std::int32_t background;  // its background table entry
    float cut;
    std::int8_t expected;
};

TEST(StrongPixels, DecisionOfFlaggedPixels)
{
    const float level = 2.0f;
    const float exact = (22.0f - 10.0f) / std::sqrt(22.0f);  // significance of 22 over 10
    const decision_case cases[] = {
        {17, 10, 3.0f, 0},                          // at the Poisson limit of mean 10: background
        {18, 10, 3.0f, 1},                          // above it but not significant: signal
        {22, 10, exact, 1},                         // significance equal to the cut: not strong
        {22, 10, std::nextafter(exact, 0.0f), 26},  // just above it: nint(25.58)
        {10000, 10, 3.0f, 127},                     // capped
        {1, 0, 1.0f, 0},                            // expected 0 uses the limit of mean 0.1, at least 1
        {2, 0, 1.0f, 14},                           // 2 over 0: significance 1.414
        {120, 100, 3.0f, 0},                        // mean above 30: limit nint(100 + 2 * 10) = 120
        {121, 100, 3.0f, 1},
        {50, -1, 3.0f, -3},  // flagged with a negative expected value: untrusted
    };
    for (const decision_case& c : cases) {
        test_frame fr;
        fr.nx = fr.ny = 9;
        fr.image.assign(81, 10);
        fr.background.assign(81, 10);
        fr.image[4 * 9 + 4] = 1000;
        fr.image[4 * 9 + 5] = c.value;
        fr.background[4 * 9 + 5] = c.background;
        fr.dark.assign(static_cast<std::size_t>(grid_extent(9) * grid_extent(9)), 0);
        fr.gain.assign(fr.dark.size(), 1.0f);
        std::vector<std::int8_t> cls(81);
        const std::vector<segment_window> seg = {{1, 9, 1, 9}};
        const pixel_classification r =
            classify_pixels(1, 1, seg, 9, 9, fr.image, fr.dark, fr.background, fr.gain, level, c.cut, cls);
        EXPECT_EQ(r.scale, 1.0f);
        EXPECT_EQ(cls[4 * 9 + 5], c.expected) << "value " << c.value << " background " << c.background;
        EXPECT_EQ(cls[4 * 9 + 4], 127);
    }
}

TEST(StrongPixels, UntrustedPixelsAndUnflaggedNegativeBackground)
{
    test_frame fr;
    fr.nx = fr.ny = 9;
    fr.image.assign(81, 10);
    fr.background.assign(81, 10);
    fr.image[10] = -3;
    fr.background[70] = -5;  // never flagged: stays background
    fr.dark.assign(static_cast<std::size_t>(grid_extent(9) * grid_extent(9)), 0);
    fr.gain.assign(fr.dark.size(), 1.0f);
    std::vector<std::int8_t> cls(81);
    const std::vector<segment_window> seg = {{1, 9, 1, 9}};
    const pixel_classification r =
        classify_pixels(1, 1, seg, 9, 9, fr.image, fr.dark, fr.background, fr.gain, 2.0f, 3.0f, cls);
    EXPECT_EQ(cls[10], -3);
    EXPECT_EQ(cls[70], 0);
    EXPECT_EQ(r.strong, 0);
}

// A pedestal in the values that the dark table holds changes nothing: the scale compares
// values above the dark level with a table above it, so the frame of the same photons with a
// pedestal has the same scale and classes, with the pedestal uniform or different by region.
TEST(StrongPixels, PedestalInTheDarkTableLeavesScaleAndClasses)
{
    const test_frame plain = random_frame(40, 36, 11);
    const std::vector<segment_window> seg = {{1, 40, 1, 36}};
    std::vector<std::int8_t> plain_cls(plain.image.size());
    const pixel_classification want =
        classify_pixels(2, 2, seg, 40, 36, plain.image, plain.dark, plain.background, plain.gain, 3.0f, 3.0f, plain_cls);
    ASSERT_GT(want.strong, 0);
    ASSERT_NEAR(want.scale, 0.0012f, 0.0003f);  // the table is 1000 times the photons, hot pixels add
    struct pedestal_case {
        const char* name;
        std::int32_t top, bottom;  // pedestal of the upper and the lower half of the grid rows
    };
    for (const pedestal_case c : {pedestal_case{"uniform 40", 40, 40}, pedestal_case{"halves 20 and 95", 20, 95}}) {
        test_frame fr = plain;
        const std::int32_t gw = grid_extent(fr.nx), gh = grid_extent(fr.ny);
        for (std::int32_t y = 1; y <= fr.ny; ++y)
            for (std::int32_t x = 1; x <= fr.nx; ++x) {
                const std::int32_t add = (y - 2) / 4 < gh / 2 ? c.top : c.bottom;
                std::int32_t& v = fr.image[static_cast<std::size_t>((y - 1) * fr.nx + x - 1)];
                if (v >= 0) v += add;
            }
        for (std::int32_t i = 0; i < gw * gh; ++i) fr.dark[static_cast<std::size_t>(i)] += i / gw < gh / 2 ? c.top : c.bottom;
        std::vector<std::int8_t> cls(fr.image.size());
        const pixel_classification r =
            classify_pixels(2, 2, seg, 40, 36, fr.image, fr.dark, fr.background, fr.gain, 3.0f, 3.0f, cls);
        EXPECT_FLOAT_EQ(r.scale, want.scale) << c.name;
        EXPECT_EQ(r.strong, want.strong) << c.name;
        EXPECT_EQ(cls, plain_cls) << c.name;
    }
}

}  // namespace
