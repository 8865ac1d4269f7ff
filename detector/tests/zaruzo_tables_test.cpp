// The tables of the final background step: the resolution window at its exact limits, the
// box half-widths, the box smoothing against a brute-force mean, the ABS image, and the shade
// of the pooled background frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <tuple>
#include <vector>

#include "detector/ice_rings.hpp"
#include "detector/zaruzo_tables.hpp"
#include "formats/correction_grid.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/threads.hpp"

using namespace qem::detector;
namespace formats = qem::formats;
using qem::control::resolution_range;
using qem::toolkit::segment_geometry_record;

namespace {

// The smoothed value of pixel (x, y) straight from the definition: the mean of the
// non-negative values (as single-precision reals) in the box around the nearest pixel that is
// hx and hy inside the image, rounded half away from zero; negative pixels keep their value.
std::vector<std::int32_t> brute_force_smooth(int hx, int hy, int nx, int ny, const std::vector<std::int32_t>& src)
{
    if (nx < 2 * hx + 1 || ny < 2 * hy + 1) return src;
    std::vector<std::int32_t> dst(src.size());
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const std::int32_t v = src[static_cast<std::size_t>((y - 1) * nx + x - 1)];
            if (v < 0) {
                dst[static_cast<std::size_t>((y - 1) * nx + x - 1)] = v;
                continue;
            }
            const int cx = std::clamp(x, hx + 1, nx - hx), cy = std::clamp(y, hy + 1, ny - hy);
            long double sum = 0;
            long long count = 0;
            for (int yy = cy - hy; yy <= cy + hy; ++yy)
                for (int xx = cx - hx; xx <= cx + hx; ++xx) {
                    const std::int32_t w = src[static_cast<std::size_t>((yy - 1) * nx + xx - 1)];
                    if (w >= 0) {
                        sum += static_cast<float>(w);
                        ++count;
                    }
                }
            const long double r = count ? std::round(sum / count) : -3;
            dst[static_cast<std::size_t>((y - 1) * nx + x - 1)] =
                r > 2147483647.0L ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(r);
        }
    return dst;
}

// Random image with about a fifth of its pixels marked -3 or -2, and values spread widely so
// that means fall on halves now and then.
std::vector<std::int32_t> random_image(std::mt19937& rng, int nx, int ny, std::int32_t max_value)
{
    std::uniform_int_distribution<std::int32_t> value(0, max_value), mark(0, 9);
    std::vector<std::int32_t> img(static_cast<std::size_t>(nx * ny));
    for (std::int32_t& v : img) {
        const std::int32_t m = mark(rng);
        v = m == 0 ? -3 : (m == 1 ? -2 : value(rng));
    }
    return img;
}

}  // namespace

TEST(ResolutionWindow, LimitsAtTheirExactValues)
{
    // q = 1/d with d a power of two, so d*q is exactly 1 at the limits.
    const resolution_range rings[] = {{8.0f, 4.0f}};
    const resolution_window w{16.0f, 2.0f, rings};
    const float up = 1.0f, down = 0.0f;
    struct q_case {
        float q;
        bool accepted;
        const char* what;
    } cases[] = {
        {1.0f / 16.0f, false, "d = d_low is excluded"},
        {std::nextafter(1.0f / 16.0f, up), true, "just inside d_low"},
        {0.5f, true, "d = d_high is kept"},
        {std::nextafter(0.5f, up), false, "just beyond d_high"},
        {1.0f / 8.0f, true, "d at the ring's first value is kept"},
        {std::nextafter(1.0f / 8.0f, up), false, "just inside the ring"},
        {0.2f, false, "inside the ring"},
        {std::nextafter(0.25f, down), false, "just inside the ring's second value"},
        {0.25f, true, "d at the ring's second value is kept"},
        {0.0f, false, "d = infinity"},
    };
    for (const q_case& c : cases) EXPECT_EQ(w.accepts(c.q), c.accepted) << c.what;

    // High-resolution limit 0 removes nothing; the example ring (3.93, 3.87).
    const resolution_range ring[] = {{3.93f, 3.87f}};
    const resolution_window open{20.0f, 0.0f, ring};
    EXPECT_TRUE(open.accepts(1.0f / 0.5f));
    EXPECT_TRUE(open.accepts(1.0f / 3.86f));
    EXPECT_FALSE(open.accepts(1.0f / 3.9f));
    EXPECT_TRUE(open.accepts(1.0f / 3.94f));
    EXPECT_FALSE(open.accepts(1.0f / 25.0f));
}

TEST(Smooth, HalfWidthsOfTheBox)
{
    const std::pair<float, std::int32_t> cases[] = {
        {0.172f, 15}, {1.0f, 3}, {0.05f, 25}, {0.2f, 13}, {0.5f, 5}, {0.075f, 25}, {2.0f, 3}, {0.1f, 25}};
    for (auto [q, h] : cases) EXPECT_EQ(smoothing_half_width(q), h) << q;
}

