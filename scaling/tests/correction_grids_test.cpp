// The correction grids: ranges of a small observation set, the point counts of each axis from
// the usable counts, the bin centres and surface points against their closed forms, and the
// nearest-point weights.
#include "scaling/correction_grids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <tuple>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::scaling {
namespace {

using points_row = std::array<std::int32_t, axis::count>;

std::string fatal_text(const std::function<void()>& f)
{
    try {
        f();
    } catch (const fatal_error& e) {
        EXPECT_EQ(e.exit_code(), 1);
        return e.lines().front();
    }
    return "no error";
}

data_set_ranges box(std::array<float, 3> lower, std::array<float, 3> upper, float ss_min = 0.01f, float ss_max = 0.25f)
{
    data_set_ranges r;
    r.lower = lower;
    r.upper = upper;
    r.ss_min = ss_min;
    r.ss_max = ss_max;
    return r;
}

// Observations of three data sets: data set 0 in two unique reflections and one absent
// reflection whose far-off position and huge I/sigma must not count, one observation with
// sigma 0 (no I/sigma, but its position counts) and a negative intensity of |I/sigma| 30;
// data set 1 with |I/sigma| at most 0.5; data set 2 only in the absent reflection.
TEST(Datvar, RangesAndLowerBoundOfB)
{
    observation_arrays obs;
    obs.companion_words = 4;
    auto add = [&](float i, float sigma, float x, float y, float z) {
        obs.keys.push_back({1, 0, 0, 1});
        obs.intensities.push_back(i);
        obs.sigmas.push_back(sigma);
        for (float c : {x, y, z, 99.0f}) obs.companions.push_back(c);
    };
    add(100, 10, 50, 60, 3.5f);      // 0: list 0, u = 0
    add(-300, 10, 20, 900, 1.5f);    // 1: list 0, u = 0
    add(1e6f, 0, 2000, 70, 8.0f);    // 2: list 0, u = 1
    add(5, 1, 60, 80, 4.0f);         // 3: list 0, u = 1
    add(1e9f, 1, -500, -500, -9);    // 4: list 0, u = 2 (absent)
    add(0, -1, 0, 0, 0);             // 5: end record
    add(-5, 10, 300, 400, 7.0f);     // 6: list 1, u = 1
    add(2, 4, 310, 410, 2.0f);       // 7: list 1, u = 1
    add(0, -1, 0, 0, 0);             // 8: end record
    add(1e9f, 1, -500, -500, -9);    // 9: list 2, u = 2 (absent)
    add(0, -1, 0, 0, 0);             // 10: end record

    observation_tables tables;
    tables.lists = 3;
    tables.unique = {{1, 0, 0, 0}, {2, 0, 0, 60}, {3, 0, 0, -1}};
    tables.ss = {0.05f, 0.2f, 0.9f};
    // Per unique reflection the counts of lists 0..2, then their first positions.
    tables.runs = {2, 0, 0, 0, 6, 9,
                   2, 2, 0, 2, 6, 9,
                   1, 0, 1, 4, 8, 9};
    const std::vector<data_set_ranges> r = data_set_ranges_of(obs, tables);
    ASSERT_EQ(r.size(), 3u);

    EXPECT_EQ(r[0].ss_min, 0.05f);
    EXPECT_EQ(r[0].ss_max, 0.2f);
    EXPECT_EQ(r[0].lower, (std::array<float, 3>{20, 60, 1.5f}));
    EXPECT_EQ(r[0].upper, (std::array<float, 3>{2000, 900, 8}));
    EXPECT_FLOAT_EQ(r[0].b_lower, -0.9f / 900.0f);

    EXPECT_EQ(r[1].ss_min, 0.2f);
    EXPECT_EQ(r[1].ss_max, 0.2f);
    EXPECT_EQ(r[1].lower, (std::array<float, 3>{300, 400, 2.0f}));
    EXPECT_EQ(r[1].upper, (std::array<float, 3>{310, 410, 7.0f}));
    EXPECT_EQ(r[1].b_lower, -0.9f);

    const data_set_ranges untouched;
    EXPECT_EQ(r[2].ss_min, untouched.ss_min);
    EXPECT_EQ(r[2].ss_max, untouched.ss_max);
    EXPECT_EQ(r[2].lower, untouched.lower);
    EXPECT_EQ(r[2].upper, untouched.upper);
    EXPECT_EQ(r[2].b_lower, -0.9f);
}

struct grid_case {
    const char* name;
    std::int32_t usable, minref;
    std::int32_t kind, nbatch;
    const char* corrections;
    float oscillation, batchsize;
    data_set_ranges ranges;
    points_row expected;  // NX, NY, NBATCH, NDECAY, NABS
};

TEST(Setgrid1, PointsOfEachAxis)
{
    const char* all = " DECAY MODULATION ABSORPTION ";
    const data_set_ranges detector = box({0, 0, 1}, {2000, 1000, 100});
    const grid_case cases[] = {
        // f = 1.98, F = 1: one point everywhere, NDECAY = trunc(1.98 / 1) = 1.
        {"F below 2", 99, 50, 6, -1, all, 0.5f, 5, detector, {1, 1, 1, 1, 1}},
        // f = 100; all x in one pixel column: no MODULATION grid. NBATCH = min(100 / 5, 10).
        {"x range 1 px", 5000, 50, 6, -1, all, 0, 5, box({500, 0, 1}, {501, 1000, 100}), {1, 1, 10, 10, 13}},
        {"y range 1 px", 5000, 50, 6, -1, all, 0, 5, box({0, 7, 1}, {2000, 7.5f, 100}), {1, 1, 10, 10, 13}},
        // NBATCH given is used even beyond the 100 images; f = 1000, NDECAY = trunc(1000 / 500);
        // NX = nint(sqrt(1000 * 2)) = 45, NY = nint(sqrt(1000 / 2)) = 22.
        {"NBATCH given", 50000, 50, 6, 500, all, 0, 5, detector, {45, 22, 500, 2, 13}},
        // Also beyond one bin per MINREF observations (F = 100): NDECAY = trunc(100 / 200) raised
        // to 1; NX = nint(sqrt(100 * 2)) = 14, NY = nint(sqrt(100 / 2)) = 7.
        {"NBATCH beyond the data", 5000, 50, 6, 200, all, 0, 5, detector, {14, 7, 200, 1, 13}},
        // But not beyond the bound of the solver's work.
        {"NBATCH beyond the bound", 5000, 50, 6, 1000000, all, 0, 5, detector, {14, 7, max_image_bins, 1, 13}},
        // n = (1 + 100 - 1) * 0.5 / 5 = 10 against sqrt(400) = 20; f / NBATCH = 40 gives NDECAY 20.
        {"automatic NBATCH 10", 20000, 50, 6, -1, all, 0.5f, 5, box({0, 0, 1}, {1000, 1000, 100}), {20, 20, 10, 20, 13}},
        // Without an oscillation range BATCHSIZE counts images: 100 / 5 = 20 bins, capped by sqrt(f).
        {"BATCHSIZE in images", 20000, 50, 6, -1, all, 0, 5, box({0, 0, 1}, {1000, 1000, 100}), {20, 20, 20, 20, 13}},
        // Three images: n = 0.6 rounds to 1; f / 1 = 100 is capped at 20 resolution bins.
        {"fewer images than a bin", 5000, 50, 6, -1, all, 0, 5, box({0, 0, 1}, {1000, 1000, 3}), {10, 10, 1, 20, 13}},
        // f = 6.25: sqrt = 2.5 rounds away from zero to 3 on every axis; NDECAY = trunc(6.25 / 3).
        {"halves round up", 25, 4, 6, -1, all, 0, 5, box({0, 0, 1}, {100, 100, 100}), {3, 3, 3, 2, 13}},
        // Merged data: one image bin, no MODULATION or ABSORPTION, but DECAY still gets its bins.
        {"merged", 5000, 50, 1, 7, all, 0.5f, 5, detector, {1, 1, 1, 20, 1}},
        // Only the words named shape the grid; "MODULA" and "ABSORP" are plain substrings.
        {"no words", 5000, 50, 6, -1, "", 0, 5, detector, {1, 1, 10, 1, 1}},
        {"short words", 5000, 50, 6, -1, " MODULA ABSORP ", 0, 5, detector, {14, 7, 10, 1, 13}},
        {"DECAY only", 5000, 50, 6, -1, "DECAY", 0, 5, detector, {1, 1, 10, 10, 1}},
    };
    for (const grid_case& c : cases) {
        SCOPED_TRACE(c.name);
        scaling_problem p;
        p.minref = c.minref;
        p.batchsize = c.batchsize;
        data_set s;
        s.kind = c.kind;
        s.nbatch = c.nbatch;
        s.corrections = c.corrections;
        s.oscillation_range = c.oscillation;
        s.ranges = c.ranges;
        p.sets = {s};
        p.usable = {c.usable};
        const grid_points g = choose_grid_points(p);
        ASSERT_EQ(g.points.size(), 1u);
        EXPECT_EQ(g.points[0], c.expected);
        const points_row& e = c.expected;
        EXPECT_EQ(g.ngrid, e[0] + e[1] + e[2] + e[3] + 2 * e[4]);
    }
}

// A given NBATCH is used as it stands up to the bound; beyond it the report warns and names the
// number of bins used.
TEST(Setgrid1, GivenNbatchBeyondTheBoundIsCutWithAWarning)
{
    const std::string cut = " !!! WARNING !!! NBATCH=    1000000 EXCEEDS THE LARGEST NUMBER OF IMAGE BINS; "
                            "NBATCH= 10000 IS USED\n";
    const struct {
        std::int32_t nbatch, used;
        std::string warning;
    } cases[] = {
        {29, 29, ""},
        {60, 60, ""},
        {10000, 10000, ""},
        {10001, 10000, " !!! WARNING !!! NBATCH=      10001 EXCEEDS THE LARGEST NUMBER OF IMAGE BINS; NBATCH= 10000 IS USED\n"},
        {1000000, 10000, cut},
        {2147483647, 10000, " !!! WARNING !!! NBATCH= 2147483647 EXCEEDS THE LARGEST NUMBER OF IMAGE BINS; NBATCH= 10000 IS USED\n"},
    };
    ASSERT_EQ(max_image_bins, 10000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nbatch);
        const qem::testing::temp_dir dir;
        const std::string path = (dir / "VODIDAZ.LP").string();
        scaling_problem p;
        data_set s;
        s.nbatch = c.nbatch;
        s.corrections = " DECAY MODULATION ABSORPTION ";
        s.ranges = box({0, 0, 1}, {1000, 1000, 30});
        p.sets = {s};
        p.usable = {1459};  // 29 bins of MINREF = 50 observations
        grid_points g;
        {
            toolkit::report_sink report(path);
            p.report = &report;
            ::testing::internal::CaptureStdout();
            g = choose_grid_points(p);
            std::fflush(stdout);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.warning);
        }
        EXPECT_EQ(g.points[0][axis::image], c.used);
        EXPECT_EQ(dir.read("VODIDAZ.LP"), c.warning);
    }
}

