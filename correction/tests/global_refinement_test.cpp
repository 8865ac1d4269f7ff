// The global refinement on spots predicted from a known geometry: a perturbed start refined back
// to the truth, the refined geometry file read back by the reader of XPARM.QEM, a start far
// off refined back and accepted with a warning, the starting geometry kept whenever the
// refinement comes to nothing or does not describe the data, the unusable starts that end
// the step, wide spots cut at the ends of a short sweep, and a distance the spots do not
// determine kept as given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "correction/global_refinement.hpp"
#include "formats/geometry_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/tests/refinement_fixture.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/vector_math.hpp"

namespace {

namespace qc = qem::correction;
namespace qt = qem::toolkit;
namespace fx = qem::toolkit::testing;

constexpr std::int32_t orthorhombic_group = 16;

// Spots of an orthorhombic crystal over 60 degrees, with 0.1 pixel and 0.01 degree noise.
struct spot_set {
    fx::experiment e;
    std::vector<qc::refinement_entry> list;
    qc::global_geometry truth;

    explicit spot_set(bool mosaic = false)
    {
        e = fx::make_experiment(qt::crystal_system::orthorhombic, mosaic);
        fx::predict_with_geometry(e, 20, 2);
        fx::make_exact(e);
        fx::add_noise(e, 0.1f, 0.01f, 11);
        for (std::size_t i = 0; i < e.h.size(); ++i)
            list.push_back({e.h[i], e.k[i], e.l[i], e.seg[i], e.x[i], e.y[i], e.phi[i]});

        qt::diffraction_parameters& p = truth.experiment;
        p.starting_frame = 1;
        p.starting_angle = e.phi0;
        p.oscillation_range = e.delta_phi;
        const float n = qt::norm(e.axis);
        for (std::size_t i = 0; i < 3; ++i) p.rotation_axis[i] = e.axis[i] / n;
        p.wavelength = e.wavelength;
        p.incident_beam = e.beam;
        p.space_group_number = orthorhombic_group;
        p.cell = fx::true_cell(qt::crystal_system::orthorhombic);
        p.nx = e.nx;
        p.ny = e.ny;
        p.qx = e.qx;
        p.qy = e.qy;
        p.orgx = e.orgx;
        p.orgy = e.orgy;
        p.distance = e.distance;
        p.detector_axes = e.ed;
        for (const qt::segment_geometry_record& r : e.segments) p.segments.push_back(qt::segment_description(r));
        truth.orientation = e.u;
    }

