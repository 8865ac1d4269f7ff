// The expected profile of a reflection part on a flat detector: the collapse of a reference
// profile onto an image's rotation range, its spread over the box through the reflection frame,
// the spot model, the rejected grids and shapes; and the intensity by summation and by fitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "integration/expected_profile.hpp"
#include "toolkit/erfint.hpp"

namespace {

namespace integration = qem::integration;
namespace toolkit = qem::toolkit;
using toolkit::vec3;
using pixel = std::array<std::int32_t, 2>;

constexpr std::int32_t nx = 64, ny = 64;
constexpr float pixel_size = 0.172f;
constexpr std::int32_t n = 4, ng = 2, side = 2 * n + 1, m = side * side * (2 * ng + 1);
constexpr float delta_b = 1.0f, delta_r = 0.6f;
constexpr double degrees = 57.29577951308232;
constexpr double ga = (n + 0.5) / delta_b;  // grid steps per degree across the beam
constexpr pixel predicted = {44, 40};

double dot(const vec3& a, const vec3& b) { return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2]; }

vec3 unit(const vec3& v)
{
    const float len = static_cast<float>(std::sqrt(dot(v, v)));
    return {v[0] / len, v[1] / len, v[2] / len};
}

std::size_t slot(std::int32_t i, std::int32_t j, std::int32_t k)
{
    return static_cast<std::size_t>((i + n) + (j + n) * side + (k + ng) * side * side);
}

// Reference profiles of 2m values: the values, then the flags (1 unless changed).
std::vector<float> reference_of(double (*value)(std::int32_t, std::int32_t, std::int32_t))
{
    std::vector<float> r(2 * m, 1.0f);
    for (std::int32_t k = -ng; k <= ng; ++k)
        for (std::int32_t j = -n; j <= n; ++j)
            for (std::int32_t i = -n; i <= n; ++i) r[slot(i, j, k)] = static_cast<float>(value(i, j, k));
    return r;
}

// A sampled Gaussian with a few points that must not take part: two without their flag and
// one negative value.
std::vector<float> gaussian_reference()
{
    std::vector<float> r = reference_of([](std::int32_t i, std::int32_t j, std::int32_t k) {
        return 100 * std::exp(-0.5 * ((i / 1.6) * (i / 1.6) + (j / 1.3) * (j / 1.3) + (k / 1.2) * (k / 1.2)));
    });
    r[m + slot(1, 0, 0)] = 0;
    r[m + slot(-2, 1, 1)] = 0.25f;
    r[slot(3, 3, 0)] = -5;
    return r;
}

// Linear across the beam, the same in every slice: bilinear interpolation reproduces it.
std::vector<float> linear_reference()
{
    return reference_of([](std::int32_t i, std::int32_t j, std::int32_t) { return 20.0 + i + 2.0 * j; });
}

// One reflection on a flat 64 x 64 detector 60 mm from the crystal, beam along z, predicted on
// pixel (44, 40); its box is the 17 x 17 rectangle around that pixel.
struct scene {
    std::vector<toolkit::segment_geometry_record> segments;
    std::vector<float> xc, yc;
    integration::spatial_corrections corrections;
    integration::track_result frame;
    std::vector<float> reference = gaussian_reference();
    integration::expected_profile_request request;
    std::vector<pixel> rectangle;

    scene()
    {
        segments.push_back({.x1 = 1, .x2 = nx, .y1 = 1, .y2 = ny});
        toolkit::det2lab(pixel_size, pixel_size, 32.5f, 32.5f, 60.0f, toolkit::identity_matrix3, segments);
        const qem::formats::correction_grid grid = qem::formats::make_correction_grid(nx, ny);
        xc.assign(grid.size(), 0);
        yc.assign(grid.size(), 0);
        corrections = {grid, xc, yc};

        // The frame as track builds it for the beam through the predicted pixel.
        const vec3 s0 = {0, 0, 1};
        const vec3 beam = unit(lab(predicted[0], predicted[1]));
        frame.e1 = unit({beam[1] * s0[2] - beam[2] * s0[1], beam[2] * s0[0] - beam[0] * s0[2],
                         beam[0] * s0[1] - beam[1] * s0[0]});
        const float bs0 = static_cast<float>(dot(beam, s0)), bb = static_cast<float>(dot(beam, beam));
        frame.e2 = unit({beam[0] * bs0 - s0[0] * bb, beam[1] * bs0 - s0[1] * bb, beam[2] * bs0 - s0[2] * bb});
        const float w = 3282.8064f * std::fabs(pixel_size * pixel_size * segments[0].dist);
        frame.e3w = {w * beam[0], w * beam[1], w * beam[2]};

        request.corrections = &corrections;
        request.segment = &segments[0];
        request.frame = &frame;
        request.delta_b = delta_b;
        request.delta_r = delta_r;
        request.shape = {0.3f, 0.3f, 0.2f, 0.25f};
        request.gamma1 = -0.2f;
        request.gamma2 = 0.15f;
        request.box = {predicted[0] - 8, predicted[0] + 8, predicted[1] - 8, predicted[1] + 8};
        request.side = side;
        request.points = m;
        request.reference = reference;
        for (std::int32_t y = request.box.y_first; y <= request.box.y_last; ++y)
            for (std::int32_t x = request.box.x_first; x <= request.box.x_last; ++x) rectangle.push_back({x, y});
    }
    scene(const scene&) = delete;
    scene& operator=(const scene&) = delete;

