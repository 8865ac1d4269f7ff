// Sorting and merging of observation lists and the tables of the walk over them: the worked
// cases, std::sort as the order oracle, the reciprocal metric for 1/d^2, and random data of one
// space group mapped, sorted and walked end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scaling/observation_lists.hpp"
#include "toolkit/error.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/unit_cell.hpp"

using namespace qem::scaling;
using qem::toolkit::cell_basis;
using qem::toolkit::cell_constants;
using qem::toolkit::miller_index;
using qem::toolkit::symmetry_operator_record;

namespace {

// The first field is the largest 16-bit value, so the end record sorts behind every key used in
// these tests. A walk can then recognise the end of a list from the key alone.
constexpr hkl_record end_key = {32767, 0, 0, 0};
// The companion words per record in the tests that do not set their own number.
constexpr int words = 7;

// Observation p carries intensity p, sigma 1000 + p and companion word w = 10 p + w + 1, so
// that every value shows which record it came from.
observation_arrays tagged(const std::vector<hkl_record>& keys, int m = words)
{
    // Words are numbered in steps of 10 per record, so no two records share a companion value as
    // long as m is at most 10. Record 3 with seven words carries 31 to 37.
    observation_arrays obs;
    obs.companion_words = m;
    obs.keys = keys;
    for (std::size_t p = 0; p < keys.size(); ++p) {
        obs.intensities.push_back(float(p));
        obs.sigmas.push_back(1000.0f + float(p));
        for (int w = 0; w < m; ++w) obs.companions.push_back(float(10 * p + w + 1));
    }
    return obs;
}

// Checks that position p holds the record that was at position `from` of tagged(keys).
void expect_record_from(const observation_arrays& obs, const std::vector<hkl_record>& keys, std::size_t p,
                        std::size_t from)
{
    // The trace names both positions, since the helper is called in loops and a bare mismatch
    // would not show which record went astray.
    SCOPED_TRACE("position " + std::to_string(p) + " from " + std::to_string(from));
    EXPECT_EQ(obs.keys[p], keys[from]);
    EXPECT_EQ(obs.intensities[p], float(from));
    EXPECT_EQ(obs.sigmas[p], 1000.0f + float(from));
    // The stride comes from the arrays themselves, so the check also holds for a record without
    // companion words, where the loop does nothing.
    for (int w = 0; w < obs.companion_words; ++w)
        EXPECT_EQ(obs.companions[p * obs.companion_words + w], float(10 * from + w + 1));
}

// The tests that use this basis look at the keys, runs or types and at most at the number of SS
// values, so any valid basis would serve. The values themselves are tested with a real cell
// further down.
const cell_basis unit_basis = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The fourth field has two uses here: in an observation key it tells the operator that led to the
// unique indices, with its sign, and in a row of the unique table it is the reflection type. The
// indices are narrowed to 16 bits, so they must fit.
hkl_record record_of(const miller_index& hkl, int fourth)
{
    return {std::int16_t(hkl[0]), std::int16_t(hkl[1]), std::int16_t(hkl[2]), std::int16_t(fourth)};
}

// Drops the fourth field, so that observations of one reflection compare equal whatever operator
// they came through.
miller_index hkl_of(const hkl_record& r) { return {r[0], r[1], r[2]}; }

// The tests take only the operator list from the result. Each caller asserts its length first, so
// a failed lookup does not pass as a group without symmetry.
qem::toolkit::space_group_lookup group(std::int32_t sg, const cell_constants& cell)
{
    return qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cell, sg);
}

}  // namespace

