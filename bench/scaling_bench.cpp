// The scaling engine on ten million observations: a million unique reflections of ten
// equivalents each, spread over a 2463 x 2527 detector and 3600 images, with smooth decay,
// modulation and absorption to remove; the whole of scale_data_sets (two cycles of the three factor
// types and the error model, the final sigmas) on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "scaling/correction_grids.hpp"
#include "scaling/scaling_driver.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/unit_cell.hpp"

namespace {

namespace qs = qem::scaling;

struct large_data {
    qs::observation_arrays obs;
    qs::observation_tables tables;
    std::vector<std::int32_t> starts{0};

    large_data()
    {
        constexpr int unique = 1000000, multiplicity = 10;
        // Each observation has three companion values, its x, its y and its image position, so
        // those of observation i start at 3 * i.
        obs.companion_words = 3;
        // One place more than the observations, for the end record.
        const std::size_t n = static_cast<std::size_t>(unique) * multiplicity + 1;
        obs.keys.reserve(n);
        obs.intensities.reserve(n);
        obs.sigmas.reserve(n);
        obs.companions.reserve(3 * n);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> x(1.0f, 2463.0f), y(1.0f, 2527.0f), z(0.0f, 3600.0f);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::exponential_distribution<float> wilson(1.0f);
        for (int u = 0; u < unique; ++u) {
            // Each u gives a different reflection, and the indices rise in the order h, k, l. For
            // example u = 40201 gives h = 1, k = 201 % 200 - 100 = -99 and l = 1 - 100 = -99. h
            // ends at 24, so the values fit in 16 bits.
            const std::int16_t h = static_cast<std::int16_t>(u / 40000), k = static_cast<std::int16_t>(u / 200 % 200 - 100),
                               l = static_cast<std::int16_t>(u % 200 - 100);
            // Exponentially distributed intensities with mean 2000; the added 10 keeps the true
            // value above zero.
            const float j = 2000.0f * wilson(rng) + 10.0f;
            for (int m = 1; m <= multiplicity; ++m) {
                const float px = x(rng), py = y(rng), pz = z(rng);
                // The decay reaches 0.9 at the last image, the second factor runs from 0.975 to
                // 1.025 across x and the third swings by 3 percent. At px = 2463 and pz = 0 the
                // product is 1.025 * 1.03 = 1.056.
                const float f = (1 - 0.1f * pz / 3600) * (1 + 0.05f * (px / 2463 - 0.5f)) * (1 + 0.03f * std::cos(pz / 500));
                // The variance is the signal plus a constant 100, so a signal of 2000 gives
                // sqrt(2100) = 45.8. The same sigma scales the noise, so the stated errors match
                // the scatter.
                const float sigma = std::sqrt(j * f + 100);
                obs.keys.push_back({h, k, l, static_cast<std::int16_t>(m)});
                obs.intensities.push_back(j * f + sigma * noise(rng));
                obs.sigmas.push_back(sigma);
                obs.companions.insert(obs.companions.end(), {px, py, pz});
            }
        }
        // The end record follows the last observation and gets an entry in each array, which keeps
        // keys, intensities, sigmas and companions aligned.
        obs.keys.push_back({qs::end_record_h, 0, 0, 0});
        obs.intensities.push_back(0);
        obs.sigmas.push_back(-1);
        obs.companions.insert(obs.companions.end(), {0.0f, 0.0f, 0.0f});
        // The census comes first because the tables need its number of unique reflections.
        const qs::list_census c = qs::census_of_lists(obs.keys, starts);
        const qem::toolkit::cell_basis b =
            qem::toolkit::standard_basis(qem::toolkit::invert_cell({150, 160, 170, 90, 90, 90}).cell);
        tables = qs::build_observation_tables({}, b, obs.keys, starts, c.unique_reflections);
    }
};

const large_data& data()
{
    static const large_data d;
    return d;
}

void scale_ten_million(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const large_data& d = data();
    qem::toolkit::report_sink report("scaling_bench.LP");
    for (auto _ : state) {
        qem::threads::set_thread_count(threads);
        qs::scaling_problem p;
        p.threads = threads;
        p.report = &report;
        p.save_images = false;
        p.max_observations = 10;
        // Passed by address, so the ten million observations are not copied for each pass; the
        // static in data() keeps them alive.
        p.obs = &d.obs;
        p.tables = &d.tables;
        p.groups = {{"QEM_ASCII.HKL", -1, false}};
        qs::data_set s;
        s.name = "VIVOVADOD.HKL";
        s.corrections = " DECAY MODULATION ABSORPTION ";
        s.oscillation_range = 0.1f;
        // There is a single data set, hence element 0. The ranges are computed inside the timed
        // loop.
        s.ranges = qs::data_set_ranges_of(d.obs, d.tables)[0];
        p.sets = {s};
        const qs::scaling_results r = qs::scale_data_sets(p);
        benchmark::DoNotOptimize(r.g.data());
    }
    qem::threads::set_thread_count(1);
    // The count includes the end record, 10000001 items per pass.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.obs.keys.size()));
}

}  // namespace

// One pass is enough for a job of this size, and it keeps the benchmark from repeating it to fill
// a minimum time.
BENCHMARK(scale_ten_million)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