    vec3 lab(float x, float y) const
    {
        const toolkit::segment_geometry_record& s = segments[0];
        return {x * s.a[0] + y * s.b[0] + s.c[0], x * s.a[1] + y * s.b[1] + s.c[1], x * s.a[2] + y * s.b[2] + s.c[2]};
    }

    void use(std::vector<float> r)
    {
        reference = std::move(r);
        request.reference = reference;
    }
};

struct profile_result {
    float status = 0;
    std::vector<float> p;
    std::vector<integration::profile_coordinates> c;
};

profile_result run(const scene& s, const std::vector<pixel>& list)
{
    profile_result r;
    r.p.assign(list.size(), 7.0f);
    r.c.assign(list.size(), {0.5f, -0.5f, 7.0f});
    r.status = integration::compute_expected_profile(s.request, list, r.p, r.c);
    return r;
}

double total(const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// Where a pixel falls on the profile grid, worked out from the fixture's vectors.
struct grid_place {
    double e1 = 0, e2 = 0, area = 0;
};
grid_place place(const scene& s, pixel px)
{
    const vec3 v = s.lab(static_cast<float>(px[0]), static_cast<float>(px[1]));
    const double len = std::sqrt(dot(v, v));
    return {dot(s.frame.e1, v) / len * degrees * ga, dot(s.frame.e2, v) / len * degrees * ga,
            std::fabs(dot(s.frame.e3w, v)) * ga * ga / (len * len * len * len)};
}

// The image's two-dimensional profile summed, with the library error function: each slice of
// the reference contributes the share of a Gaussian of sigma_gamma that the image records.
double collapsed_sum(const scene& s)
{
    const double gc = (ng + 0.5) / delta_r, sigma = s.request.shape.sigma_gamma * std::sqrt(2.0) * gc;
    double sum = 0;
    for (std::int32_t k = -ng; k <= ng; ++k) {
        const double a = k - 0.5, b = k + 0.5;
        const double c = std::max(a, s.request.gamma1 * gc), d = std::min(b, s.request.gamma2 * gc);
        if (c >= d) continue;
        const double f = (std::erf(d / sigma) - std::erf(c / sigma)) / (std::erf(b / sigma) - std::erf(a / sigma));
        for (std::int32_t j = -n; j <= n; ++j)
            for (std::int32_t i = -n; i <= n; ++i)
                if (s.reference[m + slot(i, j, k)] >= 0.5f && s.reference[slot(i, j, k)] > 0)
                    sum += s.reference[slot(i, j, k)] * f;
    }
    return sum;
}

// Every positive value whose flag is set: the profile of an image that records all of it.
double full_sum(const scene& s)
{
    double sum = 0;
    for (std::size_t e = 0; e < static_cast<std::size_t>(m); ++e)
        if (s.reference[m + e] >= 0.5f && s.reference[e] > 0) sum += s.reference[e];
    return sum;
}

}  // namespace

TEST(ExpectedProfile, RectangleHoldsTheCollapsedProfile)
{
    const scene s;
    const profile_result all = run(s, s.rectangle);
    ASSERT_GT(all.status, 0.0f);
    EXPECT_NEAR(all.status, collapsed_sum(s), 3e-3 * all.status);
    EXPECT_NEAR(total(all.p), all.status, 1e-5 * all.status);
    // The peak sits on the predicted pixel.
    const auto peak = std::max_element(all.p.begin(), all.p.end()) - all.p.begin();
    EXPECT_EQ(s.rectangle[static_cast<std::size_t>(peak)], predicted);
    for (std::size_t i = 0; i < all.p.size(); ++i) {
        EXPECT_GE(all.p[i], 0.0f);
        EXPECT_EQ(all.c[i][0], 0.5f);  // the caller's coordinates stay
        EXPECT_EQ(all.c[i][1], -0.5f);
    }

    // A few of the box pixels listed in another order get their rectangle values.
    const std::vector<std::size_t> picks = {200, 144, 0, 288, 150, 145};
    std::vector<pixel> list;
    for (const std::size_t k : picks) list.push_back(s.rectangle[k]);
    const profile_result some = run(s, list);
    EXPECT_EQ(some.status, all.status);
    for (std::size_t i = 0; i < picks.size(); ++i) {
        EXPECT_EQ(some.p[i], all.p[picks[i]]) << i;
        EXPECT_EQ(some.c[i][2], all.c[picks[i]][2]) << i;
    }
}

