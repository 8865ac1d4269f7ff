// The error model: model_sigma against its closed form; the fit without rejection against an
// independent weighted least-squares evaluation (tools/gen_error_model_oracle.py); and
// synthetic data drawn from a known model with planted outliers and Friedel differences,
// whose model and outliers the fit must find on any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scaling/error_model.hpp"
#include "scaling/observation_lists.hpp"
#include "toolkit/threads.hpp"

using namespace qem::scaling;

namespace {

// One observation as a test plants it: data set, unique reflection (any number; it becomes the
// indices of its key), the fourth key component, raw intensity and sigma, correction factor.
struct planted {
    std::int32_t set = 0;
    std::int32_t unique = 0;
    std::int16_t sign = 1;
    float i = 0, sigma = 1, g = 1;
};

constexpr hkl_record end_key = {32767, 0, 0, 0};

hkl_record key_of(std::int32_t unique, std::int16_t sign)
{
    return {std::int16_t(1 + unique % 40), std::int16_t(unique / 40 % 40), std::int16_t(unique / 1600), sign};
}

// Sorted observation lists of the planted observations, one per data set, with their tables
// and a scaling problem over them. position[j] is where planted observation j ended up.
struct lists {
    observation_arrays obs;
    observation_tables tables;
    std::vector<float> g;
    std::vector<std::int32_t> position;
    scaling_problem problem;

    // groups: Friedel code of each output group (all selected); set_group: group of each set.
    lists(const std::vector<planted>& observations, const std::vector<std::int32_t>& friedel_codes,
          const std::vector<std::int32_t>& set_group)
    {
        obs.companion_words = 1;  // the planted index
        std::vector<std::int32_t> starts;
        for (std::int32_t k = 0; k < std::int32_t(set_group.size()); ++k) {
            const auto first = std::int32_t(obs.keys.size());
            starts.push_back(first);
            for (std::size_t j = 0; j < observations.size(); ++j) {
                if (observations[j].set != k) continue;
                obs.keys.push_back(key_of(observations[j].unique, observations[j].sign));
                obs.intensities.push_back(observations[j].i);
                obs.sigmas.push_back(observations[j].sigma);
                obs.companions.push_back(float(j));
            }
            sort_observation_range(obs, first, std::int32_t(obs.keys.size()) - first);
            obs.keys.push_back(end_key);
            obs.intensities.push_back(0);
            obs.sigmas.push_back(-1);
            obs.companions.push_back(-1);
        }
        position.assign(observations.size(), -1);
        g.assign(obs.keys.size(), 1.0f);
        for (std::size_t p = 0; p < obs.keys.size(); ++p) {
            if (obs.companions[p] < 0) continue;
            const auto j = std::size_t(obs.companions[p]);
            position[j] = std::int32_t(p);
            g[p] = observations[j].g;
        }
        const qem::toolkit::cell_basis unit = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        tables =
            build_observation_tables({}, unit, obs.keys, starts, census_of_lists(obs.keys, starts).unique_reflections);

        problem.obs = &obs;
        problem.tables = &tables;
        for (std::size_t grp = 0; grp < friedel_codes.size(); ++grp) {
            problem.groups.push_back({"GROUP" + std::to_string(grp), friedel_codes[grp], false});
            problem.selected.push_back({std::int32_t(grp), false});
        }
        for (const std::int32_t grp : set_group) {
            data_set set;
            set.group = grp;
            problem.sets.push_back(set);
        }
        cut_blocks(1);
    }
    lists(const lists&) = delete;
    lists& operator=(const lists&) = delete;

    // The scaling driver's blocks for t threads.
    void cut_blocks(std::int32_t t)
    {
        const std::int32_t nu = problem.unique_count();
        const std::int32_t length = (nu - 1) / std::min(t, nu) + 1;
        problem.block_first.clear();
        problem.block_last.clear();
        for (std::int32_t first = 0; first < nu; first += length) {
            problem.block_first.push_back(first);
            problem.block_last.push_back(std::min(first + length, nu) - 1);
        }
    }

