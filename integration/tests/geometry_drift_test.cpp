// The drift of the batches' refined geometry from the indexing's, on synthetic batches: the
// geometry of the indexing itself, a small refinement, the origin that electron diffraction
// trades against the beam and a turn within the batch's own position errors stay silent; an
// orientation turned by a degree and a half and a cell 3.5 % off are named with their images.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "formats/geometry_file.hpp"
#include "integration/geometry_drift.hpp"
#include "integration/tests/generated_strong_batch.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace {

namespace integration = qem::integration;
namespace qt = qem::testing;
namespace formats = qem::formats;
namespace toolkit = qem::toolkit;

// Degrees times this give radians, as std::cos and std::sin need them: 35 * deg is about 0.611.
constexpr float deg = 1.0f / toolkit::degrees_per_radian;

// One experiment for both helpers: indexing_of takes the wavelength, distance and cell from it,
// batch_of the two spot widths and, through the wavelength, the range of indices. A batch must be
// made with the same case as its indexing. The cell angles are in degrees.
struct experiment_case {
    float wavelength, distance, sigma_b, sigma_r;
    toolkit::cell_constants cell;
};
// A pixel of 0.172 mm spans about 0.1 degree at 100 mm but only 0.0076 degree at the 1300 mm of
// the electron case, so one and the same turn moves the electron spots some thirteen times as many
// pixels.
const experiment_case x_ray{1.0f, 100.0f, 0.08f, 0.3f, {40.3f, 52.1f, 68.7f, 90, 90, 90}};
const experiment_case electrons{0.0251f, 1300.0f, 0.01f, 0.1f, {5.91f, 8.69f, 14.22f, 90, 90, 90}};

// The reference geometry that each batch is compared with. Fields not set here keep the defaults
// of the parameter type.
toolkit::diffraction_parameters indexing_of(const experiment_case& e)
{
    toolkit::diffraction_parameters p;
    p.oscillation_range = 0.5f;
    p.rotation_axis = {1, 0, 0};
    p.wavelength = e.wavelength;
    // The beam has length 1/wavelength, the scale on which reciprocal lattice vectors add to it: 1
    // for the X-ray case, about 39.8 for the electrons.
    p.incident_beam = {0, 0, 1.0f / e.wavelength};
    p.space_group_number = 19;
    p.cell = e.cell;
    // The standard axes turned about an inclined axis, so that no axis lies along the beam.
    {
        toolkit::matrix3 r{};
        toolkit::rotation_matrix({0.3f, -0.5f, 0.8f}, std::cos(35 * deg), std::sin(35 * deg), r);
        const toolkit::cell_basis s = toolkit::standard_basis(e.cell);
        for (int a = 0; a < 3; ++a) {
            // An axis takes three consecutive elements, a at 0 to 2, b at 3 to 5 and c at 6 to 8,
            // so each is turned as a vector of its own and the cell keeps its shape.
            const toolkit::vec3 v = toolkit::mat_vec(r, {s[3 * a], s[3 * a + 1], s[3 * a + 2]});
            for (int i = 0; i < 3; ++i) p.cell_axes[static_cast<std::size_t>(3 * a + i)] = v[static_cast<std::size_t>(i)];
        }
    }
    p.nx = p.ny = 512;
    p.qx = p.qy = 0.172f;
    p.orgx = 259.3f;
    p.orgy = 253.8f;
    p.distance = e.distance;
    // A single unrotated segment covers all 512 x 512 pixels; the reflections made by batch_of
    // refer to it as segment 1.
    p.segments.push_back({1, 512, 1, 512, 0, 0, 0, toolkit::identity_matrix3});
    return p;
}

// The reciprocal basis of the axes, from their cross products.
toolkit::matrix3 reciprocal_of(const toolkit::cell_basis& axes)
{
    const toolkit::vec3 a = {axes[0], axes[1], axes[2]}, b = {axes[3], axes[4], axes[5]}, c = {axes[6], axes[7], axes[8]};
    const toolkit::vec3 bc = toolkit::cross(b, c), ca = toolkit::cross(c, a), ab = toolkit::cross(a, b);
    // The signed volume a . (b x c), which must not be 0. Dividing by it gives a* . a = 1 for
    // either handedness; for the right-angled X-ray cell a* has length 1/40.3 = 0.0248.
    const float v = toolkit::dot(a, bc);
    // Laid out as a*, b*, c* in turn, the order of the standard basis that batch_of combines it
    // with.
    return {bc[0] / v, bc[1] / v, bc[2] / v, ca[0] / v, ca[1] / v, ca[2] / v, ab[0] / v, ab[1] / v, ab[2] / v};
}

