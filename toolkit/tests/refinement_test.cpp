// The refinement driver on synthetic indexed observations: a perturbed geometry is
// recovered, cell constraints are kept, segments are refined one by one, failures return
// their status codes, and the result does not depend on the number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "toolkit/refinement.hpp"
#include "toolkit/refinement_step.hpp"
#include "toolkit/tests/refinement_fixture.hpp"
#include "toolkit/threads.hpp"

using namespace qem::toolkit;
using namespace qem::toolkit::testing;

namespace {

// Bit for bit, every value that the refinement may write back.
bool same_bits(const refinement_geometry& a, const refinement_geometry& b)
{
    // The bytes are compared instead of using ==, so 0.0 and -0.0 count as different and a NaN
    // equals a NaN with the same bits. The size comes from x alone, so both arguments must have
    // the same type.
    const auto eq = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    const diffraction_parameters &p = a.experiment, &q = b.experiment;
    return eq(p.rotation_axis, q.rotation_axis) && eq(p.incident_beam, q.incident_beam) && eq(p.orgx, q.orgx) &&
           eq(p.orgy, q.orgy) && eq(p.distance, q.distance) && eq(p.detector_axes, q.detector_axes) &&
           eq(a.orientation, b.orientation) && eq(a.reciprocal_cell, b.reciprocal_cell);
}

// Copies the true values of the experiment into the form that refine() takes. The eight values set
// here are the same eight that same_bits() compares, so a value added to one belongs in the other
// as well.
refinement_geometry geometry_of(const experiment& e)
{
    refinement_geometry g;
    g.experiment.rotation_axis = e.axis;
    g.experiment.incident_beam = e.beam;
    g.orientation = e.u;
    g.reciprocal_cell = e.reciprocal_cell;
    g.experiment.orgx = e.orgx;
    g.experiment.orgy = e.orgy;
    g.experiment.distance = e.distance;
    g.experiment.detector_axes = e.ed;
    return g;
}

// The dot product is divided by both lengths, so the vectors need not be normalised. The sums run
// in double because acos is steep near 1: a rounding error of 6e-8 in the cosine already reads as
// sqrt(1.2e-7) = 3.5e-4 radian, about 0.02 degree, more than the limits the tests set.
double angle_deg(const vec3& a, const vec3& b)
{
    double d = 0, na = 0, nb = 0;
    for (int i = 0; i < 3; ++i) {
        d += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    // Rounding can push the cosine of two parallel vectors just above 1, where acos returns NaN.
    // The cap turns that into an angle of 0.
    return std::acos(std::min(1.0, d / std::sqrt(na * nb))) * 57.29578;
}

// An experiment with exact observations plus noise.
experiment observed(int crystal_system, bool mosaic, float noise_px = 0.1f, float noise_deg = 0.01f)
{
    // The noise goes on last, over observations that fit the geometry exactly, so the true
    // geometry stays the reference. The seed is fixed per crystal system, for example 7 + 4 = 11
    // for system 4, which makes a failing run repeatable while the systems get different noise.
    experiment e = make_experiment(crystal_system, mosaic);
    predict_with_geometry(e, 30, 2);
    make_exact(e);
    add_noise(e, noise_px, noise_deg, 7u + unsigned(crystal_system));
    return e;
}

// The true geometry moved: axis, beam and orientation turned, the cell strained within its
// crystal system, the origin and distance shifted.
refinement_geometry perturbed(const experiment& e)
{
    refinement_geometry g = geometry_of(e);
    // Two components are moved without normalising the result, so refine() is also handed an axis
    // whose length is not that of the true one.
    g.experiment.rotation_axis = {e.axis[0], e.axis[1] + 0.004f, e.axis[2] - 0.003f};
    matrix3 tilt = rotation({1.0f, 0.0f, 0.0f}, 0.0015f);
    vec3 b{};
    // The matrix holds its columns one after another, so component i of the product takes elements
    // i, 3 + i and 6 + i. A rotation is used because it keeps the length of the beam vector, which
    // carries 1 / wavelength.
    for (int i = 0; i < 3; ++i) b[i] = tilt[i] * e.beam[0] + tilt[3 + i] * e.beam[1] + tilt[6 + i] * e.beam[2];
    g.experiment.incident_beam = b;
    g.orientation = mat_mul(rotation({0.2f, 0.9f, -0.4f}, 0.005f), e.u);
    // The strain is put on the direct cell, where lengths and angles are easy to choose, and
    // differs between the three axes. constrain_cell() has to follow it, since factors such as
    // 1.004 and 0.997 would otherwise break a = b in system 5. The inversion comes last because
    // the geometry holds reciprocal constants.
    cell_constants direct = true_cell(e.crystal_system);
    direct[0] *= 1.004f;
    direct[1] *= 0.997f;
    direct[2] *= 1.002f;
    direct[3] += 0.2f;
    direct[4] -= 0.15f;
    direct[5] += 0.1f;
    g.reciprocal_cell = invert_cell(constrain_cell(e.crystal_system, direct)).cell;
    g.experiment.orgx += 1.5f;
    g.experiment.orgy -= 1.0f;
    g.experiment.distance += 0.6f;
    return g;
}

// Compares orientation times cell basis, so an error in either one shows up in the columns. The
// limit is relative to the column length: with tol = 2e-4, a column of length 0.01 may be off by
// 2e-6.
void expect_recip_near(const refinement_geometry& g, const experiment& e, double tol)
{
    matrix3 got = mat_mul(g.orientation, standard_basis(g.reciprocal_cell));
    matrix3 truth = mat_mul(e.u, standard_basis(e.reciprocal_cell));
    for (int c = 0; c < 3; ++c) {
        double d = 0, n = 0;
        for (int i = 0; i < 3; ++i) {
            d += std::pow(got[3 * c + i] - truth[3 * c + i], 2);
            n += std::pow(truth[3 * c + i], 2);
        }
        EXPECT_LT(std::sqrt(d / n), tol) << "column " << c;
    }
}

// Checks the relations between cell constants that a system demands, and leaves its free constants
// alone. The tolerance has a relative and an absolute part: for an angle of 90 it is 0.0009 +
// 0.0001 = 0.001 degree.
void expect_constrained(int code, const cell_constants& c)
{
    // Reciprocal constants of each system.
    auto eq = [](float a, float b) { EXPECT_NEAR(a, b, 1e-5f * std::fabs(b) + 1e-4f); };
    switch (code) {
    // Codes 2 and 3 both fix two angles at 90 and differ in the one left free: the third angle for
    // code 2, the second for code 3.
    case 2: eq(c[3], 90), eq(c[4], 90); break;
    case 3: eq(c[3], 90), eq(c[5], 90); break;
    case 4: eq(c[3], 90), eq(c[4], 90), eq(c[5], 90); break;
    case 5: eq(c[0], c[1]), eq(c[3], 90), eq(c[4], 90), eq(c[5], 90); break;
    case 6: eq(c[0], c[1]), eq(c[1], c[2]), eq(c[3], c[4]), eq(c[4], c[5]); break;
    // The expected angle of 60 for code 7 is right because these are reciprocal constants: a
    // direct angle of 120 between equal axes becomes 180 - 120 = 60. Code 1 has no relation to
    // check and ends in the default branch.
    case 7: eq(c[0], c[1]), eq(c[3], 90), eq(c[4], 90), eq(c[5], 60); break;
    case 8: eq(c[0], c[1]), eq(c[1], c[2]), eq(c[3], 90), eq(c[4], 90), eq(c[5], 90); break;
    default: break;
    }
}

class RefineRecovers : public ::testing::TestWithParam<int> {};

}  // namespace

// The test parameter is the crystal-system code. All five global groups are refined together from
// the perturbed start, and the result is held against the true geometry, the constraints of the
// system and the size of the noise put in.
TEST_P(RefineRecovers, AxisBeamOrientationCellAndPosition)
{
    const int code = GetParam();
    experiment e = observed(code, false);
    ASSERT_GT(e.h.size(), 1500u);
    refinement_geometry g = perturbed(e);
    // The segment texts are empty because the job does not name SEGMENT. A positive status is the
    // number of observations used, which is why it is compared with the size of the list below.
    refinement_result r = refine(" AXIS BEAM ORIENTATION CELL POSITION", {}, settings_of(e), e.observations(), g, e.segments);
    ASSERT_GT(r.status, 0);
    EXPECT_GT(r.status, int(0.99 * double(e.h.size())));  // a few may drop out on the way
    EXPECT_LT(angle_deg(g.experiment.rotation_axis, e.axis), 0.01);
    // The perturbed axis was not normalised, so this checks that refine() hands back a unit
    // vector. The beam is checked in the same way against its own fixed length, 1 / wavelength.
    EXPECT_NEAR(std::hypot(g.experiment.rotation_axis[0], g.experiment.rotation_axis[1], g.experiment.rotation_axis[2]), 1.0, 1e-6);
    EXPECT_LT(angle_deg(g.experiment.incident_beam, e.beam), 0.005);
    EXPECT_NEAR(std::hypot(g.experiment.incident_beam[0], g.experiment.incident_beam[1], g.experiment.incident_beam[2]), 1.0 / e.wavelength, 1e-6);
    expect_recip_near(g, e, 2e-4);
    expect_constrained(code, g.reciprocal_cell);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(g.reciprocal_cell[i], e.reciprocal_cell[i], i < 3 ? 2e-4f * e.reciprocal_cell[i] : 0.03f);
    EXPECT_NEAR(g.experiment.orgx, e.orgx, 0.1f);
    EXPECT_NEAR(g.experiment.orgy, e.orgy, 0.1f);
    EXPECT_NEAR(g.experiment.distance, e.distance, 0.05f);
    // The residuals are those of the noise put in: 0.1 pixel in x and y, 0.01 degree.
    EXPECT_NEAR(r.rms_position, 0.1f * std::sqrt(2.0f), 0.02f);
    EXPECT_NEAR(r.rms_phi, 0.01f, 0.002f);
    // A failed step reports a shift of -1, so the lower bound excludes that marker. The upper
    // bound says that the last step hardly moved the parameters.
    EXPECT_GE(r.shift, 0.0f);
    EXPECT_LT(r.shift, 1e-3f);
    ASSERT_EQ(r.segment_count.size(), 1u);
    EXPECT_EQ(r.segment_count[0], r.status);
}

// Range excludes its end, so the codes run from 1 to 8, which are the systems that
// expect_constrained() knows.
INSTANTIATE_TEST_SUITE_P(EveryCrystalSystem, RefineRecovers, ::testing::Range(1, 9),
                         [](const auto& info) { return "system" + std::to_string(info.param); });

TEST(Refine, SegmentsAreRefinedOneByOne)
{
    experiment e = observed(4, true, 0.05f, 0.01f);
    // Segment 4 keeps only a few observations, fewer than the minimum.
    {
        std::size_t n = 0, in4 = 0;
        // The arrays are compacted in place. n is at most i, so a write cannot reach an element
        // that has not been read yet. The counter rises for segment 4 alone, because && stops
        // early for the others, and its first 15 observations are kept.
        for (std::size_t i = 0; i < e.h.size(); ++i) {
            if (e.seg[i] == 4 && ++in4 > 15) continue;
            e.h[n] = e.h[i], e.k[n] = e.k[i], e.l[n] = e.l[i], e.seg[n] = e.seg[i], e.x[n] = e.x[i], e.y[n] = e.y[i],
            e.phi[n] = e.phi[i];
            ++n;
        }
        // The seven arrays are parallel and have to be cut to the same length.
        e.h.resize(n), e.k.resize(n), e.l.resize(n), e.seg.resize(n), e.x.resize(n), e.y.resize(n), e.phi.resize(n);
    }
    // Segment numbers in the observations start at 1, so number 4 belongs to seg[3] here and to
    // the fourth text.
    std::vector<segment_geometry_record> seg = e.segments;
    seg[0].orgxs += 1.2f, seg[0].orgys -= 0.8f, seg[0].fs += 0.3f;
    seg[0].eds = mat_mul(rotation({0.3f, 0.2f, 1.0f}, 0.003f), seg[0].eds);
    seg[1].orgxs -= 0.7f, seg[1].fs -= 0.4f;
    seg[2].orgys += 0.9f;      // its own text names nothing: stays
    seg[3].orgxs += 2.0f;      // too few observations: stays
    // Taken after the changes above, so "stays" means that the displaced values survive, not that
    // the segment returns to the truth.
    const std::vector<segment_geometry_record> given = seg;
    const std::vector<std::string> texts{" POSITION ORIENTATION", " POSITION", "", " POSITION ORIENTATION"};
    refinement_geometry g = geometry_of(e);
    const refinement_geometry g0 = g;
    refinement_result r = refine(" SEGMENT", texts, settings_of(e), e.observations(), g, seg);
    ASSERT_GT(r.status, 0);
    EXPECT_NEAR(seg[0].orgxs, e.segments[0].orgxs, 0.05f);
    EXPECT_NEAR(seg[0].orgys, e.segments[0].orgys, 0.05f);
    EXPECT_NEAR(seg[0].fs, e.segments[0].fs, 0.05f);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(seg[0].eds[i], e.segments[0].eds[i], 1e-4f);
    EXPECT_NEAR(seg[1].orgxs, e.segments[1].orgxs, 0.05f);
    EXPECT_NEAR(seg[1].fs, e.segments[1].fs, 0.05f);
    // This segment names POSITION alone. Its origin and distance must be recovered while its axes
    // keep their exact bits.
    EXPECT_EQ(std::memcmp(seg[1].eds.data(), given[1].eds.data(), sizeof(matrix3)), 0);
    EXPECT_EQ(seg[2].orgys, given[2].orgys);
    EXPECT_EQ(seg[3].orgxs, given[3].orgxs);
    EXPECT_EQ(std::memcmp(seg[3].eds.data(), given[3].eds.data(), sizeof(matrix3)), 0);
    EXPECT_EQ(r.segment_count[3], 15);
    EXPECT_GT(r.segment_rms[3][0], 0.0f);  // its statistics are still returned
    // The global geometry is left as given.
    EXPECT_EQ(g.experiment.orgx, g0.experiment.orgx);
    EXPECT_EQ(g.experiment.distance, g0.experiment.distance);
    EXPECT_EQ(std::memcmp(g.orientation.data(), g0.orientation.data(), sizeof(matrix3)), 0);
}

TEST(Refine, ModesWithoutGlobalGroups)
{
    experiment e = observed(5, true, 0.1f, 0.01f);
    std::vector<segment_geometry_record> seg = e.segments;
    // Mode 0: one pass over the given geometry; nothing written, statistics of the noise.
    {
        refinement_geometry g = geometry_of(e);
        // A doubled axis shows that this mode does not even write back a normalised copy:
        // same_bits() would notice it. With AXIS named, further down, the unit vector is expected.
        g.experiment.rotation_axis = {2 * e.axis[0], 2 * e.axis[1], 2 * e.axis[2]};
        const refinement_geometry g0 = g;
        refinement_result r = refine("", {}, settings_of(e), e.observations(), g, seg);
        EXPECT_EQ(r.status, int(e.h.size()));
        EXPECT_NEAR(r.rms_position, 0.1f * std::sqrt(2.0f), 0.02f);
        EXPECT_EQ(r.shift, 0.0f);
        EXPECT_TRUE(same_bits(g, g0));
    }
    // " SEGMENT POSITION" is mode 3: the detector origin and distance only.
    {
        refinement_geometry g = geometry_of(e);
        g.experiment.orgx += 1.0f, g.experiment.orgy += 0.7f, g.experiment.distance -= 0.5f;
        // Four texts are supplied, yet the shift has to go to the global origin and distance. The
        // loop below confirms that the segment origins did not take up any of it.
        const std::vector<std::string> texts(4, " POSITION");
        refinement_result r = refine(" SEGMENT POSITION", texts, settings_of(e), e.observations(), g, seg);
        ASSERT_GT(r.status, 0);
        EXPECT_NEAR(g.experiment.orgx, e.orgx, 0.05f);
        EXPECT_NEAR(g.experiment.orgy, e.orgy, 0.05f);
        EXPECT_NEAR(g.experiment.distance, e.distance, 0.05f);
        for (std::size_t s = 0; s < seg.size(); ++s) EXPECT_EQ(seg[s].orgxs, e.segments[s].orgxs);
    }
    // Only CELL, with a crystal-system code that has no cell parameters: nothing moves.
    for (int code : {0, 9}) {
        refinement_settings st = settings_of(e);
        st.crystal_system = code;
        refinement_geometry g = geometry_of(e);
        refinement_result r = refine(" CELL", {}, st, e.observations(), g, seg);
        EXPECT_GT(r.status, 0);
        // Compared within rounding and not bit for bit, since CELL is named and the constants may
        // be recomputed. For an angle of 90 the allowance is 0.001 degree.
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(g.reciprocal_cell[i], e.reciprocal_cell[i], 1e-5f * e.reciprocal_cell[i] + 1e-4f);
        EXPECT_EQ(r.shift, 0.0f);
    }
    // AXIS named: the axis comes back as a unit vector although it was given longer.
    {
        refinement_geometry g = geometry_of(e);
        g.experiment.rotation_axis = {3 * e.axis[0], 3 * e.axis[1], 3 * e.axis[2]};
        refinement_result r = refine(" AXIS", {}, settings_of(e), e.observations(), g, seg);
        ASSERT_GT(r.status, 0);
        EXPECT_NEAR(std::hypot(g.experiment.rotation_axis[0], g.experiment.rotation_axis[1], g.experiment.rotation_axis[2]), 1.0, 1e-6);
        EXPECT_LT(angle_deg(g.experiment.rotation_axis, e.axis), 0.01);
    }
}

TEST(Refine, FailuresReturnTheirStatus)
{
    const experiment e = observed(4, false);
    // One way to make refine() give up: the edit is applied to fresh copies of the inputs, and the
    // label names the case in the failure message.
    struct failure {
        const char* what;
        std::function<void(refinement_settings&, refinement_geometry&, std::vector<segment_geometry_record>&,
                           experiment&)>
            change;
        std::int32_t status;
    };
    // The expected codes separate the causes: -1 for unusable settings or segments, -2 for the
    // axis or the oscillation width, -3 for a cell angle too near 0 or 180, -4 for the beam, and 0
    // when the refinement gives no result. The reindexing matrix is singular because its second
    // row is all zero.
    const std::vector<failure> cases{
        {"pixel size 0", [](auto& s, auto&, auto&, auto&) { s.qx = 0; }, -1},
        {"no segment", [](auto&, auto&, auto& seg, auto&) { seg.clear(); }, -1},
        {"singular reindexing", [](auto& s, auto&, auto&, auto&) { s.reidx = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}; }, -1},
        {"zero axis", [](auto&, auto& g, auto&, auto&) { g.experiment.rotation_axis = {0, 0, 0}; }, -2},
        {"no oscillation", [](auto& s, auto&, auto&, auto&) { s.delta_phi = 0; }, -2},
        {"cell angle 0.5", [](auto&, auto& g, auto&, auto&) { g.reciprocal_cell[3] = 0.5f; }, -3},
        {"cell angle 179.5", [](auto&, auto& g, auto&, auto&) { g.reciprocal_cell[5] = 179.5f; }, -3},
        {"zero beam", [](auto&, auto& g, auto&, auto&) { g.experiment.incident_beam = {0, 0, 0}; }, -4},
        {"iteration limit 0", [](auto& s, auto&, auto&, auto&) { s.iteration_limit = 0; }, 0},
        // Rotation profiles wider than a full turn cannot be predicted (and would not end).
        {"profiles wider than a turn", [](auto& s, auto&, auto&, auto&) { s.sigma = 40.0f; }, 0},
        {"NCELL + 9 observations",
         [](auto&, auto&, auto&, auto& x) {
             // System 4 has three free cell lengths, so 3 + 9 = 12 observations still count as too
             // few. Two loops are needed because an initializer list cannot mix pointers to
             // integer and to floating-point arrays.
             for (auto* v : {&x.h, &x.k, &x.l, &x.seg}) v->resize(3 + 9);
             for (auto* v : {&x.x, &x.y, &x.phi}) v->resize(3 + 9);
         },
         0},
        {"19 predictable observations",
         [](auto&, auto&, auto&, auto& x) {
             // The list keeps its full length, so the plain count test passes. Index (0, 0, 0) has
             // no reflection to predict, which leaves 19 observations that can be used.
             for (std::size_t i = 19; i < x.h.size(); ++i) x.h[i] = x.k[i] = x.l[i] = 0;
         },
         0},
    };
    for (const failure& f : cases) {
        refinement_settings s = settings_of(e);
        refinement_geometry g = geometry_of(e);
        std::vector<segment_geometry_record> seg = e.segments;
        experiment x = e;
        f.change(s, g, seg, x);
        // The shifted origin gives the refinement something to correct, so a partial result
        // written back would show. The snapshot is taken after the edit and this shift, because
        // the comparison is with what refine() received.
        g.experiment.orgx += 0.5f;
        const refinement_geometry g0 = g;
        refinement_result r = refine(" ORIENTATION CELL POSITION", {}, s, x.observations(), g, seg);
        EXPECT_EQ(r.status, f.status) << f.what;
        EXPECT_TRUE(same_bits(g, g0)) << f.what << ": nothing written back";
    }
}