    std::uint8_t mark(const std::vector<std::uint8_t>& rejected, std::size_t j) const
    {
        return rejected[std::size_t(position[j])];
    }
};

struct fit_result {
    std::vector<std::array<float, 2>> model;
    std::vector<std::uint8_t> rejected;
    std::int32_t cycles = 0;
};

fit_result run(const lists& data, std::int32_t threads = 1)
{
    fit_result r;
    r.model.assign(data.problem.sets.size(), {1.0f, 0.0f});
    const qem::threads::thread_count_scope scope(threads);
    r.cycles = refine_error_model(data.problem, data.g, r.model, r.rejected);
    return r;
}

// Synthetic data of one data set: unique reflections with true intensity J (log-uniform from
// 50 to 20000),
// sigma0 = sqrt(J + 100) within 10 %, and I = J + sqrt(a (sigma0^2 + b J^2)) N(0, 1). The
// equivalents alternate between the two Friedel halves (signs 1, -1, 2, -2, ...); the mates
// (negative signs) have true intensity `anomalous` J. Every `every`-th reflection carries an
// outlier, its first equivalent 10 model sigmas off, with its other equivalents placed close
// to the truth so that nothing else in that class fails the test.
struct synthetic {
    float a = 1.5f, b = 4e-4f;
    // The fit regresses squared residuals, whose scatter is as large as their mean: recovering
    // a and b within 5 % wants about 10^5 observations.
    std::int32_t unique = 25000, equivalents = 8;
    float anomalous = 1.0f;
    std::int32_t every = 0;
    unsigned seed = 1;

    std::vector<planted> draw(std::vector<std::size_t>* outliers = nullptr,
                              std::vector<std::size_t>* neighbours = nullptr) const
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> log_j(std::log(50.0f), std::log(20000.0f));
        std::uniform_real_distribution<float> spread(0.9f, 1.1f);
        std::normal_distribution<float> normal;
        std::vector<planted> out;
        for (std::int32_t u = 0; u < unique; ++u) {
            const float j0 = std::exp(log_j(rng));
            const bool planted_here = every > 0 && u % every == every / 2;
            for (std::int32_t e = 0; e < equivalents; ++e) {
                planted p;
                p.unique = u;
                p.sign = std::int16_t(e % 2 == 0 ? e / 2 + 1 : -(e / 2 + 1));
                const float j = p.sign < 0 ? anomalous * j0 : j0;
                p.sigma = std::sqrt(j + 100.0f) * spread(rng);
                const float sd = std::sqrt(a * (p.sigma * p.sigma + b * j * j));
                if (!planted_here) {
                    p.i = j + sd * normal(rng);
                } else if (e == 0) {
                    p.i = j + 10.0f * sd;
                    if (outliers) outliers->push_back(out.size());
                } else {
                    p.i = j + sd * 0.1f * float(e % 3 - 1);
                    if (neighbours) neighbours->push_back(out.size());
                }
                out.push_back(p);
            }
        }
        return out;
    }
};

void expect_outliers_marked(const lists& data, const fit_result& r, const std::vector<std::size_t>& outliers,
                            const std::vector<std::size_t>& neighbours)
{
    for (const std::size_t j : outliers) EXPECT_EQ(data.mark(r.rejected, j), 1) << "outlier " << j;
    for (const std::size_t j : neighbours) EXPECT_EQ(data.mark(r.rejected, j), 0) << "neighbour " << j;
}

void expect_model_near(const std::array<float, 2>& got, float a, float b, double tolerance)
{
    EXPECT_NEAR(got[0], a, tolerance * a);
    EXPECT_NEAR(got[1], b, tolerance * std::abs(b));
}

}  // namespace

TEST(Getesd, AgainstTheClosedForm)
{
    struct esd_case {
        float i, sigma, a, b, want;
    };
    const esd_case cases[] = {
        {100, 10, 1, 0, 10},
        {100, 10, 2, 0.01f, float(std::sqrt(2.0 * (100 + 0.01 * 10000)))},
        {0, 3, 1.5f, 0.5f, float(std::sqrt(1.5) * 3)},
        {-50, 5, 1, 0.04f, float(std::sqrt(25 + 0.04 * 2500))},
        {100, 10, 1, -0.01f, -1},   // a (sigma^2 + b I^2) = 0
        {100, 10, 1, -0.02f, -1},   // negative
        {100, 10, 0, 0, -1},        // a = 0
        {100, 10, -1, -1, float(std::sqrt(-1.0 * (100 - 10000)))},  // a < 0 and b < 0: positive
        {100, 0, 1, 0, -1},         // sigma = 0
        {100, -10, 1, 0, -1},       // sigma < 0
    };
    for (const esd_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "I " << c.i << " sigma " << c.sigma << " a " << c.a << " b " << c.b);
        const float got = model_sigma(c.i, c.sigma, c.a, c.b);
        if (c.want < 0)
            EXPECT_EQ(got, -1.0f);
        else
            EXPECT_NEAR(got, c.want, 1e-6f * c.want);
    }
}

