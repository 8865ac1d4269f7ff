// The geometry refinement of a batch: a perturbed geometry refined back to the truth of
// generated frames, the rules for failed cycles on synthetic reflections, and the report of
// the refined geometry against a golden text and small cases of its special values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/batch_refinement.hpp"
#include "integration/tests/generated_strong_batch.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/tests/refinement_fixture.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace {

namespace qt = qem::testing;
namespace integration = qem::integration;
namespace toolkit = qem::toolkit;
namespace tt = qem::toolkit::testing;

// Factor from degrees to radians: the tests multiply a degree value by it before calling rotation,
// and angle_between divides by it to return degrees.
constexpr float deg = 1.0f / toolkit::degrees_per_radian;

// The angle (degrees) of the rotation R = to * from^T that carries orientation `from` onto
// `to`, from its antisymmetric part (|v| = sin angle), which keeps small angles accurate.
double angle_between(const toolkit::matrix3& from, const toolkit::matrix3& to)
{
    // The matrices are stored column by column, element (i, k) at i + 3 * k, so summing over k
    // with `from` indexed by j multiplies by its transpose. The sums are kept in double because
    // the small differences taken from them next would lose their digits in float.
    double r[3][3] = {};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t k = 0; k < 3; ++k) r[i][j] += double(to[i + 3 * k]) * from[j + 3 * k];
    // Each difference is twice the sine of the angle times an axis component, hence the factor 0.5
    // below. The min keeps rounding from pushing the sine above 1, where asin gives NaN. The
    // result lies between 0 and 90 degrees, so a turn of 120 degrees would read as 60; the
    // function is meant for small deviations.
    const double v[3] = {r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]};
    return std::asin(std::min(1.0, 0.5 * std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]))) / deg;
}

// The cell axes a, b, c one after the other: the rows of the inverse of U * standard_basis(reciprocal).
toolkit::cell_basis cell_axes(const toolkit::matrix3& u, const toolkit::cell_constants& reciprocal)
{
    // The matrix product puts the reciprocal axes, turned into the laboratory frame, into its
    // columns. The rows of its inverse are then the direct axes in the same frame, which is the
    // form the report input takes as initial axes.
    const toolkit::matrix3 inverse =
        toolkit::invert_matrix(tt::mat_mul(u, toolkit::standard_basis(reciprocal))).inverse;
    toolkit::cell_basis rows{};
    // The inverse is stored by columns, so element x of row i is at 3 * x + i. The copy puts each
    // axis into three consecutive places, a at 0 to 2, b at 3 to 5 and c at 6 to 8.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t x = 0; x < 3; ++x) rows[3 * i + x] = inverse[3 * x + i];
    return rows;
}

// ---------------------------------------------------------------------------------------
// Refinement cycles on the strong reflections of generated frames.