    // The truth moved off: axis by 0.3 degree, beam by 0.1 degree, crystal by 0.15 degree,
    // origin by 2 and -1.5 pixels, distance by 0.8 mm, cell by up to 0.3 %.
    qc::global_geometry perturbed() const
    {
        qc::global_geometry g = truth;
        qt::diffraction_parameters& p = g.experiment;
        p.rotation_axis = qt::mat_vec(fx::rotation({0, 0, 1}, 0.3f / qt::degrees_per_radian), p.rotation_axis);
        p.incident_beam = qt::mat_vec(fx::rotation({1, 0, 0}, 0.1f / qt::degrees_per_radian), p.incident_beam);
        g.orientation = fx::mat_mul(fx::rotation({0.2f, 1, -0.3f}, 0.15f / qt::degrees_per_radian), g.orientation);
        p.orgx += 2.0f;
        p.orgy -= 1.5f;
        p.distance += 0.8f;
        p.cell[0] *= 1.003f;
        p.cell[1] *= 0.998f;
        p.cell[2] *= 1.002f;
        return g;
    }
};

const spot_set& spots()
{
    static const spot_set s;
    return s;
}

qc::global_refinement_setup setup_in(const qem::testing::temp_dir& dir, const std::vector<std::string>& segment_words)
{
    qc::global_refinement_setup s;
    s.version = "VERSION OF THE TEST";
    s.max_position_error = 3.0f;
    s.max_angle_error = 1.0f;
    s.mosaicity = spots().e.sigma;
    s.refine = " AXIS BEAM ORIENTATION CELL POSITION";
    s.segment_refine = segment_words;
    s.min_segment_reflections = 20;
    s.geometry_path = (dir / "GXPARM.QEM").string();
    return s;
}

float angle_between(const qt::vec3& a, const qt::vec3& b)
{
    const float c = qt::dot(a, b) / (qt::norm(a) * qt::norm(b));
    return std::acos(std::min(1.0f, c)) * qt::degrees_per_radian;
}

std::string read_file(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
}

TEST(GlobalRefinement, APerturbedStartIsRefinedBackToTheTruthAndWrittenAsAGeometryFile)
{
    // One thread: the engine's loops spread over a shared, loaded machine only wait for each other.
    qem::threads::set_thread_count(1);
    const qem::testing::temp_dir dir;
    const std::vector<std::string> words(1, std::string(80, ' '));
    const qc::global_refinement_setup setup = setup_in(dir, words);
    const spot_set& s = spots();
    ASSERT_GT(s.list.size(), 500u);
    std::vector<qc::refinement_entry> list = s.list;
    qc::global_geometry g = s.perturbed();
    qc::global_refinement_outcome out;
    {
        qt::report_sink report((dir / "REPORT.LP").string());
        out = qc::run_global_refinement(report, setup, list, g);
    }
    ASSERT_GT(out.status, 500);
    EXPECT_TRUE(out.accepted);
    EXPECT_FALSE(out.restored);
    EXPECT_FALSE(out.distance_kept);  // the spots determine it
    EXPECT_LT(out.rms_position, 0.2f);

    const qt::diffraction_parameters& t = s.truth.experiment;
    const qt::diffraction_parameters& p = g.experiment;
    EXPECT_LT(angle_between(p.rotation_axis, t.rotation_axis), 0.02f);
    EXPECT_LT(angle_between(p.incident_beam, t.incident_beam), 0.005f);
    EXPECT_NEAR(qt::norm(p.incident_beam), 1.0f / t.wavelength, 1e-5f);
    EXPECT_NEAR(p.distance, t.distance, 0.05f);
    EXPECT_NEAR(p.orgx, t.orgx, 0.05f);
    EXPECT_NEAR(p.orgy, t.orgy, 0.05f);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(p.cell[i], t.cell[i], 0.01f) << i;
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(p.cell[i], 90.0f) << i;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GT(out.cell_esd[i], 0.0f) << i;
    // The crystal is back in its true orientation: the refined a axis along the true one.
    const qt::vec3 a_true = qt::mat_vec(s.truth.orientation, {1, 0, 0});
    const qt::matrix3& u = g.orientation;
    EXPECT_LT(angle_between({u[0], u[1], u[2]}, a_true), 0.01f);

    // The file holds the refined geometry and reads back through the reader of XPARM.QEM.
    ASSERT_TRUE(out.written);
    const qem::formats::geometry_file_result back = qem::formats::read_geometry_file(setup.geometry_path);
    ASSERT_TRUE(back) << static_cast<int>(back.status);
    const qt::diffraction_parameters& r = back.parameters;
    EXPECT_EQ(r.space_group_number, orthorhombic_group);
    EXPECT_EQ(r.starting_frame, 1);
    EXPECT_EQ(r.nx, t.nx);
    ASSERT_EQ(r.segments.size(), 1u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(r.rotation_axis[i], p.rotation_axis[i], 1e-6f);
        EXPECT_NEAR(r.incident_beam[i], p.incident_beam[i], 1e-6f);
        EXPECT_NEAR(r.cell[i], p.cell[i], 1e-4f);
    }
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_NEAR(r.cell_axes[i], p.cell_axes[i], 1e-5f);
        EXPECT_NEAR(r.detector_axes[i], p.detector_axes[i], 1e-6f);
    }
    EXPECT_NEAR(r.distance, p.distance, 1e-5f);
    EXPECT_NEAR(r.orgx, p.orgx, 1e-5f);
    // The cell axes are those of the refined cell in the refined orientation.
    const qt::basis_metric m = qt::metric(r.cell_axes);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(m.cell[i], p.cell[i], 1e-3f) << i;

    const std::string report = read_file((dir / "REPORT.LP").string());
    EXPECT_NE(report.find("  REFINEMENT OF DIFFRACTION PARAMETERS USING ALL IMAGES"), std::string::npos);
    EXPECT_NE(report.find(" REFINED PARAMETERS:   AXIS BEAM ORIENTATION CELL POSITION\n"), std::string::npos) << report;
    EXPECT_NE(report.find(" THE DATA COLLECTION STATISTICS REPORTED BELOW ASSUMES:"), std::string::npos);
    EXPECT_EQ(report.find("!!! WARNING"), std::string::npos) << report;
}

TEST(GlobalRefinement, TwoRunsAgreeAndThreadsChangeNothingBeyondRounding)
{
    const qem::testing::temp_dir one, two, three;
    const std::vector<std::string> words(1, std::string(80, ' '));
    const auto run = [&](const qem::testing::temp_dir& dir, int threads) {
        qem::threads::set_thread_count(threads);
        std::vector<qc::refinement_entry> list(spots().list.begin(), spots().list.begin() + 1000);
        qc::global_geometry g = spots().perturbed();
        qt::report_sink report((dir / "REPORT.LP").string());
        qc::run_global_refinement(report, setup_in(dir, words), list, g);
        return g;
    };
    const qc::global_geometry a = run(one, 1), b = run(two, 1), c = run(three, 3);
    qem::threads::set_thread_count(1);
    EXPECT_EQ(read_file((one / "GXPARM.QEM").string()), read_file((two / "GXPARM.QEM").string()));
    EXPECT_EQ(read_file((one / "REPORT.LP").string()), read_file((two / "REPORT.LP").string()));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(a.experiment.cell[i], c.experiment.cell[i], 1e-4f);
        EXPECT_NEAR(a.experiment.rotation_axis[i], c.experiment.rotation_axis[i], 1e-6f);
    }
    EXPECT_NEAR(a.experiment.distance, c.experiment.distance, 1e-4f);
    EXPECT_NEAR(a.experiment.orgx, c.experiment.orgx, 1e-4f);
}