TEST(Smooth, InPlaceEqualsOutOfPlaceEqualsBruteForce)
{
    std::mt19937 rng(2024);
    struct size_case {
        int nx, ny, hx, hy;
    } cases[] = {
        {17, 13, 3, 3}, {40, 9, 3, 4},  // the box as high as the image
        {9, 30, 4, 3}, {25, 25, 0, 2}, {31, 7, 5, 1}, {12, 12, 5, 5}, {1, 5, 0, 2},
        {6, 20, 3, 3},  // narrower than one box: copied
        {20, 6, 3, 3},
    };
    for (const size_case& c : cases)
        for (std::int32_t max_value : {20, 30000, std::numeric_limits<std::int32_t>::max()}) {
            const std::vector<std::int32_t> src = random_image(rng, c.nx, c.ny, max_value);
            std::vector<std::int32_t> out(src.size(), 12345), in_place = src;
            smooth(c.hx, c.hy, c.nx, c.ny, src, out);
            smooth(c.hx, c.hy, c.nx, c.ny, in_place, in_place);
            const std::vector<std::int32_t> expected = brute_force_smooth(c.hx, c.hy, c.nx, c.ny, src);
            EXPECT_EQ(out, expected) << c.nx << "x" << c.ny << " box " << c.hx << "," << c.hy << " max " << max_value;
            EXPECT_EQ(in_place, expected) << c.nx << "x" << c.ny << " box " << c.hx << "," << c.hy;
        }
}

TEST(Smooth, EdgesTakeTheNearestFullBox)
{
    // A ramp along x, 7 x 3, box 3 x 3: columns 1 and 2 take the box at column 2, columns 6
    // and 7 the box at column 6; every row takes the box of row 2. A -3 stays -3.
    const int nx = 7, ny = 3;
    std::vector<std::int32_t> img(static_cast<std::size_t>(nx * ny));
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) img[static_cast<std::size_t>(y * nx + x)] = 10 * (x + 1);
    img[3] = -3;  // pixel (4, 1)
    smooth(1, 1, nx, ny, img, img);
    // Box means over rows 1..3: centre 2: 180/9 = 20; 3: (270-40)/8 = 28.75; 4: (360-40)/8 = 40;
    // 5: (450-40)/8 = 51.25; 6: 540/9 = 60.
    const std::vector<std::int32_t> row1(img.begin(), img.begin() + nx);
    EXPECT_EQ(row1, (std::vector<std::int32_t>{20, 20, 29, -3, 51, 60, 60}));
    const std::vector<std::int32_t> row3(img.begin() + 2 * nx, img.end());
    EXPECT_EQ(row3, (std::vector<std::int32_t>{20, 20, 29, 40, 51, 60, 60}));
}

namespace {

// Segment records by hand: position (x, y) maps to x*a + y*b + c.
segment_geometry_record segment(int x1, int x2, int y1, int y2, qem::toolkit::vec3 a, qem::toolkit::vec3 b,
                                qem::toolkit::vec3 c)
{
    segment_geometry_record s;
    s.x1 = x1;
    s.x2 = x2;
    s.y1 = y1;
    s.y2 = y2;
    s.a = a;
    s.b = b;
    s.c = c;
    return s;
}

std::size_t grid_size(int nx, int ny) { return static_cast<std::size_t>(((nx - 2) / 4 + 1) * ((ny - 2) / 4 + 1)); }

pixel_resolution_map map_of(int nx, int ny, const std::vector<segment_geometry_record>& segs, qem::toolkit::vec3 s0,
                            float lambda, const std::vector<std::int32_t>& xcorr,
                            const std::vector<std::int32_t>& ycorr)
{
    qem::toolkit::diffraction_parameters geometry;
    geometry.nx = nx;
    geometry.ny = ny;
    geometry.incident_beam = s0;
    geometry.wavelength = lambda;
    return make_pixel_resolution_map(geometry, segs, xcorr, ycorr);
}

}  // namespace

