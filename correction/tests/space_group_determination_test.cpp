// The space-group determination on synthetic observations of crystals with known symmetry, the
// lattice-character marks against cctbx's metric subgroups
// (tools/gen_space_group_determination_oracle.py), and the evaluation of single candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "correction/candidate_evaluation.hpp"
#include "correction/observation_records.hpp"
#include "correction/space_group_determination.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/reflection_symmetry.hpp"

namespace {

using namespace qem::correction;
using qem::toolkit::cell_basis;
using qem::toolkit::cell_constants;

// ---------------------------------------------------------------------------------------------
// Evaluation of one candidate

struct list_builder {
    test_reflections data;
    void add(int h, int k, int l, float i, float sigma = 1.0f)
    {
        data.hkl.push_back({std::int16_t(h), std::int16_t(k), std::int16_t(l)});
        data.iobs.push_back(i);
        data.sigma.push_back(sigma);
        data.s2.push_back(0.01f);
    }
    void end() { add(32767, 0, 0, 0.0f, -1.0f); }
};

test_lists one_list(const list_builder& b)
{
    test_lists l;
    l.count = 1;
    l.starts = {0, std::int32_t(b.data.hkl.size())};
    l.lengths = {std::int32_t(b.data.hkl.size()) - 1, 0};
    l.records = std::int32_t(b.data.hkl.size());
    l.smax = 0.01f;
    return l;
}

constexpr cell_constants cubic50{50, 50, 50, 90, 90, 90};
constexpr reindexing_matrix identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

TEST(SpaceGroupCandidate, RmeasOfThreeEquivalentsAndASingleton)
{
    list_builder b;
    b.add(1, 2, 3, 100);
    b.add(-1, -2, -3, 110);  // the Friedel mate merges in any group
    b.add(-2, 1, 3, 120);    // equivalent under the fourfold of P4, not in P1
    b.add(4, 0, 1, 500);
    b.end();
    const candidate_result p4 = evaluate_candidate(75, cubic50, identity, 1, one_list(b), b.data);
    EXPECT_EQ(p4.status, candidate_status::evaluated);
    EXPECT_EQ(p4.unique, 2);
    EXPECT_EQ(p4.compared, 2);
    EXPECT_NEAR(p4.rmeas, 100.0 * std::sqrt(1.5) * 20.0 / 330.0, 1e-3);

    const candidate_result p1 = evaluate_candidate(1, cubic50, identity, 1, one_list(b), b.data);
    EXPECT_EQ(p1.unique, 3);
    EXPECT_EQ(p1.compared, 1);
    EXPECT_NEAR(p1.rmeas, 100.0 * std::sqrt(2.0) * 10.0 / 210.0, 1e-3);
}

TEST(SpaceGroupCandidate, ReindexingDivisorAndOffset)
{
    list_builder b;
    b.add(-2, 0, -1, 100);
    b.add(0, 0, 1, 120);
    b.end();
    // The offset comes after the division: (-2, 0, -1) becomes (-1, 0, -1), the Friedel mate of
    // the reindexed (1, 0, 1).
    const reindexing_matrix offset{2, 0, 0, 1, 0, 2, 0, 0, 0, 0, 2, 0};
    const candidate_result shifted = evaluate_candidate(1, cubic50, offset, 2, one_list(b), b.data);
    EXPECT_EQ(shifted.status, candidate_status::evaluated);
    EXPECT_EQ(shifted.unique, 1);
    EXPECT_EQ(shifted.compared, 1);

    const candidate_result plain = evaluate_candidate(1, cubic50, identity, 1, one_list(b), b.data);
    EXPECT_EQ(plain.unique, 2);
    EXPECT_EQ(plain.compared, 0);
    EXPECT_EQ(plain.rmeas, 0.0f);

    // With IDXV 2 an odd numerator is no index of the new lattice.
    const candidate_result odd = evaluate_candidate(1, cubic50, identity, 2, one_list(b), b.data);
    EXPECT_EQ(odd.status, candidate_status::non_integral_index);
}

TEST(SpaceGroupCandidate, GroupThatDoesNotFitTheCellMeasuresNothing)
{
    list_builder b;
    b.add(1, 2, 3, 100);
    b.add(-1, -2, -3, 110);
    b.end();
    const cell_constants triclinic{41, 53, 67, 81, 97, 102};
    const candidate_result r = evaluate_candidate(195, triclinic, identity, 1, one_list(b), b.data);
    EXPECT_EQ(r.status, candidate_status::lookup_failed);
    EXPECT_EQ(r.unique, 3);
    EXPECT_EQ(r.compared, 0);
}

TEST(SpaceGroupCandidate, CorrelationWithReference)
{
    list_builder b;
    b.add(1, 0, 0, 10);
    b.add(-1, 0, 0, 12);
    b.add(2, 0, 0, 40);
    b.add(3, 0, 0, 25);
    b.end();
    const std::int32_t second = std::int32_t(b.data.hkl.size());
    b.add(1, 0, 0, 22);
    b.add(2, 0, 0, 80);
    b.add(3, 0, 0, 50);
    b.add(5, 0, 0, 70);  // only in the reference: unique, but no pair
    b.end();
    test_lists l;
    l.count = 2;
    l.starts = {0, second};
    l.lengths = {4, 4};
    l.records = std::int32_t(b.data.hkl.size());
    // A tiny smax sends every pair into the last shell, so they pool into one.
    l.smax = 1e-6f;
    const candidate_result r = evaluate_candidate(1, cubic50, identity, 1, l, b.data);
    EXPECT_EQ(r.unique, 4);
    EXPECT_EQ(r.npair, 3);
    EXPECT_NEAR(r.correlation, 1.0f, 1e-5f);

}

// ---------------------------------------------------------------------------------------------
// The choice rules

candidate_result evaluated(std::int32_t unique, float rmeas, std::int32_t compared, float correlation = 0,
                           std::int32_t npair = 0)
{
    candidate_result r;
    r.unique = unique;
    r.rmeas = rmeas;
    r.compared = compared;
    r.correlation = correlation;
    r.npair = npair;
    return r;
}

TEST(SpaceGroupChoice, AutomaticCandidates)
{
    candidate_result failed = evaluated(10, 0, 0);
    failed.status = candidate_status::lookup_failed;
    struct choice_case {
        const char* what;
        std::vector<candidate_result> results;
        int choice;
    };
    const choice_case cases[] = {
        {"fewest unique within the limit", {evaluated(900, 5, 800), evaluated(500, 9, 900), evaluated(300, 30, 950)}, 1},
        {"the later of equal counts", {evaluated(900, 5, 800), evaluated(500, 6, 900), evaluated(500, 7, 900)}, 2},
        // COMPARED must exceed MIN_RFL_Rmeas= (100): equal to it sets no Rmin and never wins.
        {"COMPARED at the minimum", {evaluated(900, 8, 800), evaluated(200, 1, 100)}, 0},
        // A failed lookup has COMPARED 0 and Rmeas 0; even a negative minimum does not let it win.
        {"failed lookup", {evaluated(900, 8, 800), failed}, 0},
        {"nothing compared", {evaluated(900, 0, 0), evaluated(500, 0, 0)}, -1},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int32_t min_rfl = std::string(c.what) == "failed lookup" ? -1 : 100;
        EXPECT_EQ(choose_candidate(c.results, min_rfl, 2.0f, 1000), c.choice);
    }
}

TEST(SpaceGroupChoice, SettingsOfTheUsersCell)
{
    std::vector<bool> excluded;
    // Without axes: the first setting that survives the Rmeas margin of 2 percent.
    const std::vector<candidate_result> rmeas{evaluated(500, 9.5f, 900), evaluated(500, 7.0f, 900),
                                              evaluated(500, 9.0f, 900)};
    const std::vector<float> none{-1, -1, -1};
    EXPECT_EQ(choose_setting(rmeas, none, false, true, 100, excluded), 1);
    EXPECT_EQ(excluded, (std::vector<bool>{true, false, false}));
    // With axes: the largest orientation value among the survivors, never an excluded one.
    const std::vector<float> turned{3.0f, 1.0f, 2.5f};
    EXPECT_EQ(choose_setting(rmeas, turned, false, false, 100, excluded), 2);
    // A reference excludes the settings more than 0.1 below the best correlation first.
    const std::vector<candidate_result> reference{evaluated(500, 5.0f, 900, 0.55f, 300),
                                                  evaluated(500, 6.0f, 900, 0.95f, 300),
                                                  evaluated(500, 5.5f, 900, 0.90f, 300)};
    EXPECT_EQ(choose_setting(reference, none, true, true, 100, excluded), 1);
    EXPECT_EQ(excluded, (std::vector<bool>{true, false, false}));
    // A correlation of two pairs does not set the best one.
    const std::vector<candidate_result> few{evaluated(500, 5.0f, 900, 0.5f, 300), evaluated(500, 5.0f, 900, 0.99f, 2)};
    EXPECT_EQ(choose_setting(few, none, true, true, 100, excluded), 0);
    EXPECT_EQ(excluded, (std::vector<bool>{false, false}));
    // Every setting unusable: the first stands.
    candidate_result failed = evaluated(500, 0, 0);
    failed.status = candidate_status::lookup_failed;
    const std::vector<candidate_result> all_failed{failed, failed};
    EXPECT_EQ(choose_setting(all_failed, std::vector<float>{1, 3}, false, false, 100, excluded), 0);
}

TEST(SpaceGroupChoice, DataThatContradictTheUsersGroup)
{
    struct row {
        candidate_result chosen, p1;
        bool contradicted;
    };
    const row rows[] = {
        {evaluated(500, 27.2f, 101), evaluated(900, 1.1f, 34), true},
        {evaluated(500, 3.5f, 900), evaluated(900, 1.0f, 300), true},
        // Within the margin of 2 percent, or within MAX_FAC_Rmeas= times the P1 value.
        {evaluated(500, 2.9f, 900), evaluated(900, 1.0f, 300), false},
        {evaluated(500, 15.0f, 900), evaluated(900, 8.0f, 300), false},
        // Too few comparisons on either side, or a setting that measured nothing.
        {evaluated(500, 27.2f, 50), evaluated(900, 1.1f, 300), false},
        {evaluated(500, 27.2f, 101), evaluated(900, 1.1f, 19), false},
    };
    for (const row& r : rows) EXPECT_EQ(contradicts_the_data(r.chosen, r.p1, 50, 2.0f), r.contradicted) << r.chosen.rmeas;
    candidate_result failed = evaluated(500, 30.0f, 900);
    failed.status = candidate_status::lookup_failed;
    EXPECT_FALSE(contradicts_the_data(failed, evaluated(900, 1.0f, 300), 50, 2.0f));
}

// ---------------------------------------------------------------------------------------------
// Synthetic crystals

using rows3 = std::array<double, 9>;

cell_basis multiply_rows(const rows3& p, const cell_basis& a)
{
    cell_basis r{};
    for (int i = 0; i < 3; ++i)
        for (int x = 0; x < 3; ++x) {
            double s = 0;
            for (int j = 0; j < 3; ++j) s += p[3 * i + j] * a[3 * j + x];
            r[3 * i + x] = float(s);
        }
    return r;
}

// An intensity that depends only on the class of equivalent reflections of the Laue group.
using laue_class = std::function<std::array<int, 3>(int, int, int)>;

std::array<int, 3> mmm(int h, int k, int l) { return {std::abs(h), std::abs(k), std::abs(l)}; }
std::array<int, 3> tetragonal(int h, int k, int l)
{
    return {std::max(std::abs(h), std::abs(k)), std::min(std::abs(h), std::abs(k)), std::abs(l)};
}
std::array<int, 3> cubic(int h, int k, int l)
{
    std::array<int, 3> v{std::abs(h), std::abs(k), std::abs(l)};
    std::sort(v.begin(), v.end());
    return v;
}
std::array<int, 3> friedel_only(int h, int k, int l)
{
    const std::array<int, 3> a{h, k, l}, b{-h, -k, -l};
    return std::max(a, b);
}
// 2/m with the twofold along b: (h, k, l), (-h, k, -l) and their negatives.
std::array<int, 3> monoclinic(int h, int k, int l) { return std::max(friedel_only(h, k, l), friedel_only(-h, k, -l)); }

// The largest member of the orbit of (h, k, l) under the generators and Friedel's law.
using index_map = std::array<int, 3> (*)(const std::array<int, 3>&);
std::array<int, 3> orbit_max(int h, int k, int l, std::initializer_list<index_map> generators)
{
    std::vector<std::array<int, 3>> orbit{{h, k, l}, {-h, -k, -l}};
    for (std::size_t i = 0; i < orbit.size(); ++i)
        for (index_map g : generators) {
            const std::array<int, 3> n = g(orbit[i]);
            if (std::find(orbit.begin(), orbit.end(), n) == orbit.end()) orbit.push_back(n);
        }
    return *std::max_element(orbit.begin(), orbit.end());
}
// Hexagonal axes: the sixfold and threefold about c, the twofold along a + b, the mirror normal
// to c.
std::array<int, 3> sixfold(const std::array<int, 3>& v) { return {v[0] + v[1], -v[0], v[2]}; }
std::array<int, 3> threefold(const std::array<int, 3>& v) { return {-v[0] - v[1], v[0], v[2]}; }
std::array<int, 3> swap_hk_flip_l(const std::array<int, 3>& v) { return {v[1], v[0], -v[2]}; }
std::array<int, 3> flip_l(const std::array<int, 3>& v) { return {v[0], v[1], -v[2]}; }
std::array<int, 3> hexagonal(int h, int k, int l) { return orbit_max(h, k, l, {sixfold, swap_hk_flip_l, flip_l}); }
std::array<int, 3> trigonal(int h, int k, int l) { return orbit_max(h, k, l, {threefold, swap_hk_flip_l}); }

float class_intensity(const std::array<int, 3>& c)
{
    std::uint64_t x = std::uint64_t(c[0] + 100) * 1000003u + std::uint64_t(c[1] + 100) * 10007u + std::uint64_t(c[2] + 100);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return 100.0f + 9900.0f * float(x % 10000u) / 10000.0f;
}

struct crystal {
    cell_constants cell;     // conventional
    std::int32_t centring;   // of the conventional lattice
    rows3 setting;           // integration axes in terms of the conventional ones
    laue_class laue;
    std::int32_t integration_space_group = 1;
};

struct synthetic_run {
    qem::testing::temp_dir dir;
    observation_records observations;
    symmetry_inputs in;
    cell_basis true_axes{};
};

// Writes the observations of every reflection within 50 to 5 Angstrom, indexed in the
// integration setting, with 2 % noise.
const rows3 identity_rows{1, 0, 0, 0, 1, 0, 0, 0, 1};

// Rotations by 30, 40 and 50 degrees about the laboratory x, y and z axes in turn: no axis of
// a cell in the standard orientation stays on or in a plane of the laboratory axes.
rows3 general_rotation()
{
    rows3 r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double angles[3] = {30, 40, 50};
    for (int axis = 0; axis < 3; ++axis) {
        const double c = std::cos(angles[axis] * M_PI / 180), s = std::sin(angles[axis] * M_PI / 180);
        rows3 turn = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const int p = (axis + 1) % 3, q = (axis + 2) % 3;
        turn[3 * p + p] = c;
        turn[3 * p + q] = -s;
        turn[3 * q + p] = s;
        turn[3 * q + q] = c;
        rows3 next{};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int k = 0; k < 3; ++k) next[3 * a + b] += turn[3 * a + k] * r[3 * k + b];
        r = next;
    }
    return r;
}