TEST(GlobalRefinement, ARefinementThatComesToNothingKeepsTheStartingGeometry)
{
    qem::threads::set_thread_count(1);
    const std::vector<std::string> words(1, std::string(80, ' '));
    struct failure_case {
        const char* what;
        std::size_t spots;        // of the list, from its start
        float max_position_error; // pixels
        float split;              // pixels, along x and y, up or down at random: no geometry fits
        const char* warning;
        std::int32_t status_sign;  // of the call: 0 too few, 1 refined but not accepted
        float spin = 0;  // degrees, of the spots about the direct beam; the start is then the truth
    } cases[] = {
        {"too few spots", 5, 3.0f, 0, " !!! WARNING !!! REFINEMENT RESULTS NOT ACCEPTED BECAUSE OF INSUFFICIENT", 0},
        {"an empty list", 0, 3.0f, 0, " !!! WARNING !!! REFINEMENT RESULTS NOT ACCEPTED BECAUSE OF INSUFFICIENT", 0},
        {"a fit worse than the limit", 1000, 1.0f, 0.85f,
         " !!! WARNING !!! REFINEMENT OF DIFFRACTION PARAMETERS WAS UNSUCCESSFUL.", 1},
        // The spots turned about the direct beam, as by a detector rotation that the refinement
        // cannot follow, from the true start: it ends on a few dozen of the reflections, within
        // the spot-position limit but with a spindle s.d. some 70 times the start's.
        {"a fit far worse than the start's", 1000, 3.0f, 0,
         " !!! WARNING !!! REFINED GEOMETRY NOT ACCEPTED: IT FITS THE SPOTS FAR WORSE", 1, 5},
    };
    for (const failure_case& t : cases) {
        SCOPED_TRACE(t.what);
        const qem::testing::temp_dir dir;
        qc::global_refinement_setup setup = setup_in(dir, words);
        setup.max_position_error = t.max_position_error;
        // A run that writes no geometry file leaves that of an earlier run as it is.
        dir.write("GXPARM.QEM", "an earlier run's geometry\n");
        std::vector<qc::refinement_entry> list(spots().list.begin(),
                                               spots().list.begin() + std::min(t.spots, spots().list.size()));
        std::mt19937 random(5);
        const float c = std::cos(t.spin / qt::degrees_per_radian), sn = std::sin(t.spin / qt::degrees_per_radian);
        for (qc::refinement_entry& e : list) {
            const float d = random() % 2 == 0 ? t.split : -t.split;
            e.xobs += d;
            e.yobs += d;
            if (t.spin == 0) continue;
            const float x = e.xobs - spots().e.orgx, y = e.yobs - spots().e.orgy;
            e.xobs = spots().e.orgx + c * x - sn * y;
            e.yobs = spots().e.orgy + sn * x + c * y;
        }
        const std::vector<qc::refinement_entry> before = list;
        qc::global_geometry start = t.spin != 0 ? spots().truth : spots().perturbed();
        if (t.spin != 0) setup.refine = " BEAM ORIENTATION CELL POSITION";
        qc::global_geometry g = start;
        qc::global_refinement_outcome out;
        ::testing::internal::CaptureStdout();
        {
            qt::report_sink report((dir / "REPORT.LP").string());
            out = qc::run_global_refinement(report, setup, list, g);
        }
        // The run goes on without the geometry file: the terminal says so too.
        const std::string terminal = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(terminal.find(t.warning), std::string::npos) << terminal;
        EXPECT_NE(terminal.find(" THE STARTING VALUES OF THE DIFFRACTION PARAMETERS ARE KEPT."), std::string::npos);
        EXPECT_EQ(out.status > 0, t.status_sign > 0);
        EXPECT_FALSE(out.accepted);
        EXPECT_EQ(out.worse_than_reference, t.spin != 0);
        if (t.spin != 0) {
            EXPECT_GT(out.rms_phi, 10 * out.reference_rms_phi);
            EXPECT_LE(out.rms_position, t.max_position_error);
        }
        EXPECT_FALSE(out.moved_far);
        EXPECT_TRUE(out.restored);
        EXPECT_EQ(dir.read("GXPARM.QEM"), "an earlier run's geometry\n");
        // Only the normalisation of the start stands: the beam scaled to 1/wavelength.
        const qt::diffraction_parameters& p = g.experiment;
        EXPECT_EQ(p.cell, start.experiment.cell);
        EXPECT_EQ(p.orgx, start.experiment.orgx);
        EXPECT_EQ(p.orgy, start.experiment.orgy);
        EXPECT_EQ(p.distance, start.experiment.distance);
        EXPECT_EQ(g.orientation, start.orientation);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(p.rotation_axis[i], start.experiment.rotation_axis[i], 1e-6f);
            EXPECT_NEAR(p.incident_beam[i], start.experiment.incident_beam[i], 1e-6f);
        }
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].h, before[i].h);
        const std::string report = read_file((dir / "REPORT.LP").string());
        EXPECT_NE(report.find(t.warning), std::string::npos) << report;
        EXPECT_NE(report.find(" THE STARTING VALUES OF THE DIFFRACTION PARAMETERS ARE KEPT."), std::string::npos);
        // The statistics that follow assume the cell the step goes on with.
        if (t.status_sign > 0) {
            const qt::cell_constants& c0 = start.experiment.cell;
            char line[64];
            std::snprintf(line, sizeof line, " UNIT_CELL_CONSTANTS=%9.2f%9.2f%9.2f", c0[0], c0[1], c0[2]);
            EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        }
    }
}