// A short detector distance and a high resolution limit spread the reflections over a wide
// range of diffraction angles, which tells the cell from the distance within six degrees.
TEST(BatchRefinement, GeneratedFramesRefineAPerturbedGeometryBack)
{
    qt::strong_batch s("nx=512 ny=512 frames=12 oscillation=0.5 mosaicity=0.25 divergence=0.15 resolution=1.2 distance=70 "
                       "mean_intensity=8000 seed=5 space_group=1");
    // A batch that could not be set up carries the reason as text; the test is then skipped with
    // that reason instead of failing.
    if (!s.problem.empty()) GTEST_SKIP() << s.problem;
    // The copy has to be taken before anything is perturbed: `e` below is a reference into
    // s.geometry, so it shows first the perturbed and, after the refinement, the refined values.
    const toolkit::refinement_geometry truth = s.geometry;
    toolkit::diffraction_parameters& e = s.geometry.experiment;

    // Detector 0.5 mm too far, beam spot 0.5 pixel off along x, crystal turned by 0.1 degree.
    e.distance += 0.5f;
    // The length of the incident beam is remembered so that the shift below can change its
    // direction alone.
    const float s0 = std::sqrt(e.incident_beam[0] * e.incident_beam[0] + e.incident_beam[1] * e.incident_beam[1] +
                               e.incident_beam[2] * e.incident_beam[2]);
    // Seen from the crystal, half a pixel at the true distance is this fraction of the beam
    // length. The distance is already 0.5 mm too long, so with 70 mm the spot moves by 0.5 * 70.5
    // / 70, about 0.504 pixel, which the tolerance of the check further down admits.
    const float tilt = 0.5f * e.qx / truth.experiment.distance;
    for (std::size_t i = 0; i < 3; ++i) e.incident_beam[i] += tilt * s0 * e.detector_axes[i];
    // Adding a component along the detector x-axis changes the length of the vector as well;
    // scaling by s0 / stretched brings the old length back, so the refinement starts with an error
    // in direction only.
    const float stretched = std::sqrt(e.incident_beam[0] * e.incident_beam[0] + e.incident_beam[1] * e.incident_beam[1] +
                                      e.incident_beam[2] * e.incident_beam[2]);
    for (float& c : e.incident_beam) c *= s0 / stretched;
    // The rotation stands on the left and so turns the crystal in the laboratory frame.
    // angle_between(truth, perturbed) then recovers exactly this rotation.
    s.geometry.orientation = tt::mat_mul(tt::rotation({0.6f, -0.3f, 0.74f}, 0.1f * deg), truth.orientation);

    // The strong-reflection search runs with the perturbed geometry it is given.
    s.setup.maximum_position_error = 3.0f;
    qt::strong_batch::pass p = s.run(12, 3);
    for (const std::int32_t st : p.status) ASSERT_EQ(st, 0);
    const std::vector<integration::strong_reflection_record> found = s.merge(p);
    ASSERT_GT(found.size(), 300u);
    constexpr std::int32_t first_frame = 1;
    std::vector<integration::batch_strong_reflection> strong;
    // The records are copied in the order of `found`, which the comparison of indices at the end
    // of the test relies on. The frame coordinate becomes a spindle angle: with 0.5 degree per
    // frame, z = 0.5 gives phi1 itself and z = 1 gives phi1 + 0.25 degree.
    for (const integration::strong_reflection_record& r : found)
        strong.push_back({static_cast<std::int16_t>(r.segment), static_cast<std::int16_t>(r.h),
                          static_cast<std::int16_t>(r.k), static_cast<std::int16_t>(r.l), r.x, r.y,
                          (r.z + first_frame - 1.5f) * e.oscillation_range + s.setup.phi1, 0});

    // Measures in pixels how far apart the direct beams of a geometry and of the truth meet their
    // detectors. Each point is computed with its own distance, axes, origin and beam, so errors in
    // these can offset each other here; the distance is therefore checked separately.
    const auto beam_error = [&truth](const toolkit::diffraction_parameters& x) {
        const toolkit::diffraction_parameters& t = truth.experiment;
        const toolkit::pixel_position a =
            toolkit::direct_beam_position(x.qx, x.qy, x.distance, x.detector_axes, x.orgx, x.orgy, x.incident_beam);
        const toolkit::pixel_position b =
            toolkit::direct_beam_position(t.qx, t.qy, t.distance, t.detector_axes, t.orgx, t.orgy, t.incident_beam);
        return std::hypot(a.x - b.x, a.y - b.y);
    };
    // Confirms that the perturbation has the intended size before refining. Without this, a start
    // that was already right would let the later checks pass without any work done.
    ASSERT_NEAR(beam_error(e), 0.5, 0.05);
    ASSERT_NEAR(angle_between(truth.orientation, s.geometry.orientation), 0.1, 1e-3);

    // The words of `refine` choose what may change. AXIS and SEGMENT are left out, and the test
    // later requires the rotation axis and the segments to be untouched. The triclinic system
    // leaves all six cell constants free.
    integration::batch_refinement_setup setup;
    setup.refine = " ORIENTATION CELL BEAM POSITION";
    setup.crystal_system = toolkit::crystal_system::triclinic;
    setup.sigma_r = 0.25f;  // the generator's reflecting range
    setup.phi1 = s.setup.phi1;
    // The limits must be wide enough for the perturbed start. The distance error alone moves a
    // spot 250 pixels from the beam by about 250 * 0.5 / 70 = 1.8 pixels, which a limit of 1 pixel
    // would reject.
    setup.max_position_error = 3.0f;
    setup.max_angle_error = 2.0f;
    // Both `strong` and s.geometry are updated in place: the reflections get new indices and the
    // geometry its refined values.
    const std::optional<integration::batch_refinement_result> r = integration::refine_batch_geometry(setup, strong, s.geometry);
    ASSERT_TRUE(r.has_value());

    // A positive status is the number of reflections accepted for the refinement, so at least nine
    // tenths of the batch have to fit.
    EXPECT_GT(r->status, static_cast<std::int32_t>(0.9 * static_cast<double>(strong.size())));
    EXPECT_LT(r->rms_position, 0.5f);
    // The search's spindle angles come from strong pixels only, and a reflection cut by an end
    // of the batch has its centroid moved inwards: the true geometry leaves 0.2 degree as well.
    EXPECT_LT(r->rms_phi, 0.25f);
    // The same limit above which the report warns that the refinement did not converge.
    EXPECT_LE(r->shift, 0.001f);
    EXPECT_NEAR(e.distance, truth.experiment.distance, 0.1f);
    EXPECT_LT(beam_error(e), 0.1);
    EXPECT_LT(angle_between(truth.orientation, s.geometry.orientation), 0.04);
    // The three lengths are compared relative to their size, within one part in a thousand, and
    // the three angles within an absolute 0.1 degree.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(s.geometry.reciprocal_cell[i], truth.reciprocal_cell[i], 1e-3 * truth.reciprocal_cell[i]) << i;
    for (std::size_t i = 3; i < 6; ++i) EXPECT_NEAR(s.geometry.reciprocal_cell[i], truth.reciprocal_cell[i], 0.1f) << i;
    // Left alone: what the words do not name, and the segments.
    EXPECT_EQ(e.rotation_axis, truth.experiment.rotation_axis);
    // Compared for exact equality, as a tolerance would hide small changes to values that must not
    // be refined at all.
    EXPECT_EQ(e.detector_axes, truth.experiment.detector_axes);
    EXPECT_EQ(e.segments, truth.experiment.segments);

    // Re-indexed with the refined geometry: the indices of the search, which knew the
    // lattice well enough, come back for nearly all.
    std::size_t same = 0;
    // `strong` was filled from `found` entry by entry, and the comparison needs the refinement to
    // keep that order, so equal positions mean the same reflection.
    for (std::size_t i = 0; i < strong.size(); ++i)
        same += strong[i].h == found[i].h && strong[i].k == found[i].k && strong[i].l == found[i].l;
    EXPECT_GT(same, 9 * strong.size() / 10);
}

