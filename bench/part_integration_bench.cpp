// The per-pixel kernels of one reflection part on one image, as the integration runs them for
// every reflection and image: the box's pixel vectors (box_geometry), the expected profile over
// its 25 x 25 rectangle, the background plane (the spot model written when its term is fitted)
// and the intensity by profile fitting, on one thread.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "formats/correction_grid.hpp"
#include "integration/expected_profile.hpp"

namespace {

using namespace qem;
using toolkit::vec3;

constexpr std::int32_t nx = 2463, ny = 2527;
constexpr std::int32_t n = 4, ng = 4, side = 2 * n + 1, m = side * side * (2 * ng + 1);
constexpr std::int32_t half_box = 12;
constexpr float background_counts = 2.0f;

vec3 unit(const vec3& v)
{
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / len, v[1] / len, v[2] / len};
}

// A reflection 600 pixels from the beam on a flat detector 250 mm away, a Gaussian reference
// profile, and the Poisson counts of a spot of 500 photons on a background of two per pixel.
struct part {
    std::vector<toolkit::segment_geometry_record> segments;
    std::vector<float> xc, yc, reference;
    integration::spatial_corrections corrections;
    integration::track_result frame;
    integration::expected_profile_request request;
    std::vector<std::array<std::int32_t, 2>> raw;
    std::vector<float> values, border;

    part()
    {
        segments.push_back({.x1 = 1, .x2 = nx, .y1 = 1, .y2 = ny});
        toolkit::det2lab(0.172f, 0.172f, 1231.5f, 1263.5f, 250.0f, toolkit::identity_matrix3, segments);
        const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
        xc.assign(grid.size(), 0.1f);
        yc.assign(grid.size(), -0.1f);
        corrections = {grid, xc, yc};
        const std::int32_t px = 1231 + 600, py = 1263 + 150;
        const toolkit::segment_geometry_record& s = segments[0];
        const vec3 beam = unit({px * s.a[0] + py * s.b[0] + s.c[0], px * s.a[1] + py * s.b[1] + s.c[1],
                                px * s.a[2] + py * s.b[2] + s.c[2]});
        const vec3 s0 = {0, 0, 1};
        frame.e1 = unit({beam[1] * s0[2] - beam[2] * s0[1], beam[2] * s0[0] - beam[0] * s0[2],
                         beam[0] * s0[1] - beam[1] * s0[0]});
        const float bs0 = beam[2];
        frame.e2 = unit({beam[0] * bs0, beam[1] * bs0, beam[2] * bs0 - 1});
        const float w = 3282.8064f * 0.172f * 0.172f * 250.0f;
        frame.e3w = {w * beam[0], w * beam[1], w * beam[2]};

        reference.assign(2 * m, 1.0f);
        for (std::int32_t k = -ng; k <= ng; ++k)
            for (std::int32_t j = -n; j <= n; ++j)
                for (std::int32_t i = -n; i <= n; ++i)
                    reference[static_cast<std::size_t>((i + n) + (j + n) * side + (k + ng) * side * side)] =
                        static_cast<float>(100 * std::exp(-0.5 * (i * i / 1.1 + j * j / 1.0 + k * k / 3.0)));

        request.corrections = &corrections;
        request.segment = &segments[0];
        request.frame = &frame;
        request.delta_b = 0.25f;
        request.delta_r = 0.5f;
        request.shape = {0.055f, 0.055f, 0.1f, 0.1f};
        request.gamma1 = -0.05f;
        request.gamma2 = 0.05f;
        request.box = {px - half_box, px + half_box, py - half_box, py + half_box};
        request.side = side;
        request.points = m;
        request.reference = reference;

        std::mt19937 rng(5);
        for (std::int32_t y = request.box.y_first; y <= request.box.y_last; ++y)
            for (std::int32_t x = request.box.x_first; x <= request.box.x_last; ++x) {
                const double r2 = double(x - px) * (x - px) + double(y - py) * (y - py);
                std::poisson_distribution<int> counts(background_counts + 500 / (2 * M_PI * 2.0) * std::exp(-r2 / 4.0));
                raw.push_back({x, y});
                values.push_back(static_cast<float>(counts(rng)));
                if (std::abs(x - px) == half_box || std::abs(y - py) == half_box) border.push_back(values.back());
            }
    }
};

void part_kernels(benchmark::State& state)
{
    static const part p;
    const std::size_t used = p.raw.size();
    integration::expected_profile_workspace work;
    std::vector<float> expected(used), background(used);
    std::vector<integration::profile_coordinates> coordinates(used);
    std::vector<std::int32_t> counts(used + p.border.size());
    integration::part_intensity fit;
    // The spot model as the integration takes it: only for a spot strong enough for its term.
    integration::expected_profile_request request = p.request;
    request.spot_model = false;
    const integration::spot_model_writer spot_model = [&](std::span<integration::profile_coordinates> c) {
        integration::write_spot_model(request, p.raw, c, work);
    };
    for (auto _ : state) {
        integration::box_geometry(p.corrections, p.segments[0], p.frame, p.request.box, work.geometry);
        for (std::size_t i = 0; i < used; ++i) {
            const integration::pixel_view& g = work.geometry[i];
            coordinates[i] = {g.along1 / g.len, g.along2 / g.len, 0};
        }
        integration::compute_expected_profile(request, p.raw, expected, coordinates, work);
        const integration::background_estimate b = integration::estimate_background(
            1.0f, p.border, coordinates, p.values, expected, background, counts, spot_model);
        fit = integration::summation(true, p.values, expected, background, b.mean, b.pixels, 1.0f);
        benchmark::DoNotOptimize(fit);  // a struct: the float overload of this release garbles a value in a register
    }
    state.counters["intensity"] = fit.intensity;
    state.counters["pixels"] = static_cast<double>(used);
}

}  // namespace

BENCHMARK(part_kernels)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
