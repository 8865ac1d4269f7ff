// The comparison of two data sets on synthetic sets whose relative scale K * exp(B * SS) is
// planted: the fit must recover it, leave out corrupted resolution bins, and give zero weights
// where it cannot be determined.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scaling/data_set_comparison.hpp"
#include "scaling/tests/inter_set_scaling_fixture.hpp"

using namespace qem::scaling;
using qem::scaling::testing::inter_set_data;
using qem::scaling::testing::scaled;
using qem::scaling::testing::set_spec;

namespace {

pair_comparison compare(const inter_set_data& d, std::int32_t i, std::int32_t j, float threshold = 0.1f)
{
    return compare_set_pair(d.problem, i, j, threshold, d.model, d.rejected, d.g);
}

}  // namespace


// Set 0 is twice set 1 at SS = 0 and exp(5 SS) times more at higher SS.
TEST(compare_set_pair, recovers_planted_scale_and_b_factor)
{
    const inter_set_data d({scaled(1.0f, 0.0f), scaled(2.0f, 5.0f)}, 11);
    const pair_comparison r = compare(d, 0, 1);
    EXPECT_GT(r.common, 3000);
    EXPECT_GT(r.correlation, 0.9f);
    EXPECT_LE(r.correlation, 1.0f);
    EXPECT_NEAR(std::exp(r.log_scale), 2.0, 0.02);
    EXPECT_NEAR(r.b_factor, 5.0, 0.2);
    EXPECT_GT(r.log_scale_weight, 0.0f);
    EXPECT_GT(r.b_factor_weight, 0.0f);
    // Swapping the sets inverts the relation.
    const pair_comparison s = compare(d, 1, 0);
    EXPECT_EQ(s.common, r.common);
    EXPECT_NEAR(s.log_scale, -r.log_scale, 0.01);
    EXPECT_NEAR(s.b_factor, -r.b_factor, 0.1);
}

// Intensities of set 1 tripled in short SS intervals near the high end, where they would pull
// the slope and the scale: the bins off their neighbours are left out, and the result stays
// that of the clean data.
TEST(compare_set_pair, corrupted_bins_are_left_out)
{
    set_spec bad = scaled(2.0f, 5.0f);
    bad.corrupt_factor = 3.0f;
    bad.corrupt = {{0.300f, 0.3016f}, {0.320f, 0.3216f}, {0.340f, 0.3416f}, {0.350f, 0.3516f}};
    const inter_set_data clean({scaled(1.0f, 0.0f), scaled(2.0f, 5.0f)}, 11);
    const inter_set_data planted({scaled(1.0f, 0.0f), bad}, 11);
    const pair_comparison c = compare(clean, 0, 1);
    const pair_comparison p = compare(planted, 0, 1);
    EXPECT_NEAR(p.b_factor, c.b_factor, 0.05);
    EXPECT_NEAR(p.log_scale, c.log_scale, 0.004);
    EXPECT_NEAR(std::exp(p.log_scale), 2.0, 0.02);
    EXPECT_NEAR(p.b_factor, 5.0, 0.2);
}