TEST(ExpectedProfile, RotationRangeSelectsTheSlices)
{
    scene s;
    const double whole = full_sum(s);
    struct range_case {
        float gamma1, gamma2;
        double status;  // < 0: the partial sum of the library error function
    };
    const std::vector<range_case> cases = {
        {0.61f, 2.0f, 0},           // beyond the last slice
        {-3.0f, -0.605f, 0},        // before the first
        {0.3f, 0.2f, 0},            // an empty range
        {-20.0f, 20.0f, whole},     // everything
        {-delta_r, delta_r, whole},
        {0.05f, 0.35f, -1},
        {-0.45f, -0.1f, -1},
    };
    for (const range_case& c : cases) {
        s.request.gamma1 = c.gamma1;
        s.request.gamma2 = c.gamma2;
        const profile_result r = run(s, s.rectangle);
        const double want = c.status < 0 ? collapsed_sum(s) : c.status;
        EXPECT_NEAR(r.status, want, 3e-3 * want + 1e-6) << c.gamma1 << " " << c.gamma2;
        EXPECT_NEAR(total(r.p), r.status, 1e-5 * r.status) << c.gamma1 << " " << c.gamma2;
        if (want == 0) {
            EXPECT_EQ(r.status, 0.0f);
            EXPECT_EQ(*std::max_element(r.p.begin(), r.p.end()), 0.0f);
            EXPECT_GT(r.c[144][2], 0.5f);  // the spot model does not depend on the range
        }
    }

    // Consecutive images share the profile between them.
    s.request.gamma1 = -0.5f;
    s.request.gamma2 = 0.4f;
    const float joint = run(s, s.rectangle).status;
    for (const float cut : {-0.37f, -0.06f, 0.0f, 0.13f, 0.3f}) {
        s.request.gamma2 = cut;
        const float first = run(s, s.rectangle).status;
        s.request.gamma1 = cut;
        s.request.gamma2 = 0.4f;
        const float second = run(s, s.rectangle).status;
        s.request.gamma1 = -0.5f;
        EXPECT_NEAR(first + second, joint, 2e-5f * joint) << cut;
    }
}

TEST(ExpectedProfile, PixelsTakeTheInterpolatedProfileTimesTheirArea)
{
    scene s;
    s.use(linear_reference());
    s.request.gamma1 = -5;
    s.request.gamma2 = 5;
    const profile_result r = run(s, s.rectangle);
    EXPECT_NEAR(r.status, 5.0 * 81 * 20, 1e-2);
    // Inside the grid P / area follows the reference along e1 and e2 with one factor: the
    // interpolation reproduces a linear profile, and the deconvolution leaves it as it is where
    // its neighbours are all inside the grid (two steps from the grid's edge).
    const double limit = n - 1e-5, interior = n - 2;
    double factor = 0;
    int inside = 0, outside = 0;
    for (std::size_t i = 0; i < s.rectangle.size(); ++i) {
        const grid_place g = place(s, s.rectangle[i]);
        if (std::fabs(std::max(std::fabs(g.e1), std::fabs(g.e2)) - limit) < 1e-3) continue;
        if (std::fabs(g.e1) < limit && std::fabs(g.e2) < limit) {
            if (std::fabs(g.e1) >= interior || std::fabs(g.e2) >= interior) continue;
            const double f = r.p[i] / (g.area * (20 + g.e1 + 2 * g.e2));
            if (inside++ == 0) factor = f;
            EXPECT_NEAR(f, factor, 2e-4 * factor) << s.rectangle[i][0] << " " << s.rectangle[i][1];
        } else {
            ++outside;
            EXPECT_EQ(r.p[i], 0.0f) << s.rectangle[i][0] << " " << s.rectangle[i][1];
            EXPECT_GT(r.c[i][2], std::exp(-20.0f) * 0.999f);
        }
    }
    EXPECT_GT(inside, 15);
    EXPECT_GT(outside, 50);
}