TEST(Varsca, FitWithoutRejectionAgreesWithWeightedLeastSquares)
{
    // Two data sets of one group, with correction factors; rejection factor 0 makes the fit
    // a single weighted least-squares problem that every cycle solves alike.
    std::ifstream in(std::string(QEM_TEST_DATA) + "/error_model_oracle.txt");
    ASSERT_TRUE(in) << "error_model_oracle.txt";
    std::vector<planted> observations;
    std::array<float, 2> lower{};
    std::array<double, 2> a{}, b{};
    std::string line, word;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        s >> word;
        if (word == "set") {
            std::size_t k = 0;
            s >> k;
            s >> lower[k] >> a[k] >> b[k];
        } else if (word == "obs") {
            planted p;
            int h = 0, k = 0, l = 0, sign = 0;
            s >> p.set >> h >> k >> l >> sign >> p.i >> p.sigma >> p.g;
            p.unique = (h - 1) + 40 * k + 1600 * l;
            p.sign = std::int16_t(sign);
            observations.push_back(p);
        }
        ASSERT_FALSE(s.fail()) << line;
    }
    ASSERT_GT(observations.size(), 900u);

    lists data(observations, {1}, {0, 0});
    data.problem.wfac1 = 0.0f;
    struct bound_case {
        const char* name;
        std::array<float, 2> lower;
        std::array<double, 2> b;
    };
    const bound_case bounds[] = {
        {"bounds below the fit", lower, b},
        {"bound above the fit of set 1", {lower[0], 0.002f}, {b[0], 0.002}},
        {"bound above the fit of set 0", {0.005f, lower[1]}, {0.005, b[1]}},
    };
    for (const bound_case& c : bounds) {
        SCOPED_TRACE(c.name);
        for (std::size_t k = 0; k < 2; ++k) data.problem.sets[k].ranges.b_lower = c.lower[k];
        const fit_result r = run(data);
        EXPECT_EQ(r.cycles, 3);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(r.model[k][0], a[k], 2e-5 * a[k]) << "set " << k;
            if (c.b[k] == double(c.lower[k]))
                EXPECT_EQ(r.model[k][1], c.lower[k]) << "set " << k;
            else
                EXPECT_NEAR(r.model[k][1], c.b[k], 1e-4 * c.b[k]) << "set " << k;
        }
        EXPECT_EQ(std::count(r.rejected.begin(), r.rejected.end(), 1), 0);
    }
}

TEST(Varsca, RecoversAPlantedModelAndMarksPlantedOutliers)
{
    synthetic model;
    model.every = 1000;
    std::vector<std::size_t> outliers, neighbours;
    const std::vector<planted> observations = model.draw(&outliers, &neighbours);
    ASSERT_EQ(outliers.size(), 25u);
    lists data(observations, {1}, {0});
    data.problem.sets[0].ranges.b_lower = -0.9f / (200.0f * 200.0f);
    data.cut_blocks(4);

    data.problem.wfac1 = 1.0f;
    const fit_result r = run(data, 4);
    expect_model_near(r.model[0], model.a, model.b, 0.05);
    EXPECT_GT(r.cycles, 3);
    EXPECT_LE(r.cycles, 15);
    expect_outliers_marked(data, r, outliers, neighbours);
    // Clean classes lose about one observation in a hundred to the 1 % test.
    const auto marked = std::count(r.rejected.begin(), r.rejected.end(), 1);
    EXPECT_LT(marked, std::ptrdiff_t(outliers.size()) + model.unique / 50);

    for (const float wfac1 : {0.0f, -1.0f}) {
        // No test: the outliers stay in the sums, and every cycle fits the same sums.
        SCOPED_TRACE("WFAC1 " + std::to_string(wfac1));
        data.problem.wfac1 = wfac1;
        const fit_result untested = run(data, 4);
        EXPECT_EQ(std::count(untested.rejected.begin(), untested.rejected.end(), 1), 0);
        EXPECT_EQ(untested.cycles, 3);
        EXPECT_GT(untested.model[0][0], r.model[0][0]);
    }
}