// Radiation damage over the sweep: the reflections of image z are weakened by
// s(t) exp(-B(t) / (2 d^2)), t running from 0 on the first image to 1 on the last, s falling
// linearly from 1 to `scale` and B rising linearly from 0 to `b`.
struct damage {
    float scale = 1;
    float b = 0;  // Angstrom^2
};

// The image on which a reflection is recorded in a sweep of 90 images: its reciprocal vector
// turned into a general orientation, by its azimuth about the laboratory x axis modulo 180
// degrees. So symmetry mates are recorded far apart in the sweep, and Friedel mates together,
// as a sweep of 90 degrees records many of them.
float image_of(float x, float y, float z)
{
    static const rows3 g = general_rotation();
    const double v1 = g[3] * x + g[4] * y + g[5] * z, v2 = g[6] * x + g[7] * y + g[8] * z;
    double phi = std::atan2(v2, v1) * 180 / M_PI;
    if (phi < 0) phi += 180;
    if (phi >= 180) phi -= 180;
    return float(1 + phi / 2);
}

// The crystal's conventional axes are those of its cell in the standard orientation turned by
// `misset`.
void make_run(synthetic_run& run, const crystal& c, bool reference = false, const rows3& misset = identity_rows,
              damage fade = {})
{
    cell_basis conv = qem::toolkit::standard_basis(c.cell);
    {
        const cell_basis standard = conv;
        for (int i = 0; i < 3; ++i)
            for (int x = 0; x < 3; ++x) {
                double v = 0;
                for (int j = 0; j < 3; ++j) v += misset[3 * x + j] * standard[3 * i + j];
                conv[3 * i + x] = float(v);
            }
    }
    run.true_axes = conv;
    const cell_basis axes = multiply_rows(c.setting, conv);
    const qem::toolkit::inverted_cell rec = qem::toolkit::invert_cell(c.cell);
    const cell_basis rb = qem::toolkit::standard_basis(rec.cell);
    // Integration indices h' = P h for the axes P A.
    observation_records& w = run.observations;
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    auto observations = [&](bool ref) {
        const int hmax = int(c.cell[0] / 5) + 1, kmax = int(c.cell[1] / 5) + 1, lmax = int(c.cell[2] / 5) + 1;
        for (int h = -hmax; h <= hmax; ++h)
            for (int k = -kmax; k <= kmax; ++k)
                for (int l = -lmax; l <= lmax; ++l) {
                    if (qem::toolkit::centring_absence(c.centring, {h, k, l}) != 0) continue;
                    const float x = h * rb[0] + k * rb[3] + l * rb[6], y = h * rb[1] + k * rb[4] + l * rb[7],
                                z = h * rb[2] + k * rb[5] + l * rb[8];
                    const float s2 = x * x + y * y + z * z;
                    if (s2 <= 0 || s2 > 1.0f / 25.0f || s2 < 1.0f / 2500.0f) continue;
                    if (ref && friedel_only(h, k, l) != std::array<int, 3>{h, k, l}) continue;
                    int hp[3];
                    for (int i = 0; i < 3; ++i)
                        hp[i] = int(std::lround(c.setting[3 * i] * h + c.setting[3 * i + 1] * k + c.setting[3 * i + 2] * l));
                    const float f = class_intensity(c.laue(h, k, l));
                    correct_observation_record r;
                    if (ref) {
                        r = correct_observation_record::reference(std::int16_t(h), std::int16_t(k), std::int16_t(l),
                                                                  f, 0.02f * f + 1);
                    } else {
                        r.h = std::int16_t(hp[0]);
                        r.k = std::int16_t(hp[1]);
                        r.l = std::int16_t(hp[2]);
                        r.segment = 1;
                        r.zcal = image_of(x, y, z);
                        const float t = (r.zcal - 1) / 89;
                        const float g = (1 - (1 - fade.scale) * t) * std::exp(-0.5f * fade.b * t * s2);
                        r.iobs = g * f * (1 + noise(rng));
                        r.sigma = 0.02f * g * f + 1;
                    }
                    w.push_back(r);
                }
    };
    observations(false);
    w.push_back(correct_observation_record::end_record());
    if (reference) {
        observations(true);
        w.push_back(correct_observation_record::end_record());
    }

    symmetry_inputs& in = run.in;
    in.test_resolution_range = {50.0f, 5.0f};
    in.max_cell_axis_error = 0.03f;
    in.max_cell_angle_error = 2.0f;
    in.min_rfl_rmeas = 50;
    in.max_fac_rmeas = 2.0f;
    in.observations = run.observations;
    in.header_space_group = c.integration_space_group;
    in.header_cell = qem::toolkit::metric(axes).cell;
    in.header_axes = axes;
    in.threads = 2;
}