// The sort works in place on n records from position `first`. Each case states the outcome for the
// whole array, so a record moved outside the range fails as well as a wrong order within it.
TEST(Qsorta, WorkedCasesAndCounts)
{
    struct sort_case {
        const char* name;
        std::vector<hkl_record> keys;
        std::int32_t first, n;
        std::vector<std::size_t> order;  // order[p]: the input position that ends at p
    };
    // All four fields compare as signed numbers, the first one deciding first. In "signed fields"
    // h = -1 leads although its k and l are the largest; the two keys with h = 0 and k = -3 follow
    // with l = -2 before l = 2, and h = 1 comes last, hence 1, 3, 2, 0.
    const std::vector<sort_case> cases = {
        // Equal keys end as the partition leaves them, not in input order.
        {"equal keys", {{1, 0, 0, 2}, {1, 0, 0, 1}, {1, 0, 0, 1}}, 0, 3, {2, 1, 0}},
        {"Friedel mate's operator first", {{1, 2, 3, 2}, {1, 2, 3, -4}}, 0, 2, {1, 0}},
        {"signed fields", {{1, 0, 0, 1}, {-1, 5, 5, 1}, {0, -3, 2, 1}, {0, -3, -2, 1}}, 0, 4, {1, 3, 2, 0}},
        {"only the range moves",
         {{9, 0, 0, 1}, {3, 0, 0, 1}, {2, 0, 0, 1}, {1, 0, 0, 1}, {0, 0, 0, 1}},
         1,
         3,
         {0, 3, 2, 1, 4}},
        {"n = 1", {{2, 0, 0, 1}, {1, 0, 0, 1}}, 0, 1, {0, 1}},
        {"n = 0", {{2, 0, 0, 1}, {1, 0, 0, 1}}, 0, 0, {0, 1}},
        {"n < 0", {{2, 0, 0, 1}, {1, 0, 0, 1}}, 0, -5, {0, 1}},
    };
    for (const sort_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tagged afresh for each case, because the sort overwrites the arrays it is given.
        observation_arrays obs = tagged(c.keys);
        sort_observation_range(obs, c.first, c.n);
        for (std::size_t p = 0; p < c.order.size(); ++p) expect_record_from(obs, c.keys, p, c.order[p]);
    }
}

TEST(Qsorta, KeyOrderAgreesWithStdSortAndRecordsMoveWithTheirKeys)
{
    // Input positions are stored as floats and read back as integers. This is exact up to 2^24,
    // and the largest value used is 6 * 200000 + 99999 = 1299999.
    const std::int32_t n = 100000;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> index(-3, 3), op(-4, 4);
    // Random, constant, sorted and reversed input are the patterns on which a partitioning sort
    // behaves most differently, both in depth of recursion and in the handling of ties.
    std::vector<hkl_record> random(n), equal(n, {1, 1, 1, 1}), ascending(n), descending(n);
    for (std::int32_t i = 0; i < n; ++i) {
        // Few distinct keys: about 30 observations share each one.
        random[i] = {std::int16_t(index(rng)), std::int16_t(index(rng)), std::int16_t(index(rng)),
                     std::int16_t(op(rng))};
        // The digits of i are spread over h, k and l so that the keys rise strictly: i = 12345
        // gives h = 12 - 50 = -38, k = 34 and l = 5. The offset brings negative h into the input.
        ascending[i] = {std::int16_t(i / 1000 - 50), std::int16_t(i % 1000 / 10), std::int16_t(i % 10), 1};
        descending[n - 1 - i] = ascending[i];
    }
    const std::pair<const char*, const std::vector<hkl_record>*> inputs[] = {
        {"random", &random}, {"all equal", &equal}, {"ascending", &ascending}, {"descending", &descending}};
    for (const auto& [name, input] : inputs) {
        // Seven, four and no companion words show that the record length is taken from the arrays,
        // and that an empty companion array is left alone.
        for (int m : {7, 4, 0}) {
            SCOPED_TRACE(std::string(name) + ", m = " + std::to_string(m));
            observation_arrays obs;
            obs.companion_words = m;
            obs.keys = *input;
            for (std::int32_t i = 0; i < n; ++i) {
                obs.intensities.push_back(float(i));
                obs.sigmas.push_back(-float(i));
                // The step of 200000 is larger than n, so a value tells both its word and its
                // record, and a word that lands in the wrong column is noticed.
                for (int w = 0; w < m; ++w) obs.companions.push_back(float(w * 200000 + i));
            }
            sort_observation_range(obs, 0, n);
            std::vector<hkl_record> want = *input;
            // Records with equal keys may end in either order, but the sorted keys alone are the
            // same for any correct sort. The oracle therefore compares keys only, and the loop
            // below checks the rest of each record.
            std::sort(want.begin(), want.end());
            ASSERT_EQ(obs.keys, want);
            // Each of the n positions must name a different input record, which proves that the
            // result is a permutation: nothing is lost and nothing is doubled. Comparing keys
            // would not show this among equal ones.
            std::vector<bool> seen(n, false);
            for (std::int32_t p = 0; p < n; ++p) {
                // The intensity holds the input position, so it leads back to the record that the
                // key, sigma and companions must all match.
                const auto from = static_cast<std::int32_t>(obs.intensities[p]);
                ASSERT_EQ((*input)[from], obs.keys[p]);
                ASSERT_FALSE(seen[from]);
                seen[from] = true;
                ASSERT_EQ(obs.sigmas[p], -float(from));
                for (int w = 0; w < m; ++w) ASSERT_EQ(obs.companions[p * m + w], float(w * 200000 + from));
            }
        }
    }
}