TEST(Setgrid1, NgridAddsUpOverDataSets)
{
    scaling_problem p;
    data_set a, b;
    a.corrections = b.corrections = " DECAY MODULATION ABSORPTION ";
    a.ranges = b.ranges = box({0, 0, 1}, {1000, 1000, 100});
    a.oscillation_range = 0.5f;
    b.kind = 1;
    p.sets = {a, b};
    p.usable = {20000, 20000};
    const grid_points g = choose_grid_points(p);
    EXPECT_EQ(g.points[0], (points_row{20, 20, 10, 20, 13}));
    EXPECT_EQ(g.points[1], (points_row{1, 1, 1, 20, 1}));
    EXPECT_EQ(g.ngrid, (20 + 20 + 10 + 20 + 26) + (1 + 1 + 1 + 20 + 2));
}

TEST(Setgrid1, RefusesMinrefOrBatchsizeNotPositive)
{
    const struct {
        std::int32_t minref;
        float batchsize;
        const char* message;
    } cases[] = {
        {0, 5, " !!! ERROR !!! ILLEGAL REFLECTIONS/CORRECTION_FACTOR="},
        {-50, 5, " !!! ERROR !!! ILLEGAL REFLECTIONS/CORRECTION_FACTOR="},
        {50, 0, " !!! ERROR !!! ILLEGAL BATCHSIZE="},
        {50, -5, " !!! ERROR !!! ILLEGAL BATCHSIZE="},
        {50, std::nanf(""), " !!! ERROR !!! ILLEGAL BATCHSIZE="},
    };
    for (const auto& c : cases) {
        scaling_problem p;
        p.minref = c.minref;
        p.batchsize = c.batchsize;
        data_set s;
        s.ranges = box({0, 0, 1}, {1000, 1000, 100});
        p.sets = {s};
        p.usable = {1000};
        EXPECT_EQ(fatal_text([&] { lay_out_grids(p); }), c.message) << c.minref << " " << c.batchsize;
    }
}