// ---------------------------------------------------------------------------------------
// Failed cycles, on exact synthetic reflections of a known crystal.

struct synthetic_batch {
    // Declared first because the constructor derives the geometry, the setup and the reflections
    // from it. It stays the unperturbed reference that the tests compare with.
    tt::experiment truth = tt::make_experiment(toolkit::crystal_system::triclinic, false);
    toolkit::refinement_geometry geometry;
    integration::batch_refinement_setup setup;
    std::vector<integration::batch_strong_reflection> strong;

    synthetic_batch()
    {
        // Both calls have to come before the copying below, which takes the detector, the beam,
        // the segments and the reflection arrays from `truth`.
        tt::predict_with_geometry(truth, 12, 2);
        tt::make_exact(truth);
        toolkit::diffraction_parameters& e = geometry.experiment;
        e.nx = truth.nx;
        e.ny = truth.ny;
        e.qx = truth.qx;
        e.qy = truth.qy;
        e.orgx = truth.orgx;
        e.orgy = truth.orgy;
        e.distance = truth.distance;
        e.detector_axes = truth.ed;
        e.rotation_axis = truth.axis;
        e.incident_beam = truth.beam;
        e.oscillation_range = truth.delta_phi;
        e.space_group_number = 1;
        for (const toolkit::segment_geometry_record& r : truth.segments) e.segments.push_back(toolkit::segment_description(r));
        // The crystal has turned by 0.1 degree since the geometry was known.
        geometry.orientation = tt::mat_mul(tt::rotation({0.2f, 0.9f, -0.4f}, 0.1f * deg), truth.u);
        // The cell, like the detector and the beam, is the true one. The orientation is the only
        // thing wrong, so refining ORIENTATION alone can bring the exact reflections back into
        // agreement.
        geometry.reciprocal_cell = truth.reciprocal_cell;

        setup.refine = " ORIENTATION";
        setup.crystal_system = toolkit::crystal_system::triclinic;
        setup.sigma_r = truth.sigma;
        setup.phi1 = truth.phi0;
        // A start that is 0.1 degree off stays well inside these limits, while the 2 pixels of
        // displace_from lie outside the position limit. That contrast decides which reflections
        // get indices.
        setup.max_position_error = 1.0f;
        setup.max_angle_error = 1.0f;
        for (std::size_t i = 0; i < truth.h.size(); ++i)
            strong.push_back({truth.seg[i], truth.h[i], truth.k[i], truth.l[i], truth.x[i], truth.y[i], truth.phi[i], 0});
    }

    // Moves every reflection from `first` on by 2 pixels in x and y, in alternating directions,
    // beyond the 1-pixel limit of the re-indexing but without biasing the refinement.
    void displace_from(std::size_t first)
    {
        // The shifts repeat every four reflections as (+2, +2), (-2, -2), (+2, -2) and (-2, +2),
        // so each full group adds up to zero. With `first` at the size of the batch the loop does
        // nothing, which the failure cases use to leave all reflections exact.
        for (std::size_t i = first; i < strong.size(); ++i) {
            const float d = i % 2 == 0 ? 2.0f : -2.0f;
            strong[i].x += d;
            strong[i].y += (i / 2) % 2 == 0 ? d : -d;
        }
    }
};