// A start far from the truth, as when the header of the data gives a wrong distance or beam
// position: the refinement that fits is accepted and written, and the report warns of the move,
// measured as a length in the detector plane. A space group that the intensities contradict
// refuses no refinement that fits; judged against a reference that fits the spots (the
// integration's geometry), the refinement that fits as well is accepted too.
TEST(GlobalRefinement, ARefinementThatFitsIsAcceptedHoweverFarItMovesTheDetector)
{
    qem::threads::set_thread_count(1);
    const std::vector<std::string> words(1, std::string(80, ' '));
    struct moved_case {
        const char* what;
        float distance_factor;  // of the start, whose spots stay those of the truth
        float origin_shift_x;   // pixels, of the start
        float origin_shift_y;
        bool contradicted = false;   // the space-group determination found the data against the group
        bool with_reference = false;  // judged against the truth, not the start
    } cases[] = {
        {"the distance 6 % too long", 1.06f, 0, 0},
        {"the distance 10 % too short", 0.9f, 0, 0},
        {"the origin 20 pixels off", 1, 20, 0},
        // 10 pixels away, below twice the limit along each axis.
        {"the origin 7 pixels off along x and along y", 1, 7, 7},
        {"a group that the intensities contradict", 1.06f, 0, 0, true},
        {"judged against the truth", 1.06f, 0, 0, false, true},
    };
    for (const moved_case& t : cases) {
        SCOPED_TRACE(t.what);
        const qem::testing::temp_dir dir;
        dir.write("GXPARM.QEM", "an earlier run's geometry\n");
        std::vector<qc::refinement_entry> list(spots().list.begin(), spots().list.begin() + 1000);
        qc::global_geometry g = spots().perturbed();
        g.experiment.distance *= t.distance_factor;
        g.experiment.orgx += t.origin_shift_x;
        g.experiment.orgy += t.origin_shift_y;
        qc::global_refinement_setup setup = setup_in(dir, words);
        setup.setting_contradicted = t.contradicted;
        const std::vector<qc::refinement_entry> as_integrated = list;
        const qc::reference_geometry truth_reference{spots().truth, as_integrated};
        qc::global_refinement_outcome out;
        {
            qt::report_sink report((dir / "REPORT.LP").string());
            out = qc::run_global_refinement(report, setup, list, g, t.with_reference ? &truth_reference : nullptr);
        }
        EXPECT_TRUE(out.accepted);
        EXPECT_TRUE(out.moved_far);
        EXPECT_FALSE(out.restored);
        EXPECT_LT(out.rms_position, 0.2f);
        if (t.with_reference) {
            EXPECT_LT(out.reference_rms_position, 0.2f);
        } else {
            EXPECT_GT(out.reference_rms_position, 1.0f);
        }
        const qt::diffraction_parameters& truth = spots().truth.experiment;
        const qem::formats::geometry_file_result back = qem::formats::read_geometry_file((dir / "GXPARM.QEM").string());
        ASSERT_TRUE(back) << static_cast<int>(back.status);
        const qt::diffraction_parameters& r = back.parameters;
        EXPECT_NEAR(r.distance, truth.distance, 0.005f * truth.distance);
        EXPECT_NEAR(r.orgx, truth.orgx, 1.0f);
        EXPECT_NEAR(r.orgy, truth.orgy, 1.0f);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(r.cell[i], truth.cell[i], 0.003f * truth.cell[i]) << i;
            EXPECT_NEAR(g.experiment.cell[i], r.cell[i], 1e-4f) << i;
        }
        const std::string report = read_file((dir / "REPORT.LP").string());
        EXPECT_NE(report.find(" !!! WARNING !!! THE REFINED DETECTOR POSITION IS FAR FROM THE STARTING ONE."),
                  std::string::npos)
            << report;
        EXPECT_EQ(report.find("NOT ACCEPTED"), std::string::npos) << report;
        EXPECT_EQ(report.find("ARE KEPT"), std::string::npos) << report;
    }
}

