// The scaling driver: blocks, usable counts, group selection and the final standard deviations.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "scaling/correction_grids.hpp"
#include "scaling/scaling_driver.hpp"
#include "toolkit/threads.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/unit_cell.hpp"

namespace {

namespace qs = qem::scaling;

// Data sets of `per_set` unique reflections each (h = 1..n, k = l = 0 in P1), `multiplicity`
// observations per reflection with alternating Friedel halves, spread over a detector and 50
// images, intensities about J with 2 per cent noise.
struct fixture {
    // The arrays run in parallel: one key, one intensity, one sigma and three companion words per
    // record, so anything appended to one must be appended to the others.
    qs::observation_arrays obs;
    qs::observation_tables tables;
    std::vector<std::int32_t> starts;
    qem::testing::temp_dir dir;
    // Declared after `dir` so that it is destroyed first, before the directory that holds its
    // output file.
    std::unique_ptr<qem::toolkit::report_sink> report;

    // A fixed default seed makes the random data repeat from run to run. Each list takes unique *
    // multiplicity + 1 records, so with 60 reflections of multiplicity 6 the second list starts at
    // index 361.
    fixture(int sets, int unique, int multiplicity, unsigned seed = 5)
    {
        obs.companion_words = 3;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> pos(1.0f, 500.0f), image(0.0f, 50.0f);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        for (int s = 0; s < sets; ++s) {
            starts.push_back(static_cast<std::int32_t>(obs.keys.size()));
            for (int h = 1; h <= unique; ++h)
                for (int m = 0; m < multiplicity; ++m) {
                    // The intensity level cycles with h between 1000 (h = 7) and 7000 (h = 6).
                    // Sigma is 2 per cent of it, so I/sigma stays near 50 whatever the level.
                    const float j = 1000.0f * static_cast<float>(1 + h % 7);
                    obs.keys.push_back({static_cast<std::int16_t>(h), 0, 0, static_cast<std::int16_t>(m % 2 ? -1 : 1)});
                    obs.intensities.push_back(j * (1 + 0.02f * noise(rng)));
                    obs.sigmas.push_back(0.02f * j);
                    for (float v : {pos(rng), pos(rng), image(rng)}) obs.companions.push_back(v);
                }
            // Closes the list. The record fills a slot in each array, companions included, which
            // keeps the indices of the next list aligned.
            obs.keys.push_back({qs::end_record_h, 0, 0, 0});
            obs.intensities.push_back(0);
            obs.sigmas.push_back(-1);
            for (int i = 0; i < 3; ++i) obs.companions.push_back(0);
        }
        for (std::int32_t first : starts) {
            // The count leaves out the end record, so sorting cannot move it from the end of its
            // list.
            const std::int32_t n = static_cast<std::int32_t>(unique * multiplicity);
            qs::sort_observation_range(obs, first, n);
        }
        const qs::list_census c = qs::census_of_lists(obs.keys, starts);
        const qem::toolkit::cell_basis b =
            qem::toolkit::standard_basis(qem::toolkit::invert_cell({50, 50, 50, 90, 90, 90}).cell);
        // The tables are built from the keys alone, after sorting. A test may therefore change
        // sigmas later, but reordering keys would leave the tables out of step.
        tables = qs::build_observation_tables({}, b, obs.keys, starts, c.unique_reflections);
        report = std::make_unique<qem::toolkit::report_sink>((dir / "SCALING.LP").string());
    }