std::string report_of(const synthetic_run& run) { return run.dir.read("VODIDAZ.LP"); }

void expect_cell(const cell_constants& got, const cell_constants& want, float rel = 2e-3f)
{
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], rel * want[i]) << "length " << i;
    for (int i = 3; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 0.1f) << "angle " << i;
}

// The returned axes carry the returned cell: REIDX takes the integration lattice there.
void expect_axes_fit_cell(const symmetry_result& r)
{
    const qem::toolkit::basis_metric m = qem::toolkit::metric(r.axes);
    ASSERT_EQ(m.status, 0);
    expect_cell(m.cell, r.cell);
}

struct automatic_case {
    const char* what;
    crystal c;
    std::int32_t space_group;
    std::int32_t idxv;
};

TEST(SpaceGroupDetermination, AutomaticChoiceOfSymmetricData)
{
    const automatic_case cases[] = {
        {"tetragonal P in a non-reduced setting", {{50, 50, 80, 90, 90, 90}, 0, {1, 0, 0, 0, 1, 0, 1, 0, 1}, tetragonal}, 89, 1},
        {"orthorhombic C on a primitive cell",
         {{40, 60, 70, 90, 90, 90}, 1, {0.5, 0.5, 0, -0.5, 0.5, 0, 0.5, 0.5, 1}, mmm}, 21, 1},
        {"orthorhombic C integrated as C222", {{40, 60, 70, 90, 90, 90}, 1, identity_rows, mmm, 21}, 21, 2},
        {"cubic I on a primitive cell",
         {{60, 60, 60, 90, 90, 90}, 4, {-0.5, 0.5, 0.5, 0.5, -0.5, 0.5, 0.5, 0.5, -0.5}, cubic}, 211, 1},
        {"hexagonal in a non-reduced setting", {{70, 70, 45, 90, 90, 120}, 0, {1, 0, 0, 0, 1, 0, 1, 0, 1}, hexagonal}, 177, 1},
        {"rhombohedral on its primitive cell",
         {{80, 80, 120, 90, 90, 120}, 5, {2. / 3, 1. / 3, 1. / 3, -1. / 3, 1. / 3, 1. / 3, -1. / 3, -2. / 3, 1. / 3}, trigonal},
         155, 1},
    };
    for (const automatic_case& t : cases) {
        SCOPED_TRACE(t.what);
        synthetic_run run;
        make_run(run, t.c);
        symmetry_result r;
        {
            qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
            r = symmetry(run.in, report);
        }
        EXPECT_EQ(r.space_group, t.space_group);
        EXPECT_EQ(r.idxv, t.idxv);
        cell_constants got = r.cell, want = t.c.cell;
        std::sort(got.begin(), got.begin() + 3);
        std::sort(want.begin(), want.begin() + 3);
        expect_cell(got, want);
        expect_axes_fit_cell(r);
        const std::string lp = report_of(run);
        EXPECT_NE(lp.find(" DETERMINATION OF LATTICE CHARACTER AND BRAVAIS LATTICE "), std::string::npos);
        EXPECT_NE(lp.find(" SELECTED SPACE GROUP AND UNIT CELL FOR THIS DATA SET "), std::string::npos);
        EXPECT_EQ(lp.find("NONE OF THE SPACE GROUPS"), std::string::npos);
        EXPECT_EQ(lp.find("TOO FEW REFLECTIONS"), std::string::npos);
        EXPECT_EQ(lp.find(" THE INTENSITIES AS INTEGRATED"), std::string::npos);
        // The chosen candidate carries the mark.
        std::ostringstream mark;
        mark << "   *" << std::setw(4) << t.space_group << "   ";
        EXPECT_NE(lp.find(mark.str()), std::string::npos);
    }
}