bool same_indices(const integration::batch_strong_reflection& a, const integration::batch_strong_reflection& b)
{
    // Only the indices count; positions and spindle angles are not compared.
    return a.h == b.h && a.k == b.k && a.l == b.l;
}

TEST(BatchRefinement, SecondCycleFailureKeepsTheFirstCycleGeometry)
{
    synthetic_batch b;
    ASSERT_GT(b.strong.size(), 150u);
    // Fifteen exact reflections survive the re-indexing of the first cycle, too few for the
    // refinement of the second.
    constexpr std::size_t exact = 15;
    b.displace_from(exact);
    // Kept because the refinement overwrites the indices in b.strong; both the separate refinement
    // and the final comparison need the ones given.
    const std::vector<integration::batch_strong_reflection> given = b.strong;

    // What one refinement makes of the given geometry.
    toolkit::refinement_geometry once = b.geometry;
    {
        // The toolkit's refinement takes one array for each quantity, so the records are split up.
        // Entry i of every array must belong to the same reflection.
        std::vector<std::int16_t> h, k, l, seg;
        std::vector<float> x, y, phi;
        for (const integration::batch_strong_reflection& r : given) {
            h.push_back(r.h), k.push_back(r.k), l.push_back(r.l), seg.push_back(r.segment);
            x.push_back(r.x), y.push_back(r.y), phi.push_back(r.phi);
        }
        const toolkit::refinement_settings st = tt::settings_of(b.truth, 50);
        // A copy is handed over, since the refinement takes the segments as an argument it may
        // change, and b.truth has to stay as it is for the comparisons.
        std::vector<toolkit::segment_geometry_record> segments = b.truth.segments;
        const std::vector<std::string> jobs(segments.size());
        ASSERT_GT(toolkit::refine(b.setup.refine, jobs, st, {h, k, l, seg, x, y, phi}, once, segments).status, 0);
    }
    // The start was 0.1 degree off. Coming within 0.01 degree shows that the displaced reflections
    // cancel and do not pull the orientation away.
    ASSERT_LT(angle_between(b.truth.u, once.orientation), 0.01);

    const std::optional<integration::batch_refinement_result> r = integration::refine_batch_geometry(b.setup, b.strong, b.geometry);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 0);  // the second refinement's
    // Exact equality is required: the geometry must be what the single refinement above made from
    // the same start, with no trace of the second attempt in it.
    EXPECT_EQ(b.geometry.orientation, once.orientation);
    EXPECT_EQ(b.geometry.reciprocal_cell, once.reciprocal_cell);
    EXPECT_EQ(b.geometry.experiment, once.experiment);
    // The indices are those of the first cycle's re-indexing.
    for (std::size_t i = 0; i < b.strong.size(); ++i) {
        // The exact reflections get their old indices back, while the displaced ones are beyond
        // the position limit and are marked as not indexed by 0, 0, 0.
        if (i < exact) {
            EXPECT_TRUE(same_indices(b.strong[i], given[i])) << i;
        } else {
            EXPECT_TRUE(b.strong[i].h == 0 && b.strong[i].k == 0 && b.strong[i].l == 0) << i;
        }
    }
    // The report warns with the second status.
    const integration::batch_refinement_report_input in{b.setup.refine, static_cast<std::int32_t>(b.strong.size()), 0.15f,
                                                        cell_axes(b.truth.u, b.truth.reciprocal_cell), {1, 1, 1}};
    const std::vector<std::string> lines = integration::batch_refinement_report(in, *r, b.geometry);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], " !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT: TOO FEW STRONG REFLECTIONS FIT THE GEOMETRY.");
}