TEST(Setgrid2, CoordinatesAxisByAxisAndDataSetByDataSet)
{
    scaling_problem p;
    data_set a, b;
    a.ranges = box({0, 100, 1}, {2000, 1100, 101}, 0.0f, 0.2f);
    b.ranges = box({10, 20, 5}, {30, 40, 6}, 0.1f, 0.3f);
    p.sets = {a, b};
    const std::vector<points_row> points = {{4, 2, 5, 2, 13}, {1, 3, 1, 4, 1}};
    const std::int32_t ngrid = (4 + 2 + 5 + 2 + 26) + (1 + 3 + 1 + 4 + 2);
    const grid_layout g = lay_out_grid_coordinates(p, points, ngrid);
    ASSERT_EQ(g.coordinates.size(), static_cast<std::size_t>(ngrid));
    EXPECT_EQ(g.points, points);
    EXPECT_EQ(g.offsets[0], (points_row{0, 5, 10, 16, 22}));
    EXPECT_EQ(g.offsets[1], (points_row{4, 7, 15, 18, 48}));

    // Bin centres lo + (i - 0.5) (hi - lo) / n.
    auto axis_of = [&](std::size_t k, int a) {
        const std::size_t first = static_cast<std::size_t>(g.offsets[k][static_cast<std::size_t>(a)]);
        return std::vector<float>(g.coordinates.begin() + static_cast<std::ptrdiff_t>(first),
                                  g.coordinates.begin() +
                                      static_cast<std::ptrdiff_t>(first + static_cast<std::size_t>(
                                                                              points[k][static_cast<std::size_t>(a)])));
    };
    EXPECT_EQ(axis_of(0, axis::x), (std::vector<float>{250, 750, 1250, 1750}));
    EXPECT_EQ(axis_of(0, axis::y), (std::vector<float>{350, 850}));
    EXPECT_EQ(axis_of(0, axis::image), (std::vector<float>{11, 31, 51, 71, 91}));
    EXPECT_EQ(axis_of(0, axis::resolution), (std::vector<float>{0.05f, 0.15f}));
    EXPECT_EQ(axis_of(1, axis::x), (std::vector<float>{20}));
    const std::vector<float> y1 = axis_of(1, axis::y);
    ASSERT_EQ(y1.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(y1[static_cast<std::size_t>(i)], 20 + (i + 0.5) * 20.0 / 3, 1e-5);
    EXPECT_EQ(axis_of(1, axis::image), (std::vector<float>{5.5f}));
    const std::vector<float> s1 = axis_of(1, axis::resolution);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(s1[static_cast<std::size_t>(i)], 0.1 + (i + 0.5) * 0.05, 1e-7);

    // Thirteen surface points over the ellipse of the detector: centre, then radius sqrt(3/13)
    // at 45 + 90 i degrees, then sqrt(9/13) at 22.5 + 45 i degrees.
    const double cx = 1000, cy = 600, hx = 1000, hy = 500;
    std::vector<std::array<double, 2>> expected = {{cx, cy}};
    for (int i = 0; i < 4; ++i) {
        const double phi = (45 + 90 * i) * std::numbers::pi / 180;
        expected.push_back({cx + hx * std::sqrt(3.0 / 13) * std::cos(phi), cy + hy * std::sqrt(3.0 / 13) * std::sin(phi)});
    }
    for (int i = 0; i < 8; ++i) {
        const double phi = (22.5 + 45 * i) * std::numbers::pi / 180;
        expected.push_back({cx + hx * std::sqrt(9.0 / 13) * std::cos(phi), cy + hy * std::sqrt(9.0 / 13) * std::sin(phi)});
    }
    for (std::size_t i = 0; i < 13; ++i) {
        EXPECT_NEAR(g.coordinates[22 + 2 * i], expected[i][0], 1e-3) << i;
        EXPECT_NEAR(g.coordinates[22 + 2 * i + 1], expected[i][1], 1e-3) << i;
    }
    // A single surface point sits at (0, 0).
    EXPECT_EQ(g.coordinates[48], 0.0f);
    EXPECT_EQ(g.coordinates[49], 0.0f);
}

TEST(Setgrid2, InconsistentTablesStop)
{
    scaling_problem p;
    data_set s;
    s.ranges = box({0, 0, 1}, {100, 100, 10});
    p.sets = {s};
    const std::string assertion = " !!! ERROR !!! ASSERT VIOLATION IN \"SETGRID2\"";
    const struct {
        points_row points;
        std::int32_t ngrid;
    } cases[] = {
        {{1, 1, 0, 1, 1}, 5},     // an axis without points
        {{1, 1, 1, 1, 0}, 4},     // no surface point
        {{2, 2, 2, 2, 13}, 33},   // one coordinate short of 34
        {{2, 2, 2, 2, 1}, 7},     // the straight axes already overflow
    };
    for (const auto& c : cases)
        EXPECT_EQ(fatal_text([&] { lay_out_grid_coordinates(p, {c.points}, c.ngrid); }), assertion) << c.ngrid;
    EXPECT_EQ(lay_out_grid_coordinates(p, {{2, 2, 2, 2, 13}}, 34).coordinates.size(), 34u);
}

TEST(TypeTable, FactorsOfSelectedGroupsInListOrder)
{
    // Group 1 is selected before group 0; data set 2 belongs to no selected group.
    scaling_problem p;
    p.sets.resize(4);
    p.sets[0].group = 0;
    p.sets[1].group = 1;
    p.sets[2].group = 2;
    p.sets[3].group = 0;
    p.selected = {{1, false}, {0, true}};
    p.grids.points = {{3, 2, 5, 4, 13}, {1, 1, 2, 3, 1}, {7, 7, 7, 7, 13}, {2, 2, 6, 1, 13}};
    p.grids.offsets = {{0, 10, 20, 30, 40}, {1, 11, 21, 31, 41}, {2, 12, 22, 32, 42}, {3, 13, 23, 33, 43}};
    const struct {
        factor_type type;
        std::vector<std::int32_t> offsets;  // factor offset per data set
        std::vector<std::int32_t> group_count;
    } cases[] = {
        {factor_type::decay, {6, 0, -1, 26}, {6, 26}},       // 2x3, then 5x4 and 6x1
        {factor_type::modulation, {1, 0, -1, 7}, {1, 10}},   // 1x1, then 3x2 and 2x2
        {factor_type::absorption, {2, 0, -1, 67}, {2, 143}}, // 2x1, then 5x13 and 6x13
    };
    for (const auto& c : cases) {
        const type_table t = make_type_table(p, c.type);
        const std::size_t ti = static_cast<std::size_t>(c.type);
        for (std::size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(std::to_string(ti) + " set " + std::to_string(k));
            EXPECT_EQ(t.sets[k].factor_offset, c.offsets[k]);
            if (c.offsets[k] < 0) continue;
            const std::size_t fa = static_cast<std::size_t>(fast_axis[ti]), sa = static_cast<std::size_t>(slow_axis[ti]);
            EXPECT_EQ(t.sets[k].fast_points, p.grids.points[k][fa]);
            EXPECT_EQ(t.sets[k].slow_points, p.grids.points[k][sa]);
            EXPECT_EQ(t.sets[k].fast_offset, p.grids.offsets[k][fa]);
            EXPECT_EQ(t.sets[k].slow_offset, p.grids.offsets[k][sa]);
        }
        EXPECT_EQ(t.group_first, (std::vector<std::int32_t>{0, c.group_count[0]}));
        EXPECT_EQ(t.group_count, c.group_count);
        EXPECT_EQ(t.factor_count, c.group_count[0] + c.group_count[1]);
    }
}

// Pairs of one grid_weights_at call as (address, weight), in the order returned.
std::vector<std::pair<std::int32_t, float>> pairs(const grid_weights& w)
{
    std::vector<std::pair<std::int32_t, float>> out;
    for (int i = 0; i < w.count; ++i)
        out.emplace_back(w.address[static_cast<std::size_t>(i)], w.weight[static_cast<std::size_t>(i)]);
    return out;
}

void expect_pairs(const grid_weights& w, const std::vector<std::pair<std::int32_t, float>>& expected)
{
    const auto got = pairs(w);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, expected[i].first) << i;
        EXPECT_NEAR(got[i].second, expected[i].second, 1e-6) << i;
    }
}

