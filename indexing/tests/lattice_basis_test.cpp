// The lattice-basis search on spot lists simulated from known crystals: the basis it finds
// spans the true reciprocal lattice, the reduced cell agrees with cctbx's Niggli cell, and the
// spots get their true indices once the index origin is chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "indexing/tests/report_file.hpp"
#include "indexing/index_origin.hpp"
#include "indexing/lattice_basis.hpp"
#include "indexing/tests/simulated_crystal.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/threads.hpp"

namespace qem::indexing {
namespace {

using testing::experiment;
using testing::experiment_options;

// A report file in the test's own temporary directory.
using qem::testing::report_file;

// The reduced basis of the solution: U applied to the standard_basis basis of the reciprocal cell.
cell_basis solution_basis(const lattice_basis_solution& s)
{
    return testing::multiply(s.orientation, toolkit::standard_basis(s.reciprocal_cell));
}

// The metric tensor of a cell.
std::array<std::array<double, 3>, 3> metric_of(const toolkit::cell_constants& c)
{
    std::array<std::array<double, 3>, 3> g;
    const double len[3] = {c[0], c[1], c[2]};
    const double cosine[3] = {std::cos(c[3] / 57.29578), std::cos(c[4] / 57.29578), std::cos(c[5] / 57.29578)};
    for (int i = 0; i < 3; ++i) {
        g[std::size_t(i)][std::size_t(i)] = len[i] * len[i];
        for (int j = i + 1; j < 3; ++j) {
            const double v = len[i] * len[j] * cosine[3 - i - j];  // alpha: b.c, beta: a.c, gamma: a.b
            g[std::size_t(i)][std::size_t(j)] = g[std::size_t(j)][std::size_t(i)] = v;
        }
    }
    return g;
}

// Whether a cell is a reduced cell of the same lattice as the reference (Niggli) cell: its
// lengths are the reference lengths (the lengths of a reduced basis are unique), and its metric
// is that of the reference basis transformed by a unimodular matrix with entries -1 .. 1 (a
// Buerger cell need not be the Niggli cell where several reduced bases exist).
::testing::AssertionResult same_reduced_cell(const toolkit::cell_constants& c, const toolkit::cell_constants& ref)
{
    const auto g = metric_of(c), r = metric_of(ref);
    const double scale = r[2][2];
    for (int i = 0; i < 3; ++i)
        if (std::fabs(c[std::size_t(i)] - ref[std::size_t(i)]) > 0.005 * ref[std::size_t(i)])
            return ::testing::AssertionFailure() << "length " << i << ": " << c[std::size_t(i)] << " against "
                                                 << ref[std::size_t(i)];
    for (int code = 0; code < 19683; ++code) {
        int m[3][3];
        for (int q = 0, v = code; q < 9; ++q, v /= 3) m[q / 3][q % 3] = v % 3 - 1;
        const int det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                        m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        if (det != 1 && det != -1) continue;
        bool same = true;
        for (int i = 0; i < 3 && same; ++i)
            for (int j = 0; j < 3 && same; ++j) {
                double v = 0;
                for (int p = 0; p < 3; ++p)
                    for (int q = 0; q < 3; ++q) v += m[i][p] * r[std::size_t(p)][std::size_t(q)] * m[j][q];
                same = std::fabs(v - g[std::size_t(i)][std::size_t(j)]) < 0.01 * scale;
            }
        if (same) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "cell " << c[0] << " " << c[1] << " " << c[2] << " " << c[3] << " " << c[4]
                                         << " " << c[5] << " is not a reduced cell of " << ref[0] << " " << ref[1]
                                         << " " << ref[2] << " " << ref[3] << " " << ref[4] << " " << ref[5];
}

struct indexing_score {
    std::size_t true_spots = 0, correct = 0;
};

// How many true spots carry their true (conventional) indices: the indices h on the solution's
// reduced basis g are N^T h on the conventional basis, N_ij = g_i . a_j.
indexing_score score_indices(const experiment& e, const cell_basis& g)
{
    const testing::basis_in_crystal b = testing::express(e, g);
    indexing_score s;
    for (std::size_t i = 0; i < e.x.size(); ++i) {
        if (e.is_false[i]) continue;
        ++s.true_spots;
        if (e.h[i] == 0 && e.k[i] == 0 && e.l[i] == 0) continue;
        const int h[3] = {e.h[i], e.k[i], e.l[i]};
        bool ok = true;
        for (int j = 0; j < 3; ++j) {
            int v = 0;
            for (int q = 0; q < 3; ++q) v += b.rounded[std::size_t(q)][std::size_t(j)] * h[q];
            ok = ok && v == e.true_hkl[i][std::size_t(j)];
        }
        if (ok) ++s.correct;
    }
    return s;
}

index_origin_geometry origin_geometry(const experiment& e, const lattice_basis_solution& s, const cell_basis& g)
{
    (void)s;
    index_origin_geometry geo;
    geo.experiment.qx = e.qx;
    geo.experiment.qy = e.qy;
    geo.experiment.rotation_axis = e.axis;
    geo.reciprocal_basis = g;
    geo.experiment.orgx = e.orgx;
    geo.experiment.orgy = e.orgy;
    geo.experiment.distance = e.distance;
    geo.experiment.detector_axes = e.ed;
    geo.segments = e.segments;
    return geo;
}

TEST(reciprocal_spot_vector, is_the_lattice_point_at_spindle_angle_zero)
{
    experiment_options o;
    o.sigma_xy = 0;
    o.sigma_phi = 0;
    o.false_fraction = 0;
    o.max_spots = 300;
    const experiment e =
        testing::make_experiment({43.2f, 51.7f, 61.3f, 82.1f, 77.6f, 69.4f}, 0, testing::random_rotation(3), o);
    for (std::size_t i = 0; i < e.x.size(); ++i) {
        const std::optional<vec3> v =
            reciprocal_spot_vector(e.segments[0], e.x[i], e.y[i], e.phi[i], e.wavelength, e.s0, e.axis);
        ASSERT_TRUE(v.has_value());
        const auto& h = e.true_hkl[i];
        const vec3 want = mat_vec(e.reciprocal, {float(h[0]), float(h[1]), float(h[2])});
        EXPECT_LT(norm(sub(*v, want)), 2e-5f) << i;
    }
    EXPECT_FALSE(reciprocal_spot_vector(e.segments[0], e.x[0], e.y[0], e.phi[0], 0.0f, e.s0, e.axis).has_value());
}

// Over a whole turn most reflections are recorded at both passages through the Ewald sphere,
// and over two turns at each passage once more; those recordings lie on one another in
// reciprocal space and are no neighbours. The spacing of the rows stays that of distinct
// lattice points: at least the shortest lattice vector, less the noise of the positions.
TEST(median_neighbour_distance, ignores_the_other_recordings_of_a_reflection)
{
    experiment_options o;
    o.sigma_xy = 0.05f;
    o.sigma_phi = 0.01f;
    o.false_fraction = 0;
    o.max_spots = 3000;
    o.phi_range = 360;
    experiment e = testing::make_experiment({43.2f, 51.7f, 61.3f, 82.1f, 77.6f, 69.4f}, 0, testing::random_rotation(5), o);
    float shortest = 1e30f;
    for (int h = -2; h <= 2; ++h)
        for (int k = -2; k <= 2; ++k)
            for (int l = -2; l <= 2; ++l)
                if (h != 0 || k != 0 || l != 0)
                    shortest = std::min(shortest, norm(mat_vec(e.reciprocal, {float(h), float(k), float(l)})));
    const auto spacing = [&e] {
        return median_neighbour_distance(e.segments, e.wavelength, e.s0, e.axis,
                                         {e.x, e.y, e.phi, std::span<const std::int16_t>(e.segment)});
    };
    const float one_turn = spacing();
    EXPECT_GT(one_turn, shortest - 2 * e.pixel_scale);

    // The same spots again one turn later.
    const std::size_t n = e.x.size();
    for (std::size_t i = 0; i < n; ++i) {
        e.x.push_back(e.x[i]);
        e.y.push_back(e.y[i]);
        e.phi.push_back(e.phi[i] + 360.0f);
        e.segment.push_back(e.segment[i]);
    }
    EXPECT_GT(spacing(), shortest - 2 * e.pixel_scale);
}

class simulated_crystals : public ::testing::TestWithParam<testing::reference_crystal> {};

TEST_P(simulated_crystals, basis_cell_and_indices_are_those_of_the_crystal)
{
    const testing::reference_crystal& c = GetParam();
    experiment_options o;
    o.seed = 7 + std::uint32_t(c.centring);
    o.max_spots = 2000;
    experiment e = testing::make_experiment(c.cell, c.centring, testing::random_rotation(100 + o.seed), o);
    ASSERT_EQ(e.x.size(), 2000u) << c.name;

    report_file report("lattbase_" + c.name);
    uniform_random rng;
    const lattice_search_parameters prm;
    const lattice_basis_solution s =
        find_lattice_basis(report.sink, e.segments, e.wavelength, e.s0, e.axis, 0, cell_basis{}, e.pixel_scale, prm,
                           e.columns(), e.index_arrays(), rng);
    EXPECT_EQ(s.irank, 3);
    const cell_basis g = solution_basis(s);
    EXPECT_TRUE(testing::spans_reciprocal_lattice(e, g)) << c.name;
    EXPECT_TRUE(same_reduced_cell(toolkit::invert_cell(s.reciprocal_cell).cell, c.niggli)) << c.name;

    vec3 s0 = e.s0;
    const std::int32_t indexed =
        apply_index_origin(report.sink, {0, 0, 0}, origin_geometry(e, s, g), s0, e.columns(), e.index_arrays());
    EXPECT_EQ(indexed, s.accepted);
    const indexing_score score = score_indices(e, g);
    EXPECT_GE(double(score.correct), 0.98 * double(score.true_spots))
        << c.name << ": " << score.correct << " of " << score.true_spots;
}

INSTANTIATE_TEST_SUITE_P(lattices, simulated_crystals, ::testing::ValuesIn(testing::load_lattice_basis_oracle()),
                         [](const ::testing::TestParamInfo<testing::reference_crystal>& info) {
                             return info.param.name;
                         });

testing::reference_crystal crystal_named(const std::string& name)
{
    for (const testing::reference_crystal& c : testing::load_lattice_basis_oracle())
        if (c.name == name) return c;
    ADD_FAILURE() << name;
    return {};
}

// The reduced reciprocal basis of a known cell in its standard orientation, as the indexing
// step hands it over: the inverse of the Buerger-reduced direct basis.
cell_basis known_reduced_basis(const testing::reference_crystal& c)
{
    const cell_basis reciprocal = toolkit::standard_basis(toolkit::invert_cell(c.cell).cell);
    const toolkit::reduced_basis r = toolkit::reduce_basis(c.centring, reciprocal);
    EXPECT_EQ(r.status, 0);
    return dual(r.basis).basis;
}

TEST(lattice_basis, orients_a_known_cell_and_repeats_from_the_fixed_seed)
{
    const testing::reference_crystal c = crystal_named("tI");
    experiment_options o;
    o.seed = 44;
    o.max_spots = 1500;
    experiment e = testing::make_experiment(c.cell, c.centring, testing::random_rotation(404), o);
    const cell_basis known = known_reduced_basis(c);
    threads::thread_count_scope scope(threads::processor_count());

    lattice_basis_solution first;
    std::vector<std::int16_t> first_h;
    for (int run = 0; run < 2; ++run) {
        report_file report("lattbase_known");
        uniform_random rng;
        const lattice_basis_solution s =
            find_lattice_basis(report.sink, e.segments, e.wavelength, e.s0, e.axis, 1, known, e.pixel_scale,
                               lattice_search_parameters{}, e.columns(), e.index_arrays(), rng);
        EXPECT_EQ(s.irank, 3);
        const cell_basis g = solution_basis(s);
        EXPECT_TRUE(testing::spans_reciprocal_lattice(e, g));
        EXPECT_TRUE(same_reduced_cell(toolkit::invert_cell(s.reciprocal_cell).cell, c.niggli));
        // The cluster subtrees are not used with a known cell.
        EXPECT_EQ(report.text().find(" MERGE_TREE= "), std::string::npos);
        if (run == 0) {
            first = s;
            first_h = e.h;
            vec3 s0 = e.s0;
            apply_index_origin(report.sink, {0, 0, 0}, origin_geometry(e, s, g), s0, e.columns(), e.index_arrays());
            const indexing_score score = score_indices(e, g);
            EXPECT_GE(double(score.correct), 0.98 * double(score.true_spots)) << score.correct << " of " << score.true_spots;
        } else {
            EXPECT_TRUE(s.orientation == first.orientation);
            EXPECT_TRUE(s.reciprocal_cell == first.reciprocal_cell);
            EXPECT_TRUE(e.h == first_h);
        }
    }
}

TEST(lattice_basis, gives_the_same_result_and_report_on_any_number_of_threads)
{
    const testing::reference_crystal c = crystal_named("oC");
    experiment_options o;
    o.seed = 45;
    experiment e = testing::make_experiment(c.cell, c.centring, testing::random_rotation(505), o);
    std::string text[2];
    std::vector<std::int16_t> h[2], k[2], l[2];
    lattice_basis_solution s[2];
    const int counts[2] = {1, 8};
    for (int run = 0; run < 2; ++run) {
        threads::thread_count_scope scope(counts[run]);
        report_file report("lattbase_threads");
        uniform_random rng;
        ::testing::internal::CaptureStdout();
        s[run] = find_lattice_basis(report.sink, e.segments, e.wavelength, e.s0, e.axis, 0, cell_basis{}, e.pixel_scale,
                                    lattice_search_parameters{}, e.columns(), e.index_arrays(), rng);
        const std::string console = ::testing::internal::GetCapturedStdout();
        text[run] = report.text();
        h[run] = e.h, k[run] = e.k, l[run] = e.l;
        // The cluster, basis and reduced-cell blocks also go to standard output; the cluster
        // indices and the subtrees do not.
        EXPECT_NE(console.find(" ***** DETERMINATION OF DIFFERENCE VECTOR CLUSTERS FROM  3000 SPOTS ******"),
                  std::string::npos);
        EXPECT_NE(console.find(" PARAMETERS OF THE REDUCED CELL (ANGSTROEM & DEGREES)"), std::string::npos);
        EXPECT_EQ(console.find(" CLUSTER COORDINATES AND INDICES"), std::string::npos);
        EXPECT_EQ(console.find("OBSERVED SPOTS *****"), std::string::npos);
        EXPECT_NE(text[run].find(" CLUSTER COORDINATES AND INDICES WITH RESPECT TO REC. LATTICE BASIS VECTORS"),
                  std::string::npos);
        EXPECT_NE(text[run].find("\n NUMBER OF ACCEPTED SPOTS FROM LARGEST SUBTREE " + toolkit::fmt_i(s[run].accepted, 5)),
                  std::string::npos);
    }
    EXPECT_EQ(text[0], text[1]);
    EXPECT_TRUE(h[0] == h[1] && k[0] == k[1] && l[0] == l[1]);
    EXPECT_TRUE(s[0].orientation == s[1].orientation);
    EXPECT_EQ(s[0].accepted, s[1].accepted);
}

// Runs find_lattice_basis expecting it to stop; returns the first message line, and whether the
// report received it.
struct stop_result {
    std::string message;
    bool reported = false;
    std::string report_text;
};

stop_result expect_stop(experiment& e)
{
    stop_result r;
    report_file report("lattbase_stop");
    uniform_random rng;
    ::testing::internal::CaptureStdout();
    try {
        find_lattice_basis(report.sink, e.segments, e.wavelength, e.s0, e.axis, 0, cell_basis{}, e.pixel_scale,
                           lattice_search_parameters{}, e.columns(), e.index_arrays(), rng);
        ADD_FAILURE() << "no error";
    } catch (const fatal_error& err) {
        r.message = err.lines().front();
        r.reported = err.reported();
        EXPECT_EQ(err.exit_code(), 1);
    }
    ::testing::internal::GetCapturedStdout();
    r.report_text = report.text();
    return r;
}

TEST(lattice_basis, stops_with_the_error_of_the_stage_that_fails)
{
    const testing::reference_crystal c = crystal_named("aP");
    experiment_options o;
    o.max_spots = 3000;
    const experiment base = testing::make_experiment(c.cell, c.centring, testing::random_rotation(7), o);

    auto subset = [&](std::size_t n) {
        experiment e = base;
        e.x.resize(n), e.y.resize(n), e.phi.resize(n), e.segment.resize(n), e.h.resize(n), e.k.resize(n), e.l.resize(n);
        return e;
    };
    // More than 3000 spots: an assertion, printed at the end of the program.
    {
        experiment e = subset(3000);
        for (int i = 0; i < 1; ++i) {
            e.x.push_back(e.x[0]), e.y.push_back(e.y[0]), e.phi.push_back(e.phi[0]), e.segment.push_back(1);
            e.h.push_back(0), e.k.push_back(0), e.l.push_back(0);
        }
        const stop_result r = expect_stop(e);
        EXPECT_EQ(r.message, " !!! ERROR !!! ASSERT #1 in \"LATTBASE\"");
        EXPECT_FALSE(r.reported);
    }
    // No or one spot: no clusters.
    for (std::size_t n : {0u, 1u}) {
        experiment e = subset(n);
        const stop_result r = expect_stop(e);
        EXPECT_EQ(r.message, " !!! ERROR !!! CANNOT DETERMINE DIFFERENCE VECTOR CLUSTERS");
        EXPECT_TRUE(r.reported);
        EXPECT_EQ(r.report_text, " !!! ERROR !!! CANNOT DETERMINE DIFFERENCE VECTOR CLUSTERS\n");
    }
    // No wavelength.
    {
        experiment e = subset(100);
        e.wavelength = 0;
        const stop_result r = expect_stop(e);
        EXPECT_EQ(r.message, " !!! ERROR !!! ILLEGAL DETECTOR POSITION OR PIXEL SIZE.");
        EXPECT_TRUE(r.reported);
    }
    // Spots along one detector row at one spindle angle: their vectors lie in one plane.
    {
        experiment e = subset(0);
        for (int i = 0; i < 60; ++i) {
            e.x.push_back(200.0f + 27.0f * float(i)), e.y.push_back(1300.0f), e.phi.push_back(0), e.segment.push_back(1);
            e.h.push_back(0), e.k.push_back(0), e.l.push_back(0);
        }
        const stop_result r = expect_stop(e);
        EXPECT_EQ(r.message.rfind(" !!! ERROR !!! CANNOT INDEX REFLECTIONS: NO THREE INDEPENDENT LATTICE VECTORS", 0), 0u)
            << r.message;
        EXPECT_NE(r.message.find("(THEY SPAN "), std::string::npos) << r.message;
        EXPECT_TRUE(r.reported);
    }
}

// The processing programs trap invalid operations, division by zero and overflow: the whole
// search, with a known cell and without, and the index origin must raise none of them.
void search_under_traps()
{
    toolkit::set_processing_fp_mode();
    for (const char* name : {"hR", "cF"}) {
        const testing::reference_crystal c = crystal_named(name);
        experiment_options o;
        o.max_spots = 1200;
        experiment e = testing::make_experiment(c.cell, c.centring, testing::random_rotation(606), o);
        for (int known = 0; known < 2; ++known) {
            report_file report("lattbase_traps");
            uniform_random rng;
            const lattice_basis_solution s =
                find_lattice_basis(report.sink, e.segments, e.wavelength, e.s0, e.axis, known,
                                   known ? known_reduced_basis(c) : cell_basis{}, e.pixel_scale,
                                   lattice_search_parameters{}, e.columns(), e.index_arrays(), rng);
            vec3 s0 = e.s0;
            const cell_basis g = solution_basis(s);
            if (apply_index_origin(report.sink, {0, 0, 0}, origin_geometry(e, s, g), s0, e.columns(),
                                   e.index_arrays()) <= 0)
                std::exit(2);
        }
    }
    std::exit(0);
}

TEST(lattice_basis_death_test, raises_no_floating_point_exception)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(search_under_traps(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qem::indexing
