// Alien rejection: the limit, centric scores, weak shells, the reflections never taken, and
// the work over output groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "scaling/alien_rejection.hpp"
#include "toolkit/space_group.hpp"

namespace {

namespace qs = qem::scaling;

// One observation: its unique reflection (key with type, 1/d^2), data set and values.
struct row {
    std::array<std::int16_t, 4> key;
    float ss;
    std::int32_t set;
    float intensity, sigma, g = 1;
};

// The tables and observation arrays of `rows`: unique reflections in ascending key, each data
// set's observations contiguous.
struct alien_fixture {
    qs::observation_tables tables;
    std::vector<float> intensities, sigmas, g;
    std::vector<std::size_t> position;  // of each row

    alien_fixture(std::int32_t sets, const std::vector<row>& rows)
    {
        tables.lists = sets;
        for (const row& r : rows) {
            const std::array<std::int16_t, 3> hkl{r.key[0], r.key[1], r.key[2]};
            const auto found = std::find_if(tables.unique.begin(), tables.unique.end(), [&](const auto& u) {
                return u[0] == hkl[0] && u[1] == hkl[1] && u[2] == hkl[2];
            });
            if (found == tables.unique.end()) {
                tables.unique.push_back(r.key);
                tables.ss.push_back(r.ss);
            }
        }
        const std::size_t nu = tables.unique.size(), lists = static_cast<std::size_t>(sets);
        tables.runs.assign(2 * lists * nu, 0);
        position.resize(rows.size());
        for (std::size_t k = 0; k < lists; ++k)
            for (std::size_t u = 0; u < nu; ++u) {
                tables.runs[2 * lists * u + lists + k] = static_cast<std::int32_t>(intensities.size());
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const row& r = rows[i];
                    if (static_cast<std::size_t>(r.set) != k || r.key[0] != tables.unique[u][0] ||
                        r.key[1] != tables.unique[u][1] || r.key[2] != tables.unique[u][2])
                        continue;
                    ++tables.runs[2 * lists * u + k];
                    position[i] = intensities.size();
                    intensities.push_back(r.intensity);
                    sigmas.push_back(r.sigma);
                    g.push_back(r.g);
                }
            }
    }

    std::int32_t reject(float limit, const std::vector<std::string>& names, const std::vector<std::int32_t>& groups,
                        const std::vector<float>& lo, const std::vector<float>& hi, std::int32_t sg = 1)
    {
        const auto group =
            qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, {50, 60, 70, 90, 90, 90}, sg);
        return qs::mark_alien_reflections(limit, group.operators, names, groups, lo, hi, tables, g, intensities,
                                          sigmas);
    }
    float sigma_of(std::size_t row_index) const { return sigmas[position[row_index]]; }
};

std::array<std::int16_t, 4> key(int h, int k, int l, int type = 0)
{
    return {static_cast<std::int16_t>(h), static_cast<std::int16_t>(k), static_cast<std::int16_t>(l),
            static_cast<std::int16_t>(type)};
}

// Data set 0 over 1/d^2 from 0 to 0.19 (shells of 0.01): in the shell at 0.055, 58 reflections
// with I = 1 and one, (1,1,1), with observations 50 and 70 (mean 60, so Z = 30), an already
// rejected one and one with g = 0; the shell at 0.105 holds a centric reflection (type 90) of Z
// 30 in the same way.
std::vector<row> planted(int centric_type = 90)
{
    std::vector<row> rows;
    for (int i = 0; i < 58; ++i) rows.push_back({key(2, 0, i + 1), 0.055f, 0, 1.0f, 0.1f});
    rows.push_back({key(1, 1, 1), 0.055f, 0, 50.0f, 1.0f});
    rows.push_back({key(1, 1, 1), 0.055f, 0, 70.0f, 1.0f});
    rows.push_back({key(1, 1, 1), 0.055f, 0, 500.0f, -1.0f});
    rows.push_back({key(1, 1, 1), 0.055f, 0, 600.0f, 1.0f, 0.0f});
    for (int i = 0; i < 58; ++i) rows.push_back({key(3, 0, i + 1), 0.105f, 0, 1.0f, 0.1f});
    rows.push_back({key(1, 0, 3, centric_type), 0.105f, 0, 60.0f, 1.0f});
    return rows;
}

TEST(mark_alien_reflections, rejects_scores_above_the_limit_only)
{
    // The centric score of Z = 30 is -ln(1 - erf(x)), x = sqrt(15), with 1 - erf(x) by the
    // four-term rational approximation (Handbook of Mathematical Functions 7.1.27), evaluated
    // here in double precision.
    const double x = std::sqrt(15.0);
    const float centric = static_cast<float>(
        4 * std::log(1 + x * (0.278393 + x * (0.230389 + x * (0.000972 + x * 0.078108)))));
    ASSERT_LT(centric, 29.0f);
    struct case_t {
        float limit;
        bool acentric_rejected, centric_rejected;
    };
    for (const case_t& c : {case_t{30.0f, false, false}, case_t{29.99f, true, false},
                            case_t{centric * 1.0001f, true, false}, case_t{centric * 0.9999f, true, true},
                            case_t{1e6f, false, false}}) {
        SCOPED_TRACE(c.limit);
        const std::vector<row> rows = planted();
        alien_fixture f(1, rows);
        const std::int32_t count = f.reject(c.limit, {"OUT.HKL"}, {0}, {0.0f}, {0.19f});
        EXPECT_EQ(count, (c.acentric_rejected ? 1 : 0) + (c.centric_rejected ? 1 : 0));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const row& r = rows[i];
            const bool acentric_alien = r.key == key(1, 1, 1) && r.g > 0;
            const bool centric_alien = r.key == key(1, 0, 3, 90);
            float expected = r.sigma;
            if ((acentric_alien && c.acentric_rejected) || (centric_alien && c.centric_rejected))
                expected = -std::fabs(r.sigma);
            EXPECT_EQ(f.sigma_of(i), expected) << i;
        }
    }
}

