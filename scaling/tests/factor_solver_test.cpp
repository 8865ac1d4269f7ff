// The correction-factor solver on observations with a planted smooth factor, its determinism
// over blocks and threads, positivity, and the small cases of its sums (degrees of freedom of
// Friedel halves, observations that take no part).
#include "scaling/factor_solver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scaling/correction_grids.hpp"
#include "toolkit/threads.hpp"

namespace qem::scaling {
namespace {

struct planted {
    std::int32_t set = 0, u = 0;
    float intensity = 0, sigma = 0, x = 0, y = 0, z = 0;
    std::int16_t fourth = 1;
};

// Observation lists built from planted observations; the problem points into them, so the
// fixture stays where it was made.
struct fixture {
    observation_arrays obs;
    observation_tables tables;
    scaling_problem problem;
    std::vector<std::int32_t> position;  // of each planted observation
    std::vector<std::array<float, 2>> error_model;
    std::vector<std::uint8_t> rejected;
    std::vector<float> g;

    fixture() = default;
    fixture(const fixture&) = delete;
    fixture& operator=(const fixture&) = delete;

    factor_fit run(factor_type type) { return fit_correction_factors(problem, type, error_model, rejected, g); }
};

// Blocks as the driver cuts them for T threads.
void cut_blocks(scaling_problem& p, std::int32_t threads)
{
    const std::int32_t nu = p.unique_count();
    const std::int32_t length = (nu - 1) / std::min(threads, nu) + 1;
    const std::int32_t blocks = (nu - 1) / length + 1;
    p.block_first.clear();
    p.block_last.clear();
    for (std::int32_t j = 0; j < blocks; ++j) {
        p.block_first.push_back(j * length);
        p.block_last.push_back(std::min((j + 1) * length, nu) - 1);
    }
}

// Data sets 0..sets-1 in groups `groups[k]` (one selected group per distinct group, in the
// order of `selected`); unique reflections with 1/d^2 `ss` and reflection types `types`.
std::unique_ptr<fixture> make_fixture(std::int32_t sets, const std::vector<float>& ss,
                                      const std::vector<std::int16_t>& types, const std::vector<planted>& obs,
                                      const std::vector<std::int32_t>& groups = {0},
                                      const std::vector<selected_group>& selected = {{0, false}})
{
    auto f = std::make_unique<fixture>();
    const std::int32_t nu = static_cast<std::int32_t>(ss.size());
    f->obs.companion_words = 4;
    f->tables.lists = sets;
    f->tables.ss = ss;
    f->tables.runs.assign(static_cast<std::size_t>(2 * sets * nu), 0);
    for (std::int32_t u = 0; u < nu; ++u)
        f->tables.unique.push_back({static_cast<std::int16_t>(u + 1), 0, 0, types[static_cast<std::size_t>(u)]});
    f->position.assign(obs.size(), -1);
    std::int32_t p = 0;
    auto push = [&](const hkl_record& key, float i, float sigma, float x, float y, float z) {
        f->obs.keys.push_back(key);
        f->obs.intensities.push_back(i);
        f->obs.sigmas.push_back(sigma);
        for (float c : {x, y, z, 0.0f}) f->obs.companions.push_back(c);
        ++p;
    };
    for (std::int32_t k = 0; k < sets; ++k) {
        for (std::int32_t u = 0; u < nu; ++u) {
            const std::size_t row = static_cast<std::size_t>(2 * sets * u);
            f->tables.runs[row + static_cast<std::size_t>(sets + k)] = p;
            for (std::size_t i = 0; i < obs.size(); ++i) {
                const planted& o = obs[i];
                if (o.set != k || o.u != u) continue;
                f->position[i] = p;
                ++f->tables.runs[row + static_cast<std::size_t>(k)];
                push({static_cast<std::int16_t>(u + 1), 0, 0, o.fourth}, o.intensity, o.sigma, o.x, o.y, o.z);
            }
        }
        push({end_record_h, 0, 0, 0}, 0, -1, 0, 0, 0);
    }

    scaling_problem& pr = f->problem;
    pr.obs = &f->obs;
    pr.tables = &f->tables;
    std::int32_t ngroups = 0;
    for (std::int32_t g : groups) ngroups = std::max(ngroups, g + 1);
    pr.groups.resize(static_cast<std::size_t>(ngroups));
    for (std::int32_t g = 0; g < ngroups; ++g) pr.groups[static_cast<std::size_t>(g)].name = "GROUP" + std::to_string(g);
    pr.sets.resize(static_cast<std::size_t>(sets));
    const std::vector<data_set_ranges> ranges = data_set_ranges_of(f->obs, f->tables);
    pr.usable.assign(static_cast<std::size_t>(sets), 0);
    for (const planted& o : obs) ++pr.usable[static_cast<std::size_t>(o.set)];
    for (std::int32_t k = 0; k < sets; ++k) {
        data_set& s = pr.sets[static_cast<std::size_t>(k)];
        s.group = groups[std::min<std::size_t>(static_cast<std::size_t>(k), groups.size() - 1)];
        s.corrections = " DECAY MODULATION ABSORPTION ";
        s.ranges = ranges[static_cast<std::size_t>(k)];
    }
    pr.selected = selected;
    pr.max_observations = static_cast<std::int32_t>(obs.size());
    cut_blocks(pr, 1);
    f->error_model.assign(static_cast<std::size_t>(sets), {1.0f, 0.0f});
    f->rejected.assign(f->obs.keys.size(), 0);
    f->g.assign(f->obs.keys.size(), 1.0f);
    return f;
}

// The truth of each data set: the factor of an observation at (x, y, z) of 1/d^2 ss.
using truth = std::function<double(double x, double y, double z, double ss)>;

// Many unique reflections of random intensity J, each observed about eight times at random
// places of a 2000 x 2000 detector and 100 images, with I = J * truth and sigma 2 % of I.
std::unique_ptr<fixture> planted_fixture(const std::vector<truth>& truths, const std::vector<std::int32_t>& groups,
                                         const std::vector<selected_group>& selected)
{
    std::mt19937 random(20240611);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::int32_t nu = 1500;
    std::vector<float> ss;
    std::vector<planted> obs;
    for (std::int32_t u = 0; u < nu; ++u) {
        ss.push_back(static_cast<float>(0.01 + 0.29 * unit(random)));
        const double j = 500 * std::exp(4.6 * unit(random));
        for (std::size_t k = 0; k < truths.size(); ++k) {
            const int n = 6 + static_cast<int>(5 * unit(random));
            for (int i = 0; i < n; ++i) {
                planted o;
                o.set = static_cast<std::int32_t>(k);
                o.u = u;
                o.x = static_cast<float>(2000 * unit(random));
                o.y = static_cast<float>(2000 * unit(random));
                o.z = static_cast<float>(100 * unit(random));
                o.fourth = static_cast<std::int16_t>(unit(random) < 0.5 ? -1 - i : 1 + i);
                o.intensity = static_cast<float>(j * truths[k](o.x, o.y, o.z, ss.back()));
                o.sigma = 0.02f * o.intensity;
                obs.push_back(o);
            }
        }
    }
    auto f = make_fixture(static_cast<std::int32_t>(truths.size()), ss, std::vector<std::int16_t>(ss.size(), 0), obs,
                          groups, selected);
    f->problem.grids = lay_out_grids(f->problem);
    return f;
}

// The grid coordinates of factor i of data set k: (fast, slow) centre, or for a surface point
// its (x, y) as the slow pair.
struct point_at {
    double fast, slow_x, slow_y;
};

point_at point_of(const scaling_problem& p, const type_entry& e, factor_type type, std::int32_t i)
{
    const std::vector<float>& c = p.grids.coordinates;
    const std::int32_t f = i % e.fast_points, s = i / e.fast_points;
    point_at at{c[static_cast<std::size_t>(e.fast_offset + f)], 0, 0};
    if (type == factor_type::absorption) {
        at.slow_x = c[static_cast<std::size_t>(e.slow_offset + 2 * s)];
        at.slow_y = c[static_cast<std::size_t>(e.slow_offset + 2 * s + 1)];
    } else {
        at.slow_x = c[static_cast<std::size_t>(e.slow_offset + s)];
    }
    return at;
}

double truth_at(const truth& t, factor_type type, const point_at& at)
{
    switch (type) {
    case factor_type::decay: return t(0, 0, at.fast, at.slow_x);
    case factor_type::modulation: return t(at.fast, at.slow_x, 0, 0);
    case factor_type::absorption: return t(at.slow_x, at.slow_y, at.fast, 0);
    }
    return 0;
}

// Largest relative deviation of values[i] / expected[i] from their mean ratio.
double scatter_of_ratios(const std::vector<double>& values, const std::vector<double>& expected)
{
    double mean = 0;
    for (std::size_t i = 0; i < values.size(); ++i) mean += values[i] / expected[i];
    mean /= static_cast<double>(values.size());
    double worst = 0;
    for (std::size_t i = 0; i < values.size(); ++i) worst = std::max(worst, std::fabs(values[i] / expected[i] / mean - 1));
    return worst;
}

// Largest relative deviation of corrected intensities I g from the mean of their unique
// reflection, over the observations of data set k.
double scatter_within_reflections(const fixture& f, std::int32_t k)
{
    double worst = 0;
    for (std::int32_t u = 0; u < f.problem.unique_count(); ++u) {
        const std::int32_t first = f.problem.run_first(u, k), n = f.problem.run_count(u, k);
        double mean = 0;
        for (std::int32_t o = first; o < first + n; ++o)
            mean += f.obs.intensities[static_cast<std::size_t>(o)] * f.g[static_cast<std::size_t>(o)];
        mean /= n;
        for (std::int32_t o = first; o < first + n; ++o)
            worst = std::max(worst, std::fabs(f.obs.intensities[static_cast<std::size_t>(o)] *
                                                  f.g[static_cast<std::size_t>(o)] / mean - 1));
    }
    return worst;
}

TEST(Corfac, RecoversAPlantedSmoothFactorUpToOneScale)
{
    // Two data sets in two groups, the second group selected first, each with its own truth.
    // A DECAY factor that depends on 1/d^2 alone is absorbed into the intensities J, so where
    // the truth varies with 1/d^2 each resolution row is compared up to a scale of its own.
    const struct {
        factor_type type;
        truth first, second;
        bool second_by_rows;
    } cases[] = {
        {factor_type::decay, [](double, double, double z, double) { return std::exp(-0.003 * z); },
         [](double, double, double z, double ss) { return std::exp(0.001 * z - 0.005 * ss * z); }, true},
        {factor_type::modulation, [](double x, double y, double, double) { return 1 + 0.15 * x / 2000 - 0.1 * (y / 2000) * (y / 2000); },
         [](double x, double y, double, double) { return 0.9 + 0.1 * std::sin(x / 1000) + 0.05 * y / 2000; }, false},
        {factor_type::absorption, [](double, double, double z, double) { return std::exp(-0.002 * z); },
         [](double, double, double z, double) { return 1 + 0.002 * z; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        auto f = planted_fixture({c.first, c.second}, {0, 1}, {{1, false}, {0, false}});
        const factor_fit fit = f->run(c.type);
        const type_table table = make_type_table(f->problem, c.type);
        EXPECT_EQ(table.sets[1].factor_offset, 0);  // group 1's data set comes first
        EXPECT_GE(fit.cycles, 3);
        EXPECT_LE(fit.cycles, 6);
        ASSERT_EQ(fit.dof.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            const type_entry& e = table.sets[k];
            const truth& t = k == 0 ? c.first : c.second;
            const bool by_rows = k == 1 && c.second_by_rows;
            EXPECT_GT(e.fast_points * e.slow_points, 12);
            std::vector<double> got, want;
            for (std::int32_t i = 0; i < e.fast_points * e.slow_points; ++i) {
                got.push_back(fit.factors[static_cast<std::size_t>(e.factor_offset + i)]);
                want.push_back(truth_at(t, c.type, point_of(f->problem, e, c.type, i)));
                if (by_rows && (i + 1) % e.fast_points == 0) {
                    EXPECT_LT(scatter_of_ratios(got, want), 0.01) << "row " << i / e.fast_points;
                    got.clear();
                    want.clear();
                }
            }
            if (!by_rows) {
                EXPECT_LT(scatter_of_ratios(got, want), 0.01);
            }
            // The corrected intensities of each unique reflection agree, up to the interpolation
            // between bin centres (its weights fall with the squared distance, not linearly).
            EXPECT_LT(scatter_within_reflections(*f, static_cast<std::int32_t>(k)), 0.02);
        }
        for (std::size_t q = 0; q < 2; ++q) {
            EXPECT_GT(fit.dof[q], 1000.0f);
            EXPECT_LT(fit.chi2[q], 0.25f);  // residuals well below the 2 % sigma
        }
    }
}

TEST(Corfac, ResultsDependOnTheBlocksNotOnTheThreads)
{
    const truth decay = [](double, double, double z, double ss) { return std::exp(-0.003 * z * (1 + ss)); };
    auto f = planted_fixture({decay}, {0}, {{0, false}});
    auto run = [&](std::int32_t blocks, int threads) {
        cut_blocks(f->problem, blocks);
        std::fill(f->g.begin(), f->g.end(), 1.0f);
        threads::thread_count_scope scope(threads);
        factor_fit fit = f->run(factor_type::decay);
        return std::make_pair(fit, f->g);
    };
    const auto [four, g_four] = run(4, 4);
    const auto [again, g_again] = run(4, 4);
    const auto [serial, g_serial] = run(4, 1);
    EXPECT_EQ(f->problem.block_first.size(), 4u);
    for (const auto* other : {&again, &serial}) {
        EXPECT_EQ(other->factors, four.factors);
        EXPECT_EQ(other->chi2, four.chi2);
        EXPECT_EQ(other->dof, four.dof);
        EXPECT_EQ(other->cycles, four.cycles);
    }
    EXPECT_EQ(g_again, g_four);
    EXPECT_EQ(g_serial, g_four);

    // One block sums in another order: the same to rounding.
    const auto [one, g_one] = run(1, 1);
    ASSERT_EQ(one.factors.size(), four.factors.size());
    for (std::size_t i = 0; i < one.factors.size(); ++i) EXPECT_NEAR(one.factors[i], four.factors[i], 1e-5 * four.factors[i]);
    for (std::size_t i = 0; i < g_one.size(); ++i) EXPECT_NEAR(g_one[i], g_four[i], 1e-5 * g_four[i]);
    EXPECT_NEAR(one.chi2[0], four.chi2[0], 1e-4 * four.chi2[0]);
    EXPECT_NEAR(one.dof[0], four.dof[0], 1e-5 * four.dof[0]);
}

using points_row = std::array<std::int32_t, axis::count>;

// Grids of the given points; data set 0 spans images 0.5 to 9.5, so three image bins are
// centred at z = 2, 5 and 8.
void use_grid(fixture& f, const std::vector<points_row>& points)
{
    f.problem.sets[0].ranges.lower[2] = 0.5f;
    f.problem.sets[0].ranges.upper[2] = 9.5f;
    std::int32_t ngrid = 0;
    for (const points_row& r : points) ngrid += r[0] + r[1] + r[2] + r[3] + 2 * r[4];
    f.problem.grids = lay_out_grid_coordinates(f.problem, points, ngrid);
}

TEST(Corfac, FactorsStayPositive)
{
    // With SNRC below zero negative intensities take part. Each reflection has three strong
    // observations in bin 0 and a negative one in bin 1, so bin 1's update ratio is negative
    // in every cycle; bin 2 is reached by no observation.
    std::vector<planted> obs;
    for (std::int32_t u = 0; u < 3; ++u) {
        for (int i = 0; i < 3; ++i) obs.push_back({0, u, 1000, 10, 0, 0, 2, 1});
        obs.push_back({0, u, -500, 10, 0, 0, 5, 1});
    }
    auto f = make_fixture(1, {0.1f, 0.1f, 0.1f}, {0, 0, 0}, obs);
    f->problem.snrc = -100;
    use_grid(*f, {{1, 1, 3, 1, 1}});
    const factor_fit fit = f->run(factor_type::decay);
    ASSERT_EQ(fit.factors.size(), 3u);
    EXPECT_GT(fit.factors[0], 1.0f);
    EXPECT_EQ(fit.factors[1], 1.0f);  // its ratio was never positive
    EXPECT_EQ(fit.factors[2], 1.0f);  // no observation reaches it
    for (std::size_t i = 0; i < obs.size(); ++i) EXPECT_GT(f->g[static_cast<std::size_t>(f->position[i])], 0.0f);
    // Only bin 0 counts in the fit: 3 reflections x 3 observations x (1 - 1/4).
    EXPECT_NEAR(fit.dof[0], 6.75f, 1e-5);
}

TEST(Corfac, ObservationsOutsideTheFitStillGetTheirFactor)
{
    // Reflections 0-4: I = 100 at z = 2 and I = 80 at z = 5. Extras that must not move the
    // factors: a rejected wild observation, a reflection marked absent, an observation too weak
    // for SNRC, one without a model sigma, and a data set of a group that is not selected.
    std::vector<planted> clean;
    for (std::int32_t u = 0; u < 5; ++u) {
        clean.push_back({0, u, 100, 1, 0, 0, 2, 1});
        clean.push_back({0, u, 80, 1, 0, 0, 5, 1});
    }
    std::vector<planted> extra = clean;
    extra.push_back({0, 1, 1e5f, 1, 0, 0, 5, 1});   // 10: rejected
    extra.push_back({0, 5, 1e4f, 1, 0, 0, 2, 1});   // 11, 12: absent reflection
    extra.push_back({0, 5, 1, 1, 0, 0, 5, 1});
    extra.push_back({0, 2, 0.05f, 1, 0, 0, 5, 1});  // 13: I not above 0.1 sigma
    extra.push_back({0, 0, 50, -1, 0, 0, 5, 1});    // 14: negative sigma
    extra.push_back({1, 0, 7, 1, 0, 0, 2, 1});      // 15, 16: data set 1, group 1 (not selected)
    extra.push_back({1, 0, 9, 1, 0, 0, 5, 1});

    auto a = make_fixture(1, std::vector<float>(5, 0.1f), std::vector<std::int16_t>(5, 0), clean);
    use_grid(*a, {{1, 1, 3, 1, 1}});
    const factor_fit reference = a->run(factor_type::decay);

    std::vector<std::int16_t> types(6, 0);
    types[5] = -1;
    auto b = make_fixture(2, std::vector<float>(6, 0.1f), types, extra, {0, 1});
    use_grid(*b, {{1, 1, 3, 1, 1}, {1, 1, 1, 1, 1}});
    b->rejected[static_cast<std::size_t>(b->position[10])] = 1;
    const factor_fit fit = b->run(factor_type::decay);

    EXPECT_EQ(fit.factors, reference.factors);
    EXPECT_EQ(fit.chi2, reference.chi2);
    EXPECT_EQ(fit.dof, reference.dof);
    EXPECT_EQ(fit.cycles, reference.cycles);
    EXPECT_GT(reference.factors[0], reference.factors[1] * 1.1f);

    // Every observation of the fitted data set sits on a bin centre: g = 1 / its bin's factor.
    for (std::size_t i = 0; i < 15; ++i) {
        const float factor = reference.factors[extra[i].z == 2 ? 0 : 1];
        EXPECT_EQ(b->g[static_cast<std::size_t>(b->position[i])], 1.0f / factor) << i;
    }
    EXPECT_EQ(b->g[static_cast<std::size_t>(b->position[15])], 1.0f);
    EXPECT_EQ(b->g[static_cast<std::size_t>(b->position[16])], 1.0f);
}

TEST(Corfac, DegreesOfFreedomOfClassesAndFriedelHalves)
{
    // Three identical reflections, all observations I = 100, sigma 10, on one factor: each
    // class of n observations adds n - 1 degrees of freedom; a factor with fewer than 2 keeps
    // nothing. With the strict flag the halves (fourth key component <= 0 and >= 0) are
    // classes of their own, an observation with component 0 belonging to both.
    const struct {
        const char* name;
        std::vector<std::int16_t> halves;
        bool strict;
        float dof;
        std::int32_t copies = 3;
    } cases[] = {
        {"single observation", {1}, false, 0},
        {"pair", {1, 1}, false, 3},
        {"mates together", {-1, 1}, false, 3},
        {"mates apart", {-1, 1}, true, 0},
        {"a pair and a single", {-1, -1, 1}, true, 3},
        {"two halves of two", {-1, -1, 1, 1}, true, 6},
        {"one class of four", {-1, -1, 1, 1}, false, 9},
        {"zero in both halves", {-1, -1, 0, 1, 1}, true, 12},
        {"below two per factor", {1, 1}, false, 0, 1},  // one pair: S4 = 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<planted> obs;
        for (std::int32_t u = 0; u < c.copies; ++u)
            for (std::int16_t h : c.halves) obs.push_back({0, u, 100, 10, 0, 0, 1, h});
        auto f = make_fixture(1, std::vector<float>(static_cast<std::size_t>(c.copies), 0.1f),
                              std::vector<std::int16_t>(static_cast<std::size_t>(c.copies), 0), obs, {0}, {{0, c.strict}});
        use_grid(*f, {{1, 1, 1, 1, 1}});
        const factor_fit fit = f->run(factor_type::decay);
        ASSERT_EQ(fit.factors.size(), 1u);
        EXPECT_NEAR(fit.dof[0], c.dof, 1e-4);
        EXPECT_NEAR(fit.chi2[0], 0.0f, 1e-6);
        EXPECT_NEAR(fit.factors[0], 1.0f, 1e-6);
        EXPECT_EQ(fit.cycles, 3);  // nothing changes from the first cycle on
    }
}

TEST(Corfac, NoSelectedGroupChangesNothing)
{
    auto f = make_fixture(1, {0.1f}, {0}, {{0, 0, 100, 1, 0, 0, 2, 1}, {0, 0, 50, 1, 0, 0, 5, 1}}, {0}, {});
    use_grid(*f, {{1, 1, 1, 1, 1}});
    const factor_fit fit = f->run(factor_type::decay);
    EXPECT_TRUE(fit.factors.empty());
    EXPECT_TRUE(fit.chi2.empty());
    EXPECT_EQ(fit.cycles, 0);
    EXPECT_EQ(f->g, std::vector<float>(f->g.size(), 1.0f));
}

}  // namespace
}  // namespace qem::scaling

namespace qem::scaling {
namespace {

TEST(Corfac, AFitThatStopsAtItsCycleLimitSaysSo)
{
    // Two MODULATION bins in x; every reflection is seen once at the centre of each, four times
    // as strong in the first. Strong data settle the ratio of the two factors at once and the
    // fit converges; where the data weigh about as much as the restraint towards 1, each cycle
    // moves the factors only part of the way and they are still moving after six.
    const struct {
        const char* what;
        float sigma;
        bool converged;
    } cases[] = {{"strong", 0.01f, true}, {"as heavy as the restraint", 10.0f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<planted> obs;
        for (std::int32_t u = 0; u < 40; ++u) {
            obs.push_back({0, u, 400, c.sigma * 4, 25, 0, 5, 1});
            obs.push_back({0, u, 100, c.sigma, 75, 0, 5, 1});
        }
        auto f = make_fixture(1, std::vector<float>(40, 0.1f), std::vector<std::int16_t>(40, 0), obs);
        f->problem.sets[0].ranges.lower[0] = 0;
        f->problem.sets[0].ranges.upper[0] = 100;
        use_grid(*f, {{2, 1, 1, 1, 1}});
        const factor_fit fit = f->run(factor_type::modulation);
        ASSERT_EQ(fit.factors.size(), 2u);
        EXPECT_EQ(fit.converged, c.converged) << fit.cycles << " cycles, change " << fit.change;
        EXPECT_EQ(fit.cycles == 6, !c.converged);
        EXPECT_EQ(fit.change > 0.001, !c.converged);
        if (c.converged) {
            EXPECT_NEAR(fit.factors[0] / fit.factors[1], 4.0, 0.001);
        }
    }
}

}  // namespace
}  // namespace qem::scaling

namespace qem::scaling {
namespace {

TEST(Corfac, DecayWithoutResolutionBinsIsAScalePerImageBin)
{
    // Without the word DECAY the grid has one resolution point: the scale of each image bin is
    // fitted and no B, which one point cannot tell from the scale.
    const truth decay = [](double, double, double z, double) { return std::exp(-0.004 * z); };
    auto f = planted_fixture({decay}, {0}, {{0, false}});
    f->problem.sets[0].corrections = " MODULATION ABSORPTION ";
    f->problem.grids = lay_out_grids(f->problem);
    const factor_fit fit = f->run(factor_type::decay);
    const type_table table = make_type_table(f->problem, factor_type::decay);
    const type_entry& e = table.sets[0];
    ASSERT_EQ(e.slow_points, 1);
    ASSERT_GT(e.fast_points, 3);
    EXPECT_TRUE(fit.converged);
    std::vector<double> got, want;
    for (std::int32_t i = 0; i < e.fast_points; ++i) {
        got.push_back(fit.factors[static_cast<std::size_t>(i)]);
        want.push_back(truth_at(decay, factor_type::decay, point_of(f->problem, e, factor_type::decay, i)));
    }
    EXPECT_LT(scatter_of_ratios(got, want), 0.01);
    EXPECT_LT(scatter_within_reflections(*f, 0), 0.02);
}

// A B that grows over the sweep is measured with its standard deviation; without one the
// measured change lies within its noise; and with B fixed the DECAY factors are a scale per
// image bin. The intensities scatter by their sigma, so that the standard deviations mean
// what they say.
TEST(Corfac, DecayMeasuresTheChangeOfBOverTheSweep)
{
    const struct {
        const char* what;
        truth decay;
        double b_end;  // true B at z = 100 (Angstrom^2), growing linearly from 0
        bool fixed;
    } cases[] = {
        {"B growing by 8", [](double, double, double z, double ss) { return std::exp(-0.5 * 0.08 * z * ss); }, 8, false},
        {"no decay", [](double, double, double, double) { return 1.0; }, 0, false},
        {"a scale alone, B fixed", [](double, double, double z, double) { return std::exp(-0.004 * z); }, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = planted_fixture({c.decay}, {0}, {{0, false}});
        std::mt19937 random(4711);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        for (std::size_t p = 0; p < f->obs.intensities.size(); ++p)
            if (f->obs.sigmas[p] > 0) f->obs.intensities[p] += f->obs.sigmas[p] * noise(random);
        decay_options options;
        if (c.fixed) options.fixed_b = {true};
        const factor_fit fit =
            fit_correction_factors(f->problem, factor_type::decay, f->error_model, f->rejected, f->g, options);
        ASSERT_EQ(fit.bins.size(), 1u);
        const std::size_t bins = fit.bins[0].size();
        ASSERT_GT(bins, 3u);
        ASSERT_EQ(fit.b_trend.size(), 1u);
        ASSERT_TRUE(std::isfinite(fit.b_trend_esd[0]));
        EXPECT_GT(fit.b_trend_esd[0], 0.0f);
        if (c.fixed) {
            for (const bin_decay& b : fit.bins[0]) EXPECT_EQ(b.b_factor, 0.0);
            const type_table table = make_type_table(f->problem, factor_type::decay);
            const type_entry& e = table.sets[0];
            std::vector<double> got, want;
            for (std::int32_t i = 0; i < e.fast_points * e.slow_points; ++i) {
                got.push_back(fit.factors[static_cast<std::size_t>(e.factor_offset + i)]);
                want.push_back(truth_at(c.decay, factor_type::decay, point_of(f->problem, e, factor_type::decay, i)));
            }
            EXPECT_LT(scatter_of_ratios(got, want), 0.02);
            continue;
        }
        // From the centre of the first image bin to that of the last.
        const double expected = c.b_end * static_cast<double>(bins - 1) / static_cast<double>(bins);
        EXPECT_LT(std::fabs(fit.b_trend[0] - expected), 3 * fit.b_trend_esd[0]) << fit.b_trend[0] << " +- " << fit.b_trend_esd[0];
        if (c.b_end > 0) {
            EXPECT_GT(fit.b_trend[0], 3 * fit.b_trend_esd[0]);
        }
    }
}

// More image bins than the normal equations of the scale and B take (210 bins, 420
// parameters): each bin is fitted on its own from the grid sums, and the bins still follow a
// planted scale and B that both change over the sweep. Fitted one by one, with about 60
// observations each, they come within a few per cent of the scale and a few tenths of B.
TEST(Corfac, DecayOfManyImageBinsIsFittedBinByBin)
{
    const truth decay = [](double, double, double z, double ss) { return std::exp(-0.003 * z - 0.5 * 0.08 * z * ss); };
    auto f = planted_fixture({decay}, {0}, {{0, false}});
    f->problem.minref = 10;
    f->problem.sets[0].nbatch = 210;
    f->problem.grids = lay_out_grids(f->problem);
    const type_table table = make_type_table(f->problem, factor_type::decay);
    const type_entry& e = table.sets[0];
    ASSERT_EQ(e.fast_points, 210);
    ASSERT_GE(e.slow_points, 3);
    const factor_fit fit = f->run(factor_type::decay);
    // Bins fitted one by one measure no trend of B over the sweep.
    EXPECT_TRUE(fit.b_trend.empty());
    ASSERT_EQ(fit.bins.size(), 1u);
    ASSERT_EQ(fit.bins[0].size(), 210u);
    // The scale and B of every bin against the planted ones at its centre, up to the scale and B
    // that all bins share.
    std::vector<double> du, db;
    for (std::int32_t i = 0; i < e.fast_points; ++i) {
        const double z = point_of(f->problem, e, factor_type::decay, i).fast;
        const bin_decay& d = fit.bins[0][static_cast<std::size_t>(i)];
        EXPECT_TRUE(d.fitted) << i;
        du.push_back(d.log_scale + 0.003 * z);
        db.push_back(d.b_factor - 0.08 * z);
    }
    const auto spread = [](const std::vector<double>& v) {
        double mean = 0, worst = 0;
        for (double x : v) mean += x / static_cast<double>(v.size());
        for (double x : v) worst = std::max(worst, std::fabs(x - mean));
        return worst;
    };
    EXPECT_LT(spread(du), 0.05);
    EXPECT_LT(spread(db), 0.5);
}

}  // namespace
}  // namespace qem::scaling