// The cubic convolution of the sharpened grid at (a, b), linear along an axis in its outermost
// cells: worked out in double precision with the grid's points looked up one by one.
double interpolated(const std::vector<double>& grid, double a, double b)
{
    const auto weights = [](double t, bool cubic) {
        if (!cubic) return std::array<double, 4>{0, 1 - t, t, 0};
        return std::array<double, 4>{0.5 * (-t * t * t + 2 * t * t - t), 0.5 * (3 * t * t * t - 5 * t * t + 2),
                                     0.5 * (-3 * t * t * t + 4 * t * t + t), 0.5 * (t * t * t - t * t)};
    };
    const int i0 = static_cast<int>(std::floor(a)), j0 = static_cast<int>(std::floor(b));
    const std::array<double, 4> wa = weights(a - i0, i0 > -n && i0 < n - 1);
    const std::array<double, 4> wb = weights(b - j0, j0 > -n && j0 < n - 1);
    double sum = 0;
    for (int dj = -1; dj <= 2; ++dj)
        for (int di = -1; di <= 2; ++di) {
            const int i = i0 + di, j = j0 + dj;
            if (wa[di + 1] == 0 || wb[dj + 1] == 0) continue;
            sum += wa[di + 1] * wb[dj + 1] * grid[static_cast<std::size_t>((i + n) + side * (j + n))];
        }
    return sum;
}

TEST(ExpectedProfile, PixelsFollowTheSharpenedGridOutToItsEdge)
{
    scene s;
    s.use(reference_of([](std::int32_t i, std::int32_t j, std::int32_t) { return 30.0 + 2 * i - j + 0.5 * i * j; }));
    s.request.gamma1 = -5;
    s.request.gamma2 = 5;
    const profile_result r = run(s, s.rectangle);
    // The image records every slice whole; the deconvolution, with zeros beyond the grid.
    std::vector<double> collapsed(side * side), sharpened(side * side);
    const auto point = [](std::int32_t i, std::int32_t j) { return static_cast<std::size_t>((i + n) + side * (j + n)); };
    for (std::int32_t j = -n; j <= n; ++j)
        for (std::int32_t i = -n; i <= n; ++i)
            for (std::int32_t k = -ng; k <= ng; ++k) collapsed[point(i, j)] += s.reference[slot(i, j, k)];
    const auto at = [&](std::int32_t i, std::int32_t j) {
        return std::abs(i) > n || std::abs(j) > n ? 0.0 : collapsed[point(i, j)];
    };
    for (std::int32_t j = -n; j <= n; ++j)
        for (std::int32_t i = -n; i <= n; ++i) {
            const double laplacian = at(i + 1, j) + at(i - 1, j) + at(i, j + 1) + at(i, j - 1) - 4 * at(i, j);
            sharpened[point(i, j)] = std::max(0.0, at(i, j) - 0.125 * laplacian);
        }
    // P / (area x the interpolated grid) is one factor for every pixel on the grid, in its
    // outermost cells as well as inside.
    const double limit = n - 1e-5;
    double factor = 0;
    int inner = 0, outer = 0;
    for (std::size_t i = 0; i < s.rectangle.size(); ++i) {
        const grid_place g = place(s, s.rectangle[i]);
        if (std::fabs(std::max(std::fabs(g.e1), std::fabs(g.e2)) - limit) < 1e-3) continue;
        if (!(std::fabs(g.e1) < limit && std::fabs(g.e2) < limit)) continue;
        const double f = r.p[i] / (g.area * interpolated(sharpened, g.e1, g.e2));
        if (inner + outer == 0) factor = f;
        EXPECT_NEAR(f, factor, 5e-4 * factor) << s.rectangle[i][0] << " " << s.rectangle[i][1];
        (std::max(std::fabs(g.e1), std::fabs(g.e2)) >= n - 1 ? outer : inner)++;
    }
    EXPECT_GT(inner, 15);
    EXPECT_GT(outer, 15);
}

TEST(ExpectedProfile, SpotModelUsesTheCorrelationWithinBounds)
{
    scene s;
    struct shape_case {
        float rho, used;
    };
    const std::vector<shape_case> cases = {{0.3f, 0.3f}, {1.0f, 0.95f}, {-1.0f, -0.95f}, {4.0f, 0.95f}, {0.95f, 0.95f}};
    for (const shape_case& c : cases) {
        s.request.shape = {0.3f, 0.4f, c.rho, 0.25f};
        const profile_result r = run(s, s.rectangle);
        EXPECT_GT(r.status, 0.0f);
        for (std::size_t i = 0; i < s.rectangle.size(); ++i) {
            const grid_place g = place(s, s.rectangle[i]);
            const double t1 = g.e1 / (0.3 * ga), t2 = g.e2 / (0.4 * ga);
            const double r2 = double(c.used) * c.used;
            const double q = std::min(20.0, (t1 * t1 - 2 * c.used * t1 * t2 + t2 * t2) / (2 * (1 - r2)));
            EXPECT_NEAR(r.c[i][2], std::exp(-q), 2e-4 * std::exp(-q)) << c.rho << " at " << i;
        }
    }
}