TEST(BatchRefinement, FirstCycleFailureLeavesGeometryAndIndicesAsGiven)
{
    using failure = integration::refinement_failure;
    struct case_ {
        const char* name;
        std::size_t keep;       // reflections of the batch, 0 for all
        std::size_t displaced;  // the first reflection moved off its position
        std::int32_t fewest;    // indexed reflections a cycle needs
        failure cause;
    };
    // In the first case 8 reflections are kept and none is moved, so it is only their number that
    // fails. In the second all are kept and all are moved, so the refinement runs but the
    // re-indexing finds none. In the third 40 exact ones stand against a demand for 41.
    const case_ cases[] = {
        {"too few reflections for the refinement", 8, 8, 0, failure::too_few_fitting},
        {"none found again by the re-indexing", 0, 0, 0, failure::none_reindexed},
        // Forty exact reflections would refine, but fewer than the batch asks for do not.
        {"fewer than a cycle needs", 40, 40, 41, failure::too_few_strong},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        synthetic_batch b;
        // The batch is cut before the displacement, so a `displaced` equal to `keep` points just
        // past the end and moves nothing.
        if (c.keep > 0) b.strong.resize(c.keep);
        b.displace_from(c.displaced);
        b.setup.fewest_reflections = c.fewest;
        const std::vector<integration::batch_strong_reflection> given = b.strong;
        const toolkit::refinement_geometry before = b.geometry;
        const std::optional<integration::batch_refinement_result> r =
            integration::refine_batch_geometry(b.setup, b.strong, b.geometry);
        // A failed refinement still returns a result, with status 0 and the cause; an empty
        // optional is what a blank refine text gives.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->failure, c.cause);
        EXPECT_EQ(b.geometry.orientation, before.orientation);
        EXPECT_EQ(b.geometry.reciprocal_cell, before.reciprocal_cell);
        EXPECT_EQ(b.geometry.experiment, before.experiment);
        // After a failure in the first cycle the given indices must survive, even where the
        // re-indexing found nothing and would have set them all to 0, 0, 0. After a failure in the
        // second cycle the new indices stay instead.
        for (std::size_t i = 0; i < b.strong.size(); ++i) EXPECT_TRUE(same_indices(b.strong[i], given[i])) << i;
    }
}

TEST(BatchRefinement, BlankRefineTextSkipsRefinementAndReport)
{
    // No text at all and a text of blanks have to be treated alike.
    for (const std::string_view text : {std::string_view(), std::string_view("                                        ")}) {
        synthetic_batch b;
        b.setup.refine = text;
        // With every reflection displaced, a re-indexing that ran by mistake would change the
        // indices and be noticed below.
        b.displace_from(0);
        const std::vector<integration::batch_strong_reflection> given = b.strong;
        const toolkit::refinement_geometry before = b.geometry;
        EXPECT_FALSE(integration::refine_batch_geometry(b.setup, b.strong, b.geometry).has_value());
        EXPECT_EQ(b.geometry.orientation, before.orientation);
        EXPECT_EQ(b.geometry.experiment, before.experiment);
        for (std::size_t i = 0; i < b.strong.size(); ++i) EXPECT_TRUE(same_indices(b.strong[i], given[i])) << i;
        const integration::batch_refinement_report_input in{text, 10, 0.1f, {}, {}};
        // The result passed in looks like a successful refinement with 5 reflections and a shift
        // of 0.01, which would give a full report with a warning. Only the blank text keeps the
        // report empty.
        EXPECT_TRUE(integration::batch_refinement_report(in, {5, 0.01f, 0.3f, 0.1f}, b.geometry).empty());
    }
}

// ---------------------------------------------------------------------------------------
// The report.

// The fixture of tools/gen_batch_refinement_golden.py.
struct report_fixture {
    // Longer than the room the report has for it: the expected text ends in SEGME, so the fixture
    // covers the cutting as well.
    std::string refine = " ORIENTATION CELL BEAM AXIS POSITION              SEGMENT";
    integration::batch_refinement_report_input input;
    // The status, the last shift, and the deviations in position and in angle. They are printed as
    // 812, 1.2E-02, 0.46 and 0.08, and the shift lies above the limit of 0.001, so the full report
    // ends with the convergence warning.
    integration::batch_refinement_result result{812, 0.0123f, 0.4567f, 0.0834f};
    toolkit::refinement_geometry geometry;