TEST(SpaceGroupDetermination, IndependentIntensitiesKeepTheTriclinicGroup)
{
    synthetic_run run;
    make_run(run, {{50, 50, 80, 90, 90, 90}, 0, {1, 0, 0, 0, 1, 0, 1, 0, 1}, friedel_only});
    qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
    const symmetry_result r = symmetry(run.in, report);
    EXPECT_EQ(r.space_group, 1);
    expect_axes_fit_cell(r);
}

// Damage fades the reflections over the sweep: symmetry mates recorded far apart disagree
// where Friedel mates recorded together do not. The groups are judged on the intensities put
// on one scale per image bin in each group, so that the fade is no symmetry violation; the
// report names the choice that the intensities as integrated would have made. The fit does
// not make intensities that no symmetry relates look symmetric, nor fade alone a symmetry.
TEST(SpaceGroupDetermination, RadiationDamageKeepsTheGroup)
{
    struct damage_case {
        const char* what;
        crystal c;
        damage fade;
        std::int32_t space_group;
        std::int32_t unscaled;  // the group the report says the intensities as integrated choose; 0: no word
    } cases[] = {
        {"orthorhombic, scale 0.6, B +20", {{40.3f, 52.1f, 68.7f, 90, 90, 90}, 0, identity_rows, mmm}, {0.6f, 20}, 16, 1},
        {"orthorhombic, scale 0.6", {{40.3f, 52.1f, 68.7f, 90, 90, 90}, 0, identity_rows, mmm}, {0.6f, 0}, 16, 1},
        {"orthorhombic, scale 0.85, B +6", {{40.3f, 52.1f, 68.7f, 90, 90, 90}, 0, identity_rows, mmm}, {0.85f, 6}, 16, 1},
        {"tetragonal, scale 0.5, B +30", {{50, 50, 80, 90, 90, 90}, 0, {1, 0, 0, 0, 1, 0, 1, 0, 1}, tetragonal},
         {0.5f, 30}, 89, 1},
        {"monoclinic C on a primitive cell, scale 0.6, B +20",
         {{106.2f, 48.9f, 66.4f, 90, 104.3f, 90}, 1, {0.5, 0.5, 0, -0.5, 0.5, 0, 0, 0, 1}, monoclinic}, {0.6f, 20}, 5, 1},
        {"independent intensities, scale 0.6, B +20", {{50, 50, 80, 90, 90, 90}, 0, identity_rows, friedel_only},
         {0.6f, 20}, 1, 0},
    };
    for (const damage_case& t : cases) {
        SCOPED_TRACE(t.what);
        synthetic_run run;
        make_run(run, t.c, false, identity_rows, t.fade);
        symmetry_result r;
        {
            qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
            r = symmetry(run.in, report);
        }
        EXPECT_EQ(r.space_group, t.space_group);
        expect_axes_fit_cell(r);
        const std::string lp = report_of(run);
        EXPECT_EQ(lp.find("NONE OF THE SPACE GROUPS"), std::string::npos);
        const std::size_t note = lp.find(" THE INTENSITIES AS INTEGRATED, WITHOUT THE SCALE AND B-FACTOR PER IMAGE BIN,");
        if (t.unscaled > 0) {
            ASSERT_NE(note, std::string::npos) << lp;
            std::ostringstream named;
            named << " WOULD HAVE SELECTED\n SPACE GROUP NUMBER" << std::setw(4) << t.unscaled << " ";
            EXPECT_EQ(lp.find(named.str(), note), lp.find('\n', note) + 1) << lp.substr(note, 400);
        } else {
            EXPECT_EQ(note, std::string::npos) << lp.substr(note, 400);
        }
    }
}