// The spot model left out of compute_expected_profile and written afterwards from its
// workspace: bit for bit the values it writes itself, in and off the box and at pixels without
// a correction, for any listed order; the listed pixels' third coordinate stays 0 until then.
TEST(ExpectedProfile, SpotModelWrittenLaterIsTheSame)
{
    scene s;
    s.xc[s.corrections.grid.index_of(predicted[0], predicted[1])] =
        qem::formats::correction_in_pixels(qem::formats::no_valid_correction);
    std::vector<pixel> list = {{60, 40}, predicted, {44, 41}, {36, 32}, {52, 48}, {44, 31}};
    for (std::size_t k = 0; k < s.rectangle.size(); k += 7) list.push_back(s.rectangle[k]);
    for (const float rho : {0.2f, -0.6f, 3.0f}) {
        s.request.shape = {0.3f, 0.4f, rho, 0.25f};
        testing::internal::CaptureStdout();
        const profile_result whole = run(s, list);
        integration::expected_profile_request request = s.request;
        request.spot_model = false;
        integration::expected_profile_workspace work;
        std::vector<float> p(list.size(), 7.0f);
        std::vector<integration::profile_coordinates> c(list.size(), {0.5f, -0.5f, 7.0f});
        integration::box_geometry(s.corrections, s.segments[0], s.frame, s.request.box, work.geometry);
        const float status = integration::compute_expected_profile(request, list, p, c, work);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, whole.status);
        EXPECT_EQ(p, whole.p);
        const integration::profile_box& box = s.request.box;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const bool inside = list[i][0] >= box.x_first && list[i][0] <= box.x_last && list[i][1] >= box.y_first &&
                                list[i][1] <= box.y_last;
            EXPECT_EQ(c[i][2], inside ? 0.0f : std::exp(-20.0f)) << i;
        }
        integration::write_spot_model(request, list, c, work);
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(c[i][2], whole.c[i][2]) << rho << " at " << i;
            EXPECT_EQ(c[i][0], 0.5f);
        }
    }
}

TEST(ExpectedProfile, SpatialCorrectionsMoveAndRemovePixels)
{
    scene s;
    const profile_result plain = run(s, s.rectangle);
    const auto at = [&](std::int32_t x, std::int32_t y) {
        return static_cast<std::size_t>((y - s.request.box.y_first) * 17 + (x - s.request.box.x_first));
    };

    // A correction of one pixel in x: pixel x takes the place of pixel x + 1.
    std::fill(s.xc.begin(), s.xc.end(), 1.0f);
    const profile_result shifted = run(s, s.rectangle);
    EXPECT_NEAR(shifted.p[at(43, 40)] / shifted.p[at(41, 41)], plain.p[at(44, 40)] / plain.p[at(42, 41)], 1e-4);
    EXPECT_EQ(shifted.c[at(43, 40)][2], plain.c[at(44, 40)][2]);

    // The grid point of the predicted pixel (pixels 42..45, rows 38..41) without a correction.
    std::fill(s.xc.begin(), s.xc.end(), 0.0f);
    const std::size_t g = s.corrections.grid.index_of(predicted[0], predicted[1]);
    s.xc[g] = qem::formats::correction_in_pixels(qem::formats::no_valid_correction);
    const profile_result holed = run(s, s.rectangle);
    EXPECT_EQ(holed.status, plain.status);
    EXPECT_NEAR(total(holed.p), holed.status, 1e-5 * holed.status);
    for (std::int32_t y = s.request.box.y_first; y <= s.request.box.y_last; ++y)
        for (std::int32_t x = s.request.box.x_first; x <= s.request.box.x_last; ++x) {
            const std::size_t i = at(x, y);
            if (s.corrections.grid.index_of(x, y) == g) {
                EXPECT_EQ(holed.p[i], 0.0f) << x << " " << y;
                EXPECT_EQ(holed.c[i][2], std::exp(-20.0f)) << x << " " << y;
            } else {
                EXPECT_EQ(holed.c[i][2], plain.c[i][2]) << x << " " << y;
                if (plain.p[i] > 0) {
                    EXPECT_GT(holed.p[i], plain.p[i]) << x << " " << y;  // rescaled up
                }
            }
        }

    // A box reaching off the detector: the pixels beyond its edge have no correction either. A
    // wide spot model reaches that far.
    s.xc[g] = 0;
    s.request.box = {56, 70, 32, 48};
    s.request.shape = {5.0f, 5.0f, 0.0f, 0.25f};
    const std::vector<pixel> edge = {{64, 40}, {65, 40}, {70, 48}};
    const profile_result off = run(s, edge);
    EXPECT_GT(off.c[0][2], 0.5f);
    for (std::size_t i = 1; i < edge.size(); ++i) {
        EXPECT_EQ(off.p[i], 0.0f);
        EXPECT_EQ(off.c[i][2], std::exp(-20.0f));
    }
}