// A batch of ten images at `first` whose refined geometry is the indexing's, with every
// reflection of a few indices about it.
formats::task_batch batch_of(const toolkit::diffraction_parameters& p, const experiment_case& e, std::int32_t first)
{
    formats::task_batch b;
    b.first_frame = first;
    // Ten images, so that a batch starting at 21 ends at 21 + 10 - 1 = 30; the scales and the ier
    // entries must agree in number.
    b.scales.assign(10, 1.0f);
    b.ier.assign(10, 0);
    b.geometry.experiment = p;
    b.geometry.reciprocal_cell = toolkit::invert_cell(p.cell).cell;
    const toolkit::inverted_matrix standard =
        toolkit::invert_matrix(toolkit::standard_basis(b.geometry.reciprocal_cell));
    // The orientation is what carries the standard basis of the reciprocal cell into the actual
    // reciprocal axes, hence the product with the inverse. It holds the rotation alone, so a case
    // can change the cell constants or the orientation without touching the other.
    b.geometry.orientation = toolkit::mat_mul(reciprocal_of(p.cell_axes), standard.inverse);
    b.profiles.sigma_b = e.sigma_b;
    b.profiles.sigma_r = e.sigma_r;
    // The smaller electron cell gets fewer indices. With steps of 2, 3 and 1 the X-ray batch has
    // 21 * 14 * 41 = 12054 reflections, the electron batch 11 * 7 * 21 = 1617. Starting at -20 or
    // -10, k steps from -2 to 1 or from -1 to 2 and misses 0, so the direct beam (0, 0, 0) is not
    // among them.
    const int reach = e.wavelength < 0.1f ? 10 : 20;
    for (int h = -reach; h <= reach; h += 2)
        for (int k = -reach; k <= reach; k += 3)
            for (int l = -reach; l <= reach; ++l) {
                formats::integrate_reflection_record r;
                r.h = static_cast<std::int16_t>(h);
                r.k = static_cast<std::int16_t>(k);
                r.l = static_cast<std::int16_t>(l);
                r.segment = 1;
                // Every reflection gets the same position inside the batch, 26 for a batch
                // starting at 21, rather than one predicted from its indices.
                r.z = static_cast<float>(first + 5);
                b.reflections.push_back(r);
            }
    return b;
}

// Turns the crystal in the laboratory frame: the new rotation multiplies from the left and so acts
// after the present orientation. The cell constants stay as they are, and repeated calls add up.
void turn_orientation(formats::task_batch& b, const toolkit::vec3& axis, float degrees)
{
    toolkit::matrix3 r{};
    toolkit::rotation_matrix(axis, std::cos(degrees * deg), std::sin(degrees * deg), r);
    b.geometry.orientation = toolkit::mat_mul(r, b.geometry.orientation);
}