TEST(SpaceGroupDetermination, NoTestReflectionsKeepsTheIntegrationGroup)
{
    synthetic_run run;
    make_run(run, {{40, 60, 70, 90, 90, 90}, 1, identity_rows, mmm, 21});
    run.in.test_resolution_range = {5.0f, 50.0f};  // smaller value first: nothing is kept
    symmetry_result r;
    {
        qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
        r = symmetry(run.in, report);
    }
    EXPECT_EQ(r.space_group, 21);
    EXPECT_EQ(r.idxv, 2);
    EXPECT_EQ(r.reidx, (reindexing_matrix{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0}));
    expect_cell(r.cell, run.in.header_cell, 1e-6f);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.axes[i], run.in.header_axes[i], 1e-4f);
    const std::string lp = report_of(run);
    EXPECT_NE(lp.find(" !!! WARNING !!! NO REFLECTIONS TO COMPUTE Rmeas."), std::string::npos);
    EXPECT_NE(lp.find(" !!! WARNING !!! NONE OF THE SPACE GROUPS ABOVE IS ACCEPTABLE."), std::string::npos);
}

// The rows of a table of the report: the lines after its heading up to the next empty one.
std::vector<std::string> table_rows(const std::string& lp, const std::string& head)
{
    std::vector<std::string> rows;
    const std::size_t at = lp.find(head);
    if (at == std::string::npos) return rows;
    std::istringstream s(lp.substr(at + head.size()));
    for (std::string line; std::getline(s, line) && !line.empty();) rows.push_back(line);
    return rows;
}

// The COMPARED column of the candidate table, in candidate order.
std::vector<int> compared_column(const std::string& lp)
{
    std::vector<int> compared;
    for (const std::string& line :
         table_rows(lp, "   NUMBER      a      b      c   alpha beta gamma                            CHARACTER\n\n")) {
        std::istringstream row(line.substr(4));
        double v;
        for (int i = 0; i < 9; ++i) row >> v;
        int c = -1;
        row >> c;
        compared.push_back(c);
    }
    return compared;
}

struct too_few_run {
    symmetry_result result;
    std::string lp, out;
};

// The determination with the test range reaching down to `dmin`; the observations at a
// resolution beyond `weak_beyond` are made noise, half their sigma.
too_few_run determine(const crystal& c, float dmin, std::int32_t min_rfl = 50, float weak_beyond = 0)
{
    synthetic_run run;
    make_run(run, c);
    const qem::toolkit::inverted_matrix ainv = qem::toolkit::invert_matrix(run.in.header_axes);
    for (correct_observation_record& r : run.observations) {
        if (r.is_end()) break;
        const float h = r.h, k = r.k, l = r.l;
        float s2 = 0;
        for (int x = 0; x < 3; ++x) {
            const float v = ainv.inverse[3 * x] * h + ainv.inverse[3 * x + 1] * k + ainv.inverse[3 * x + 2] * l;
            s2 += v * v;
        }
        if (s2 * weak_beyond * weak_beyond > 1) r.iobs = 0.5f * r.sigma;
    }
    run.in.test_resolution_range = {50.0f, dmin};
    run.in.min_rfl_rmeas = min_rfl;
    too_few_run t;
    testing::internal::CaptureStdout();
    {
        qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
        t.result = symmetry(run.in, report);
    }
    t.out = testing::internal::GetCapturedStdout();
    t.lp = report_of(run);
    return t;
}

struct crystal_case {
    const char* what;
    crystal c;
    std::int32_t space_group;
};

// A test range holding too few symmetry-related reflections for any candidate names, on
// standard output, the range that would: the narrowest from the same low-resolution limit in
// which every candidate that the whole data set lets be judged compares enough. That range
// given back judges the groups and finds the crystal's; one a hundredth narrower does not hold
// enough for all of them.
TEST(SpaceGroupDetermination, TooFewComparedNamesTheRangeThatHoldsEnough)
{
    const crystal_case cases[] = {
        {"tetragonal P", {{50, 50, 80, 90, 90, 90}, 0, identity_rows, tetragonal}, 89},
        {"orthorhombic C on a primitive cell",
         {{40, 60, 70, 90, 90, 90}, 1, {0.5, 0.5, 0, -0.5, 0.5, 0, 0.5, 0.5, 1}, mmm}, 21},
    };
    const std::string warning = " !!! WARNING !!! TOO FEW REFLECTIONS IN TEST_RESOLUTION_RANGE= TO JUDGE ANY SPACE GROUP:";
    for (const crystal_case& t : cases) {
        SCOPED_TRACE(t.what);
        const too_few_run narrow = determine(t.c, 25.0f);
        EXPECT_EQ(narrow.result.space_group, 1);
        EXPECT_NE(narrow.lp.find(" !!! WARNING !!! NONE OF THE SPACE GROUPS ABOVE IS ACCEPTABLE."), std::string::npos);
        for (const std::string* text : {&narrow.out, &narrow.lp}) EXPECT_NE(text->find(warning), std::string::npos);
        // "TEST_RESOLUTION_RANGE=" 2F8.2 " WOULD HOLD ENOUGH OF THEM."
        const std::size_t at = narrow.out.find(" WOULD HOLD ENOUGH OF THEM.");
        ASSERT_NE(at, std::string::npos) << narrow.out;
        ASSERT_EQ(narrow.out.substr(at - 38, 30), "TEST_RESOLUTION_RANGE=   50.00") << narrow.out;
        const float named = std::stof(narrow.out.substr(at - 8, 8));
        EXPECT_LT(named, 25.0f);
        EXPECT_GT(named, 5.0f);

        const std::vector<int> whole = compared_column(determine(t.c, 5.0f).lp);
        const too_few_run given = determine(t.c, named);
        EXPECT_EQ(given.result.space_group, t.space_group);
        EXPECT_EQ(given.out.find("TOO FEW REFLECTIONS"), std::string::npos) << given.out;
        const std::vector<int> enough = compared_column(given.lp);
        const std::vector<int> short_of = compared_column(determine(t.c, named + 0.01f).lp);
        ASSERT_EQ(enough.size(), whole.size());
        ASSERT_EQ(short_of.size(), whole.size());
        bool one_short = false;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            if (whole[i] <= 50) continue;
            EXPECT_GT(enough[i], 50) << "candidate " << i;
            one_short = one_short || short_of[i] <= 50;
        }
        EXPECT_TRUE(one_short);
    }
}

TEST(SpaceGroupDetermination, TooFewComparedEvenInTheWholeDataSet)
{
    const crystal c{{50, 50, 80, 90, 90, 90}, 0, identity_rows, tetragonal};
    const too_few_run t = determine(c, 25.0f, 100000);
    EXPECT_EQ(t.result.space_group, 1);
    EXPECT_NE(t.out.find(" !!! WARNING !!! TOO FEW REFLECTIONS IN TEST_RESOLUTION_RANGE= TO JUDGE ANY SPACE GROUP:"),
              std::string::npos);
    EXPECT_NE(t.out.find("NEEDED: MORE THAN MIN_RFL_Rmeas="), std::string::npos);
    EXPECT_NE(t.out.find("EVEN THE WHOLE DATA SET, DOWN TO    5.00 ANGSTROM, HOLDS TOO FEW STRONG ONES."),
              std::string::npos)
        << t.out;
    EXPECT_EQ(t.out.find("WOULD HOLD ENOUGH"), std::string::npos);
}