TEST(ExpectedProfile, ListedPixelOutsideTheBoxIsReported)
{
    const scene s;
    const std::vector<pixel> list = {predicted, {44, 41}, {60, 40}, {44, 31}};
    testing::internal::CaptureStdout();
    const profile_result r = run(s, list);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed,
              " !!! EXPROF::    3   36   52   32   48     60   40\n"
              " !!! EXPROF::    4   36   52   32   48     44   31\n");
    EXPECT_GT(r.p[0], 0.0f);
    EXPECT_GT(r.p[1], 0.0f);
    for (std::size_t i = 2; i < list.size(); ++i) {
        EXPECT_EQ(r.p[i], 0.0f);
        EXPECT_EQ(r.c[i][2], std::exp(-20.0f));
    }
}

TEST(ExpectedProfile, InconsistentGridsAndWidthsAreRefused)
{
    struct refusal {
        const char* what;
        float status;
        void (*change)(scene&);
    };
    const std::vector<refusal> cases = {
        {"even side", -1, [](scene& s) { s.request.side = 4;
             s.request.points = 48; }},
        {"no side", -1, [](scene& s) { s.request.side = 0;
             s.request.points = 0; }},
        {"negative side", -1, [](scene& s) { s.request.side = -1;
             s.request.points = 1; }},
        {"points not a whole number of slices", -1, [](scene& s) { s.request.points = m - 1; }},
        {"even number of slices", -1, [](scene& s) { s.request.points = side * side * 4; }},
        {"no points", -1, [](scene& s) { s.request.points = 0; }},
        {"short reference", -1,
         [](scene& s) { s.request.reference = std::span<const float>(s.reference).first(2 * m - 1); }},
        {"delta_b 0", -1, [](scene& s) { s.request.delta_b = 0; }},
        {"delta_r negative", -1, [](scene& s) { s.request.delta_r = -0.6f; }},
        {"delta_b NaN", -1, [](scene& s) { s.request.delta_b = std::nanf(""); }},
        {"no segment", -1, [](scene& s) { s.request.segment = nullptr; }},
        {"no frame", -1, [](scene& s) { s.request.frame = nullptr; }},
        {"no corrections", -1, [](scene& s) { s.request.corrections = nullptr; }},
        {"sigma alpha 0", -2, [](scene& s) { s.request.shape.sigma_alpha = 0; }},
        {"sigma beta negative", -2, [](scene& s) { s.request.shape.sigma_beta = -0.1f; }},
        {"sigma gamma 0", -2, [](scene& s) { s.request.shape.sigma_gamma = 0; }},
    };
    for (const refusal& c : cases) {
        scene s;
        c.change(s);
        const profile_result r = run(s, s.rectangle);
        EXPECT_EQ(r.status, c.status) << c.what;
        for (std::size_t i = 0; i < r.p.size(); ++i) {
            ASSERT_EQ(r.p[i], 0.0f) << c.what;
            ASSERT_EQ(r.c[i][2], 0.0f) << c.what;
        }
    }

    // Output spans shorter than the list.
    const scene s;
    std::vector<float> p(3, 7.0f);
    std::vector<integration::profile_coordinates> c(s.rectangle.size());
    EXPECT_EQ(integration::compute_expected_profile(s.request, s.rectangle, p, c), -1.0f);
    EXPECT_EQ(p, std::vector<float>(3, 0.0f));
}

namespace {

struct summation_case {
    std::vector<float> c, p, b;
};

// One pass of profile fitting with the weights of intensity i0 on a background variance of
// `level` (the per-pixel background when negative).
struct fit_pass {
    double intensity = 0, sw = 0, spp = 0;
};
fit_pass one_pass(const summation_case& f, double i0, double level = -1)
{
    double p_sum = 0;
    for (const float p : f.p) p_sum += p;
    fit_pass r;
    double sr = 0;
    for (std::size_t i = 0; i < f.c.size(); ++i) {
        const double p = f.p[i] / p_sum, wt = p / (i0 * p + (level < 0 ? f.b[i] : level));
        r.sw += wt;
        r.spp += p * wt;
        sr += (f.c[i] - f.b[i]) * wt;
    }
    r.intensity = sr / r.spp;
    return r;
}

integration::part_intensity sum_up(bool fitting, const summation_case& f, float mean, std::int32_t nb, float gain)
{
    return integration::summation(fitting, f.c, f.p, f.b, mean, nb, gain);
}

}  // namespace

