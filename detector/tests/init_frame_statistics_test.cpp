// Gain and background of a frame: single boxes with known sums, Poisson frames, and the
// running-sum scheme against direct box sums on a frame with two segments; the moving-box mean.
#include "detector/frame_statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "detector/tests/init_test_support.hpp"
#include "formats/correction_grid.hpp"

namespace qem::detector {
namespace {

struct grid_tables {
    std::vector<float> gain, bkg, work;
    explicit grid_tables(std::size_t n) : gain(n), bkg(n), work(n) {}
};

// Direct box sums at every representative pixel, the outlier rule with std::nth_element, and
// the moving-box mean by direct sums over each box.
void direct_fsmooth(int nbx, int nby, int w, int h, const std::vector<float>& in, std::vector<float>& out)
{
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            long double s = 0;
            int n = 0;
            for (int rr = std::max(0, r - nby); rr <= std::min(h - 1, r + nby); ++rr)
                for (int cc = std::max(0, c - nbx); cc <= std::min(w - 1, c + nbx); ++cc)
                    if (in[rr * w + cc] >= 0) {
                        s += in[rr * w + cc];
                        ++n;
                    }
            out[r * w + c] = n == 0 ? in[r * w + c] : static_cast<float>(s / n);
        }
}

float kth(std::vector<float> v, std::size_t k)
{
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k - 1), v.end());
    return v[k - 1];
}

void direct_gainbkg1(const std::vector<segment_window>& segs, int nx, int ny, int nbx, int nby,
                     const std::vector<std::int32_t>& frame, const std::vector<std::int32_t>& blank,
                     std::vector<float>& gain, std::vector<float>& bkg, bool program_fsmooth = false)
{
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    gain.assign(g.size(), -1.0f);
    bkg.assign(g.size(), -1.0f);
    std::vector<std::pair<float, float>> box(g.size());  // S0 and S1 of the points with a gain
    for (const auto& s : segs) {
        std::vector<float> list;
        for (int cy = 4; cy <= s[3]; cy += 4) {
            if (cy < s[2]) continue;
            for (int cx = 4; cx <= s[1]; cx += 4) {
                if (cx < s[0]) continue;
                double s0 = 0, s1 = 0, s2 = 0;
                for (int y = std::max(s[2], cy - nby); y <= std::min(s[3], cy + nby); ++y)
                    for (int x = std::max(s[0], cx - nbx); x <= std::min(s[1], cx + nbx); ++x) {
                        const std::int32_t v = frame[pixel_index(x, y, nx)];
                        if (v < 0) continue;
                        const double d = double(v) - blank[g.index_of(x, y)];
                        if (d < 0) continue;
                        s0 += 1;
                        s1 += d;
                        s2 += d * d;
                    }
                const std::size_t p = static_cast<std::size_t>(cy / 4 - 1) * g.width + (cx / 4 - 1);
                if (s0 > 2 && s1 == 0) bkg[p] = 0.0f;  // dark
                if (!(s1 > 0 && s0 > 2)) continue;
                const double m = s1 / s0;
                const float gg = static_cast<float>((s2 / s0 - m * m) * s0 / (s0 - 1) / m);
                if (!(gg > 0)) continue;
                gain[p] = gg;
                bkg[p] = static_cast<float>(m);
                box[p] = {static_cast<float>(s0), static_cast<float>(s1)};
                list.push_back(gg);
            }
        }
        if (list.empty()) continue;
        const std::size_t k = (list.size() + 1) / 2;
        const float med = kth(list, k);
        for (float& e : list) e = std::fabs(e - med);
        const float spread = 2.5f * 1.4826f * kth(list, k);
        for (int cy = 4; cy <= s[3]; cy += 4)
            for (int cx = 4; cx <= s[1]; cx += 4) {
                if (cy < s[2] || cx < s[0]) continue;
                const std::size_t p = static_cast<std::size_t>(cy / 4 - 1) * g.width + (cx / 4 - 1);
                if (gain[p] <= 0) {
                    gain[p] = med;
                    if (bkg[p] != 0.0f) bkg[p] = -1.0f;
                    continue;
                }
                // The spread of the gain that counting noise gives a box of S0 pixels and S1 / med photons.
                const float noise = 2.5f * med * std::sqrt(2.0f / (box[p].first - 1.0f) + med / box[p].second);
                if (gain[p] >= med + std::max(spread, noise)) {
                    gain[p] = med;
                    bkg[p] = -1.0f;
                }
            }
    }
    std::vector<float> sm(g.size());
    if (program_fsmooth)
        smooth_table(nbx, nby, g.width, g.height, bkg, sm);
    else
        direct_fsmooth(nbx, nby, g.width, g.height, bkg, sm);
    for (std::size_t p = 0; p < g.size(); ++p)
        if (bkg[p] == -1.0f) bkg[p] = sm[p];
}