// Beyond the diffraction limit the noise pairs up as readily as the spots: it is no reason to
// name a range that reaches into it.
TEST(SpaceGroupDetermination, TooFewComparedCountsOnlyStrongReflections)
{
    const crystal c{{50, 50, 80, 90, 90, 90}, 0, identity_rows, tetragonal};
    const too_few_run t = determine(c, 25.0f, 50, 25.0f);
    EXPECT_EQ(t.result.space_group, 1);
    EXPECT_NE(t.out.find("EVEN THE WHOLE DATA SET, DOWN TO    5.00 ANGSTROM, HOLDS TOO FEW STRONG ONES."),
              std::string::npos)
        << t.out;
    EXPECT_EQ(t.out.find("WOULD HOLD ENOUGH"), std::string::npos) << t.out;
}

TEST(SpaceGroupDetermination, SettingOfTheUsersCell)
{
    const crystal c{{50, 50, 80, 90, 90, 90}, 0, {1, 0, 0, 0, 1, 0, 1, 0, 1}, tetragonal};
    {
        SCOPED_TRACE("cell without axes");
        synthetic_run run;
        make_run(run, c);
        run.in.space_group = 89;
        run.in.cell = c.cell;
        qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
        const symmetry_result r = symmetry(run.in, report);
        EXPECT_EQ(r.space_group, 89);
        EXPECT_EQ(r.cell, c.cell);
        expect_axes_fit_cell(r);
    }
    {
        SCOPED_TRACE("cell with the axes of the crystal");
        synthetic_run run;
        make_run(run, c);
        run.in.space_group = 89;
        run.in.cell = c.cell;
        run.in.axes = run.true_axes;
        qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
        const symmetry_result r = symmetry(run.in, report);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.axes[i], run.true_axes[i], 1e-2f) << i;
        EXPECT_EQ(r.reidx, (reindexing_matrix{1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1, 0}));
    }
    {
        SCOPED_TRACE("a given REIDX is taken as it stands");
        synthetic_run run;
        make_run(run, c);
        run.in.space_group = 89;
        run.in.cell = c.cell;
        run.in.reidx = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1};
        symmetry_result r;
        {
            qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
            r = symmetry(run.in, report);
        }
        EXPECT_EQ(r.reidx, run.in.reidx);
        EXPECT_EQ(r.cell, c.cell);
        const std::string lp = report_of(run);
        EXPECT_NE(lp.find("INVOLVES A\n CHANGE OF HAND"), std::string::npos);
        EXPECT_NE(lp.find("INVOLVES AN\n INDEX OFFSET"), std::string::npos);
    }
}