TEST(Summation, PlainSumOfTheUsedPixels)
{
    // The fourth pixel has no background, the fifth no profile: neither is used.
    const summation_case f = {{10, 12, 30, 8, 5}, {0.1f, 0.2f, 0.5f, 0.2f, 0}, {4, 4, 5, -1, 3}};
    const integration::part_intensity r = sum_up(false, f, 4.2f, 20, 1.5f);
    EXPECT_EQ(r.used, 3);
    EXPECT_FLOAT_EQ(r.profile_sum, 0.8f);
    EXPECT_FLOAT_EQ(r.intensity, 39.0f);
    // u^2 vb + (sum B + I) g with vb = 4.2 * 1.5 / 20.
    EXPECT_FLOAT_EQ(r.variance, 9 * 0.315f + 52 * 1.5f);
    // E = 39 P / 0.8 = 4.875, 9.75, 24.375.
    EXPECT_NEAR(r.residual, 1.125 * 1.125 + 1.75 * 1.75 + 0.625 * 0.625, 1e-5);
    EXPECT_NEAR(r.spread, 8.125 * 8.125 + 3.25 * 3.25 + 11.375 * 11.375, 1e-4);
}

TEST(Summation, OneUsedPixel)
{
    // vb + (B + I) g = 5 * 2 / 10 + (5 + 15) * 2, by summation and by fitting alike.
    const summation_case f = {{20, 9}, {0.3f, 0.4f}, {5, -2}};
    for (const bool fitting : {false, true}) {
        const integration::part_intensity r = sum_up(fitting, f, 5, 10, 2);
        EXPECT_EQ(r.used, 1) << fitting;
        EXPECT_FLOAT_EQ(r.intensity, 15.0f) << fitting;
        EXPECT_FLOAT_EQ(r.variance, 41.0f) << fitting;
        EXPECT_FLOAT_EQ(r.residual, 0.0f) << fitting;
        EXPECT_FLOAT_EQ(r.spread, 0.0f) << fitting;
    }
}

TEST(Summation, FittingRecoversNoiseFreeIntensity)
{
    const std::vector<float> p = {0.5f, 2.0f, 6.0f, 3.0f, 1.0f, 0.25f, 4.0f};
    const std::vector<float> b = {3.0f, 2.5f, 4.0f, 0.0f, 6.0f, 2.0f, 3.5f};
    constexpr float truth = 250.0f;
    const float p_sum = std::accumulate(p.begin(), p.end(), 0.0f);
    summation_case f{{}, p, b};
    for (std::size_t i = 0; i < p.size(); ++i) f.c.push_back(b[i] + truth * p[i] / p_sum);

    const integration::part_intensity fit = sum_up(true, f, 3.0f, 40, 1.2f);
    EXPECT_NEAR(fit.intensity, truth, 1e-5f * truth);
    EXPECT_NEAR(fit.residual, 0.0f, 1e-6f * truth * truth);
    EXPECT_NEAR(fit.profile_sum, p_sum, 1e-6f);
    EXPECT_EQ(fit.used, 7);
    // As with the converged weights on the mean background, g / Spp + vb (Sw / Spp)^2: the
    // weights stop a weak part's noise short of the intensity, which moves the variance only
    // in second order.
    const fit_pass last = one_pass(f, truth, 3.0);
    const double vb = 3.0 * 1.2 / 40;
    EXPECT_NEAR(fit.variance, 1.2 / last.spp + vb * (last.sw / last.spp) * (last.sw / last.spp), 1e-3 * fit.variance);

    // Without a background error the fit's variance is at most that of the sum.
    const integration::part_intensity fit0 = sum_up(true, f, 0.0f, 40, 1.2f);
    const integration::part_intensity sum0 = sum_up(false, f, 0.0f, 40, 1.2f);
    EXPECT_NEAR(sum0.intensity, truth, 1e-5f * truth);
    EXPECT_LT(fit0.variance, sum0.variance);
}