TEST(GeometryDrift, BatchesFarFromTheIndexingAreNamedAndTheRestStaySilent)
{
    const struct {
        const char* name;
        const experiment_case* experiment;
        std::function<void(formats::task_batch&)> refine;  // what the refinement of the last batch changed
        bool far;
        // Rows that leave this out have zero errors, as for a batch whose refinement reported
        // none.
        integration::refined_errors errors{};  // that the last batch's refinement reports
    } cases[] = {
        {"the indexing's geometry", &x_ray, [](formats::task_batch&) {}, false},
        {"orientation turned by 0.1 degree, distance 0.3 mm longer", &x_ray,
         [](formats::task_batch& b) {
             // The axis has unit length and lies across the beam, with 0.6 of it along the
             // spindle, so the turn affects both the spot positions and the spindle angles.
             turn_orientation(b, {0.6f, 0.8f, 0}, 0.1f);
             b.geometry.experiment.distance += 0.3f;
         },
         false},
        {"electron diffraction, the origin 50 pixels away with the beam, the axis and the crystal turned to it",
         &electrons,
         [](formats::task_batch& b) {
             // All but the detector turned about y by t, which moves the spots by D tan t; the
             // origin moves back by as much.
             const float t = std::atan(50 * 0.172f / 1300.0f);
             toolkit::matrix3 r{};
             toolkit::rotation_matrix({0, 1, 0}, std::cos(t), std::sin(t), r);
             // Beam, spindle and crystal turn together, which leaves the diffraction condition
             // unchanged. Here t is about 0.38 degree, and 1300 mm * tan t = 8.6 mm = 50 pixels
             // towards +x, which the origin's shift takes back.
             toolkit::diffraction_parameters& e = b.geometry.experiment;
             e.incident_beam = toolkit::mat_vec(r, e.incident_beam);
             e.rotation_axis = toolkit::mat_vec(r, e.rotation_axis);
             b.geometry.orientation = toolkit::mat_mul(r, b.geometry.orientation);
             e.orgx -= 50;
         },
         false},
        {"orientation turned by 1.5 degrees", &x_ray,
         [](formats::task_batch& b) { turn_orientation(b, {0.6f, 0.8f, 0}, 1.5f); }, true},
        {"orientation turned by 1.5 degrees, within the batch's errors of 4 pixels and 2 degrees", &x_ray,
         [](formats::task_batch& b) { turn_orientation(b, {0.6f, 0.8f, 0}, 1.5f); }, false, {4.0f, 2.0f}},
        {"orientation turned by 1.5 degrees, the batch's errors small", &x_ray,
         [](formats::task_batch& b) { turn_orientation(b, {0.6f, 0.8f, 0}, 1.5f); }, true, {0.2f, 0.05f}},
        {"cell 3.5 % off", &x_ray,
         [](formats::task_batch& b) {
             // Only the three reciprocal lengths grow, not the angles: a of 40.3 becomes 40.3 /
             // 1.035 = 38.9.
             for (int i = 0; i < 3; ++i) b.geometry.reciprocal_cell[static_cast<std::size_t>(i)] *= 1.035f;
         },
         true},
        {"electron diffraction, orientation turned by 1.5 degrees", &electrons,
         [](formats::task_batch& b) { turn_orientation(b, {0.6f, 0.8f, 0}, 1.5f); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const toolkit::diffraction_parameters p = indexing_of(*c.experiment);
        // Three batches; the first two keep the indexing's geometry.
        std::vector<formats::task_batch> batches;
        for (std::int32_t first : {1, 11, 21}) batches.push_back(batch_of(p, *c.experiment, first));
        c.refine(batches.back());
        // The untouched first batch is the control: it shows that batch_of reproduces the
        // indexing's geometry, so that a drift of the last batch comes from its refine step alone.
        const integration::batch_drift kept = integration::measure_batch_drift(p, batches.front());
        // A batch without usable reflections reports a drift of 0, which would pass the limits
        // below without testing anything.
        ASSERT_GT(kept.reflections, 100);
        EXPECT_LT(kept.detector, 0.01f);
        EXPECT_LT(kept.rotation, 0.01f);
        const integration::batch_drift d = integration::measure_batch_drift(p, batches.back(), c.errors);
        EXPECT_GT(d.reflections, 100);
        EXPECT_EQ(d.first_frame, 21);
        EXPECT_EQ(d.last_frame, 30);
        // Either measure beyond the limit makes a batch far. Comparing with the expected flag
        // checks silent and named cases alike.
        EXPECT_EQ(d.detector > integration::far_drift || d.rotation > integration::far_drift, c.far)
            << d.detector << " " << d.rotation;

        // The pointers refer to elements of the vector, which must not grow from here on.
        const std::vector<const formats::task_batch*> order = {&batches[0], &batches[1], &batches[2]};
        // One entry per batch in the same order; only the refined last batch has errors.
        const std::vector<integration::refined_errors> errors = {{}, {}, c.errors};
        const std::vector<std::string> lines = integration::geometry_drift_warning(p, order, errors);
        if (!c.far) {
            // The message is evaluated only when the check fails, so front() is not called on an
            // empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_GE(lines.size(), 7u);
        EXPECT_EQ(lines[0], "THE REFINED GEOMETRY OF     1 OF     3 BATCHES DRIFTS FAR FROM THAT OF XPARM.QEM:");
        // The 31 characters end with the last image number; what follows on the line is not
        // compared.
        EXPECT_EQ(lines[4].substr(0, 31), "     IMAGES      21 ...      30");
        EXPECT_NE(lines[6].find("INDEX FROM A LONGER SPOT_RANGE="), std::string::npos);
    }
}

// A batch without a spot shape, or whose reflections neither geometry predicts, has no drift.
TEST(GeometryDrift, ABatchWithoutSpotShapeOrReflectionsHasNone)
{
    const toolkit::diffraction_parameters p = indexing_of(x_ray);
    formats::task_batch shapeless = batch_of(p, x_ray, 1);
    // Three degrees is twice the turn that counts as far above, so a result of 0 can only come
    // from the missing spot shape, or in the second batch from the missing reflections.
    turn_orientation(shapeless, {0.6f, 0.8f, 0}, 3);
    shapeless.profiles.sigma_b = 0;
    formats::task_batch empty = batch_of(p, x_ray, 11);
    turn_orientation(empty, {0.6f, 0.8f, 0}, 3);
    empty.reflections.clear();
    for (const formats::task_batch* b : {&shapeless, &empty}) {
        const integration::batch_drift d = integration::measure_batch_drift(p, *b);
        EXPECT_EQ(d.reflections, 0);
        EXPECT_EQ(d.detector, 0);
    }
    const std::vector<const formats::task_batch*> order = {&shapeless, &empty};
    // An empty list of errors is accepted for two batches.
    EXPECT_TRUE(integration::geometry_drift_warning(p, order, {}).empty());
}

// The errors of each refined batch in a task report, under the batch's first frame; a batch
// whose refinement failed has none.
TEST(GeometryDrift, TheErrorsOfEachBatchAreReadFromItsReport)
{
    const std::vector<std::string> lines = {
        " ******************************************************************************",
        "                     PROCESSING OF IMAGES        1 ...       5",
        " STANDARD DEVIATION OF SPOT    POSITION (PIXELS)     0.22",
        " STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)    0.19",
        "                     PROCESSING OF IMAGES        6 ...      10",
        " !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT",
        "                     PROCESSING OF IMAGES       11 ...      17",
        " STANDARD DEVIATION OF SPOT    POSITION (PIXELS)     1.49",
        " STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)    0.71",
    };
    const auto errors = integration::refined_errors_in(lines);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].first, 1);
    EXPECT_FLOAT_EQ(errors[0].second.position, 0.22f);
    EXPECT_FLOAT_EQ(errors[0].second.spindle, 0.19f);
    EXPECT_EQ(errors[1].first, 6);
    // The failed batch keeps its entry with zeros, rather than being dropped or taking over the
    // numbers of a neighbouring batch.
    EXPECT_EQ(errors[1].second.position, 0);
    EXPECT_EQ(errors[1].second.spindle, 0);
    EXPECT_EQ(errors[2].first, 11);
    EXPECT_FLOAT_EQ(errors[2].second.position, 1.49f);
    EXPECT_FLOAT_EQ(errors[2].second.spindle, 0.71f);
}

// Each line on its own: only a finite positive number counts as an error; an overflowed field,
// a negative or missing number leaves the value 0.
TEST(GeometryDrift, ReportLinesGiveTitlesAndPositiveErrorsOnly)
{
    using line = integration::refinement_report_line;
    // The match covers the whole fixed text from the first column, including the blank after it: a
    // second leading blank or a missing last one gives "other", while the bare text with its blank
    // is an error line of value 0. A title whose image number overflowed is no title.
    const struct {
        const char* text;
        line::kind_t kind;
        std::int32_t first_frame;
        float value;
    } rows[] = {
        {"                     PROCESSING OF IMAGES      121 ...     125", line::batch_title, 121, 0},
        {"                     PROCESSING OF IMAGES  ******", line::other, 0, 0},
        {" STANDARD DEVIATION OF SPOT    POSITION (PIXELS)     0.46", line::spot_error, 0, 0.46f},
        {" STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)    0.08", line::spindle_error, 0, 0.08f},
        {" STANDARD DEVIATION OF SPOT    POSITION (PIXELS) ********", line::spot_error, 0, 0},
        {" STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)   -0.10", line::spindle_error, 0, 0},
        {" STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)     nan", line::spindle_error, 0, 0},
        {" STANDARD DEVIATION OF SPOT    POSITION (PIXELS) ", line::spot_error, 0, 0},
        {" STANDARD DEVIATION OF SPOT    POSITION (PIXELS)", line::other, 0, 0},
        {"  STANDARD DEVIATION OF SPOT    POSITION (PIXELS)     0.46", line::other, 0, 0},
    };
    for (const auto& r : rows) {
        const line got = integration::read_refinement_report_line(r.text);
        EXPECT_EQ(got.kind, r.kind) << r.text;
        EXPECT_EQ(got.first_frame, r.first_frame) << r.text;
        EXPECT_FLOAT_EQ(got.value, r.value) << r.text;
    }
}

// The integration step on generated frames: with their true geometry in XPARM.QEM it says
// nothing; with the crystal of XPARM.QEM turned by 1.5 degrees about the spindle it names the
// batch, whose refinement turned it back.
TEST(GeometryDrift, TheStepNamesABatchThatTurnedTheCrystalOfXparmBack)
{
    // The constructor has already simulated the frames, written the true geometry to XPARM.QEM and
    // run the earlier job steps, so their tables are in the directory for the runs below.
    qt::strong_batch data("nx=512 ny=512 frames=16 oscillation=0.5 mosaicity=0.25 divergence=0.15 resolution=1.6 "
                          "mean_intensity=8000 seed=5 space_group=1");
    // Any failure of the set-up skips the test, not only programs that are not built.
    if (!data.problem.empty()) GTEST_SKIP() << data.problem;
    // The new JOB= line replaces all earlier ones, including the one that the set-up appended; the
    // other input lines are kept in order.
    std::string input = "JOB= VIVOVADOD\n";
    {
        // The block closes the input stream before the same file is written again.
        std::ifstream in(data.dir / "QEM.INP");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("JOB=", 0) != 0) input += line + "\n";
    }
    data.dir.write("QEM.INP", input);
    const std::string warning = " BATCHES DRIFTS FAR FROM THAT OF XPARM.QEM:";
    const qt::run_result right = qt::run_program(data.dir.path(), qt::built_program("qem_par"));
    ASSERT_EQ(right.status, 0) << right.output;
    EXPECT_EQ(right.output.find(warning), std::string::npos) << right.output;

    toolkit::diffraction_parameters turned = data.parameters;
    toolkit::matrix3 r{};
    // A turn about the spindle keeps the cell and amounts to an offset of 1.5 degrees in spindle
    // angle, three images of 0.5 degree.
    toolkit::rotation_matrix(turned.rotation_axis, std::cos(1.5f * deg), std::sin(1.5f * deg), r);
    for (std::size_t a = 0; a < 3; ++a) {
        const toolkit::vec3 v =
            toolkit::mat_vec(r, {turned.cell_axes[3 * a], turned.cell_axes[3 * a + 1], turned.cell_axes[3 * a + 2]});
        for (std::size_t i = 0; i < 3; ++i) turned.cell_axes[3 * a + i] = v[i];
    }
    // Only XPARM.QEM changes between the two runs; the frames, the tables and QEM.INP stay the
    // same.
    ASSERT_TRUE(qem::formats::write_geometry_file((data.dir / "XPARM.QEM").string(), turned, "XPARM.QEM"));
    const qt::run_result off = qt::run_program(data.dir.path(), qt::built_program("qem_par"));
    ASSERT_EQ(off.status, 0) << off.output;
    const std::size_t at = off.output.find(warning);
    ASSERT_NE(at, std::string::npos) << off.output;
    // Both searches go backwards from the match. Equal positions mean that the warning's prefix
    // opens the very line that holds the match; on a first line npos + 1 wraps to 0, which is
    // still its start.
    EXPECT_EQ(off.output.rfind(" !!! WARNING !!! THE REFINED GEOMETRY OF", at), off.output.rfind('\n', at) + 1);
    // The search starts at the warning, so an image range printed earlier in the output cannot
    // satisfy it.
    EXPECT_NE(off.output.find("     IMAGES       1 ...", at), std::string::npos) << off.output.substr(at);
}

}  // namespace