// On a centred lattice REIDX= holds IDXV times the coefficients of the new axes. One whose axes
// are another cell than the given one (the plain identity on C222 data halves every index) ends
// the step, naming IDXV and the REIDX= that keeps the setting, and the one that gives the given
// cell when the factor alone was missing; on a primitive lattice an axis doubled that the cell
// lacks ends it too. Axes of the given cell's volume that miss its constants, as a literature
// cell a few per cent off or a permuted cell gives, are warned about and used, whatever the
// lattice.
TEST(SpaceGroupDetermination, AGivenREIDXMustDescribeTheGivenCell)
{
    const crystal c222{{40, 60, 70, 90, 90, 90}, 1, identity_rows, mmm, 21};
    const crystal p222{{40, 60, 70, 90, 90, 90}, 0, identity_rows, mmm, 16};
    const std::string warned = " !!! WARNING !!! REIDX= DOES NOT FIT THE GIVEN UNIT_CELL_CONSTANTS=.";
    const std::string divisor = "                 IDXV IS 2 FOR THE CENTRED LATTICE OF THE INTEGRATION (SPACE GROUP  21):";
    struct reidx_case {
        const char* what;
        crystal c;
        std::int32_t space_group;
        cell_constants cell;
        reindexing_matrix reidx;
        std::vector<std::string> refusal;  // lines of the message; none: accepted
        std::vector<std::string> warning;  // lines of the warning of an accepted REIDX=; none: silent
        std::vector<std::string> absent = {};  // lines the report must not hold
    } cases[] = {
        {"the identity without its factor", c222, 21, {40, 60, 70, 90, 90, 90}, identity,
         {" !!! ERROR !!! REIDX= DOES NOT FIT THE GIVEN UNIT_CELL_CONSTANTS=.",
          "                 THE AXES (REIDX/IDXV)*A OF REIDX= HAVE THE CELL    20.00    30.00    35.00  90.000  90.000  90.000",
          divisor,
          "                 REIDX=  2  0  0  0  0  2  0  0  0  0  2  0 KEEPS THE SETTING OF THE INTEGRATION."},
         {}},
        {"the identity with its factor", c222, 21, {40, 60, 70, 90, 90, 90}, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0}, {}, {}},
        {"a and b exchanged without the factor", c222, 21, {60, 40, 70, 90, 90, 90}, {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0},
         {"                 REIDX=  0  2  0  0  2  0  0  0  0  0 -2  0 GIVES THE AXES OF THE GIVEN CELL.",
          "                 REIDX=  2  0  0  0  0  2  0  0  0  0  2  0 KEEPS THE SETTING OF THE INTEGRATION."},
         {}},
        {"a and b exchanged with the factor", c222, 21, {60, 40, 70, 90, 90, 90}, {0, 2, 0, 0, 2, 0, 0, 0, 0, 0, -2, 0}, {}, {}},
        // The right REIDX= with a literature cell 4 % longer than the data's.
        {"the identity with its factor and a cell 4 % off", c222, 21, {41.6f, 62.4f, 72.8f, 90, 90, 90},
         {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0}, {},
         {warned,
          "                 THE AXES (REIDX/IDXV)*A OF REIDX= HAVE THE CELL    40.00    60.00    70.00  90.000  90.000  90.000",
          "                 UNIT_CELL_CONSTANTS=                               41.60    62.40    72.80  90.000  90.000  90.000",
          "                 THE DATA ARE REINDEXED BY REIDX= AS GIVEN."}},
        {"a primitive lattice, a cell 10 % off", {{50, 50, 80, 90, 90, 90}, 0, identity_rows, tetragonal}, 89,
         {45, 45, 80, 90, 90, 90}, identity, {}, {warned}},
        {"a primitive lattice, a and c exchanged in REIDX= only", p222, 16, {40, 60, 70, 90, 90, 90},
         {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0}, {},
         {warned,
          "                 THE AXES (REIDX/IDXV)*A OF REIDX= HAVE THE CELL    70.00    60.00    40.00  90.000  90.000  90.000"}},
        {"a primitive lattice, a doubled in REIDX= only", p222, 16, {40, 60, 70, 90, 90, 90},
         {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
         {" !!! ERROR !!! REIDX= DOES NOT FIT THE GIVEN UNIT_CELL_CONSTANTS=.",
          "                 THE AXES (REIDX/IDXV)*A OF REIDX= HAVE THE CELL    80.00    60.00    70.00  90.000  90.000  90.000",
          "                 REIDX=  1  0  0  0  0  1  0  0  0  0  1  0 KEEPS THE SETTING OF THE INTEGRATION."},
         {}, {"IDXV IS", "GIVES THE AXES"}},
        {"a primitive lattice, a doubled in both", p222, 16, {80, 60, 70, 90, 90, 90}, {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
         {}, {}},
    };
    for (const reidx_case& t : cases) {
        SCOPED_TRACE(t.what);
        synthetic_run run;
        make_run(run, t.c);
        run.in.space_group = t.space_group;
        run.in.cell = t.cell;
        run.in.reidx = t.reidx;
        bool refused = false;
        symmetry_result r;
        try {
            qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
            r = symmetry(run.in, report);
        } catch (const qem::fatal_error& e) {
            refused = true;
            EXPECT_EQ(e.exit_code(), 1);
        }
        EXPECT_EQ(refused, !t.refusal.empty());
        const std::string lp = report_of(run);
        for (const std::string& line : t.refusal) EXPECT_NE(lp.find(line + "\n"), std::string::npos) << line << "\n" << lp;
        for (const std::string& line : t.warning) EXPECT_NE(lp.find(line + "\n"), std::string::npos) << line << "\n" << lp;
        for (const std::string& text : t.absent) EXPECT_EQ(lp.find(text), std::string::npos) << text;
        if (t.warning.empty()) {
            EXPECT_EQ(lp.find(warned), std::string::npos) << lp;
        }
        if (refused) continue;
        EXPECT_EQ(r.reidx, t.reidx);
        EXPECT_EQ(r.cell, t.cell);
        if (t.warning.empty()) {
            expect_axes_fit_cell(r);
        }
    }
}

// A given group is checked against the intensities in the user's setting, REIDX= given or not:
// a lattice that fits the group whose intensities do not is warned about, and so is a test with
// too few reflections to tell. The fade of a damaged crystal is no contradiction.
TEST(SpaceGroupDetermination, AGivenGroupIsCheckedInTheUsersSetting)
{
    struct check_case {
        const char* what;
        laue_class laue;
        reindexing_matrix reidx;
        std::int32_t min_rfl_rmeas;
        bool contradicted;
        const char* warning;  // empty: none
        damage fade;
    } cases[] = {
        {"tetragonal intensities", tetragonal, identity, 50, false, "", {}},
        {"tetragonal intensities of a damaged crystal", tetragonal, identity, 50, false, "", {0.5f, 30}},
        {"tetragonal intensities of a damaged crystal without REIDX=", tetragonal, {}, 50, false, "", {0.5f, 30}},
        {"independent intensities", friedel_only, identity, 50, true,
         " !!! WARNING !!! THE DATA CONTRADICT THE GIVEN SPACE GROUP.", {}},
        {"independent intensities without REIDX=", friedel_only, {}, 50, true,
         " !!! WARNING !!! THE DATA CONTRADICT THE GIVEN SPACE GROUP.", {}},
        {"too few reflections to tell", friedel_only, identity, 1000000, false,
         " !!! WARNING !!! THE GIVEN SPACE GROUP COULD NOT BE CHECKED AGAINST THE DATA:", {}},
        {"too few reflections to tell without REIDX=", friedel_only, {}, 1000000, false,
         " !!! WARNING !!! THE GIVEN SPACE GROUP COULD NOT BE CHECKED AGAINST THE DATA:", {}},
    };
    for (const check_case& t : cases) {
        SCOPED_TRACE(t.what);
        synthetic_run run;
        make_run(run, {{50, 50, 80, 90, 90, 90}, 0, identity_rows, t.laue}, false, identity_rows, t.fade);
        run.in.space_group = 89;
        run.in.cell = {50, 50, 80, 90, 90, 90};
        run.in.reidx = t.reidx;
        run.in.min_rfl_rmeas = t.min_rfl_rmeas;
        symmetry_result r;
        {
            qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
            r = symmetry(run.in, report);
        }
        EXPECT_EQ(r.contradicted, t.contradicted);
        const std::string lp = report_of(run);
        for (const char* warning : {" !!! WARNING !!! THE DATA CONTRADICT THE GIVEN SPACE GROUP.",
                                    " !!! WARNING !!! THE GIVEN SPACE GROUP COULD NOT BE CHECKED AGAINST THE DATA:"})
            EXPECT_EQ(lp.find(warning) != std::string::npos, std::string(warning) == t.warning) << warning;
    }
}

// The rows of the settings table of the report.
std::vector<std::string> settings_rows(const std::string& lp)
{
    return table_rows(lp, " CORRELATION  NPAIR  Rmeas  COMPARED  ESD       REINDEX TRANSFORMATION\n\n");
}

using turned_crystal_case = crystal_case;

TEST(SpaceGroupDetermination, SettingOfTheUsersCellInAGeneralOrientation)
{
    // Integrated in another setting than the given one, the crystal turned away from the
    // laboratory axes.
    const turned_crystal_case cases[] = {
        {"orthorhombic, three distinct axes, integrated as (b, c, a)",
         {{40, 50, 60, 90, 90, 90}, 0, {0, 1, 0, 0, 0, 1, 1, 0, 0}, mmm}, 16},
        {"monoclinic, beta 105, integrated as (a, b, a + c)",
         {{40, 50, 60, 90, 105, 90}, 0, {1, 0, 0, 0, 1, 0, 1, 0, 1}, monoclinic}, 3},
        {"monoclinic C on a primitive cell",
         {{106.2f, 48.9f, 66.4f, 90, 104.3f, 90}, 1, {0.5, 0.5, 0, -0.5, 0.5, 0, 0, 0, 1}, monoclinic}, 5},
    };
    for (const turned_crystal_case& t : cases) {
        for (const bool with_axes : {false, true}) {
            SCOPED_TRACE(std::string(t.what) + (with_axes ? ", with the crystal's axes" : ", cell only"));
            synthetic_run run;
            make_run(run, t.c, false, general_rotation());
            run.in.space_group = t.space_group;
            run.in.cell = t.c.cell;
            if (with_axes) run.in.axes = run.true_axes;
            symmetry_result r;
            {
                qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
                r = symmetry(run.in, report);
            }
            EXPECT_EQ(r.space_group, t.space_group);
            EXPECT_EQ(r.cell, t.c.cell);
            expect_axes_fit_cell(r);
            // The crystal's own axes, turned at most by a twofold of the group (which changes the
            // signs of two of them); with the axes given, exactly those.
            for (int i = 0; i < 3; ++i) {
                float dot = 0;
                for (int x = 0; x < 3; ++x) dot += r.axes[3 * i + x] * run.true_axes[3 * i + x];
                const float sign = with_axes || dot >= 0 ? 1.0f : -1.0f;
                for (int x = 0; x < 3; ++x)
                    EXPECT_NEAR(sign * r.axes[3 * i + x], run.true_axes[3 * i + x], 0.01f) << i << " " << x;
            }
            // No other setting of these cells fits the lattice.
            const std::vector<std::string> rows = settings_rows(report_of(run));
            EXPECT_EQ(rows.size(), 1u);
            if (!rows.empty()) {
                EXPECT_EQ(rows[0].substr(0, 3), "  *");
            }
        }
    }
}

TEST(SpaceGroupDetermination, ReferenceDataSetSelectsTheSetting)
{
    // P4 on a tetragonal lattice has two settings, (a, b, c) and (b, a, -c); intensities with
    // only 4/m symmetry tell them apart, and the reference (in the true setting) decides.
    const laue_class four_over_m = [](int h, int k, int l) {
        // Classes of 4/m: (h, k, l), (-k, h, l), (-h, -k, l), (k, -h, l) and their negatives.
        std::array<std::array<int, 3>, 8> e{{{h, k, l}, {-k, h, l}, {-h, -k, l}, {k, -h, l},
                                             {-h, -k, -l}, {k, -h, -l}, {h, k, -l}, {-k, h, -l}}};
        return *std::max_element(e.begin(), e.end());
    };
    const crystal c{{50, 50, 80, 90, 90, 90}, 0, {0, 1, 0, 1, 0, 0, 0, 0, -1}, four_over_m};
    synthetic_run run;
    make_run(run, c, true);
    run.in.space_group = 75;
    run.in.cell = c.cell;
    symmetry_result r;
    {
        qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
        r = symmetry(run.in, report);
    }
    // Integration indices (k, h, -l) go back to (h, k, l).
    const std::int32_t h = 3, k = 1, l = 2;
    const std::int32_t hi = k, ki = h, li = -l;
    const std::array<std::int32_t, 3> back{
        r.reidx[0] * hi + r.reidx[1] * ki + r.reidx[2] * li, r.reidx[4] * hi + r.reidx[5] * ki + r.reidx[6] * li,
        r.reidx[8] * hi + r.reidx[9] * ki + r.reidx[10] * li};
    // Equal up to the fourfold about c and the inversion, under which the indices stay in class.
    EXPECT_EQ(four_over_m(back[0], back[1], back[2]), four_over_m(h, k, l));
    const std::string lp = report_of(run);
    EXPECT_NE(lp.find(" CORRELATION  NPAIR  Rmeas  COMPARED  ESD"), std::string::npos);
    EXPECT_EQ(lp.find("DANGEROUSLY SMALL"), std::string::npos);
}

void expect_fatal(synthetic_run& run, const std::string& message)
{
    qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
    try {
        symmetry(run.in, report);
        ADD_FAILURE() << "no error";
    } catch (const qem::fatal_error& e) {
        EXPECT_EQ(e.exit_code(), 1);
        EXPECT_EQ(e.lines().front(), message);
    }
}

TEST(SpaceGroupDetermination, FatalErrors)
{
    const crystal c{{50, 50, 80, 90, 90, 90}, 0, identity_rows, tetragonal};
    {
        SCOPED_TRACE("observations without an end record");
        synthetic_run run;
        make_run(run, c);
        run.observations.pop_back();
        run.in.observations = run.observations;
        expect_fatal(run, " !!! ERROR !!! CANNOT READ \"VODIDAZ.tmp\"");
    }
    {
        SCOPED_TRACE("left-handed integration axes");
        synthetic_run run;
        make_run(run, c);
        for (int x = 0; x < 3; ++x) run.in.header_axes[6 + x] = -run.in.header_axes[6 + x];
        expect_fatal(run, " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL.");
    }
    {
        SCOPED_TRACE("user's space group that does not fit the user's cell");
        synthetic_run run;
        make_run(run, c);
        run.in.space_group = 195;
        run.in.cell = c.cell;
        expect_fatal(run, " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL.");
    }
}

TEST(SpaceGroupDetermination, ThreadCountDoesNotChangeTheResult)
{
    const crystal c{{40, 60, 70, 90, 90, 90}, 1, {0.5, 0.5, 0, -0.5, 0.5, 0, 0.5, 0.5, 1}, mmm};
    std::string reports[2];
    symmetry_result results[2];
    const int threads[2] = {1, 4};
    for (int i = 0; i < 2; ++i) {
        synthetic_run run;
        make_run(run, c);
        run.in.threads = threads[i];
        {
            qem::toolkit::report_sink report((run.dir / "VODIDAZ.LP").string());
            results[i] = symmetry(run.in, report);
        }
        reports[i] = report_of(run);
    }
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_EQ(results[0].reidx, results[1].reidx);
    EXPECT_EQ(results[0].cell, results[1].cell);
}

// ---------------------------------------------------------------------------------------------
// Lattice characters against cctbx

struct oracle_lattice {
    std::string name;
    std::int32_t space_group = 1;
    cell_constants cell{};
    cell_basis axes{};
    std::set<std::string> types;
};

std::vector<oracle_lattice> read_oracle()
{
    std::ifstream f(std::string(QEM_TEST_DATA) + "/space_group_determination_oracle.txt");
    std::vector<oracle_lattice> out;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> parts;
        std::stringstream s(line);
        std::string part;
        while (std::getline(s, part, '|')) parts.push_back(part);
        if (parts.size() != 5) continue;
        oracle_lattice o;
        o.name = parts[0].substr(0, parts[0].find_last_not_of(' ') + 1);
        o.space_group = std::stoi(parts[1]);
        std::istringstream c(parts[2]), a(parts[3]), t(parts[4]);
        for (float& v : o.cell) c >> v;
        for (float& v : o.axes) a >> v;
        for (std::string w; t >> w;) o.types.insert(w);
        out.push_back(o);
    }
    return out;
}