TEST(GlobalRefinement, TheWordsChooseWhatIsRefined)
{
    qem::threads::set_thread_count(1);
    const qem::testing::temp_dir dir;
    {
        // Four degrees of rotation do not determine the axis: it stays where it was.
        const std::vector<std::string> words(1, std::string(80, ' '));
        std::vector<qc::refinement_entry> list;
        for (const qc::refinement_entry& e : spots().list)
            if (e.phi < 5.0f) list.push_back(e);
        ASSERT_GT(list.size(), 30u);
        qc::global_geometry g = spots().truth;
        g.experiment.orgx += 0.5f;
        {
            qt::report_sink report((dir / "NARROW.LP").string());
            EXPECT_GT(qc::run_global_refinement(report, setup_in(dir, words), list, g).status, 0);
        }
        EXPECT_EQ(g.experiment.rotation_axis, spots().truth.experiment.rotation_axis);
        EXPECT_NEAR(g.experiment.orgx, spots().truth.experiment.orgx, 0.1f);
        const std::string report = read_file((dir / "NARROW.LP").string());
        EXPECT_NE(report.find(" REFINED PARAMETERS:    BEAM ORIENTATION CELL POSITION\n"), std::string::npos) << report;
    }
    {
        // A mosaic of four segments, the second moved by a pixel: the segment stage puts it back.
        static const spot_set mosaic(true);
        const std::vector<std::string> words(4, " POSITION");
        qc::global_refinement_setup setup = setup_in(dir, words);
        setup.refine = " ORIENTATION CELL SEGMENT";
        std::vector<qc::refinement_entry> list = mosaic.list;
        qc::global_geometry g = mosaic.truth;
        g.experiment.segments[1].orgx += 1.0f;
        qc::global_refinement_outcome out;
        {
            qt::report_sink report((dir / "MOSAIC.LP").string());
            out = qc::run_global_refinement(report, setup, list, g);
        }
        ASSERT_GT(out.status, 0);
        EXPECT_NEAR(g.experiment.segments[1].orgx, mosaic.truth.experiment.segments[1].orgx, 0.1f);
        const std::string report = read_file((dir / "MOSAIC.LP").string());
        EXPECT_NE(report.find(" REFINED PARAMETERS:   ORIENTATION CELL SEGMENT\n"), std::string::npos) << report;
        EXPECT_NE(report.find(" REFINED PARAMETERS FOR SEGMENT #    4 ::  POSITION\n"), std::string::npos) << report;
        EXPECT_NE(report.find("  NUMBER OF REFLECTIONS RECORDED BY SEGMENT "), std::string::npos);
    }
}

TEST(GlobalRefinement, AnUnusableStartEndsTheStep)
{
    const qem::testing::temp_dir dir;
    const std::vector<std::string> words(1, std::string(80, ' '));
    struct bad_start {
        const char* message;
        void (*spoil)(qc::global_geometry&);
    } cases[] = {
        {" !!! ERROR !!! UNDEFINED DIRECT BEAM DIRECTION", [](qc::global_geometry& g) { g.experiment.incident_beam = {0, 0, 0}; }},
        {" !!! ERROR !!! UNDEFINED DETECTOR ORIENTATION MATRIX",
         [](qc::global_geometry& g) { g.experiment.detector_axes = {1, 0, 0, 2, 0, 0, 0, 0, 1}; }},
        {" !!! ERROR !!! UNDEFINED ROTATION AXIS", [](qc::global_geometry& g) { g.experiment.rotation_axis = {0, 0, 0}; }},
        {" !!! ERROR !!! ILLEGAL SPACE GROUP NUMBER OR UNIT CELL", [](qc::global_geometry& g) { g.experiment.space_group_number = 0; }},
        {" !!! ERROR !!! ILLEGAL SPACE GROUP NUMBER OR UNIT CELL", [](qc::global_geometry& g) { g.experiment.cell[3] = 100; }},
        // Lengths so small that the volume of the cell comes out as 0.
        {" !!! ERROR !!! ILLEGAL SPACE GROUP NUMBER OR UNIT CELL",
         [](qc::global_geometry& g) { g.experiment.cell = {1e-20f, 2e-20f, 3e-20f, 90, 90, 90}; }},
    };
    for (const bad_start& t : cases) {
        // The geometry file of an earlier run outlives a run that ends before it has its own.
        dir.write("GXPARM.QEM", "an earlier run's geometry\n");
        qc::global_geometry g = spots().truth;
        t.spoil(g);
        std::vector<qc::refinement_entry> list = spots().list;
        qt::report_sink report((dir / "REPORT.LP").string());
        try {
            qc::run_global_refinement(report, setup_in(dir, words), list, g);
            ADD_FAILURE() << t.message;
        } catch (const qem::fatal_error& e) {
            ASSERT_FALSE(e.lines().empty());
            EXPECT_EQ(e.lines()[0], t.message);
        }
        EXPECT_EQ(dir.read("GXPARM.QEM"), "an earlier run's geometry\n") << t.message;
    }
}

}  // namespace