// Each record has the weight 1 / sigma^2. The merged intensity is the weighted mean and the merged
// sigma is 1 / sqrt(sum of weights).
TEST(Collaps, MergesRunsOfOneReflectionByInverseVariance)
{
    struct record {
        hkl_record key;
        float intensity, sigma;
    };
    struct collapse_case {
        const char* name;
        std::vector<record> list;  // before its end record
        std::vector<record> want;
    };
    // A run of one record goes through the same weighting, and a sigma of 1/3 is not exact in
    // binary. The results are therefore compared to within a few units in the last place.
    const float third = 1.0f / 3.0f;
    // In the first case the weights are 1, 1 and 0.25. Their sum is 2.25 and the weighted
    // intensities add up to 10 + 20 + 10 = 40, so the mean is 40 / 2.25 and sigma is 1 / 1.5. Runs
    // are formed on h, k, l alone, and the merged record keeps the fourth field of the first
    // record, here -1.
    const std::vector<collapse_case> cases = {
        {"three records of one reflection",
         {{{1, 0, 0, -1}, 10, 1}, {{1, 0, 0, 1}, 20, 1}, {{1, 0, 0, 2}, 40, 2}},
         {{{1, 0, 0, -1}, 40 / 2.25f, 1 / 1.5f}}},
        {"no duplicates",
         {{{1, 0, 0, 1}, 7, 3}, {{1, 0, 1, -2}, -2, 0.5f}, {{2, -1, 0, 3}, 100, 1.7f}},
         {{{1, 0, 0, 1}, 7, 3}, {{1, 0, 1, -2}, -2, 0.5f}, {{2, -1, 0, 3}, 100, 1.7f}}},
        {"runs of two, one and three",
         {{{1, 0, 0, 1}, 2, 1},
          {{1, 0, 0, 3}, 4, 1},
          {{1, 0, 1, 1}, 5, third},
          {{2, 0, 0, -1}, 6, 1},
          {{2, 0, 0, 1}, 4, 2},
          {{2, 0, 0, 2}, 8, 2}},
         {{{1, 0, 0, 1}, 3, 1 / std::sqrt(2.0f)}, {{1, 0, 1, 1}, 5, third}, {{2, 0, 0, -1}, 6, 1 / std::sqrt(1.5f)}}},
        {"empty list", {}, {}},
        // A zero sigma would make the mean infinite and a negative one marks a rejected record:
        // neither takes part, and a run left without a record is dropped.
        {"records without a positive sigma",
         {{{1, 0, 0, 1}, 10, 1}, {{1, 0, 0, 2}, 500, 0}, {{1, 0, 0, 3}, 900, -1}, {{1, 1, 0, 1}, 3, 0},
          {{1, 1, 0, 2}, 4, -2}, {{2, 0, 0, 1}, 8, 2}},
         {{{1, 0, 0, 1}, 10, 1}, {{2, 0, 0, 1}, 8, 2}}},
    };
    for (const collapse_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A list before the one merged must stay as it is; the merged list ends with the end
        // key of the correction step's reference list, with nonzero fields to show it moves whole.
        const hkl_record list_end = {32767, 1, 2, 3};
        // A list of one record and its end record occupy positions 0 and 1, so the list to merge
        // begins at 2.
        std::vector<hkl_record> keys = {{5, 0, 0, 1}, end_key};
        for (const record& r : c.list) keys.push_back(r.key);
        keys.push_back(list_end);
        // The tags stay on the earlier list and on the end record, while the loop below replaces
        // only intensity and sigma of the records to merge. Companions and end record thus start
        // out nonzero, and the zeros expected later must come from the merge.
        observation_arrays obs = tagged(keys);
        for (std::size_t i = 0; i < c.list.size(); ++i) {
            obs.intensities[2 + i] = c.list[i].intensity;
            obs.sigmas[2 + i] = c.list[i].sigma;
        }
        // The position of the end record, which is where the list stops before merging.
        const auto last = static_cast<std::int32_t>(keys.size() - 1);
        // The merge returns the new position of the end record. In the first case it goes from 5
        // to 3, as three records become one; for the empty list it stays at 2.
        const std::int32_t end = merge_observation_runs(obs, 2, last);
        ASSERT_EQ(end, 2 + static_cast<std::int32_t>(c.want.size()));
        expect_record_from(obs, keys, 0, 0);
        expect_record_from(obs, keys, 1, 1);
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            const std::size_t p = 2 + i;
            EXPECT_EQ(obs.keys[p], c.want[i].key) << i;
            EXPECT_FLOAT_EQ(obs.intensities[p], c.want[i].intensity) << i;
            EXPECT_FLOAT_EQ(obs.sigmas[p], c.want[i].sigma) << i;
        }
        // The end key moves up unchanged, but its intensity and sigma are set to 0 and -1 whatever
        // they held before.
        EXPECT_EQ(obs.keys[end], list_end);
        EXPECT_EQ(obs.intensities[end], 0.0f);
        EXPECT_EQ(obs.sigmas[end], -1.0f);
        // The loop includes `end`: the companions of a merged record describe no single
        // observation, so they are cleared, and those of the end record with them.
        for (std::int32_t p = 2; p <= end; ++p)
            for (int w = 0; w < words; ++w) EXPECT_EQ(obs.companions[p * words + w], 0.0f) << p;
    }
}