TEST(Wicht, NearestPointsAndWeights)
{
    // Coordinates 0-2: a fast axis of image centres; 3-4: a slow axis of 1/d^2 or detector y;
    // 5 and 6: one-point axes; 7-14: four surface points (1, 0), (0, 1), (-1, 0), (0, -2).
    const std::vector<float> c = {1.5f, 4.5f, 7.5f, 0.1f, 0.2f, 3.0f, 9.0f, 1, 0, 0, 1, -1, 0, 0, -2};
    const type_entry straight{3, 2, 10, 0, 3};
    // On a bin centre of both axes: the whole weight on (image 1, slow 1), 0 on the neighbours.
    expect_pairs(grid_weights_at(factor_type::decay, straight, c, 0, 0, 4.5f, 0.2f),
                 {{10 + 1 * 3 + 1, 1}, {10 + 1 * 3 + 0, 0}, {10 + 0 * 3 + 1, 0}, {10 + 0 * 3 + 0, 0}});
    // MODULATION reads x on the fast axis, y on the slow one. x: distances 1 and 2 give weights
    // 1 and 1/4, normalised 0.8 and 0.2; y: distances 0.02 and 0.08 give 16/17 and 1/17.
    {
        const float f0 = 0.8f, f1 = 0.2f, s0 = 16.0f / 17, s1 = 1.0f / 17;
        expect_pairs(grid_weights_at(factor_type::modulation, straight, c, 5.5f, 0.12f, 99, 99),
                     {{10 + 0 + 1, s0 * f0}, {10 + 0 + 2, s0 * f1}, {10 + 3 + 1, s1 * f0}, {10 + 3 + 2, s1 * f1}});
    }
    // Halfway between two points: the lower index comes first, both weigh 1/2.
    expect_pairs(grid_weights_at(factor_type::decay, {2, 1, 0, 0, 5}, c, 0, 0, 3.0f, 0.15f), {{0, 0.5f}, {1, 0.5f}});
    // One-point axes keep their point with weight 1, however far away.
    expect_pairs(grid_weights_at(factor_type::decay, {1, 1, 4, 5, 6}, c, 0, 0, 500, -3), {{4, 1}});
    // No factors of the type: no pairs.
    EXPECT_EQ(grid_weights_at(factor_type::decay, {3, 2, -1, 0, 3}, c, 0, 0, 4.5f, 0.2f).count, 0);

    const type_entry surface{1, 4, 0, 5, 7};
    // At (0, 0) three points lie at distance 1: the three lower indices, weight 1/3 each.
    expect_pairs(grid_weights_at(factor_type::absorption, surface, c, 0, 0, 3.0f, 0),
                 {{0, 1.0f / 3}, {1, 1.0f / 3}, {2, 1.0f / 3}});
    // At (0, -1.6) the last point (d^2 0.16) displaces the others; (1, 0) and (-1, 0) tie at
    // d^2 3.56 and keep their order; (0, 1) at d^2 6.76 drops out.
    {
        const float w = 0.16f / 3.56f, s = 1 + 2 * w;
        expect_pairs(grid_weights_at(factor_type::absorption, surface, c, 0, -1.6f, 3.0f, 0),
                     {{3, 1 / s}, {0, w / s}, {2, w / s}});
    }
    // ABSORPTION reads z on the fast axis: two image points times three surface points.
    const grid_weights w = grid_weights_at(factor_type::absorption, {2, 4, 6, 5, 7}, c, 0, -1.6f, 3.0f, 0);
    EXPECT_EQ(w.count, 6);
    float sum = 0;
    for (int i = 0; i < w.count; ++i) sum += w.weight[static_cast<std::size_t>(i)];
    EXPECT_NEAR(sum, 1.0f, 1e-6);
    EXPECT_EQ(w.address[0], 6 + 3 * 2 + 0);  // surface point 3, image point 0 (z = 3 exactly)
    EXPECT_NEAR(w.weight[0], 1 / (1 + 2 * 0.16f / 3.56f), 1e-6);
    EXPECT_EQ(w.weight[1], 0.0f);             // image point 1, 6 images away
}