TEST(Cortbl, OneShellRatiosToItsMean)
{
    // All pixels look along nearly one direction, 60 degrees from the beam: one shell, whose
    // mean is the mean of every accepted background value.
    const int nx = 30, ny = 20;
    const std::vector<segment_geometry_record> segs = {
        segment(1, 24, 1, ny, {1e-6f, 0, 0}, {0, 1e-6f, 0}, {86.60254f, 0, 50.0f})};
    const qem::toolkit::vec3 s0{0, 0, 1};
    const std::vector<std::int32_t> corr(grid_size(nx, ny), 0);
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::int32_t> value(0, 50000);
    std::vector<std::int32_t> bkg(static_cast<std::size_t>(nx * ny));
    for (std::int32_t& v : bkg) v = value(rng);
    bkg[0] = -3;
    bkg[1] = -2;
    std::vector<std::int32_t> abs_image(bkg.size(), 777);
    const resolution_window window{20.0f, 0.0f, {}};
    const formats::resolution_limits r =
        make_abs_table(map_of(nx, ny, segs, s0, 1.0f, corr, corr), window, bkg, abs_image);
    EXPECT_NEAR(r.d_max, 1.0, 1e-5);  // 2 theta = 60 degrees, d = lambda
    EXPECT_NEAR(r.d_min, 1.0, 1e-5);

    double sum = 0;
    int count = 0;
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= 24; ++x)
            if (bkg[static_cast<std::size_t>((y - 1) * nx + x - 1)] >= 0) {
                sum += bkg[static_cast<std::size_t>((y - 1) * nx + x - 1)];
                ++count;
            }
    const float mean = static_cast<float>(sum / count);
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const std::size_t i = static_cast<std::size_t>((y - 1) * nx + x - 1);
            if (x > 24 || bkg[i] < 0) {
                // Outside every window, or excluded already: -3, also where BKGINIT is >= 0.
                EXPECT_EQ(abs_image[i], -3) << x << "," << y;
            } else {
                EXPECT_EQ(abs_image[i], std::lround(static_cast<float>(bkg[i]) * 10000.0f / mean)) << x << "," << y;
            }
        }
}

TEST(Cortbl, SinglePixelShellsLowMeansAndTheUpperLimit)
{
    const qem::toolkit::vec3 s0{0, 0, 1};
    const resolution_window window{20.0f, 0.0f, {}};
    {
        // One accepted pixel: its shell mean is its own value, ratio 10000. A shell whose
        // mean is below 1 (all zero) gives 10000 as well.
        const int nx = 8, ny = 2;
        const std::vector<segment_geometry_record> segs = {segment(3, 3, 1, 1, {0, 0, 0}, {0, 0, 0}, {86.60254f, 0, 50}),
                                                           segment(1, nx, 2, 2, {1e-6f, 0, 0}, {0, 0, 0}, {0, 50, 50})};
        std::vector<std::int32_t> bkg(static_cast<std::size_t>(nx * ny), 0);
        bkg[2] = 4321;
        std::vector<std::int32_t> abs_image(bkg.size());
        const std::vector<std::int32_t> corr(grid_size(nx, ny), 0);
        make_abs_table(map_of(nx, ny, segs, s0, 1.0f, corr, corr), window, bkg, abs_image);
        EXPECT_EQ(abs_image[2], 10000);
        for (int x = 0; x < nx; ++x) EXPECT_EQ(abs_image[static_cast<std::size_t>(nx + x)], 10000) << x;
        EXPECT_EQ(abs_image[0], -3);  // row 1 outside the one-pixel window
    }
    {
        // 250000 pixels in one shell, one of them at 2e9 among ones: its ratio is beyond the
        // 32-bit range and stops at 2147483647.
        const int nx = 1000, ny = 250;
        const std::vector<segment_geometry_record> segs = {
            segment(1, nx, 1, ny, {1e-7f, 0, 0}, {0, 1e-7f, 0}, {86.60254f, 0, 50})};
        std::vector<std::int32_t> bkg(static_cast<std::size_t>(nx * ny), 1);
        bkg[777] = 2000000000;
        std::vector<std::int32_t> abs_image(bkg.size());
        const std::vector<std::int32_t> corr(grid_size(nx, ny), 0);
        make_abs_table(map_of(nx, ny, segs, s0, 1.0f, corr, corr), window, bkg, abs_image);
        EXPECT_EQ(abs_image[777], std::numeric_limits<std::int32_t>::max());
        EXPECT_EQ(abs_image[778], 1);  // 1 * 10000 / 8000.99
    }
}