    report_fixture()
    {
        // All six constants differ, so two values printed in the wrong order would show in the
        // expected text.
        geometry.reciprocal_cell = {0.021f, 0.017f, 0.0145f, 82, 97, 104};
        geometry.orientation = tt::rotation({0.3f, -0.5f, 0.81f}, 37 * deg);
        toolkit::diffraction_parameters& e = geometry.experiment;
        e.space_group_number = 1;
        e.rotation_axis = {0.999848f, 0.017452f, 0};
        // The beam is oblique to the detector, so the printed beam position tests the whole
        // projection. Its components along the detector x-axis and the normal are -0.0768 and
        // 1.0172, which gives 1023.4 - 0.0768 / 1.0172 * 180.25 / 0.172, about 944.23 pixels.
        e.incident_beam = {0.0121f, -0.0085f, 1.02f};
        e.qx = e.qy = 0.172f;
        e.orgx = 1023.4f;
        e.orgy = 998.7f;
        e.distance = 180.25f;
        // The detector is turned by 5 degrees about y. The normal comes from the cross product of
        // the two axes, which keeps the system right-handed: (0.087156, 0, 0.996195).
        const toolkit::vec3 ex = {0.996195f, 0, -0.087156f}, ey = {0, 1, 0}, en = toolkit::cross(ex, ey);
        e.detector_axes = {ex[0], ex[1], ex[2], ey[0], ey[1], ey[2], en[0], en[1], en[2]};
        // The crystal as the geometry file knew it: turned back by 3 degrees about (1, 2, 2).
        const toolkit::matrix3 initial = tt::mat_mul(tt::rotation({1, 2, 2}, -3 * deg), geometry.orientation);
        input.refine = refine;
        input.strong_count = 1034;
        input.sigma_r = 0.137f;
        // Built with the same cell as the refined geometry, so the two sets of axes differ by a
        // pure rotation of 3 degrees. Along (1, 2, 2) / 3 this prints as 1.000, 2.000 and 2.000.
        input.initial_axes = cell_axes(initial, geometry.reciprocal_cell);
        for (std::size_t i = 0; i < 3; ++i) {
            const float* v = &input.initial_axes[3 * i];
            // One over the squared length gives the three axes equal influence on the rotation
            // whatever their lengths; the a-axis of 49.285 gets about 0.00041.
            input.axis_weights[i] = 1 / (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        }
    }
    // Built afresh from the current members, so a test changes the fixture first and then asks for
    // the report.
    std::vector<std::string> report() const { return integration::batch_refinement_report(input, result, geometry); }
};

std::string line_starting(const std::vector<std::string>& lines, std::string_view prefix)
{
    // The text has to be at the start of the line: the words UNIT CELL also occur inside the lines
    // of the three axes. When nothing matches, the returned text names the prefix, so the failed
    // comparison explains itself.
    for (const std::string& l : lines)
        if (l.starts_with(prefix)) return l;
    return "(no line " + std::string(prefix) + ")";
}

std::string joined(const std::vector<std::string>& lines)
{
    // Every line gets its own line end, the last one too, so missing or additional empty lines
    // show up in the comparison.
    std::string t;
    for (const std::string& l : lines) t += l + "\n";
    return t;
}

TEST(BatchRefinementReport, FullReportOfAFixture)
{
    // Generated by tools/gen_batch_refinement_golden.py.
    // The first line of the report is the empty one.
    const char* const golden = R"(
   812 OUT OF   1034 REFLECTIONS ACCEPTED FOR REFINEMENT
 REFINED PARAMETERS:   ORIENTATION CELL BEAM AXIS POSITION              SEGME
 STANDARD DEVIATION OF SPOT    POSITION (PIXELS)     0.46
 STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)    0.08
 SPACE GROUP NUMBER      1
 UNIT CELL PARAMETERS     49.285    61.021    69.939  96.540  84.733  76.769
 REC. CELL PARAMETERS   0.021000  0.017000  0.014500  82.000  97.000 104.000
 COORDINATES OF UNIT CELL A-AXIS    33.337    31.557    17.939
 COORDINATES OF UNIT CELL B-AXIS   -31.655    51.818     6.043
 COORDINATES OF UNIT CELL C-AXIS    -6.356   -21.007    66.406
 CRYSTAL ROTATION OFF FROM INITIAL ORIENTATION     1.000     2.000     2.000
 shown as x,y,z components of rotation axis X angle (degrees)
 CRYSTAL MOSAICITY (DEGREES)     0.137
 LAB COORDINATES OF ROTATION AXIS  0.999848  0.017452  0.000000
 DIRECT BEAM COORDINATES (REC. ANGSTROEM)   0.012100 -0.008500  1.020000
 DETECTOR COORDINATES (PIXELS) OF DIRECT BEAM     944.23    989.94
 DETECTOR ORIGIN (PIXELS) AT                     1023.40    998.70
 CRYSTAL TO DETECTOR DISTANCE (mm)       180.25
 LAB COORDINATES OF DETECTOR X-AXIS  0.996195  0.000000 -0.087156
 LAB COORDINATES OF DETECTOR Y-AXIS  0.000000  1.000000  0.000000


 !!! WARNING !!! REFINEMENT DID NOT CONVERGE
                 LAST CORRECTION SHIFT WAS   1.2E-02 (should be <  1.0E-03)
)";
    const report_fixture f;
    EXPECT_EQ(joined(f.report()), golden);
}