// The cases without a fit: n and the correlation where common reflections exist, all else 0.
TEST(compare_set_pair, undetermined_pairs_have_zero_weights)
{
    struct case_t {
        const char* what;
        std::vector<set_spec> sets;
        bool common;
        bool identical = false;
    };
    const std::vector<case_t> cases = {
        {"disjoint SS ranges", {scaled(1, 0, 0.0f, 0.10f), scaled(1, 0, 0.2f, 0.36f)}, false},
        // 0.0009 * (r2 = 1..6, 8): seven occupied bins at most.
        {"seven occupied bins", {scaled(1, 0, 0.0f, 0.0066f), scaled(2, 0, 0.0f, 0.0066f)}, true},
        {"identical sets", {scaled(1, 0), scaled(1, 0)}, true, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        inter_set_data d(c.sets, 5);
        if (c.identical) d.make_identical();
        const pair_comparison r = compare(d, 0, 1);
        EXPECT_EQ(r.log_scale_weight, 0.0f);
        EXPECT_EQ(r.b_factor_weight, 0.0f);
        EXPECT_EQ(r.log_scale, 0.0f);
        EXPECT_EQ(r.b_factor, 0.0f);
        EXPECT_EQ(r.common > 0, c.common);
    }
}

// Observations that are rejected, weak or without a model sigma do not count.
TEST(compare_set_pair, only_usable_observations_count)
{
    inter_set_data d({scaled(1.0f, 0.0f), scaled(1.0f, 0.0f)}, 3);
    const std::int32_t all = compare(d, 0, 1).common;
    // Reject both observations of the first unique reflection of set 1: it is no longer common.
    const std::int32_t p = d.problem.run_first(0, 1);
    d.rejected[std::size_t(p)] = d.rejected[std::size_t(p) + 1] = 1;
    EXPECT_EQ(compare(d, 0, 1).common, all - 1);
    // A threshold no observation passes.
    EXPECT_EQ(compare(d, 0, 1, 1e6f).common, 0);
    // An error model without a positive standard deviation for set 0.
    d.model[0] = {-1.0f, 0.0f};
    EXPECT_EQ(compare(d, 0, 1).common, 0);
}

// With a threshold that admits negative intensities, bins whose sums are not positive are
// skipped: no NaN reaches the results.
TEST(compare_set_pair, bins_with_non_positive_sums_give_finite_results)
{
    set_spec negative = scaled(2.0f, 5.0f);
    negative.corrupt_factor = -1.0f;
    negative.corrupt = {{0.200f, 0.205f}};
    const inter_set_data d({scaled(1.0f, 0.0f), negative}, 8);
    const pair_comparison r = compare(d, 0, 1, -1e6f);
    EXPECT_TRUE(std::isfinite(r.log_scale));
    EXPECT_TRUE(std::isfinite(r.b_factor));
    EXPECT_GT(r.b_factor_weight, 0.0f);
    EXPECT_NEAR(r.b_factor, 5.0, 0.3);
}

// Cases evaluated independently with numpy (tools/gen_data_set_comparison_oracle.py): one
// observation per reflection and set, weak observations, corrupted intervals, a slope beyond
// the limit of 25.
TEST(compare_set_pair, agrees_with_the_independent_evaluation)
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/data_set_comparison_oracle.txt");
    ASSERT_TRUE(in) << "data_set_comparison_oracle.txt";
    struct oracle_case {
        std::string name;
        float threshold = 0;
        std::array<std::vector<std::array<float, 5>>, 2> obs;  // h, k, l, I, sigma
        pair_comparison expected;
    };
    std::vector<oracle_case> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        if (tag == "case") {
            cases.emplace_back();
            s >> cases.back().name >> cases.back().threshold;
        } else if (tag == "obs") {
            std::size_t set = 0;
            std::array<float, 5> o{};
            s >> set >> o[0] >> o[1] >> o[2] >> o[3] >> o[4];
            cases.back().obs[set].push_back(o);
        } else if (tag == "expect") {
            pair_comparison& e = cases.back().expected;
            s >> e.common >> e.correlation >> e.log_scale >> e.log_scale_weight >> e.b_factor >> e.b_factor_weight;
        }
    }
    ASSERT_EQ(cases.size(), 2u);
    for (const oracle_case& c : cases) {
        SCOPED_TRACE(c.name);
        observation_arrays obs;
        std::vector<std::int32_t> starts;
        for (const auto& set : c.obs) {
            starts.push_back(std::int32_t(obs.keys.size()));
            for (const auto& o : set) {
                obs.keys.push_back({std::int16_t(o[0]), std::int16_t(o[1]), std::int16_t(o[2]), 1});
                obs.intensities.push_back(o[3]);
                obs.sigmas.push_back(o[4]);
            }
            obs.keys.push_back({end_record_h, 0, 0, 0});
            obs.intensities.push_back(0);
            obs.sigmas.push_back(-1);
        }
        const qem::toolkit::cell_basis basis = {0.03f, 0, 0, 0, 0.03f, 0, 0, 0, 0.03f};
        const observation_tables tables =
            build_observation_tables({}, basis, obs.keys, starts, census_of_lists(obs.keys, starts).unique_reflections);
        scaling_problem problem;
        problem.obs = &obs;
        problem.tables = &tables;
        problem.sets.resize(2);
        for (std::int32_t u = 0; u < problem.unique_count(); ++u)
            for (std::int32_t k = 0; k < 2; ++k) {
                if (problem.run_count(u, k) == 0) continue;
                data_set_ranges& r = problem.sets[std::size_t(k)].ranges;
                r.ss_min = std::min(r.ss_min, tables.ss[std::size_t(u)]);
                r.ss_max = std::max(r.ss_max, tables.ss[std::size_t(u)]);
            }
        const std::vector<std::array<float, 2>> model(2, {1.0f, 0.0f});
        const std::vector<std::uint8_t> rejected(obs.keys.size(), 0);
        const std::vector<float> g(obs.keys.size(), 1.0f);
        const pair_comparison r = compare_set_pair(problem, 0, 1, c.threshold, model, rejected, g);
        const pair_comparison& e = c.expected;
        EXPECT_EQ(r.common, e.common);
        EXPECT_NEAR(r.correlation, e.correlation, 1e-5);
        EXPECT_NEAR(r.log_scale, e.log_scale, 1e-5);
        EXPECT_NEAR(r.b_factor, e.b_factor, 1e-4);
        EXPECT_NEAR(r.log_scale_weight, e.log_scale_weight, 1e-4 * e.log_scale_weight);
        EXPECT_NEAR(r.b_factor_weight, e.b_factor_weight, 1e-4 * e.b_factor_weight);
    }
}