TEST(Cortbl, ResolutionWindowOnAFlatDetector)
{
    // Flat detector normal to the beam, 1 mm pixels at 60 mm, beam foot at (0.5, 0.5) off the
    // corner; the X correction of +0.5 pixel is applied. Limits are set halfway between the d
    // values of neighbouring pixels, so rounding cannot move a pixel across.
    const int nx = 48, ny = 36;
    const float lambda = 1.5f;
    std::vector<segment_geometry_record> segs(1);
    segs[0].x1 = 1;
    segs[0].x2 = nx;
    segs[0].y1 = 1;
    segs[0].y2 = ny;
    ASSERT_GT(qem::toolkit::det2lab(1.0f, 1.0f, 0.5f, 0.5f, 60.0f, qem::toolkit::identity_matrix3, segs), 0.0f);
    const qem::toolkit::vec3 s0{0, 0, 1.0f / lambda};
    std::vector<std::int32_t> xcorr(grid_size(nx, ny), 5), ycorr(grid_size(nx, ny), 0);

    std::vector<double> d(static_cast<std::size_t>(nx * ny));
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const double r = std::hypot(x + 0.5 - 0.5, y - 0.5);
            d[static_cast<std::size_t>((y - 1) * nx + x - 1)] = lambda / (2 * std::sin(0.5 * std::atan2(r, 60.0)));
        }
    std::vector<double> sorted = d;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end(), [](double a, double b) { return b - a < 1e-9; }), sorted.end());
    auto between = [&](std::size_t k) { return static_cast<float>(0.5 * (sorted[k] + sorted[k + 1])); };
    const std::size_t n = sorted.size();
    const float d_high = between(n / 10), d_low = between(n - n / 10);
    const resolution_range rings[] = {{between(n / 2 + 20), between(n / 2)}};
    const resolution_window window{d_low, d_high, rings};

    std::vector<std::int32_t> bkg(d.size(), 1000), abs_image(d.size());
    const formats::resolution_limits r =
        make_abs_table(map_of(nx, ny, segs, s0, lambda, xcorr, ycorr), window, bkg, abs_image);
    double d_max = 0, d_min = 1e30;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const bool inside = d[i] >= d_high && d[i] < d_low && !(d[i] > rings[0].second && d[i] < rings[0].first);
        ASSERT_EQ(abs_image[i] >= 0, inside) << i << " d " << d[i];
        if (inside) {
            EXPECT_EQ(abs_image[i], 10000);  // a uniform background
            d_max = std::max(d_max, d[i]);
            d_min = std::min(d_min, d[i]);
        }
    }
    EXPECT_NEAR(r.d_max, d_max, 1e-4 * d_max);
    EXPECT_NEAR(r.d_min, d_min, 1e-4 * d_min);

    // No wavelength: nothing is accepted, the range is (0, 1).
    const formats::resolution_limits none =
        make_abs_table(map_of(nx, ny, segs, s0, 0.0f, xcorr, ycorr), window, bkg, abs_image);
    EXPECT_EQ(none.d_max, 0.0f);
    EXPECT_EQ(none.d_min, 1.0f);
    EXPECT_TRUE(std::all_of(abs_image.begin(), abs_image.end(), [](std::int32_t v) { return v == -3; }));
}

TEST(Cortbl, AnyThreadCountGivesTheSameTables)
{
    // Two overlapping windows with their own geometry, varied corrections and a background
    // with marks: the ABS image, its smoothing, the range and the shaded strips are the same for
    // 1, 2, 3 and 8 threads (rows of a window and bands of the image shared among them).
    const int nx = 57, ny = 43;
    const float lambda = 1.2f;
    std::vector<segment_geometry_record> segs(2);
    segs[0].x1 = 1, segs[0].x2 = 40, segs[0].y1 = 1, segs[0].y2 = ny;
    segs[1].x1 = 30, segs[1].x2 = nx, segs[1].y1 = 5, segs[1].y2 = 38;
    ASSERT_GT(qem::toolkit::det2lab(0.5f, 0.5f, 20.3f, 17.8f, 40.0f, qem::toolkit::identity_matrix3, segs), 0.0f);
    const qem::toolkit::vec3 s0{0.01f, 0, 1.0f / lambda};
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> corr(-15, 15), value(0, 40000);
    std::vector<std::int32_t> xcorr(grid_size(nx, ny)), ycorr(grid_size(nx, ny));
    for (std::size_t p = 0; p < xcorr.size(); ++p) xcorr[p] = corr(rng), ycorr[p] = corr(rng);
    std::vector<std::int32_t> bkg(static_cast<std::size_t>(nx * ny));
    for (std::size_t i = 0; i < bkg.size(); ++i) bkg[i] = i % 29 == 0 ? -3 : (i % 31 == 0 ? -2 : value(rng));
    const resolution_range rings[] = {{3.0f, 2.8f}};
    const resolution_window window{40.0f, 1.5f, rings};

    auto tables = [&](int threads) {
        qem::threads::thread_count_scope scope(threads);
        std::vector<std::int32_t> abs_image(bkg.size()), smoothed(bkg.size());
        const formats::resolution_limits r =
            make_abs_table(map_of(nx, ny, segs, s0, lambda, xcorr, ycorr), window, bkg, abs_image);
        smooth(4, 3, nx, ny, abs_image, smoothed);
        // Against a table without marks, lest every narrow box reach one.
        const std::vector<std::int32_t> unmarked(bkg.size(), 0);
        const std::vector<std::uint8_t> strips = find_shaded_strips(3, 2, nx, ny, 9000.0f, unmarked, abs_image);
        return std::make_tuple(abs_image, smoothed, r.d_max, r.d_min, strips);
    };
    const auto one = tables(1);
    EXPECT_GT(std::count_if(std::get<0>(one).begin(), std::get<0>(one).end(), [](std::int32_t v) { return v > 0; }),
              nx * ny / 2);
    const std::vector<std::uint8_t>& strips = std::get<4>(one);
    EXPECT_GT(std::count(strips.begin(), strips.end(), 1), 0);
    EXPECT_LT(std::count(strips.begin(), strips.end(), 1), nx * ny / 2);
    for (int threads : {2, 3, 8}) EXPECT_EQ(tables(threads), one) << threads << " threads";
}