// The census walks the lists first and supplies the row count that building the tables requires.
// Both walks go through all lists in step, one unique reflection at a time, so each list must be
// sorted and closed by an end record.
TEST(ObservationTables, CountsAndRunsOfSmallLists)
{
    struct row {
        miller_index hkl;
        // One entry per list: how many observations it has of the reflection, and the position of
        // the first in the whole array.
        std::vector<std::int32_t> counts, firsts;
    };
    struct walk_case {
        const char* name;
        std::vector<hkl_record> keys;
        std::vector<std::int32_t> starts;
        // The largest number of observations of one reflection, summed over the lists.
        std::int32_t max_observations;
        std::vector<row> rows;
    };
    // A list without the reflection has the count 0, and its first position is where its walk
    // stands at that moment. In the second case (1, 5, 0) is missing from list 0, which waits at
    // position 1 on (2, 0, 0), so its entry is 0 and 1. A list that is used up stays at its end
    // record.
    const std::vector<walk_case> cases = {
        // Position 0 belongs to no list: the run positions are those of the whole array.
        {"one list",
         {{5, 5, 5, 1}, {1, 0, 0, -2}, {1, 0, 0, 1}, {1, 0, 1, 1}, end_key},
         {1},
         2,
         {{{1, 0, 0}, {2}, {1}}, {{1, 0, 1}, {1}, {3}}}},
        {"a reflection only in the second list",
         {{1, 0, 0, 1}, {2, 0, 0, 1}, end_key, {1, 0, 0, 2}, {1, 5, 0, 1}, {2, 0, 0, -1}, end_key},
         {0, 3},
         2,
         {{{1, 0, 0}, {1, 1}, {0, 3}}, {{1, 5, 0}, {0, 1}, {1, 4}}, {{2, 0, 0}, {1, 1}, {1, 5}}}},
        {"an empty list",
         {end_key, {1, 0, 0, 1}, {1, 0, 0, 3}, {3, 0, 0, 1}, end_key},
         {0, 1},
         2,
         {{{1, 0, 0}, {0, 2}, {0, 1}}, {{3, 0, 0}, {0, 1}, {0, 3}}}},
        {"largest count over all lists together",
         {{-2, 1, 0, 1}, {-2, 1, 0, 2}, end_key, {-2, 1, 0, -1}, {-2, 1, 0, 1}, {-2, 1, 1, 1}, end_key},
         {0, 3},
         4,
         {{{-2, 1, 0}, {2, 2}, {0, 3}}, {{-2, 1, 1}, {0, 1}, {2, 5}}}},
        {"only empty lists", {end_key, end_key}, {0, 1}, 0, {}},
        {"no lists", {end_key}, {}, 0, {}},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        const list_census census = census_of_lists(c.keys, c.starts);
        EXPECT_EQ(census.unique_reflections, static_cast<std::int32_t>(c.rows.size()));
        EXPECT_EQ(census.max_observations, c.max_observations);

        const observation_tables t =
            build_observation_tables({}, unit_basis, c.keys, c.starts, census.unique_reflections);
        const auto lists = static_cast<std::int32_t>(c.starts.size());
        EXPECT_EQ(t.lists, lists);
        ASSERT_EQ(t.unique.size(), c.rows.size());
        ASSERT_EQ(t.runs.size(), c.rows.size() * 2 * c.starts.size());
        ASSERT_EQ(t.ss.size(), c.rows.size());
        for (std::size_t u = 0; u < c.rows.size(); ++u) {
            const row& r = c.rows[u];
            // Without symmetry operators no reflection is centric or extinct, so the type in the
            // fourth field is 0.
            EXPECT_EQ(t.unique[u], record_of(r.hkl, 0));
            // A row holds the counts of all lists and then all first positions. With two lists,
            // row 1 starts at element 4, with counts in 4 and 5 and first positions in 6 and 7.
            const auto run = t.runs.begin() + static_cast<std::ptrdiff_t>(2 * lists * u);
            EXPECT_EQ(std::vector<std::int32_t>(run, run + lists), r.counts) << u;
            EXPECT_EQ(std::vector<std::int32_t>(run + lists, run + 2 * lists), r.firsts) << u;
        }
    }
}