// A part whose fit does not stand above its own noise keeps the weights of its background alone
// (I0 = 0, on the mean background), whatever its sum and the background's run over the box: an
// estimate linear in the counts. A background of none is weighted as one count over the
// background pixels.
TEST(Summation, AWeakPartIsWeightedForItsBackgroundAlone)
{
    struct weak_case {
        const char* what;
        summation_case f;
        float mean;
        std::int32_t nb;
    };
    const weak_case cases[] = {
        {"a sum of 8 on a steep background", {{-1, 110}, {0.8f, 0.2f}, {1, 100}}, 2.0f, 10},
        {"a negative sum", {{0, 1}, {0.5f, 0.5f}, {1, 2}}, 2.0f, 10},
        {"a fit within its noise", {{1, 1, 0, 1}, {0.4f, 0.3f, 0.2f, 0.1f}, {0.5f, 0.5f, 0.5f, 0.5f}}, 0.5f, 50},
        {"no photon on a background of none", {{0, 0, 0}, {0.5f, 0.3f, 0.2f}, {0, 0, 0}}, 0.0f, 40},
    };
    for (const weak_case& c : cases) {
        const fit_pass first = one_pass(c.f, 0, std::max(c.mean, 1.0f / c.nb));
        ASSERT_LT(first.intensity, std::sqrt(1 / first.spp)) << c.what;  // within one sigma of nothing
        const integration::part_intensity r = sum_up(true, c.f, c.mean, c.nb, 1.0f);
        EXPECT_NEAR(r.intensity, first.intensity, 1e-5) << c.what;
        // g / Spp at the background's weights, as the fitted intensity adds no counts.
        const double vb = c.mean / c.nb;
        const double counting = 1 / first.spp;
        if (first.intensity <= 0)
            EXPECT_NEAR(r.variance, counting + vb * (first.sw / first.spp) * (first.sw / first.spp), 1e-4 * r.variance)
                << c.what;
        else
            EXPECT_GT(r.variance, counting) << c.what;
        EXPECT_TRUE(std::isfinite(r.variance) && r.variance > 0) << c.what;
    }
}

TEST(Summation, NothingToSumGivesZeros)
{
    const summation_case some = {{10, 12}, {0.4f, 0.6f}, {2, 3}};
    const summation_case unused = {{10, 12}, {0.0f, -0.6f}, {2, -3}};
    const summation_case none = {{}, {}, {}};
    struct empty_case {
        const char* what;
        const summation_case& f;
        std::int32_t nb;
    };
    const std::vector<empty_case> cases = {
        {"no background pixels", some, 0}, {"negative background count", some, -4}, {"no pixels", none, 10},
        {"no used pixel", unused, 10}};
    for (const empty_case& c : cases)
        for (const bool fitting : {false, true}) {
            const integration::part_intensity r = sum_up(fitting, c.f, 2.0f, c.nb, 1.0f);
            EXPECT_EQ(r.used, 0) << c.what;
            EXPECT_EQ(r.profile_sum, 0.0f) << c.what;
            EXPECT_EQ(r.intensity, 0.0f) << c.what;
            EXPECT_EQ(r.variance, 0.0f) << c.what;
            EXPECT_EQ(r.residual, 0.0f) << c.what;
            EXPECT_EQ(r.spread, 0.0f) << c.what;
        }
}

// A reference profile only a few grid steps wide, learned a quarter of a squared grid step wider
// than the spots it stands for, gives the pixels the spots' own width: the interpolation does not
// widen it further and the deconvolution takes the learning's widening out. (Bilinear
// interpolation of the learned grid widened it by another sixth of a squared step; fitted to the
// wider profile the intensities of weak reflections came out several per cent too high.)
TEST(ExpectedProfile, ANarrowReferenceGivesThePixelsTheSpotsWidth)
{
    scene s;
    s.use(reference_of([](std::int32_t i, std::int32_t j, std::int32_t k) {
        return 100 * std::exp(-0.5 * (i * i / 1.94 + j * j / 1.46 + (k / 1.2) * (k / 1.2)));  // 1.3^2, 1.1^2 + 0.25
    }));
    s.request.gamma1 = -5;
    s.request.gamma2 = 5;
    const profile_result r = run(s, s.rectangle);
    double sum = 0, s1 = 0, s2 = 0, s11 = 0, s22 = 0;
    for (std::size_t i = 0; i < s.rectangle.size(); ++i) {
        const grid_place g = place(s, s.rectangle[i]);
        const double p = r.p[i] / g.area;  // the interpolated density at the pixel
        sum += p;
        s1 += p * g.e1;
        s2 += p * g.e2;
        s11 += p * g.e1 * g.e1;
        s22 += p * g.e2 * g.e2;
    }
    ASSERT_GT(sum, 0);
    const double m1 = s1 / sum, m2 = s2 / sum;
    EXPECT_NEAR(std::sqrt(s11 / sum - m1 * m1), 1.3, 0.04);
    EXPECT_NEAR(std::sqrt(s22 / sum - m2 * m2), 1.1, 0.04);
}
