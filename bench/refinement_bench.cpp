// Geometry refinement of 200,000 indexed observations (axis, beam, orientation, cell and
// detector position from a perturbed start), and one iteration of it, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "toolkit/refinement.hpp"
#include "toolkit/refinement_step.hpp"
#include "toolkit/tests/refinement_fixture.hpp"
#include "toolkit/threads.hpp"

using namespace qem::toolkit;
using namespace qem::toolkit::testing;

namespace {

constexpr std::size_t observation_count = 200000;

// A large triclinic cell over half a turn: more than enough reflections, the first 200,000 kept.
const experiment& data()
{
    static const experiment e = [] {
        experiment x = make_experiment(1, false);
        cell_constants cell = true_cell(1);
        // Lengthening the three axes by 2.2 enlarges the cell volume, and with it the number of
        // lattice points to a given resolution, 2.2^3 = 10.6 times.
        for (int i = 0; i < 3; ++i) cell[i] *= 2.2f;
        x.reciprocal_cell = invert_cell(cell).cell;
        x.phi_range = 180.0f;
        x.delta_phi = 0.1f;
        predict_with_geometry(x, 70, 1);
        make_exact(x);
        // The minimum matters because resize would otherwise pad a shorter list with zero-valued
        // observations.
        const std::size_t n = std::min(observation_count, x.h.size());
        // One index describes one observation across these seven arrays, so they must be cut to
        // the same length.
        for (auto* v : {&x.h, &x.k, &x.l, &x.seg}) v->resize(n);
        for (auto* v : {&x.x, &x.y, &x.phi}) v->resize(n);
        // Noise comes last, on top of the exact positions and only for the observations kept.
        add_noise(x, 0.1f, 0.01f, 3);
        return x;
    }();
    return e;
}

refinement_geometry start(const experiment& e)
{
    refinement_geometry g;
    // The start differs from the truth in the axis, the orientation (0.003 radians, about 0.17
    // degrees), the first reciprocal cell constant (0.2 percent), orgx and the distance; the beam
    // and orgy start at their true values.
    g.experiment.rotation_axis = {e.axis[0], e.axis[1] + 0.003f, e.axis[2]};
    g.experiment.incident_beam = e.beam;
    g.orientation = mat_mul(rotation({0.2f, 0.9f, -0.4f}, 0.003f), e.u);
    g.reciprocal_cell = e.reciprocal_cell;
    g.reciprocal_cell[0] *= 1.002f;
    g.experiment.orgx = e.orgx + 1.0f;
    g.experiment.orgy = e.orgy;
    g.experiment.distance = e.distance + 0.4f;
    g.experiment.detector_axes = e.ed;
    return g;
}

void refine_all(benchmark::State& state)
{
    const experiment& e = data();
    qem::threads::thread_count_scope threads(int(state.range(0)));
    std::int32_t status = 0;
    for (auto _ : state) {
        // Geometry and segments are fresh copies in each pass, so each refinement starts from the
        // same perturbed point and not from a refined one. The copying is part of the time.
        refinement_geometry g = start(e);
        std::vector<segment_geometry_record> seg = e.segments;
        refinement_result r = refine(" AXIS BEAM ORIENTATION CELL POSITION", {}, settings_of(e, 0), e.observations(), g, seg);
        status = r.status;
        benchmark::DoNotOptimize(g);
    }
    state.counters["observations"] = double(e.h.size());
    // This shows the status returned by the last pass.
    state.counters["used"] = double(status);
}

void one_iteration(benchmark::State& state)
{
    const experiment& e = data();
    qem::threads::thread_count_scope threads(int(state.range(0)));
    refinement_problem p = make_problem(e, " AXIS BEAM ORIENTATION CELL POSITION");
    refinement_state cur = make_state(e), next = cur;
    refinement_workspace w = make_refinement_workspace(e.h.size(), e.segments.size(), p.mode);
    for (auto _ : state) {
        // Set again before each pass, so none depends on weights left in the workspace by the one
        // before.
        w.weights = {-1, -1, -1};
        // next is not copied back into cur, so this repeats one step instead of converging.
        refinement_iteration(p, w, cur, next);
        benchmark::DoNotOptimize(next);
    }
    state.counters["observations"] = double(e.h.size());
    // The product is formed in 64 bits: 200000 observations overflow 32 bits after 10737
    // iterations.
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(e.h.size()));
}

}  // namespace

BENCHMARK(refine_all)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(one_iteration)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