// The caller sizes the tables from the census, so a different number of rows means that the two
// walks disagree. The build must then stop with the assertion message.
TEST(ObservationTables, RowCountOtherThanTheCensusStopsTheProgram)
{
    const std::vector<hkl_record> keys = {{1, 0, 0, -2}, {1, 0, 0, 1}, {1, 0, 1, 1}, end_key};
    const std::vector<std::int32_t> starts = {0};
    ASSERT_EQ(census_of_lists(keys, starts).unique_reflections, 2);
    // One row too many, one too few and none at all: the count has to match exactly, not merely be
    // large enough.
    for (std::int32_t nu : {3, 1, 0}) {
        SCOPED_TRACE("NU = " + std::to_string(nu));
        try {
            build_observation_tables({}, unit_basis, keys, starts, nu);
            ADD_FAILURE() << "no error";
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.lines(), std::vector<std::string>{" !!! ERROR !!! ASSERT VIOLATION IN \"SETCTRL\""});
            EXPECT_EQ(e.exit_code(), 1);
        }
    }
}

// The type is -1 for a systematically absent reflection, 0 for an acentric one, and otherwise the
// restricted phase in degrees, where 180 stands for 0 or 180.
TEST(ObservationTables, ReflectionTypesFromTheGroupOperators)
{
    struct typed {
        miller_index hkl;
        std::int16_t type;
    };
    struct group_case {
        std::int32_t sg;
        cell_constants cell;
        std::vector<typed> reflections;  // in ascending h, k, l
    };
    // For (1, 1, 0) in P212121 the shift is 6 twelfths of a turn, or 180 degrees, and the phase is
    // restricted to half of it, 90. For (2, 1, 0) the shift is a full turn, which leaves 0 or 180
    // and gives the type 180.
    const std::vector<group_case> cases = {
        // P212121: the two-fold along c maps (h, k, 0) onto its negative with phase shift 6h
        // twelfths; the screw along a extinguishes odd (h, 0, 0).
        {19,
         {10, 11, 12, 90, 90, 90},
         {{{-1, 1, 0}, 90}, {{0, 0, 2}, 180}, {{1, 0, 0}, -1}, {{1, 1, 0}, 90}, {{1, 2, 3}, 0}, {{2, 1, 0}, 180}}},
        // P21/c, unique axis b: every reflection centric through the inversion centre; the screw
        // and the glide extinguish (0, odd, 0) and (h, 0, odd).
        {14,
         {10, 11, 12, 90, 100, 90},
         {{{0, 1, 0}, -1}, {{0, 2, 0}, 180}, {{1, 0, 1}, -1}, {{1, 0, 2}, 180}, {{1, 2, 3}, 180}}},
    };
    for (const group_case& c : cases) {
        SCOPED_TRACE("space group " + std::to_string(c.sg));
        const qem::toolkit::space_group_lookup g = group(c.sg, c.cell);
        ASSERT_EQ(g.operators.size(), 4u);
        // Each reflection is observed once and listed in ascending order, so row u of the table
        // belongs to entry u of the case.
        std::vector<hkl_record> keys;
        for (const typed& r : c.reflections) keys.push_back(record_of(r.hkl, 1));
        keys.push_back(end_key);
        const std::vector<std::int32_t> starts = {0};
        const std::int32_t nu = census_of_lists(keys, starts).unique_reflections;
        const observation_tables t = build_observation_tables(g.operators, unit_basis, keys, starts, nu);
        ASSERT_EQ(t.unique.size(), c.reflections.size());
        for (std::size_t u = 0; u < t.unique.size(); ++u) {
            const miller_index& hkl = c.reflections[u].hkl;
            EXPECT_EQ(t.unique[u][3], c.reflections[u].type) << hkl[0] << " " << hkl[1] << " " << hkl[2];
        }
    }
}