// The warning names the cause; the return code only where the refinement refused its input,
// as a code of 0 would say nothing but that something failed.
TEST(BatchRefinementReport, WarningForFailedRefinement)
{
    using failure = integration::refinement_failure;
    // With status 0 the cause selects the sentence, and `none` reads like too few fitting
    // reflections. With a negative status the code itself is printed. The `indexed` count appears
    // only in the first case, beside the 50 reflections set as the minimum below.
    const struct {
        failure cause;
        std::int32_t status, indexed;
        const char* line;
    } cases[] = {
        {failure::too_few_strong, 0, 12,
         " !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT: THE BATCH HAS    12 INDEXED STRONG REFLECTIONS, FEWER THAN "
         "THE  50 NEEDED."},
        {failure::too_few_fitting, 0, 80, " !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT: TOO FEW STRONG REFLECTIONS FIT THE GEOMETRY."},
        {failure::none, 0, 80, " !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT: TOO FEW STRONG REFLECTIONS FIT THE GEOMETRY."},
        {failure::none_reindexed, 0, 80,
         " !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT: THE REFINED GEOMETRY INDEXES NO STRONG REFLECTION."},
        {failure::input, -1, 80, " !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT. RETURN CODE  IER=      -1"},
        {failure::input, -3, 80, " !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT. RETURN CODE  IER=      -3"},
        {failure::input, -4, 80, " !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT. RETURN CODE  IER=      -4"},
    };
    for (const auto& c : cases) {
        report_fixture f;
        f.result.status = c.status;
        f.result.failure = c.cause;
        f.result.indexed = c.indexed;
        f.input.fewest_reflections = 50;
        const std::vector<std::string> lines = f.report();
        // A failed refinement replaces the whole report by four lines, the warning and its
        // continuation between two empty ones. The shift of the fixture is above the limit, yet no
        // convergence warning is added.
        ASSERT_EQ(lines.size(), 4u) << c.line;
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1], c.line);
        EXPECT_EQ(lines[2], " QEM WILL CONTINUE WITH ORIGINAL DIFFRACTION PARAMETER VALUES.");
        EXPECT_EQ(lines[3], "");
        EXPECT_EQ(lines[1].find("IER=       0"), std::string::npos);
    }
}

TEST(BatchRefinementReport, ConvergenceWarningOnlyAboveTheLimit)
{
    struct case_ {
        float shift;
        bool warned;
    };
    // The limit itself does not warn, but the next float above it does. The comparison has to be
    // made in float: 0.001f is slightly larger than the double 0.001, so a double limit would warn
    // already in the first case.
    const case_ cases[] = {{0.001f, false}, {std::nextafter(0.001f, 1.0f), true}, {0.0f, false}, {2.5f, true}};
    for (const case_& c : cases) {
        report_fixture f;
        f.result.shift = c.shift;
        const std::vector<std::string> lines = f.report();
        // The report proper has 22 lines, the last of them empty. The warning adds three: another
        // empty line, the warning at index 23 and the line with the shift.
        ASSERT_EQ(lines.size(), c.warned ? 25u : 22u) << c.shift;
        EXPECT_EQ(lines[21], "");
        if (c.warned) {
            EXPECT_EQ(lines[23], " !!! WARNING !!! REFINEMENT DID NOT CONVERGE");
        }
    }
}

TEST(BatchRefinementReport, UnitCellMinusOneRuleAndWholeDegrees)
{
    const std::string invalid = " UNIT CELL PARAMETERS     -1.000    -1.000    -1.000  -1.000  -1.000  -1.000";
    struct case_ {
        const char* name;
        toolkit::cell_constants reciprocal;
        std::string expected;  // empty: anything but the invalid cell
    };
    // With right angles each axis is one over its reciprocal: 1 / 0.02 = 50, 1 / 0.025 = 40, 1 /
    // 0.0125 = 80. Three angles of 130 degrees enclose no volume, as 1 - 3 cos^2 + 2 cos^3 is
    // about -0.77. A reciprocal angle of 90.0008 gives 89.9992, which would print as 89.999
    // without the rounding to a whole degree, while 90.0012 is too far off for it.
    const case_ cases[] = {
        {"angle below 1 degree", {0.02f, 0.025f, 0.0125f, 0.9f, 90, 90}, invalid},
        {"angle above 179 degrees", {0.02f, 0.025f, 0.0125f, 90, 179.1f, 90}, invalid},
        {"zero length", {0.02f, 0, 0.0125f, 90, 90, 90}, invalid},
        {"negative length", {0.02f, 0.025f, -0.0125f, 90, 90, 90}, invalid},
        {"no volume, V^2 < 0", {0.02f, 0.025f, 0.0125f, 130, 130, 130}, invalid},
        {"angle of 1 degree", {0.02f, 0.02f, 0.02f, 1, 90, 90}, ""},
        {"angle of 179 degrees", {0.02f, 0.02f, 0.02f, 90, 179, 90}, ""},
        {"0.0008 degree off a whole angle", {0.02f, 0.025f, 0.0125f, 90.0008f, 90, 90},
         " UNIT CELL PARAMETERS     50.000    40.000    80.000  90.000  90.000  90.000"},
        {"0.0012 degree off a whole angle", {0.02f, 0.025f, 0.0125f, 90.0012f, 90, 90},
         " UNIT CELL PARAMETERS     50.000    40.000    80.000  89.999  90.000  90.000"},
    };
    for (const case_& c : cases) {
        report_fixture f;
        f.geometry.reciprocal_cell = c.reciprocal;
        const std::string line = line_starting(f.report(), " UNIT CELL");
        // For the limiting angles of 1 and 179 degrees only the acceptance of the cell is tested,
        // not the values printed.
        if (c.expected.empty()) {
            EXPECT_NE(line, invalid) << c.name;
        } else {
            EXPECT_EQ(line, c.expected) << c.name;
        }
    }
}