TEST(ShadedStrips, NarrowHalfWidths)
{
    // A quarter of the wide half-width, rounded, at least 2.
    const std::pair<std::int32_t, std::int32_t> cases[] = {{3, 2}, {5, 2}, {9, 2}, {10, 3}, {13, 3}, {14, 4}, {15, 4}, {25, 6}};
    for (auto [wide, narrow] : cases) EXPECT_EQ(strip_half_width(wide), narrow) << wide;
}

namespace {

// Unsmoothed ABS images as the initial background of INIT makes them: every pixel interpolated
// between estimates on a grid of 4 pixels, each estimate the mean of `photons` counts over its box.
constexpr int strip_nx = 64, strip_ny = 64;
constexpr std::int32_t strip_low = 6000;

std::size_t strip_at(int x, int y) { return static_cast<std::size_t>((y - 1) * strip_nx + x - 1); }

std::vector<double> estimate_noise(std::mt19937& rng, double photons)
{
    const int gw = strip_nx / 4 + 2, gh = strip_ny / 4 + 2;
    std::poisson_distribution<int> counts(photons);
    std::vector<double> grid(static_cast<std::size_t>(gw * gh));
    for (double& g : grid) g = counts(rng) / photons;
    std::vector<double> f(static_cast<std::size_t>(strip_nx * strip_ny));
    for (int y = 1; y <= strip_ny; ++y)
        for (int x = 1; x <= strip_nx; ++x) {
            const int c = x / 4, r = y / 4;
            const double u = (x % 4) / 4.0, v = (y % 4) / 4.0;
            auto g = [&](int cc, int rr) { return grid[static_cast<std::size_t>(rr * gw + cc)]; };
            f[strip_at(x, y)] = (1 - v) * ((1 - u) * g(c, r) + u * g(c + 1, r)) + v * ((1 - u) * g(c, r + 1) + u * g(c + 1, r + 1));
        }
    return f;
}

// The ratio image of factors, -3 where `excluded`.
std::vector<std::int32_t> ratio_image(const std::vector<double>& factor, const std::vector<char>& excluded)
{
    std::vector<std::int32_t> r(factor.size());
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = excluded[i] ? -3 : static_cast<std::int32_t>(std::lround(10000 * factor[i]));
    return r;
}

// A strip of `width` columns from column x0 (or rows from y0 when `across_y`) shaded to 2 %, its
// edges blurred as INIT's box of 7 pixels blurs them.
void shade_strip(std::vector<double>& factor, int first, int width, bool across_y)
{
    auto shade = [&](int i) { return i >= first && i < first + width ? 0.02 : 1.0; };
    for (int y = 1; y <= strip_ny; ++y)
        for (int x = 1; x <= strip_nx; ++x) {
            const int i = across_y ? y : x;
            double s = 0;
            for (int k = i - 3; k <= i + 3; ++k) s += shade(k);
            factor[strip_at(x, y)] *= s / 7;
        }
}

int count_marks(const std::vector<std::uint8_t>& marks) { return static_cast<int>(std::count(marks.begin(), marks.end(), 1)); }

}  // namespace

TEST(ShadedStrips, StripsOfFourToEightPixelsAreFoundThatTheWideBoxKeeps)
{
    // Wide half-width 10 (0.25 mm pixels), narrow 3. The strip's pixels and at most the two next
    // to each of its sides are marked; the wide box alone leaves the strip above the limit.
    const int hx = 10, sx = strip_half_width(hx);
    ASSERT_EQ(sx, 3);
    struct strip_case {
        int first, width;
        bool across_y;
    } cases[] = {{30, 4, false}, {20, 6, false}, {40, 8, false}, {25, 5, true}, {33, 8, true}};
    std::mt19937 rng(41);
    for (const strip_case& c : cases) {
        std::vector<double> factor = estimate_noise(rng, 500);
        shade_strip(factor, c.first, c.width, c.across_y);
        const std::vector<char> excluded(factor.size(), 0);
        const std::vector<std::int32_t> ratios = ratio_image(factor, excluded);
        std::vector<std::int32_t> wide(ratios.size());
        smooth(hx, hx, strip_nx, strip_ny, ratios, wide);
        const std::vector<std::uint8_t> marks = find_shaded_strips(sx, sx, strip_nx, strip_ny, strip_low, ratios, ratios);
        int kept_by_wide = 0;
        for (int y = 1; y <= strip_ny; ++y)
            for (int x = 1; x <= strip_nx; ++x) {
                const int i = c.across_y ? y : x;
                const bool in_strip = i >= c.first && i < c.first + c.width;
                const bool far = i < c.first - 2 || i >= c.first + c.width + 2;
                if (in_strip) {
                    EXPECT_EQ(marks[strip_at(x, y)], 1) << c.width << " at " << x << "," << y;
                    kept_by_wide += wide[strip_at(x, y)] >= strip_low;
                } else if (far) {
                    EXPECT_EQ(marks[strip_at(x, y)], 0) << c.width << " at " << x << "," << y;
                }
            }
        EXPECT_GT(kept_by_wide, 0) << "width " << c.width << ": the wide box finds the strip by itself";
    }
}