TEST(ObservationTables, InverseSquaredSpacingAgreesWithTheReciprocalMetric)
{
    // 1/d^2 = h G^-1 h^T with G the direct metric tensor, in double precision; the table gets it
    // from the single-precision reciprocal basis.
    const cell_constants cell = {10.3f, 11.7f, 14.2f, 78.0f, 84.5f, 96.0f};
    const double pi = 3.14159265358979323846;
    const double ca = std::cos(cell[3] * pi / 180), cb = std::cos(cell[4] * pi / 180);
    const double cg = std::cos(cell[5] * pi / 180);
    const double a = cell[0], b = cell[1], c = cell[2];
    const double g[3][3] = {
        {a * a, a * b * cg, a * c * cb}, {a * b * cg, b * b, b * c * ca}, {a * c * cb, b * c * ca, c * c}};
    // Holds the adjugate of G; the division by the determinant follows where the quadratic form is
    // summed.
    double inv[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Taking the other two rows and columns in cyclic order gives each cofactor its sign
            // without a separate factor of -1.
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            inv[j][i] = g[i1][j1] * g[i2][j2] - g[i1][j2] * g[i2][j1];
        }
    const double det = g[0][0] * inv[0][0] + g[0][1] * inv[1][0] + g[0][2] * inv[2][0];

    // An oblique cell is used so that all six terms of the metric count; with right angles an
    // error in the cross terms would not show.
    const qem::toolkit::inverted_cell reciprocal = qem::toolkit::invert_cell(cell);
    const cell_basis basis = qem::toolkit::standard_basis(reciprocal.cell);
    std::vector<hkl_record> keys;
    // The loops produce the keys already sorted and without duplicates, as the walk needs. (0, 0,
    // 0) is left out because its 1/d^2 is zero and the relative error would divide by it.
    for (int h = -12; h <= 12; ++h)
        for (int k = -12; k <= 12; ++k)
            for (int l = -12; l <= 12; ++l)
                if (h != 0 || k != 0 || l != 0) keys.push_back(record_of({h, k, l}, 1));
    keys.push_back(end_key);
    const std::vector<std::int32_t> starts = {0};
    // Every key is a different reflection, so the row count is known without a census: 25^3 - 1 =
    // 15624, the number of keys less the end record.
    const observation_tables t =
        build_observation_tables({}, basis, keys, starts, static_cast<std::int32_t>(keys.size() - 1));
    double worst = 0;
    for (std::size_t u = 0; u < t.unique.size(); ++u) {
        const double x[3] = {double(t.unique[u][0]), double(t.unique[u][1]), double(t.unique[u][2])};
        double want = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) want += x[i] * inv[i][j] * x[j] / det;
        worst = std::max(worst, std::abs(t.ss[u] - want) / want);
    }
    // The bound is about 40 times the single-precision epsilon. That leaves room for rounding in
    // the basis and the sum, but not for a wrong term.
    EXPECT_LT(worst, 5e-6);
}