    // The returned problem points into this fixture (observations, tables and report), so the
    // fixture must outlive it. A `minref` above the number of usable observations keeps every data
    // set from being selected.
    qs::scaling_problem problem(std::int32_t minref = 10) const
    {
        qs::scaling_problem p;
        p.minref = minref;
        p.save_images = false;
        p.report = report.get();
        p.obs = &obs;
        p.tables = &tables;
        p.max_observations = 64;
        p.groups = {{"OUT.HKL", -1, false}, {"", 1, false}};
        const std::vector<qs::data_set_ranges> r = qs::data_set_ranges_of(obs, tables);
        for (std::size_t k = 0; k < starts.size(); ++k) {
            qs::data_set d;
            d.name = "SET" + std::to_string(k);
            // Only the first set belongs to the named group. Later sets fall into the blank one,
            // which gives tests a set that is present but not scaled.
            d.group = k == 0 ? 0 : 1;
            d.corrections = " DECAY MODULATION ABSORPTION ";
            d.ranges = r[k];
            p.sets.push_back(d);
        }
        return p;
    }
};

TEST(ScalingDriver, BlocksOfUniqueReflections)
{
    struct block_case {
        int unique;
        std::size_t blocks;
        std::int32_t length, last_first;
    };
    // The expected length is the number of reflections divided by 64, rounded up. For 1000 that is
    // 16, giving 63 blocks, the last running from 992 to 999 with only 8 reflections. For 65 the
    // length is 2 and the last block holds reflection 64 alone.
    const block_case cases[] = {
        {1, 1, 1, 0}, {5, 5, 1, 4}, {64, 64, 1, 63}, {65, 33, 2, 64}, {640, 64, 10, 630}, {1000, 63, 16, 992},
    };
    for (const block_case& c : cases) {
        const fixture f(1, c.unique, 2);
        qs::scaling_problem p = f.problem(1000000);  // nothing selected: the call ends early
        qs::scale_data_sets(p);
        ASSERT_EQ(p.block_first.size(), c.blocks) << c.unique;
        ASSERT_EQ(p.block_last.size(), c.blocks) << c.unique;
        EXPECT_EQ(p.block_first.back(), c.last_first) << c.unique;
        EXPECT_EQ(p.block_last.back(), c.unique - 1) << c.unique;
        for (std::size_t j = 0; j < c.blocks; ++j) {
            EXPECT_EQ(p.block_first[j], static_cast<std::int32_t>(j) * c.length) << c.unique << " " << j;
            if (j + 1 < c.blocks) {
                // Blocks must join without gap or overlap, or a reflection would be missed or used
                // twice.
                EXPECT_EQ(p.block_last[j] + 1, p.block_first[j + 1]) << c.unique << " " << j;
            }
        }
    }
    // The vectors start with stale entries to show that cutting zero reflections empties them
    // rather than leaving old blocks behind.
    std::vector<std::int32_t> first{7}, last{7};
    qs::cut_blocks(0, first, last);
    EXPECT_TRUE(first.empty() && last.empty());
}

TEST(ScalingDriver, UsableCountsAndFriedelHalves)
{
    // One observation in each Friedel half of every reflection.
    const fixture f(1, 30, 2);
    qs::scaling_problem p = f.problem();
    // 30 reflections times 2 observations give 60. The result has one element although the problem
    // has two groups, because there is one data set.
    EXPECT_EQ(qs::select_scaling_observations(p), (std::vector<std::int32_t>{60}));
    p.groups[0].friedel_code = -2;
    EXPECT_EQ(qs::select_scaling_observations(p),
              (std::vector<std::int32_t>{60}));  // strict only with strict absorption
    p.groups[0].strict_absorption = true;
    // With the halves kept apart, each half holds a single observation with no partner to compare,
    // so the count falls from 60 to 0.
    EXPECT_EQ(qs::select_scaling_observations(p), (std::vector<std::int32_t>{0}));
    // A blank group counts nothing; weak observations do not count.
    p.groups[0].name = "  ";
    EXPECT_EQ(qs::select_scaling_observations(p), (std::vector<std::int32_t>{0}));
    // Puts the named group back to its starting state, so that the signal limit alone causes the
    // next zero. I/sigma is about 50 here, well below 100.
    p.groups[0] = {"OUT.HKL", -1, false};
    p.snrc = 100;
    EXPECT_EQ(qs::select_scaling_observations(p), (std::vector<std::int32_t>{0}));
}

TEST(ScalingDriver, FinalStandardDeviations)
{
    // 360 observations and an end record per set. Indices 3 and 4 lie in the first reflection of
    // the first set.
    fixture f(2, 60, 6);
    // Marks of the caller: a zero and a negative sigma in data set 1, a negative one in data set 2.
    f.obs.sigmas[3] = 0;
    f.obs.sigmas[4] = -f.obs.sigmas[4];
    const std::size_t second = static_cast<std::size_t>(f.starts[1]);
    f.obs.sigmas[second + 2] = -5;

    // Nothing selected: every sigma stays exactly as it came.
    qs::scaling_problem none = f.problem(1000000);
    const qs::scaling_results unscaled = qs::scale_data_sets(none);
    // Exact equality covers the marked values too: the zero sigma is still zero here, whereas the
    // scaled run below turns it into -1.
    EXPECT_EQ(unscaled.sigma, f.obs.sigmas);
    // g then carries only the overall scale between the sets: 1 for the reference set.
    for (std::size_t i = 0; i < second; ++i) EXPECT_EQ(unscaled.g[i], 1.0f) << i;

    qs::scaling_problem p = f.problem();
    const qs::scaling_results r = qs::scale_data_sets(p);
    ASSERT_EQ(p.selected.size(), 1u);
    EXPECT_EQ(r.sigma[3], -1.0f);
    EXPECT_LT(r.sigma[4], 0.0f);
    const float a = r.error_model[0][0], b = r.error_model[0][1];
    // Stops one short of `second` to leave out the end record of the first set.
    for (std::size_t i = 0; i < second - 1; ++i) {
        if (i == 3 || i == 4) continue;
        // The expected sigma is sqrt(a * (sigma^2 + b * I^2)). With a = 1 and b = 0 it reduces to
        // the input sigma, which is why that pair stands for an unchanged data set further down.
        const float model = std::sqrt(a * (f.obs.sigmas[i] * f.obs.sigmas[i] + b * f.obs.intensities[i] * f.obs.intensities[i]));
        EXPECT_NEAR(std::fabs(r.sigma[i]), model, 1e-4f * model) << i;
        // The sign of sigma carries the rejection mark, so magnitude and sign are checked
        // separately and the sign must agree with `rejected`.
        EXPECT_EQ(r.sigma[i] < 0, r.rejected[i] == 1) << i;
        EXPECT_GT(r.g[i], 0.0f);
    }
    // The blank group's data set keeps its sigmas, its error model and the g of the overall
    // scaling alone.
    for (std::size_t i = second; i < f.obs.keys.size(); ++i) {
        EXPECT_EQ(r.sigma[i], f.obs.sigmas[i]) << i;
        EXPECT_EQ(r.g[i], unscaled.g[i]) << i;
    }
    EXPECT_EQ(r.error_model[1], (std::array<float, 2>{1.0f, 0.0f}));
}

TEST(ScalingDriver, ResultsDoNotDependOnTheThreadCount)
{
    const fixture f(1, 300, 8);
    // Each run builds a new problem because the driver writes its blocks and selection into it.
    // The thread count holds until the lambda returns.
    auto run = [&](int threads) {
        const qem::threads::thread_count_scope scope(threads);
        qs::scaling_problem p = f.problem();
        return qs::scale_data_sets(p);
    };
    const qs::scaling_results one = run(1);
    // Results are compared with == and no tolerance, so even a different order of floating-point
    // summation could fail. The second 4 comes after 8, checking that a count gives the same
    // result after another has been used.
    for (const int threads : {2, 3, 4, 8, 4}) {
        const qs::scaling_results other = run(threads);
        EXPECT_EQ(other.g, one.g) << threads;
        EXPECT_EQ(other.sigma, one.sigma) << threads;
        EXPECT_EQ(other.rejected, one.rejected) << threads;
        EXPECT_EQ(other.error_model, one.error_model) << threads;
    }
}

}  // namespace