TEST(Wicht, WeightsAddUpToOneAnywhere)
{
    const std::vector<float> c = {1, 2.5f, 4, 8, 0.05f, 0.1f, 0.3f};
    const type_entry e{4, 3, 0, 0, 4};
    for (float z = -2; z < 12; z += 0.37f)
        for (float ss = 0; ss < 0.4f; ss += 0.013f) {
            const grid_weights w = grid_weights_at(factor_type::decay, e, c, 0, 0, z, ss);
            ASSERT_EQ(w.count, 4);
            float sum = 0;
            for (int i = 0; i < 4; ++i) {
                EXPECT_GE(w.weight[static_cast<std::size_t>(i)], 0.0f);
                EXPECT_LT(w.address[static_cast<std::size_t>(i)], 12);
                sum += w.weight[static_cast<std::size_t>(i)];
            }
            EXPECT_NEAR(sum, 1.0f, 1e-6) << z << " " << ss;
            // The nearest point of each axis weighs most.
            EXPECT_GE(w.weight[0], w.weight[1]);
            EXPECT_GE(w.weight[0], w.weight[2]);
        }
}

}  // namespace
}  // namespace qem::scaling

namespace qem::scaling {
namespace {

// The nearest two points of a long axis, found by a scan of every point with the lower index
// winning ties, and their weights as grid_weights_at forms them.
std::vector<std::pair<std::int32_t, float>> nearest_by_scan(const std::vector<float>& c, float at)
{
    std::vector<std::pair<float, std::int32_t>> d;
    for (std::size_t i = 0; i < c.size(); ++i) d.push_back({(c[i] - at) * (c[i] - at), static_cast<std::int32_t>(i)});
    std::stable_sort(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::int32_t, float>> out;
    float sum = 0;
    for (int j = 0; j < 2; ++j) {
        const float w = d[static_cast<std::size_t>(j)].first <= 0 ? 1.0f : d[0].first / d[static_cast<std::size_t>(j)].first;
        out.push_back({d[static_cast<std::size_t>(j)].second, w});
        sum += w;
    }
    for (auto& p : out) p.second /= sum;
    return out;
}

TEST(Wicht, LongAxesGiveWhatAScanOfEveryPointGives)
{
    // Bin centres as lay_out_grid_coordinates makes them: image bins of a long sweep and a fine detector axis.
    for (const auto& [lo, hi, n] : {std::tuple{0.0f, 3600.0f, 400}, std::tuple{0.5f, 2527.5f, 90}, std::tuple{1.0f, 50.0f, 9}}) {
        std::vector<float> c;
        const float w = (hi - lo) / static_cast<float>(n);
        for (int i = 1; i <= n; ++i) c.push_back(lo + (static_cast<float>(i) - 0.5f) * w);
        c.push_back(0.5f);  // one point of the slow axis
        const type_entry e{n, 1, 0, 0, n};
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> at(lo - 2 * w, hi + 2 * w);
        for (int trial = 0; trial < 2000; ++trial) {
            const float z = trial < 5 ? c[static_cast<std::size_t>(trial * n / 5)] : at(rng);  // some exactly on a centre
            std::vector<float> axis(c.begin(), c.begin() + n);
            const auto expected = nearest_by_scan(axis, z);
            const grid_weights g = grid_weights_at(factor_type::decay, e, c, 0, 0, z, 0.5f);
            ASSERT_EQ(g.count, 2) << n << " " << z;
            for (int j = 0; j < 2; ++j) {
                EXPECT_EQ(g.address[static_cast<std::size_t>(j)], expected[static_cast<std::size_t>(j)].first) << n << " " << z;
                EXPECT_FLOAT_EQ(g.weight[static_cast<std::size_t>(j)], expected[static_cast<std::size_t>(j)].second) << n << " " << z;
            }
        }
    }
}


// An observation far off a data set's range (an x of 1e12 stretches the detector axis to a
// hundred thousand bins) is weighted in a few steps, as a scan of every point would weight it,
// and so are bins closer than the rounding of their distances, where ties decide.
TEST(Wicht, FarObservationsAndTiesOnLongAxes)
{
    struct axis_case {
        const char* name;
        float lo, hi;
        int n;
        std::vector<float> at;
    };
    const axis_case cases[] = {
        {"x stretched to 1e12", 0.0f, 1e12f, 200000, {1e12f, 5.0f, 2000.0f, 5e11f, -1e12f, 3e12f}},
        {"centres closer than their rounding", 16777216.0f, 16777236.0f, 40, {16777216.0f, 16777225.0f, 16777300.0f, 0.0f}},
        {"one centre for all", 7.0f, 7.0f, 50, {7.0f, 6.0f, 9.0f}},
    };
    for (const axis_case& a : cases) {
        SCOPED_TRACE(a.name);
        std::vector<float> c;
        const float w = (a.hi - a.lo) / static_cast<float>(a.n);
        for (int i = 0; i < a.n; ++i) c.push_back(a.lo + (static_cast<float>(i) + 0.5f) * w);
        c.push_back(0.5f);
        const type_entry e{a.n, 1, 0, 0, a.n};
        const std::vector<float> axis(c.begin(), c.begin() + a.n);
        for (float x : a.at) {
            const auto expected = nearest_by_scan(axis, x);
            const grid_weights g = grid_weights_at(factor_type::modulation, e, c, x, 0.5f, 0, 0);
            ASSERT_EQ(g.count, 2) << x;
            for (int j = 0; j < 2; ++j) {
                EXPECT_EQ(g.address[static_cast<std::size_t>(j)], expected[static_cast<std::size_t>(j)].first) << x;
                EXPECT_FLOAT_EQ(g.weight[static_cast<std::size_t>(j)], expected[static_cast<std::size_t>(j)].second) << x;
            }
        }
    }
    // Twenty thousand observations on the stretched axis: a scan of every point takes seconds.
    std::vector<float> c;
    for (int i = 0; i < 200000; ++i) c.push_back((static_cast<float>(i) + 0.5f) * 5e6f);
    c.push_back(0.5f);
    const type_entry e{200000, 1, 0, 0, 200000};
    const auto start = std::chrono::steady_clock::now();
    std::int64_t sum = 0;
    for (int i = 0; i < 20000; ++i)
        sum += grid_weights_at(factor_type::modulation, e, c, static_cast<float>(i % 2000), 0.5f, 0, 0).address[0];
    EXPECT_EQ(sum, 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

}  // namespace
}  // namespace qem::scaling