TEST(BatchRefinementReport, DirectBeamOffTheDetector)
{
    // The values printed in place of a position when the beam does not meet the detector or a
    // pixel size is not positive.
    const std::string none = " DETECTOR COORDINATES (PIXELS) OF DIRECT BEAM    9999.90   9999.90";
    struct case_ {
        const char* name;
        toolkit::vec3 beam;
        float qx, qy;
        std::string expected;
    };
    // The parallel beam is the detector x-axis plus 0.3 times the y-axis, so its component along
    // the normal is zero and there is no point of intersection. The beam (0, 0, 1) of the last two
    // cases does meet the detector, which leaves the pixel size as the only cause.
    const case_ cases[] = {
        // S0 = 0.02 x + 0.01 y + n: 180.25 mm * 0.02 over 0.172 mm pixels is 20.96 pixels
        // along x from the origin, half of it along y.
        {"beam on the detector", {0.02f * 0.996195f + 0.087156f, 0.01f, 0.996195f - 0.02f * 0.087156f}, 0.172f, 0.172f,
         " DETECTOR COORDINATES (PIXELS) OF DIRECT BEAM    1044.36   1009.18"},
        {"beam parallel to the detector", {0.996195f, 0.3f, -0.087156f}, 0.172f, 0.172f, none},
        {"no pixel width", {0, 0, 1}, 0, 0.172f, none},
        {"negative pixel height", {0, 0, 1}, 0.172f, -0.172f, none},
    };
    for (const case_& c : cases) {
        report_fixture f;
        f.geometry.experiment.incident_beam = c.beam;
        f.geometry.experiment.qx = c.qx;
        f.geometry.experiment.qy = c.qy;
        EXPECT_EQ(line_starting(f.report(), " DETECTOR COORDINATES"), c.expected) << c.name;
    }
}

TEST(BatchRefinementReport, RotationOffTheInitialOrientation)
{
    struct case_ {
        const char* name;
        toolkit::vec3 axis;
        float angle;  // degrees
        float weight;
        std::string expected;
    };
    const case_ cases[] = {
        // About (2, 3, 6) / 7; the sine of 30 degrees scaled linearly would print 28.648 in all.
        {"30 degrees", {2, 3, 6}, 30, 1, "     8.571    12.857    25.714"},
        {"0.2 degree", {2, 3, 6}, 0.2f, 1, "     0.057     0.086     0.171"},
        {"no weight on any axis", {2, 3, 6}, 5, 0, "     0.000     0.000     0.000"},
    };
    for (const case_& c : cases) {
        report_fixture f;
        // The start is turned back by the angle, so the report, which goes from the initial to the
        // refined orientation, has to show it as positive.
        const toolkit::matrix3 initial = tt::mat_mul(tt::rotation(c.axis, -c.angle * deg), f.geometry.orientation);
        f.input.initial_axes = cell_axes(initial, f.geometry.reciprocal_cell);
        // Equal weights serve as well as those of the fixture here, because one exact rotation
        // carries all three axes. Weights of zero leave nothing to determine it from, and the
        // report then prints zeros although the crystal turned by 5 degrees.
        f.input.axis_weights = {c.weight, c.weight, c.weight};
        EXPECT_EQ(line_starting(f.report(), " CRYSTAL ROTATION"), " CRYSTAL ROTATION OFF FROM INITIAL ORIENTATION" + c.expected)
            << c.name;
    }
}

}  // namespace