// The spots moved during the sweep, step by step or at once half-way, while the integration's
// batches followed them: the refinement over all images fits the average position and says that
// the beam or the crystal moved, with both standard deviations, on standard output and in the
// report, and goes on as before. The same spots in place, or without the batches' figure, draw
// no such warning.
TEST(GlobalRefinement, SpotsThatMovedDuringTheSweepAreNamed)
{
    qem::threads::set_thread_count(1);
    const std::vector<std::string> words(1, std::string(80, ' '));
    const std::string warning = " !!! WARNING !!! THE BEAM OR THE CRYSTAL MOVED DURING THE SWEEP";
    struct moved_case {
        const char* what;
        float dx, dy;        // pixels, the move over the sweep
        bool at_once;        // from the middle of the sweep on, else growing linearly
        float batch_error;   // the integration's figure, pixels (below 0 unknown)
        bool named;
    } cases[] = {
        {"a drift to (4, 2) pixels", 4, 2, false, 0.14f, true},
        {"a jump of (2, 1) pixels half-way", 2, 1, true, 0.14f, true},
        {"spots in place", 0, 0, false, 0.14f, false},
        // The batches fitted no better than one geometry does: nothing moved that they followed.
        {"a drift the batches did not follow", 4, 2, false, 1.2f, false},
        {"a drift without the batches' figure", 4, 2, false, -1, false},
    };
    const std::vector<qc::refinement_entry>& all = spots().list;
    float first = all.front().phi, last = first;
    for (const qc::refinement_entry& e : all) {
        first = std::min(first, e.phi);
        last = std::max(last, e.phi);
    }
    for (const moved_case& t : cases) {
        SCOPED_TRACE(t.what);
        const qem::testing::temp_dir dir;
        std::vector<qc::refinement_entry> list = all;
        for (qc::refinement_entry& e : list) {
            const float f = (e.phi - first) / (last - first);
            const float part = t.at_once ? (f >= 0.5f ? 1.0f : 0.0f) : f;
            e.xobs += part * t.dx;
            e.yobs += part * t.dy;
        }
        qc::global_refinement_setup setup = setup_in(dir, words);
        setup.integration_spot_error = t.batch_error;
        qc::global_geometry g = spots().truth;
        qc::global_refinement_outcome out;
        ::testing::internal::CaptureStdout();
        {
            qt::report_sink report((dir / "REPORT.LP").string());
            out = qc::run_global_refinement(report, setup, list, g);
        }
        const std::string terminal = ::testing::internal::GetCapturedStdout();
        const std::string report = read_file((dir / "REPORT.LP").string());
        ASSERT_GT(out.status, 500);
        EXPECT_EQ(out.moved_during_sweep, t.named);
        EXPECT_EQ(terminal.find(warning) != std::string::npos, t.named) << terminal;
        EXPECT_EQ(report.find(warning) != std::string::npos, t.named) << report;
        // The warning alone refuses nothing: the fit is within the spot-position limit.
        EXPECT_TRUE(out.accepted);
        if (t.dx == 0) {
            EXPECT_LT(out.rms_position, 0.2f);
            EXPECT_EQ(report.find("!!! WARNING"), std::string::npos) << report;
        } else {
            // A move of (dx, dy) fitted by the average position leaves some 0.3 to 0.5 of it.
            EXPECT_GT(out.rms_position, 0.25f * std::hypot(t.dx, t.dy));
        }
        if (t.named) {
            char figures[96];
            std::snprintf(figures, sizeof figures, "                 ALL IMAGES%8.2f   BATCHES OF THE INTEGRATION%8.2f\n",
                          out.rms_position, t.batch_error);
            EXPECT_NE(terminal.find(figures), std::string::npos) << figures << "\n" << terminal;
            EXPECT_NE(report.find(figures), std::string::npos) << report;
        }
    }
}

