// The index origin: indices offset by a constant vector come back to the true origin, and
// INDEX_ORIGIN= moves the origin relative to the best one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "indexing/tests/report_file.hpp"
#include "indexing/index_origin.hpp"
#include "indexing/tests/simulated_crystal.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::indexing {
namespace {

using testing::experiment;

using qem::testing::report_file;

// A primitive crystal whose true spots carry their true indices shifted by `offset` (false
// spots carry none).
experiment shifted_experiment(const std::array<int, 3>& offset)
{
    testing::experiment_options o;
    o.seed = 5;
    o.max_spots = 800;
    experiment e = testing::make_experiment({43.2f, 51.7f, 61.3f, 82.1f, 77.6f, 69.4f}, 0, testing::random_rotation(8), o);
    for (std::size_t i = 0; i < e.x.size(); ++i) {
        if (e.is_false[i]) continue;
        e.h[i] = std::int16_t(e.true_hkl[i][0] + offset[0]);
        e.k[i] = std::int16_t(e.true_hkl[i][1] + offset[1]);
        e.l[i] = std::int16_t(e.true_hkl[i][2] + offset[2]);
        // A spot shifted onto 0 0 0 counts as not indexed; leave it out like a false spot.
        if (e.h[i] == 0 && e.k[i] == 0 && e.l[i] == 0) e.is_false[i] = true;
    }
    return e;
}

index_origin_geometry geometry_of(const experiment& e)
{
    index_origin_geometry g;
    g.experiment.qx = e.qx;
    g.experiment.qy = e.qy;
    g.experiment.rotation_axis = e.axis;
    g.reciprocal_basis = e.reciprocal;
    g.experiment.orgx = e.orgx;
    g.experiment.orgy = e.orgy;
    g.experiment.distance = e.distance;
    g.experiment.detector_axes = e.ed;
    g.segments = e.segments;
    return g;
}

// Spots whose indices differ from the true ones by `shift`.
std::size_t shifted_by(const experiment& e, const std::array<int, 3>& shift)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < e.x.size(); ++i)
        if (!e.is_false[i] && e.h[i] == e.true_hkl[i][0] + shift[0] && e.k[i] == e.true_hkl[i][1] + shift[1] &&
            e.l[i] == e.true_hkl[i][2] + shift[2])
            ++n;
    return n;
}

std::size_t true_spots(const experiment& e) { return std::size_t(std::count(e.is_false.begin(), e.is_false.end(), false)); }

TEST(index_origin, indices_offset_by_a_constant_come_back_to_the_true_origin)
{
    for (const std::array<int, 3>& offset :
         {std::array<int, 3>{0, 0, 0}, {1, -2, 0}, {2, 2, -2}, {-1, 0, 1}, {0, 0, -2}}) {
        experiment e = shifted_experiment(offset);
        report_file report("orghkl");
        vec3 s0 = e.s0;
        const std::int32_t n =
            apply_index_origin(report.sink, {0, 0, 0}, geometry_of(e), s0, e.columns(), e.index_arrays());
        EXPECT_EQ(n, std::int32_t(true_spots(e)));
        EXPECT_EQ(shifted_by(e, {0, 0, 0}), true_spots(e)) << offset[0] << offset[1] << offset[2];
        // The beam the true origin implies is the given one, up to the noise of the spots.
        EXPECT_LT(norm(sub(s0, e.s0)) / norm(e.s0), 2e-3f);
        EXPECT_NEAR(norm(s0), norm(e.s0), 1e-5f);

        const std::string text = report.text();
        EXPECT_NE(text.find("\n ***** SELECTION OF THE INDEX ORIGIN OF THE REFLECTIONS *****\n"), std::string::npos);
        EXPECT_NE(text.find("          given beam position (pixel):  1000.50   990.25\n"), std::string::npos) << text;
        // The first row is the best offset, shown as 0 0 0, with its residual term 1.
        const std::size_t first = text.find("  ORIGIN\n\n") + 10;
        EXPECT_EQ(text.substr(first, 9), "  0  0  0");
        EXPECT_NEAR(std::stod(text.substr(first + 9, 9)), 1.0, 0.2);
        EXPECT_NE(text.find("\n SELECTED:     INDEX_ORIGIN=  0  0  0\n"), std::string::npos);
        EXPECT_EQ(text.find("WARNING"), std::string::npos);
    }
}

TEST(index_origin, a_given_origin_is_taken_relative_to_the_best_and_warned_about)
{
    // Inside the candidate table, and outside it.
    for (const std::array<int, 3>& origin : {std::array<int, 3>{0, 0, 1}, {5, 0, 0}}) {
        experiment e = shifted_experiment({1, 0, -1});
        report_file report("orghkl_given");
        vec3 s0 = e.s0;
        const std::int32_t n =
            apply_index_origin(report.sink, origin, geometry_of(e), s0, e.columns(), e.index_arrays());
        EXPECT_EQ(n, std::int32_t(true_spots(e)));
        EXPECT_EQ(shifted_by(e, origin), true_spots(e));
        // The beam moves with the origin: s0 - B o for the mean basis B.
        EXPECT_GT(norm(sub(s0, e.s0)) / norm(e.s0), 1e-3f);
        EXPECT_NEAR(norm(s0), norm(e.s0), 1e-5f);
        const std::string text = report.text();
        EXPECT_NE(text.find(" SELECTED:     INDEX_ORIGIN=" + toolkit::fmt_i(origin[0], 3) + toolkit::fmt_i(origin[1], 3) +
                            toolkit::fmt_i(origin[2], 3) + "\n\n >>> WARNING <<< QUALITY of selected INDEX_ORIGIN is not optimal\n\n"),
                  std::string::npos)
            << text;
    }
}

TEST(index_origin, leaves_indices_and_beam_alone_when_it_cannot_decide)
{
    experiment e = shifted_experiment({1, 0, 0});
    const std::vector<std::int16_t> h0 = e.h;
    struct row {
        const char* what;
        vec3 s0;
        toolkit::matrix3 basis;
        bool no_indices;
        std::int32_t count;
    };
    const row rows[] = {
        {"no beam", {0, 0, 0}, e.reciprocal, false, -1},
        {"singular basis", e.s0, {1, 0, 0, 2, 0, 0, 0, 0, 1}, false, -1},
        {"no spot with indices", e.s0, e.reciprocal, true, 0},
    };
    for (const row& r : rows) {
        experiment f = e;
        if (r.no_indices) std::fill(f.h.begin(), f.h.end(), 0), std::fill(f.k.begin(), f.k.end(), 0), std::fill(f.l.begin(), f.l.end(), 0);
        index_origin_geometry g = geometry_of(f);
        g.reciprocal_basis = r.basis;
        vec3 s0 = r.s0;
        report_file report("orghkl_guard");
        EXPECT_EQ(apply_index_origin(report.sink, {0, 0, 0}, g, s0, f.columns(), f.index_arrays()), r.count) << r.what;
        EXPECT_TRUE(s0 == r.s0) << r.what;
        if (!r.no_indices) {
            EXPECT_TRUE(f.h == h0) << r.what;
        }
        EXPECT_EQ(report.text(), "") << r.what;
    }
    // No spots at all.
    vec3 s0 = e.s0;
    report_file report("orghkl_empty");
    EXPECT_EQ(apply_index_origin(report.sink, {0, 0, 0}, geometry_of(e), s0, toolkit::spot_columns{},
                                 toolkit::index_columns{}),
              0);
}

}  // namespace
}  // namespace qem::indexing