TEST(SpaceGroupLatticeCharacters, MarkedTypesAreTheMetricSubgroups)
{
    const std::vector<oracle_lattice> lattices = read_oracle();
    ASSERT_EQ(lattices.size(), 10u);
    for (const oracle_lattice& o : lattices) {
        SCOPED_TRACE(o.name);
        symmetry_inputs in;
        in.max_cell_axis_error = 0.03f;
        in.max_cell_angle_error = 2.0f;
        in.header_space_group = o.space_group;
        in.header_cell = o.cell;
        in.header_axes = o.axes;
        qem::toolkit::report_sink report;
        const lattice_analysis lat = analyse_lattice(in, report);
        std::set<std::string> marked;
        for (const lattice_character_entry& e : lat.entries) {
            if (!e.marked) continue;
            marked.insert(e.fit.bravais == "mI" ? "mC" : std::string(e.fit.bravais));
            // The REIDX of a character carries the integration axes onto its cell.
            cell_basis axes{};
            for (int i = 0; i < 3; ++i)
                for (int x = 0; x < 3; ++x)
                    for (int j = 0; j < 3; ++j)
                        axes[3 * i + x] += float(e.reidx[4 * i + j]) / float(lat.idxv) * o.axes[3 * j + x];
            const qem::toolkit::basis_metric m = qem::toolkit::metric(axes);
            for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.cell[i], e.fit.cell[i], 1e-3f * 100) << e.fit.character;
        }
        EXPECT_EQ(marked, o.types);
        // The ranking puts the entries in increasing quality of fit, the best one marked.
        for (int i = 1; i < qem::toolkit::lattice_character_count; ++i)
            EXPECT_LE(lat.entries[lat.ranking[i - 1]].fit.quality, lat.entries[lat.ranking[i]].fit.quality);
        EXPECT_TRUE(lat.entries[lat.ranking[0]].marked);
    }
}

}  // namespace