namespace {

// The r.m.s. of a normal scatter of `sigma` per axis over the spots whose deviation lies within
// `limit` along x and along y: that of the truncated normal distribution on both axes.
double truncated_rms(double sigma, double limit)
{
    const double a = limit / sigma;
    const double density = std::exp(-0.5 * a * a) / std::sqrt(2 * std::acos(-1.0));
    const double within = std::erf(a / std::sqrt(2.0));
    return std::sqrt(2.0) * sigma * std::sqrt(1 - 2 * a * density / within);
}

}  // namespace

// The list keeps the reflections that the integration predicted within the spot-position limit,
// so the integration's geometry is judged on a scatter cut at that limit. The refinement is cut
// the same way: its last run takes only the reflections that it indexes again within that limit.
// On spots scattered about the truth by up to most of the limit, the refinement from a perturbed
// start and the true geometry as the reference both come out at the cut scatter (computed from
// the normal distribution), well below the scatter itself, and the refinement is accepted.
TEST(GlobalRefinement, TheReferenceIsCutAtTheLimitAsTheRefinementIs)
{
    qem::threads::set_thread_count(1);
    const std::vector<std::string> words(1, std::string(80, ' '));
    fx::experiment e = fx::make_experiment(qt::crystal_system::orthorhombic, false);
    fx::predict_with_geometry(e, 20, 2);
    fx::make_exact(e);
    const float limit = 3.0f;
    for (const float sigma : {0.3f, 1.5f, 2.5f}) {
        SCOPED_TRACE("scatter " + std::to_string(sigma) + " pixels");
        std::mt19937 random(17);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<qc::refinement_entry> list;
        for (std::size_t i = 0; i < e.h.size(); ++i) {
            const float dx = sigma * normal(random), dy = sigma * normal(random), dphi = 0.01f * normal(random);
            // As the loading keeps them: within the limit of the integration's prediction.
            if (std::fabs(dx) >= limit || std::fabs(dy) >= limit) continue;
            list.push_back({e.h[i], e.k[i], e.l[i], e.seg[i], e.x[i] + dx, e.y[i] + dy, e.phi[i] + dphi});
        }
        ASSERT_GT(list.size(), 500u);
        const std::vector<qc::refinement_entry> as_integrated = list;
        const qc::reference_geometry truth_reference{spots().truth, as_integrated};
        const qem::testing::temp_dir dir;
        qc::global_refinement_setup setup = setup_in(dir, words);
        setup.max_position_error = limit;
        qc::global_geometry g = spots().perturbed();
        qc::global_refinement_outcome out;
        {
            qt::report_sink report((dir / "REPORT.LP").string());
            out = qc::run_global_refinement(report, setup, list, g, &truth_reference);
        }
        const double cut = truncated_rms(sigma, limit);
        EXPECT_TRUE(out.accepted);
        EXPECT_FALSE(out.worse_than_reference);
        EXPECT_NEAR(out.reference_rms_position, cut, 0.08 * cut);
        EXPECT_NEAR(out.rms_position, cut, 0.08 * cut);
        EXPECT_LT(out.rms_position, 1.05f * out.reference_rms_position);
        // Near the limit the cut takes off a third of the scatter: a bias the judgement must not see.
        if (sigma > 2) {
            EXPECT_LT(cut, 0.7 * std::sqrt(2.0) * sigma);
        }
    }
}

