// The reflections of a batch for a large cell: a cubic cell of 100 Angstrom (10^6 cubic
// Angstrom) to 1.5 Angstrom, about 1.2 million lattice points, on a 2463 x 2527 detector;
// the counting call and the filling call on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "integration/batch_reflections.hpp"
#include "toolkit/threads.hpp"

namespace {

using namespace qem;

constexpr std::int32_t nx = 2463, ny = 2527;

struct large_batch {
    std::vector<toolkit::segment_geometry_record> segments;
    std::vector<float> xc, yc, px, py;
    std::vector<std::int32_t> trusted;
    integration::prediction_geometry geometry;
    integration::spatial_corrections corrections;
    integration::profile_positions positions;
    integration::batch_request request{1.5f, 0.02f, 0, 1, 10, 0.5f};

    large_batch()
    {
        toolkit::segment_geometry_record s;
        s.x1 = 1;
        s.x2 = nx;
        s.y1 = 1;
        s.y2 = ny;
        segments.push_back(s);
        // det2lab works on the segment list, so the record has to be in it already, and geometry
        // takes the segments only at the end of the constructor.
        toolkit::det2lab(0.172f, 0.172f, 1230.5f, 1263.5f, 200.0f, toolkit::identity_matrix3, segments);
        // The correction tables have the size of this grid, while trusted below has one entry per
        // detector pixel.
        const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
        xc.assign(grid.size(), 0.3f);
        yc.assign(grid.size(), -0.2f);
        trusted.assign(static_cast<std::size_t>(nx) * ny, 0);
        // Position 0 is the centre and 1 to 8 lie on a circle of 900 pixels in steps of about 45
        // degrees. For k = 3 the angle is 1.57078, which gives about (1231, 2163). The circle
        // stays on the detector.
        for (int k = 0; k < 9; ++k) {
            px.push_back(1231.0f + (k ? 900.0f * std::cos(0.78539f * (k - 1)) : 0.0f));
            py.push_back(1263.0f + (k ? 900.0f * std::sin(0.78539f * (k - 1)) : 0.0f));
        }
        // Assigned after the vectors they take have their final contents; keep later changes to
        // px, py, xc and yc above these lines.
        positions = {px, py, 2 * 410.5f * 410.5f, 2 * 421.2f * 421.2f};
        corrections = {grid, xc, yc};
        geometry.phi1 = 0;
        geometry.dphi = 0.1f;
        geometry.rotation_axis = {1, 0, 0};
        geometry.s0 = {0, 0, 1.0f};
        // A misset cubic cell of 100 Angstrom.
        const float c1 = std::cos(0.3f), s1 = std::sin(0.3f), c2 = std::cos(0.5f), s2 = std::sin(0.5f);
        // The three rows are perpendicular and each 0.01 long, the inverse of 100 Angstrom. The
        // turns of 0.3 and 0.5 radians keep them all off the rotation axis (1, 0, 0).
        geometry.reciprocal_basis = {toolkit::vec3{0.01f * c2, 0.01f * s2 * s1, -0.01f * s2 * c1},
                                     toolkit::vec3{0, 0.01f * c1, 0.01f * s1},
                                     toolkit::vec3{0.01f * s2, -0.01f * c2 * s1, 0.01f * c2 * c1}};
        geometry.nx = nx;
        geometry.ny = ny;
        geometry.qx = geometry.qy = 0.172f;
        geometry.segments = segments;
    }
};

void run(benchmark::State& state, bool fill)
{
    // Built once and shared by both benchmarks and both thread counts, outside the timed loop.
    static const large_batch b;
    threads::thread_count_scope scope(static_cast<int>(state.range(0)));
    std::vector<std::int32_t> per_image(10);
    // With empty output spans the call returns just the number of reflections, which then gives
    // the size of the arrays for the filling call.
    const std::int32_t count = integration::predict_batch_reflections(b.request, b.geometry, b.corrections, b.trusted,
                                                                      b.positions, {}, {}, per_image);
    // Without fill both arrays stay empty, so the loop below repeats the counting call; this one
    // switch separates the two benchmarks.
    std::vector<integration::batch_reflection_index> index(fill ? static_cast<std::size_t>(count) : 0);
    std::vector<integration::batch_reflection_geometry> geometry(index.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(integration::predict_batch_reflections(b.request, b.geometry, b.corrections, b.trusted,
                                                                        b.positions, index, geometry, per_image));
    }
    state.counters["reflections"] = count;
}

void rflbas_count(benchmark::State& state) { run(state, false); }
void rflbas_fill(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(rflbas_count)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rflbas_fill)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