TEST(InitFrameStatistics, RunningSumsAgreeWithDirectBoxSums)
{
    // 61 x 47 pixels (not multiples of 4), two segments with a gap and an offset start, their
    // own gains, a varying dark current (in one case partly negative, which takes the sums of
    // 64-bit differences), marked pixels, pixels below the dark current and hot pixels that make
    // outlier gains.
    const int nx = 61, ny = 47;
    const std::vector<segment_window> segs = {{1, 28, 1, 47}, {33, 61, 6, 47}};
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    for (const std::int32_t dark_base : {5, -4}) {
        std::vector<std::int32_t> blank(g.size());
        for (std::size_t p = 0; p < blank.size(); ++p) blank[p] = dark_base + static_cast<std::int32_t>(p % 7);
        std::mt19937 rng(7);
        std::poisson_distribution<int> pois(30.0);
        std::vector<std::int32_t> frame(static_cast<std::size_t>(nx) * ny);
        for (int y = 1; y <= ny; ++y)
            for (int x = 1; x <= nx; ++x) {
                const double gain = x <= 30 ? 1.5 : 3.0;
                std::int32_t v = blank[g.index_of(x, y)] + static_cast<std::int32_t>(std::lround(gain * pois(rng)));
                if ((x * 7 + y * 3) % 53 == 0) v = -3;
                if ((x * 5 + y * 11) % 71 == 0) v = 2;        // below the dark current
                if ((x * 13 + y * 17) % 97 == 0) v += 4000;   // hot pixel
                frame[pixel_index(x, y, nx)] = v;
            }
        for (const auto& [nbx, nby] : {std::pair{3, 2}, std::pair{1, 4}, std::pair{0, 0}}) {
            grid_tables t(g.size());
            estimate_gain_background(segs, nx, ny, nbx, nby, frame, blank, t.gain, t.bkg, t.work);
            std::vector<float> eg, eb, exact_g, exact_b;
            direct_gainbkg1(segs, nx, ny, nbx, nby, frame, blank, eg, eb);
            // With smooth_table filling the missing backgrounds, every value is the same to the bit:
            // the box sums are exact, and the filled points take smooth_table's own means.
            direct_gainbkg1(segs, nx, ny, nbx, nby, frame, blank, exact_g, exact_b, true);
            int estimates = 0, filled = 0;
            for (std::size_t p = 0; p < g.size(); ++p) {
                EXPECT_EQ(t.gain[p], eg[p]) << "point " << p << " box " << nbx << "," << nby << " dark " << dark_base;
                EXPECT_NEAR(t.bkg[p], eb[p], 1e-5f * std::fabs(eb[p])) << "point " << p;
                EXPECT_EQ(t.bkg[p], exact_b[p]) << "point " << p << " box " << nbx << "," << nby;
                estimates += t.bkg[p] >= 0;
                filled += t.gain[p] == t.gain[0] && t.bkg[p] >= 0;
            }
            if (nbx > 0) {
                EXPECT_GT(estimates, static_cast<int>(g.size()) / 2);
                EXPECT_GT(filled, 0) << "no point was filled from its neighbours";
            }
        }
    }
}