TEST(GlobalRefinement, WideSpotsOfAShortSweepKeepTheDistanceAndCellOfTheTruth)
{
    // Rotation profiles of 2 degrees (and more, away from the Lorentz factor's peak) recorded
    // over 15 degrees: nearly every spot is cut at an end of the sweep, its observed centroid
    // (the mean of its recorded part) drawn towards the sweep's middle. Predicted uncut, the
    // spindle angles pull the cell off, and the distance, correlated with it, follows.
    qem::threads::set_thread_count(1);
    const spot_set& s = spots();
    // Observed at the diffraction angles (the continuous profile of frames too thin to sum),
    // then recorded on frames of 0.02 degree.
    fx::experiment e = fx::make_experiment(qt::crystal_system::orthorhombic, false);
    fx::predict_with_geometry(e, 20, 2);
    e.delta_phi = 1e-6f;
    fx::make_exact(e);
    e.delta_phi = 0.02f;
    const float wide = 2.0f;
    const std::int32_t first = 1001, last = 1750;  // 20 to 35 degrees
    const double start = e.phi0 + (first - 1) * double(e.delta_phi), end = e.phi0 + last * double(e.delta_phi);
    std::vector<qc::refinement_entry> wedge;
    for (std::size_t i = 0; i < e.h.size(); ++i) {
        const double width = wide / fx::zeta_at(e, i), mu = e.phi[i];
        if (mu + width < start || mu - width > end) continue;  // mostly unrecorded
        qc::refinement_entry r{e.h[i], e.k[i], e.l[i], e.seg[i], e.x[i], e.y[i], e.phi[i]};
        r.phi = static_cast<float>(fx::cut_gaussian_mean(mu, width, start, end));
        // As the loading selects them: observed within the spindle-position limit of the
        // integration's prediction.
        if (std::fabs(r.phi - mu) < 1.0) wedge.push_back(r);
    }
    std::mt19937 rng(6);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (qc::refinement_entry& r : wedge) {
        r.xobs += 0.1f * noise(rng);
        r.yobs += 0.1f * noise(rng);
        r.phi += 0.01f * noise(rng);
    }
    ASSERT_GT(wedge.size(), 200u);

    const std::vector<std::string> words(1, std::string(80, ' '));
    const auto refine = [&](bool bounded) {
        const qem::testing::temp_dir dir;
        qc::global_refinement_setup setup = setup_in(dir, words);
        setup.mosaicity = wide;
        if (bounded) setup.first_frame = first, setup.last_frame = last;
        std::vector<qc::refinement_entry> list = wedge;
        qc::global_geometry g = s.perturbed();
        g.experiment.oscillation_range = e.delta_phi;
        // Over 15 degrees the axis is not refined: it starts true.
        g.experiment.rotation_axis = s.truth.experiment.rotation_axis;
        qt::report_sink report((dir / "REPORT.LP").string());
        const qc::global_refinement_outcome out = qc::run_global_refinement(report, setup, list, g);
        EXPECT_GT(out.status, 200);
        return g.experiment;
    };
    const qt::diffraction_parameters& t = s.truth.experiment;
    const qt::diffraction_parameters cut = refine(true), uncut = refine(false);
    EXPECT_NEAR(cut.distance, t.distance, 0.01f);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(cut.cell[i] / t.cell[i], 1.0f, 1e-4f) << i;
    // The fault this guards against: profiles taken whole leave distance and cell several
    // times farther off.
    EXPECT_GT(std::fabs(uncut.distance - t.distance), 0.03f);
    EXPECT_GT(std::fabs(uncut.cell[1] / t.cell[1] - 1.0f), 1.5e-4f);
}

TEST(GlobalRefinement, ADistanceTheSpotsDoNotDetermineIsKeptAndNamed)
{
    // Spots of 1 pixel error over a wedge of 1 degree fix the distance to 0.09 mm, more than
    // 0.05 % of it, and do not move it significantly from a given distance 0.1 mm off: that is
    // kept. Over 3 degrees they fix it well enough to refine it, silently.
    qem::threads::set_thread_count(1);
    const spot_set& s = spots();
    struct wedge_case {
        float degrees;
        bool kept;
    };
    for (const wedge_case c : {wedge_case{1, true}, wedge_case{3, false}}) {
        std::vector<qc::refinement_entry> list;
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        for (const qc::refinement_entry& r : s.list)
            if (r.phi > 20 && r.phi < 20 + c.degrees) {
                qc::refinement_entry q = r;
                q.xobs += noise(rng);
                q.yobs += noise(rng);
                list.push_back(q);
            }
        const qem::testing::temp_dir dir;
        const std::vector<std::string> words(1, std::string(80, ' '));
        const qc::global_refinement_setup setup = setup_in(dir, words);
        qc::global_geometry g = s.truth;
        const float given = s.truth.experiment.distance + 0.1f;
        g.experiment.distance = given;
        qc::global_refinement_outcome out;
        {
            qt::report_sink report((dir / "REPORT.LP").string());
            out = qc::run_global_refinement(report, setup, list, g);
        }
        ASSERT_GT(out.status, 40) << c.degrees;
        EXPECT_TRUE(out.accepted) << c.degrees;
        EXPECT_EQ(out.distance_kept, c.kept) << c.degrees;
        const std::string report = read_file((dir / "REPORT.LP").string());
        const bool named = report.find(" !!! WARNING !!! THE SPOTS DO NOT DETERMINE THE DETECTOR DISTANCE.") !=
                           std::string::npos;
        EXPECT_EQ(named, c.kept) << report;
        if (!c.kept) {
            EXPECT_NE(g.experiment.distance, given);
            continue;
        }
        EXPECT_EQ(g.experiment.distance, given);
        EXPECT_GT(out.undetermined_distance_sd, 0.0005f * given);
        EXPECT_NE(report.find("                 THE GIVEN DETECTOR_DISTANCE=   160.100 IS KEPT; THE OTHER PARAMETERS\n"
                              "                 ARE REFINED WITH IT.\n"),
                  std::string::npos)
            << report;
        // AXIS is cut out over a wedge this short, and now POSITION.
        EXPECT_NE(report.find(" REFINED PARAMETERS:    BEAM ORIENTATION CELL\n"), std::string::npos) << report;
        // The rest refined with the given distance: the fit is as good as with the refined one.
        EXPECT_LT(out.rms_position, 1.6f);
    }
}