TEST(ShadedStrips, CleanImagesLoseNothing)
{
    // Background estimates of 250 photons (5 photons a pixel over the background frames), with
    // and without two module gaps crossing each other. Next to a gap INIT's values fall, to 55 %
    // at the gap's edge, and most at the crossing: the narrow box there lies below the limit, but
    // those pixels are not tested.
    auto edge = [](int i, int g1, int g2) {
        static const double fall[] = {0.55, 0.65, 0.75, 0.85};
        if (i < g1 && g1 - i <= 4) return fall[g1 - i - 1];
        if (i > g2 && i - g2 <= 4) return fall[i - g2 - 1];
        return 1.0;
    };
    std::mt19937 rng(43);
    for (const bool gaps : {false, true}) {
        for (int image = 0; image < 5; ++image) {
            std::vector<double> factor = estimate_noise(rng, 250);
            std::vector<char> excluded(factor.size(), 0);
            if (gaps) {
                for (int y = 1; y <= strip_ny; ++y)
                    for (int x = 1; x <= strip_nx; ++x) {
                        excluded[strip_at(x, y)] = (x >= 30 && x <= 34) || (y >= 26 && y <= 32);
                        factor[strip_at(x, y)] *= edge(x, 30, 34) * edge(y, 26, 32);
                    }
            }
            const std::vector<std::int32_t> ratios = ratio_image(factor, excluded);
            const std::vector<std::uint8_t> marks = find_shaded_strips(3, 3, strip_nx, strip_ny, strip_low, ratios, ratios);
            EXPECT_EQ(count_marks(marks), 0) << (gaps ? "gaps" : "no gaps") << ", image " << image;
            if (gaps && image == 0) {
                std::vector<std::int32_t> narrow(ratios.size());
                smooth(3, 3, strip_nx, strip_ny, ratios, narrow);
                EXPECT_LT(narrow[strip_at(29, 25)], strip_low) << "the fixture's crossing is not low enough to test";
            }
        }
    }
}

TEST(ShadedStrips, AStripAcrossAGapIsFoundUpToTheGap)
{
    // A strip of 6 columns crossing a module gap of rows 30 .. 34: its untested pixels next to the
    // gap go with the strip found beyond them.
    std::mt19937 rng(47);
    std::vector<double> factor = estimate_noise(rng, 500);
    shade_strip(factor, 20, 6, false);
    std::vector<char> excluded(factor.size(), 0);
    for (int y = 30; y <= 34; ++y)
        for (int x = 1; x <= strip_nx; ++x) excluded[strip_at(x, y)] = 1;
    const std::vector<std::int32_t> ratios = ratio_image(factor, excluded);
    const std::vector<std::uint8_t> marks = find_shaded_strips(3, 3, strip_nx, strip_ny, strip_low, ratios, ratios);
    // Beyond the strip the marks reach two pixels, and four in the untested rows next to the gap.
    for (int y = 1; y <= strip_ny; ++y) {
        const int reach = y >= 27 && y <= 37 ? 4 : 2;
        for (int x = 1; x <= strip_nx; ++x) {
            const std::uint8_t m = marks[strip_at(x, y)];
            if (x >= 20 && x < 26 && !excluded[strip_at(x, y)]) {
                EXPECT_EQ(m, 1) << x << "," << y;
            } else if (x < 20 - reach || x >= 26 + reach) {
                EXPECT_EQ(m, 0) << x << "," << y;
            }
        }
    }
}

namespace {

// Pooled background frames of a 120 x 100 detector with gain 2 and a dark current of 3 per
// frame: Poisson photons of mean `photons` per pixel over the frames, a vertical arm of
// `arm` pixels (columns 60 .. 60 + arm - 1, from row 30 down) at 2 % of that, a module gap at
// rows 50 .. 55 (-3), and, with `spot`, a reflection of 400 photons on the arm at row 70.
struct pooled_case {
    const char* what;
    double photons;
    int arm;
    bool spot;
};

constexpr int shade_nx = 120, shade_ny = 100, shade_frames = 10;

bool on_arm(const pooled_case& c, int x, int y) { return c.arm > 0 && y >= 30 && x >= 60 && x < 60 + c.arm; }
bool in_module_gap(int y) { return y >= 50 && y <= 55; }

pooled_frames pooled_image(const pooled_case& c, unsigned seed)
{
    std::mt19937 rng(seed);
    pooled_frames p;
    p.frames = shade_frames;
    p.sum.resize(static_cast<std::size_t>(shade_nx * shade_ny));
    for (int y = 1; y <= shade_ny; ++y)
        for (int x = 1; x <= shade_nx; ++x) {
            double mean = on_arm(c, x, y) ? 0.02 * c.photons : c.photons;
            if (c.spot && std::hypot(x - 61.0, y - 70.0) < 3) mean += 400.0 / 28.0;
            const int n = std::poisson_distribution<int>(mean)(rng);
            p.sum[static_cast<std::size_t>((y - 1) * shade_nx + x - 1)] =
                in_module_gap(y) ? -3 : shade_frames * 3 + 2 * n;
        }
    return p;
}

}  // namespace