TEST(Refine, ThreadCountDoesNotChangeTheResult)
{
    experiment e = observed(1, true);
    // Enough observations for several blocks of the normal-equation sums.
    ASSERT_GT(e.h.size(), 3 * normal_equation_block);
    auto run = [&](int threads, std::string_view job) {
        // The scope object has to live until refine() returns, as it holds the thread count for
        // this run. Geometry and segments are built anew inside the lambda, so no run starts from
        // the result of another.
        qem::threads::thread_count_scope scope(threads);
        refinement_geometry g = perturbed(e);
        std::vector<segment_geometry_record> seg = e.segments;
        const std::vector<std::string> texts{" POSITION ORIENTATION", " POSITION ORIENTATION", " POSITION", " ORIENTATION"};
        refinement_result r = refine(job, texts, settings_of(e), e.observations(), g, seg);
        return std::tuple{g, seg, r};
    };
    // The two jobs cover the global parameters and the segment parameters. The run with one thread
    // is the reference for the runs with 3 and 8.
    for (std::string_view job : {" AXIS BEAM ORIENTATION CELL POSITION", " SEGMENT"}) {
        auto [g1, s1, r1] = run(1, job);
        for (int threads : {3, 8}) {
            auto [g, s, r] = run(threads, job);
            EXPECT_TRUE(same_bits(g, g1)) << threads << " threads";
            for (std::size_t k = 0; k < s.size(); ++k) {
                EXPECT_EQ(std::memcmp(&s[k], &s1[k], sizeof s[k]), 0);
                EXPECT_EQ(std::memcmp(r.segment_rms[k].data(), r1.segment_rms[k].data(), sizeof(float) * 3), 0);
            }
            EXPECT_EQ(r.status, r1.status);
            EXPECT_EQ(std::memcmp(&r.rms_position, &r1.rms_position, sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(&r.rms_phi, &r1.rms_phi, sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(&r.shift, &r1.shift, sizeof(float)), 0);
        }
    }
}