TEST(Varsca, ResultsDoNotDependOnTheScheduling)
{
    synthetic model;
    model.unique = 1000;
    model.every = 50;
    model.seed = 5;
    lists data(model.draw(), {1}, {0});
    data.problem.wfac1 = 1.0f;

    data.cut_blocks(4);
    ASSERT_EQ(data.problem.block_first.size(), 4u);
    const fit_result four = run(data, 4), again = run(data, 4), one_thread = run(data, 1);
    EXPECT_EQ(four.model, again.model);
    EXPECT_EQ(four.rejected, again.rejected);
    EXPECT_EQ(four.cycles, again.cycles);
    // The same blocks on one thread: the same sums in the same order.
    EXPECT_EQ(four.model, one_thread.model);
    EXPECT_EQ(four.rejected, one_thread.rejected);

    // One block adds the same terms in another order.
    data.cut_blocks(1);
    const fit_result single = run(data, 1);
    for (std::size_t v = 0; v < 2; ++v) EXPECT_NEAR(single.model[0][v], four.model[0][v], 1e-5 * four.model[0][v]);
    EXPECT_EQ(single.rejected, four.rejected);
}

TEST(Varsca, FriedelCodeTwoKeepsFriedelMatesApart)
{
    // The mates are 30 % stronger than their reflections. Worked apart, the halves show the
    // planted model and each outlier is judged against the mates of its own half; worked
    // together, the difference swells the fitted b.
    synthetic model;
    model.anomalous = 1.3f;
    model.unique = 15000;
    model.equivalents = 12;
    model.every = 500;
    std::vector<std::size_t> outliers, neighbours;
    const std::vector<planted> observations = model.draw(&outliers, &neighbours);
    for (const std::int32_t code : {-2, 2, -1, 1}) {
        SCOPED_TRACE("Friedel code " + std::to_string(code));
        lists data(observations, {code}, {0});
        data.cut_blocks(3);
        const fit_result r = run(data, 3);
        if (std::abs(code) == 2) {
            expect_model_near(r.model[0], model.a, model.b, 0.05);
            expect_outliers_marked(data, r, outliers, neighbours);
        } else {
            EXPECT_GT(r.model[0][1], 5 * model.b);
        }
    }
}

TEST(Varsca, NothingToFit)
{
    // Data set 0 (selected group 0): unique reflection 0 with two equivalents, whose residual
    // weights add up to exactly 1, too little for a fit; 1 systematically absent, with an
    // outlier among three; 2 without a model standard deviation (sigma 0, sigma < 0, g = 0);
    // 3 with a single observation. Data set 1 (group 1, not selected) holds an outlier class.
    // Had the absent reflection or data set 1 been worked, their outliers would be marked and
    // their residuals fitted.
    const std::vector<planted> observations = {
        {0, 0, 1, 100, 1, 1}, {0, 0, 2, 101, 1, 1},                       // two equivalents
        {0, 1, 1, 0, 1, 1},   {0, 1, 2, 900, 1, 1}, {0, 1, 3, 1, 1, 1},   // absent, with an outlier
        {0, 2, 1, 50, 0, 1},  {0, 2, 2, 50, -2, 1}, {0, 2, 3, 50, 2, 0},  // no model sigma
        {0, 3, 1, 70, 1, 1},                                              // a single observation
        {1, 0, 1, 100, 1, 1}, {1, 0, 2, 100, 1, 1}, {1, 0, 3, 300, 1, 1}, // unselected, with an outlier
    };
    const std::vector<std::uint8_t> want = {0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0};
    lists data(observations, {1, 1}, {0, 1});
    data.problem.selected.pop_back();
    ASSERT_EQ(data.tables.unique[1], (hkl_record{2, 0, 0, 0}));
    data.tables.unique[1][3] = -1;
    data.problem.wfac1 = 1.0f;
    data.cut_blocks(2);
    const std::vector<std::array<float, 2>> start = {{1.2f, 0.01f}, {0.7f, 0.02f}};
    std::vector<std::array<float, 2>> model = start;
    std::vector<std::uint8_t> rejected;
    EXPECT_EQ(refine_error_model(data.problem, data.g, model, rejected), 3);
    EXPECT_EQ(model, start);
    ASSERT_EQ(rejected.size(), data.obs.keys.size());
    for (std::size_t j = 0; j < observations.size(); ++j) EXPECT_EQ(data.mark(rejected, j), want[j]) << j;
    for (std::size_t p = 0; p < data.obs.keys.size(); ++p) EXPECT_TRUE(data.obs.keys[p] != end_key || rejected[p] == 0);
}