TEST(ShadeInFrames, ArmsOfFourPixelsAndMoreAreFoundAtAFewPhotonsAndCleanFramesLoseNothing)
{
    // The table expects the photons of the clean frames everywhere (levels in 1000 times pixel
    // values per frame). Every pixel of an arm is found, across the gap, under the reflection
    // and at a photon or two per pixel over all frames; nothing farther than 5 pixels from it
    // is (the box of 9 pixels takes a pixel beside the edge, its neighbours go with it, and the
    // gap that a reflection cuts is closed); clean frames, however few their photons, lose no
    // pixel.
    const pooled_case cases[] = {
        {"clean, 30 photons", 30, 0, false},   {"clean, 2 photons", 2, 0, false},
        {"clean, 0.3 photons", 0.3, 0, false}, {"clean with a reflection", 2, 0, true},
        {"arm of 4, 30 photons", 30, 4, false}, {"arm of 4 under a reflection", 30, 4, true},
        {"arm of 8, 1.5 photons", 1.5, 8, false}, {"arm of 8 under a reflection, 3 photons", 3, 8, true},
        {"arm of 4 under a reflection, 3 photons", 3, 4, true},
    };
    const formats::correction_grid grid = formats::make_correction_grid(shade_nx, shade_ny);
    const std::vector<std::int32_t> dark(grid.size(), 3), gain(grid.size(), 2000);
    const std::int32_t half_widths[] = {2, 4};
    for (const pooled_case& c : cases)
        for (unsigned seed = 1; seed <= 4; ++seed) {
            const pooled_frames p = pooled_image(c, seed);
            const std::vector<float> level(p.sum.size(), static_cast<float>(1000.0 * 2 * c.photons / shade_frames));
            const std::vector<std::uint8_t> shade =
                find_shade_in_frames(shade_nx, shade_ny, half_widths, 0.6f, {&p, level, dark, gain});
            int found = 0, missed = 0, beyond = 0;
            for (int y = 1; y <= shade_ny; ++y)
                for (int x = 1; x <= shade_nx; ++x) {
                    const bool s = shade[static_cast<std::size_t>((y - 1) * shade_nx + x - 1)] != 0;
                    if (in_module_gap(y)) continue;
                    if (on_arm(c, x, y)) {
                        found += s;
                        missed += !s;
                    } else if (s && !(c.arm > 0 && y >= 25 && x >= 55 && x < 65 + c.arm)) {
                        ++beyond;
                    }
                }
            EXPECT_EQ(missed, 0) << c.what << ", seed " << seed;
            EXPECT_EQ(beyond, 0) << c.what << ", seed " << seed;
            if (c.arm > 0) {
                EXPECT_GT(found, 60 * c.arm) << c.what;
            }
        }
}

TEST(ShadeInFrames, PixelsWithoutLevelGainOrFramesAreNotTested)
{
    // A dark region is no shade where the table expects nothing, where the gain is unknown, or
    // when no frame was read.
    const pooled_case c{"arm", 30, 8, false};
    const pooled_frames p = pooled_image(c, 5);
    const formats::correction_grid grid = formats::make_correction_grid(shade_nx, shade_ny);
    const std::vector<std::int32_t> dark(grid.size(), 3), gain(grid.size(), 2000), no_gain(grid.size(), -3);
    const std::vector<float> level(p.sum.size(), 6000.0f), no_level(p.sum.size(), -1.0f);
    const std::int32_t half_widths[] = {2, 4};
    const pooled_frames none;
    const auto marked = [&](const shade_evidence& e) {
        const std::vector<std::uint8_t> s = find_shade_in_frames(shade_nx, shade_ny, half_widths, 0.6f, e);
        return std::count(s.begin(), s.end(), 1);
    };
    EXPECT_GT(marked({&p, level, dark, gain}), 60 * 8);
    EXPECT_EQ(marked({&p, no_level, dark, gain}), 0);
    EXPECT_EQ(marked({&p, level, dark, no_gain}), 0);
    EXPECT_EQ(marked({&none, level, dark, gain}), 0);
}