TEST(InitFrameStatistics, HugeValuesKeepTheRunningWindow)
{
    // Pixels of 3e7 in the lower rows make the box sums of d^2 inexact in double precision:
    // from their rows on, the boxes are summed by the running window. The rows above are the
    // same as without them, and everything agrees with direct sums to rounding (the running
    // sums carry the rounding of the subtracted squares along their columns).
    const int nx = 48, ny = 60;
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    const std::vector<segment_window> segs = {{1, nx, 1, ny}};
    const std::vector<std::int32_t> blank(g.size(), 2);
    const std::vector<std::int32_t> plain = init_testing::poisson_frame(nx, ny, 2, 1.3, 40.0, 21);
    std::vector<std::int32_t> frame = plain;
    frame[pixel_index(20, 41, nx)] = 30000000;
    frame[pixel_index(33, 50, nx)] = 25000000;
    grid_tables t(g.size()), u(g.size());
    estimate_gain_background(segs, nx, ny, 3, 3, frame, blank, t.gain, t.bkg, t.work);
    estimate_gain_background(segs, nx, ny, 3, 3, plain, blank, u.gain, u.bkg, u.work);
    std::vector<float> eg, eb;
    direct_gainbkg1(segs, nx, ny, 3, 3, frame, blank, eg, eb);
    for (std::size_t p = 0; p < g.size(); ++p) {
        EXPECT_NEAR(t.gain[p], eg[p], 1e-4f * std::fabs(eg[p])) << "point " << p;
        EXPECT_NEAR(t.bkg[p], eb[p], 1e-5f * std::fabs(eb[p])) << "point " << p;
    }
    // Rows of representative pixels up to 32 see no huge pixel in their boxes (the median and
    // threshold differ, so only accepted estimates below both are compared).
    int compared = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < g.width; ++c) {
            const std::size_t p = static_cast<std::size_t>(r) * g.width + c;
            if (t.bkg[p] >= 0 && u.bkg[p] >= 0 && t.gain[p] != t.gain[0] && u.gain[p] != u.gain[0]) {
                EXPECT_EQ(t.gain[p], u.gain[p]) << "point " << p;
                ++compared;
            }
        }
    EXPECT_GT(compared, 20);
}

TEST(InitFrameStatistics, FilterMarksPixelsLikeTheCaller)
{
    // Pixels below the minimum valid value or untrusted in the mask count as marked, as if the
    // caller had set them to -3, and the frame itself is left alone.
    const int nx = 53, ny = 45;
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    const std::vector<segment_window> segs = {{1, 53, 1, 45}};
    const std::vector<std::int32_t> blank(g.size(), 3);
    std::vector<std::int32_t> frame = init_testing::poisson_frame(nx, ny, 3, 1.7, 25.0, 9);
    std::vector<std::int8_t> mask(frame.size(), 0);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (i % 37 == 0) mask[i] = -3;
        if (i % 41 == 0) frame[i] = 1;  // below the minimum of 2
    }
    std::vector<std::int32_t> marked = frame;
    for (std::size_t i = 0; i < frame.size(); ++i)
        if (marked[i] < 2 || mask[i] == -3) marked[i] = -3;
    const std::vector<std::int32_t> unchanged = frame;
    grid_tables a(g.size()), b(g.size());
    const pixel_filter filter{mask, 2};
    estimate_gain_background(segs, nx, ny, 2, 3, frame, blank, a.gain, a.bkg, a.work, &filter);
    estimate_gain_background(segs, nx, ny, 2, 3, marked, blank, b.gain, b.bkg, b.work);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.bkg, b.bkg);
    EXPECT_EQ(frame, unchanged);
}

TEST(InitFrameStatistics, KthSmallestAgreesWithSelection)
{
    struct kth_case {
        const char* what;
        std::vector<float> values;
    };
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> gains(0.8f, 1.2f);
    std::vector<float> many(5001);
    for (float& v : many) v = gains(rng);
    const kth_case cases[] = {
        {"one value", {2.5f}},
        {"all equal", {1.25f, 1.25f, 1.25f, 1.25f}},
        {"zeros and ties", {0.0f, 3.0f, 0.0f, 1.0f, 3.0f, 1.0f, 0.0f}},
        {"values sharing the high half of their bits", {1.0f, 1.0000001f, 1.0000002f, 1.0078125f, 0.9999999f}},
        {"wide range", {1e-30f, 7e20f, 3.0f, 1e-45f, 65504.0f, 0.5f}},
        {"many gains", many},
    };
    for (const auto& c : cases)
        for (std::size_t k = 1; k <= c.values.size(); k += std::max<std::size_t>(1, c.values.size() / 97)) {
            const std::vector<float> before = c.values;
            EXPECT_EQ(kth_smallest_non_negative(c.values, static_cast<std::int64_t>(k)), kth(c.values, k))
                << c.what << " k " << k;
            EXPECT_EQ(c.values, before) << c.what;
        }
}

TEST(InitFrameStatistics, FlatFrameGivesNoEstimate)
{
    const int nx = 40, ny = 36;
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    const std::vector<std::int32_t> frame(static_cast<std::size_t>(nx) * ny, 17), blank(g.size(), 7);
    grid_tables t(g.size());
    estimate_gain_background(std::vector<segment_window>{{1, nx, 1, ny}}, nx, ny, 3, 3, frame, blank, t.gain, t.bkg,
                             t.work);
    for (std::size_t p = 0; p < g.size(); ++p) {
        EXPECT_EQ(t.gain[p], -1.0f);
        EXPECT_EQ(t.bkg[p], -1.0f);
    }
}