TEST(ObservationLists, RandomObservationsOfOneGroupWalkByUniqueReflection)
{
    // Two data sets of P43212; the second, a reference set, is merged to one record per unique
    // reflection as the correction step does before it builds the tables.
    const cell_constants cell = {40, 40, 60, 90, 90, 90};
    const qem::toolkit::space_group_lookup g = group(96, cell);
    ASSERT_EQ(g.operators.size(), 8u);
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> index(-9, 9);
    // All sigmas are positive, so the merge drops no record and each reflection of the second list
    // must survive as exactly one.
    std::uniform_real_distribution<float> value(1.0f, 2.0f);

    observation_arrays obs;
    obs.companion_words = words;
    std::vector<std::int32_t> starts;
    // The map iterates in ascending h, k, l, the order of the rows in the table, so the two can be
    // compared side by side.
    std::map<miller_index, std::array<int, 2>> expected;  // observations per unique reflection and list
    auto append = [&](const hkl_record& key, const miller_index& observed) {
        obs.keys.push_back(key);
        obs.intensities.push_back(value(rng));
        obs.sigmas.push_back(value(rng));
        // The observed indices travel in the companion record.
        for (int w = 0; w < words; ++w) obs.companions.push_back(w < 3 ? float(observed[w]) : 0.0f);
    };
    for (int list = 0; list < 2; ++list) {
        const auto first = static_cast<std::int32_t>(obs.keys.size());
        starts.push_back(first);
        for (int i = 0; i < (list == 0 ? 6000 : 2500); ++i) {
            const miller_index observed = {index(rng), index(rng), index(rng)};
            // Symmetry-equivalent indices all map to one h, k, l, and s records which operator,
            // and which Friedel mate, led there.
            const qem::toolkit::unique_reflection_key u = qem::toolkit::unique_reflection_of(observed, g.operators);
            append(record_of({u.h, u.k, u.l}, u.s), observed);
            ++expected[{u.h, u.k, u.l}][list];
        }
        // Counted before the end record is appended, so the sort leaves that record out and it
        // closes the list.
        const auto n = static_cast<std::int32_t>(obs.keys.size()) - first;
        sort_observation_range(obs, first, n);
        append(end_key, {0, 0, 0});
    }
    // The second list is the last in the arrays, so shortening it moves no other list and both
    // start positions remain valid.
    const std::int32_t end = merge_observation_runs(obs, starts[1], static_cast<std::int32_t>(obs.keys.size() - 1));
    EXPECT_EQ(obs.keys[end], end_key);
    int largest = 0;
    for (auto& [hkl, counts] : expected) {
        // After merging, the second list holds a reflection once or not at all, however often it
        // was drawn. The first list keeps all its observations.
        counts[1] = std::min(counts[1], 1);
        largest = std::max(largest, counts[0] + counts[1]);
    }

    const list_census census = census_of_lists(obs.keys, starts);
    EXPECT_EQ(census.unique_reflections, static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(census.max_observations, largest);
    const observation_tables t =
        build_observation_tables(g.operators, unit_basis, obs.keys, starts, census.unique_reflections);
    auto want = expected.begin();
    for (std::size_t u = 0; u < t.unique.size(); ++u, ++want) {
        const miller_index hkl = hkl_of(t.unique[u]);
        ASSERT_EQ(hkl, want->first);
        for (int list = 0; list < 2; ++list) {
            // With two lists a row has four elements, two counts and then two first positions. For
            // u = 3 and list 1 the count is element 13 and the first position element 15.
            const std::int32_t count = t.runs[4 * u + list], first = t.runs[4 * u + 2 + list];
            ASSERT_EQ(count, want->second[list]);
            for (std::int32_t p = first; p < first + count; ++p) {
                ASSERT_EQ(hkl_of(obs.keys[p]), hkl);
                if (list == 1) continue;  // merged records carry no observed indices
                // The observed indices are the first three companion words of the record.
                const float* c = &obs.companions[static_cast<std::size_t>(p) * words];
                const qem::toolkit::unique_reflection_key again =
                    qem::toolkit::unique_reflection_of({int(c[0]), int(c[1]), int(c[2])}, g.operators);
                // Mapping the observed indices again must give the whole key, operator included.
                // This fails if the sort moved a key without its companions, even between two
                // observations of the same reflection with different operators.
                ASSERT_EQ(record_of({again.h, again.k, again.l}, again.s), obs.keys[p]);
            }
        }
    }
}