TEST(ShadeInFrames, AnyThreadCountFindsTheSamePixels)
{
    // A detector wider than a block of columns and taller than a block of rows, so that the
    // column sums of every block continue those of the block above: several arms of shade, a
    // gap, reflections and pixels without level are found the same for 1, 2, 3 and 8 threads.
    const int nx = 530, ny = 300, frames = 8;
    std::mt19937 rng(29);
    pooled_frames p;
    p.frames = frames;
    p.sum.resize(static_cast<std::size_t>(nx * ny));
    std::vector<float> level(p.sum.size());
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const std::size_t i = static_cast<std::size_t>((y - 1) * nx + x - 1);
            const bool arm = (x >= 250 && x < 255 && y > 40) || (y >= 120 && y < 126 && x > 300) ||
                             (x >= 20 && x < 23 && y < 200);
            double mean = arm ? 0.1 : 3.0;
            if (std::hypot(x - 252.0, y - 150.0) < 3) mean += 40.0;
            p.sum[i] = y >= 140 && y < 144 ? -3 : frames * 3 + 2 * std::poisson_distribution<int>(mean)(rng);
            level[i] = x % 97 == 0 ? -1.0f : static_cast<float>(1000.0 * 2 * 3.0 / frames);
        }
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    const std::vector<std::int32_t> dark(grid.size(), 3), gain(grid.size(), 2000);
    const std::int32_t half_widths[] = {2, 6};
    const auto shade = [&](int threads) {
        qem::threads::thread_count_scope scope(threads);
        return find_shade_in_frames(nx, ny, half_widths, 0.6f, {&p, level, dark, gain});
    };
    const std::vector<std::uint8_t> one = shade(1);
    const auto found = std::count(one.begin(), one.end(), 1);
    EXPECT_GT(found, 5 * 260 + 6 * 230);
    EXPECT_LT(found, nx * ny / 4);
    for (int threads : {2, 3, 8}) EXPECT_EQ(shade(threads), one) << threads << " threads";
}

TEST(Cortbl, RingProfileLevelIsTheLowerQuartileOfItsSectors)
{
    // A flat detector normal to the beam (0.1 mm pixels at 60 mm, the beam in the middle), a
    // background of 1000 with a ring of 3000 from 14 to 15 mm, and reflections raising three
    // quarters of the turn about the beam (12 of the 16 sectors) by far more. The shells keep
    // the level of the sectors not raised: 3000 on the ring, 1000 off it.
    const int nx = 400, ny = 400;
    std::vector<segment_geometry_record> segs(1);
    segs[0].x1 = 1, segs[0].x2 = nx, segs[0].y1 = 1, segs[0].y2 = ny;
    ASSERT_GT(qem::toolkit::det2lab(0.1f, 0.1f, 200.5f, 200.5f, 60.0f, qem::toolkit::identity_matrix3, segs), 0.0f);
    const std::vector<std::int32_t> corr(grid_size(nx, ny), 0);
    const resolution_window window{20.0f, 0.0f, {}};
    std::vector<std::int32_t> bkg(static_cast<std::size_t>(nx * ny));
    std::vector<double> radius(bkg.size());
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const double u = (x - 200.5) * 0.1, v = (y - 200.5) * 0.1, r = std::hypot(u, v);
            const double turn = (std::atan2(v, u) + std::numbers::pi) / (2 * std::numbers::pi);
            const std::size_t i = static_cast<std::size_t>((y - 1) * nx + x - 1);
            radius[i] = r;
            bkg[i] = (r >= 14.0 && r < 15.0 ? 3000 : 1000) + (turn < 0.75 ? 1000000 : 0);
            if (i % 101 == 0) bkg[i] = -3;
        }
    const auto profile_with = [&](int threads) {
        qem::threads::thread_count_scope scope(threads);
        return fine_shell_profile(map_of(nx, ny, segs, {0, 0, 1}, 1.0f, corr, corr), window, bkg);
    };
    const background_profile p = profile_with(1);
    ASSERT_EQ(p.mean.size(), static_cast<std::size_t>(profile_shells_per_shell * nx + 1));
    EXPECT_DOUBLE_EQ(p.q_step, 2.0 / (profile_shells_per_shell * nx));
    int on_ring = 0, off_ring = 0;
    for (std::size_t k = 0; k < p.mean.size(); ++k) {
        if (p.count[k] == 0) continue;
        EXPECT_TRUE(p.mean[k] >= 1000.0 && p.mean[k] <= 3000.0) << k << " " << p.mean[k];
        on_ring += p.mean[k] == 3000.0;
        off_ring += p.mean[k] == 1000.0;
    }
    EXPECT_GE(on_ring, 8);  // 1 mm of shells 0.075 mm wide, less the two it shares with the ground
    EXPECT_GE(off_ring, 150);
    // Every pixel of the table has its shell; the marked ones and those below 20 Angstrom
    // (within 3 mm of the beam) have none.
    ASSERT_EQ(p.pixel_shell.size(), bkg.size());
    for (std::size_t i = 0; i < bkg.size(); ++i) {
        if (std::fabs(radius[i] - 3.0) < 0.1) continue;
        ASSERT_EQ(p.pixel_shell[i] > 0, bkg[i] >= 0 && radius[i] > 3.0) << i;
    }
    const background_profile q = profile_with(3);
    EXPECT_EQ(q.mean, p.mean);
    EXPECT_EQ(q.count, p.count);
    EXPECT_EQ(q.pixel_shell, p.pixel_shell);
}