TEST(InitFrameStatistics, PoissonFrameGivesGainAndMean)
{
    // Gain 1 on a dark current of 0 with mean 100; gain 2.5 on a dark current of 40.
    struct poisson_case {
        double gain, mu;
        std::int32_t dark;
    };
    for (const poisson_case c : {poisson_case{1.0, 100.0, 0}, poisson_case{2.5, 40.0, 40}}) {
        const int nx = 96, ny = 88;
        const formats::correction_grid g = formats::make_correction_grid(nx, ny);
        const auto frame = init_testing::poisson_frame(nx, ny, c.dark, c.gain, c.mu, 11);
        const std::vector<std::int32_t> blank(g.size(), c.dark);
        grid_tables t(g.size());
        estimate_gain_background(std::vector<segment_window>{{1, nx, 1, ny}}, nx, ny, 3, 3, frame, blank, t.gain, t.bkg,
                                 t.work);
        double sg = 0, sb = 0;
        int n = 0;
        for (int r = 0; r < 21; ++r)
            for (int col = 0; col < 23; ++col) {
                const std::size_t p = static_cast<std::size_t>(r) * g.width + col;
                ASSERT_GT(t.gain[p], 0.0f);
                ASSERT_GE(t.bkg[p], 0.0f);
                sg += t.gain[p];
                sb += t.bkg[p];
                ++n;
            }
        // One frame, boxes of 49 pixels: the means over 483 points are within a few per cent.
        EXPECT_NEAR(sg / n, c.gain, 0.05 * c.gain);
        EXPECT_NEAR(sb / n, c.gain * c.mu, 0.01 * c.gain * c.mu);
    }
}

TEST(InitFrameStatistics, FewPhotonsGiveTheTrueMeanAlsoBesideAGap)
{
    // Gain 1, dark current 0, rows 41 .. 46 a module gap (-1). Averaged as INIT averages them,
    // over the frames and over the points with an estimate, the backgrounds are the true mean
    // at any count, the points whose boxes reach into the gap included: dark boxes count with
    // their 0, and a gain of a few photons is not taken for an outlier by its counting noise.
    const int nx = 96, ny = 88;
    const auto in_gap = [](std::int32_t, std::int32_t y) { return y >= 41 && y <= 46; };
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    const std::vector<std::int32_t> blank(g.size(), 0);
    for (const double mu : {0.02, 0.1, 0.5, 5.0}) {
        // Enough frames for some 10000 photons in the boxes beside the gap.
        const int frames = static_cast<int>(std::ceil(10.0 / mu)) + 10;
        double sum[2] = {0, 0};
        int n[2] = {0, 0};
        for (int f = 0; f < frames; ++f) {
            const auto frame = init_testing::poisson_frame(nx, ny, 0, 1.0, mu, 100u + static_cast<unsigned>(f), in_gap);
            grid_tables t(g.size());
            estimate_gain_background(std::vector<segment_window>{{1, nx, 1, ny}}, nx, ny, 3, 3, frame, blank, t.gain,
                                     t.bkg, t.work);
            for (int r = 0; r < 21; ++r)
                for (int c = 0; c < 23; ++c) {
                    const std::size_t p = static_cast<std::size_t>(r) * g.width + c;
                    const int cy = 4 * r + 4;
                    if (in_gap(0, cy) || !(t.gain[p] > 0.0f && t.bkg[p] >= 0.0f)) continue;
                    const int beside = cy + 3 >= 41 && cy - 3 <= 46;
                    sum[beside] += t.bkg[p];
                    ++n[beside];
                }
        }
        ASSERT_GT(n[0], 200 * frames) << mu;
        ASSERT_GT(n[1], 30 * frames) << mu;
        EXPECT_NEAR(sum[0] / n[0], mu, 0.03 * mu) << mu;
        EXPECT_NEAR(sum[1] / n[1], mu, 0.05 * mu) << mu << " beside the gap";
    }
}

