// The costly stages of the lattice-basis search: the difference-vector histogram of 3000 spot
// vectors, the whole cluster search, the basis reduction, and the 200000-trial orientation
// search, each on 1 and on 8 threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "indexing/basis_math.hpp"
#include "indexing/basis_reduction.hpp"
#include "indexing/difference_vectors.hpp"
#include "indexing/orientation_search.hpp"
#include "indexing/random.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/unit_cell.hpp"

namespace {

using qem::indexing::vec3;

// Every third of the shortest reciprocal lattice points of a 50 x 60 x 70 Angstrom cell, 2400
// of them with noise, and 600 random points among them.
std::vector<vec3> spot_vectors()
{
    // The cell is inverted first, so b holds the three reciprocal axes end to end: b[0..2] goes
    // with h, b[3..5] with k and b[6..8] with l in the sum below.
    const qem::toolkit::cell_basis b =
        qem::toolkit::standard_basis(qem::toolkit::invert_cell({50, 60, 70, 84, 97, 101}).cell);
    // A fixed seed gives each benchmark and each run the same vectors, so timings can be compared.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0, 2e-4f);
    std::vector<std::pair<float, vec3>> points;
    for (int h = -20; h <= 20; ++h)
        for (int k = -24; k <= 24; ++k)
            for (int l = -28; l <= 28; ++l) {
                if (h == 0 && k == 0 && l == 0) continue;
                vec3 p;
                for (int q = 0; q < 3; ++q) p[q] = h * b[q] + k * b[3 + q] + l * b[6 + q];
                const float d = qem::indexing::norm(p);
                // The index ranges cover this sphere completely: |h| is at most 0.35 * 50 = 17.5,
                // |k| at most 21 and |l| at most 24.5, inside the limits 20, 24 and 28. A larger
                // radius or cell needs wider loops.
                if (d < 0.35f) points.push_back({d, p});
            }
    // Sorting by length makes the stride of three below take points from the centre outwards; the
    // loop order would instead take them from one end of h.
    std::sort(points.begin(), points.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
    std::vector<vec3> x;
    std::uniform_real_distribution<float> u(-0.15f, 0.15f);
    for (std::size_t i = 0; i < 2400 && 3 * i < points.size(); ++i) {
        vec3 p = points[3 * i].second;
        for (float& c : p) c += noise(rng);
        x.push_back(p);
    }
    while (x.size() < 3000) x.push_back({u(rng), u(rng), u(rng)});
    return x;
}

void bm_histogram(benchmark::State& state)
{
    qem::threads::set_thread_count(int(state.range(0)));
    const std::vector<vec3> x = spot_vectors();
    for (auto _ : state) {
        // The table is made inside the timed loop, so its creation counts towards the result.
        qem::indexing::histogram_table t = qem::indexing::make_histogram_table();
        qem::indexing::fill_histogram(t, x, 4e-4f, 9.0f);
        benchmark::DoNotOptimize(t.cells);
    }
    qem::threads::set_thread_count(1);
}
// Wall time is reported because the default, the CPU time of the main thread, leaves out the work
// of other threads.
BENCHMARK(bm_histogram)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void bm_difvec(benchmark::State& state)
{
    qem::threads::set_thread_count(int(state.range(0)));
    const std::vector<vec3> x = spot_vectors();
    for (auto _ : state) {
        const auto c = qem::indexing::cluster_difference_vectors(x, -1, 3.9e-3f, 1.9e-3f, 400);
        benchmark::DoNotOptimize(c.count);
    }
    qem::threads::set_thread_count(1);
}
BENCHMARK(bm_difvec)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void bm_reduce(benchmark::State& state)
{
    const std::vector<vec3> x = spot_vectors();
    // The clusters are only input here. They are built before the loop and before the thread count
    // is set, so the timing covers reduce alone.
    const auto c = qem::indexing::cluster_difference_vectors(x, -1, 3.9e-3f, 1.9e-3f, 400);
    qem::threads::set_thread_count(int(state.range(0)));
    for (auto _ : state) {
        const auto r = qem::indexing::reduce(8, 0.05f, 3.9e-3f, c.vectors, c.frequencies);
        benchmark::DoNotOptimize(r.irank);
    }
    qem::threads::set_thread_count(1);
}
BENCHMARK(bm_reduce)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void bm_orientation_search(benchmark::State& state)
{
    const std::vector<vec3> x = spot_vectors();
    const auto c = qem::indexing::cluster_difference_vectors(x, -1, 3.9e-3f, 1.9e-3f, 400);
    // These are the cell constants of spot_vectors; change both together, or the search looks for
    // a lattice the spots do not come from.
    const qem::toolkit::cell_basis known =
        qem::toolkit::standard_basis(qem::toolkit::invert_cell({50, 60, 70, 84, 97, 101}).cell);
    // Three numbers for each of the 200000 trials, drawn ahead of the loop so that the generator
    // is not timed.
    std::vector<float> randoms(600000);
    qem::indexing::uniform_random rng;
    rng.fill(randoms);
    qem::threads::set_thread_count(int(state.range(0)));
    for (auto _ : state) {
        const auto o = qem::indexing::orient_basis_randomly(randoms, c.vectors, c.frequencies, known);
        benchmark::DoNotOptimize(o.rms);
    }
    qem::threads::set_thread_count(1);
}
BENCHMARK(bm_orientation_search)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