TEST(mark_alien_reflections, reflections_absent_or_without_usable_observations_are_not_taken)
{
    struct case_t {
        const char* name;
        std::array<std::int16_t, 4> planted_key;
        float sigma, g;
        std::int32_t sg;
    };
    // The planted reflection would score 30 were it taken.
    for (const case_t& c : {case_t{"type -1", key(1, 1, 1, -1), 1.0f, 1.0f, 1},
                            case_t{"absent under P21", key(0, 1, 0), 1.0f, 1.0f, 4},
                            case_t{"all rejected", key(1, 1, 1), -1.0f, 1.0f, 1},
                            case_t{"no positive factor", key(1, 1, 1), 1.0f, 0.0f, 1}}) {
        SCOPED_TRACE(c.name);
        std::vector<row> rows;
        // Ones in (2,0,l) with l even: never absent under P21 along b.
        for (int i = 0; i < 58; ++i) rows.push_back({key(2, 0, 2 * i + 2), 0.055f, 0, 1.0f, 0.1f});
        rows.push_back({c.planted_key, 0.055f, 0, 60.0f, c.sigma, c.g});
        alien_fixture f(1, rows);
        // Not taken, the planted reflection leaves the mean at 1 and every Z at 1.
        EXPECT_EQ(f.reject(0.999f, {"OUT.HKL"}, {0}, {0.0f}, {0.19f}, c.sg), 58);
        EXPECT_EQ(f.sigma_of(58), c.sigma);
    }
}

TEST(mark_alien_reflections, weak_shells_and_single_reflections_give_no_scores)
{
    std::vector<row> rows;
    // Mean -0.0333: the -1 reflections would have scored 30.
    for (float v : {-1.0f, -1.0f, 1.9f}) rows.push_back({key(1, 0, static_cast<int>(rows.size()) + 1), 0.015f, 0, v, 1.0f});
    // Mean exactly 0.
    for (float v : {-1.0f, 1.0f}) rows.push_back({key(2, 0, static_cast<int>(rows.size()) + 1), 0.055f, 0, v, 1.0f});
    // A shell of one reflection, and one lying beyond the range (shell 20), alone there too.
    rows.push_back({key(3, 0, 1), 0.105f, 0, 5.0f, 1.0f});
    rows.push_back({key(4, 0, 1), 0.9f, 0, 5.0f, 1.0f});
    alien_fixture f(1, rows);
    EXPECT_EQ(f.reject(0.5f, {"OUT.HKL"}, {0}, {0.0f}, {0.19f}), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(f.sigma_of(i), rows[i].sigma) << i;
}

TEST(mark_alien_reflections, works_every_named_output_group_and_counts_over_all)
{
    // Sets 0 and 2 form group 0 and share the ones of a shell (even and odd l); set 1 (group 1,
    // blank name) and set 3 (group 2) hold a whole shell each. Every set has (1,1,1) at 60, so
    // each group sees Z = 30.
    std::vector<row> rows;
    for (std::int32_t set : {0, 1, 2, 3}) {
        for (int i = 0; i < 58; ++i)
            if (set % 2 == 1 || i % 2 == set / 2) rows.push_back({key(2, 0, i + 1), 0.055f, set, 1.0f, 0.1f});
        rows.push_back({key(1, 1, 1), 0.055f, set, 60.0f, 1.0f});
    }
    alien_fixture f(4, rows);
    // Group 0 spans 0 .. 0.19 from the ranges of its two sets.
    EXPECT_EQ(f.reject(20.0f, {"A.HKL", " ", "B.HKL"}, {0, 1, 0, 2}, {0.0f, 0.0f, 0.05f, 0.0f},
                       {0.1f, 0.19f, 0.19f, 0.19f}),
              2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool marked = rows[i].key == key(1, 1, 1) && rows[i].set != 1;
        EXPECT_EQ(f.sigma_of(i), marked ? -rows[i].sigma : rows[i].sigma) << i;
    }
    // A group whose range is empty is skipped.
    alien_fixture g(4, rows);
    EXPECT_EQ(g.reject(20.0f, {"A.HKL", " ", "B.HKL"}, {0, 1, 0, 2}, {0.1f, 0.0f, 0.1f, 0.0f},
                       {0.1f, 0.19f, 0.1f, 0.19f}),
              1);
}

}  // namespace