TEST(InitFrameStatistics, SingleBoxRules)
{
    // One 3 x 3 box (NBX = NBY = 1) around the representative pixel (8, 8) on a dark current of 10;
    // every other pixel is 0, below the dark current, and does not count. A segment with a single
    // accepted gain has it for its median, which is no outlier: the point keeps its background,
    // and the median fills the points without a gain. A box of pixels at the dark current is
    // dark: background 0 and no gain, which no point of the segment then has.
    struct box_case {
        const char* what;
        std::vector<std::int32_t> values;  // at (7,7), (8,7), (9,7), (7,8), ...
        double s0, s1, s2;                 // expected sums; s0 = 0 when no estimate
    };
    const box_case cases[] = {
        {"two valid pixels", {11, 13}, 0, 0, 0},
        {"three valid pixels", {11, 13, 15}, 3, 9, 35},
        {"a marked pixel does not count", {11, 13, 15, -3}, 3, 9, 35},
        {"a pixel below the dark current does not count", {11, 13, 15, 5}, 3, 9, 35},
        {"no signal", {-3, -3, -3}, 0, 0, 0},
        {"dark", {10, 10, 10, -3}, 3, 0, 0},
    };
    const int nx = 20, ny = 20;
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    const std::vector<std::int32_t> blank(g.size(), 10);
    for (const auto& c : cases) {
        std::vector<std::int32_t> frame(static_cast<std::size_t>(nx) * ny, 0);
        for (std::size_t i = 0; i < c.values.size(); ++i)
            frame[pixel_index(7 + static_cast<int>(i % 3), 7 + static_cast<int>(i / 3), nx)] = c.values[i];
        grid_tables t(g.size());
        estimate_gain_background(std::vector<segment_window>{{1, nx, 1, ny}}, nx, ny, 1, 1, frame, blank, t.gain, t.bkg,
                                 t.work);
        const std::size_t p = 1 * g.width + 1;
        if (c.s0 == 0 || c.s1 == 0) {
            for (std::size_t q = 0; q < g.size(); ++q) EXPECT_EQ(t.gain[q], -1.0f) << c.what;
            EXPECT_EQ(t.bkg[p], c.s0 == 0 ? -1.0f : 0.0f) << c.what;
            continue;
        }
        const double m = c.s1 / c.s0;
        const float expected = static_cast<float>((c.s2 / c.s0 - m * m) * c.s0 / (c.s0 - 1) / m);
        EXPECT_EQ(t.gain[p], expected) << c.what;
        EXPECT_EQ(t.gain[0], expected) << c.what << ": the median fills the points without a gain";
        EXPECT_EQ(t.bkg[p], static_cast<float>(m)) << c.what;
    }
}

TEST(InitFrameStatistics, BoxTooLargeForTheDetector)
{
    const int nx = 12, ny = 40;
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    const auto frame = init_testing::poisson_frame(nx, ny, 0, 1.0, 50.0, 3);
    const std::vector<std::int32_t> blank(g.size(), 0);
    grid_tables t(g.size());
    estimate_gain_background(std::vector<segment_window>{{1, nx, 1, ny}}, nx, ny, 6, 3, frame, blank, t.gain, t.bkg,
                             t.work);
    for (std::size_t p = 0; p < g.size(); ++p) {
        EXPECT_EQ(t.gain[p], -1.0f);
        EXPECT_EQ(t.bkg[p], -1.0f);
    }
}

TEST(InitFsmooth, IdentitySpreadAndDirectMeans)
{
    // NBX = NBY = 0 gives the input back, negative values included.
    const std::vector<float> in = {1.5f, -1.0f, 3.25f, 1e8f, 0.1f, -2.0f};
    std::vector<float> out(in.size());
    smooth_table(0, 0, 3, 2, in, out);
    EXPECT_EQ(out, in);

    // A single value 5 reaches every point within NBX columns and NBY rows.
    const int w = 9, h = 7;
    std::vector<float> one(w * h, -1.0f);
    one[3 * w + 4] = 5.0f;
    std::vector<float> spread(w * h);
    smooth_table(2, 1, w, h, one, spread);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            EXPECT_EQ(spread[r * w + c], std::abs(c - 4) <= 2 && std::abs(r - 3) <= 1 ? 5.0f : -1.0f) << c << "," << r;

    // Random values with gaps against direct sums over each box.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.5f, 300.0f);
    const int w2 = 31, h2 = 17;
    std::vector<float> v(w2 * h2), a(w2 * h2), b(w2 * h2);
    for (float& x : v) x = u(rng) < 0 ? -1.0f : u(rng);
    for (const auto& [bx, by] : {std::pair{3, 3}, std::pair{1, 5}, std::pair{40, 2}}) {
        smooth_table(bx, by, w2, h2, v, a);
        direct_fsmooth(bx, by, w2, h2, v, b);
        for (int i = 0; i < w2 * h2; ++i) EXPECT_NEAR(a[i], b[i], 1e-5f * std::fabs(b[i])) << i;
    }
}

}  // namespace
}  // namespace qem::detector
