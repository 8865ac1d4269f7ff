// Residuals of the refined spot positions by detector region: the residuals of spots predicted
// from a known geometry and then shifted by a known amount, the judgement of synthetic residuals
// with and without a part that fits apart, the warning that names the SEGMENT= windows, and a
// short run on the frames of a detector of two planes given with and without its segments.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "correction/region_residuals.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/tests/refinement_fixture.hpp"

namespace {

namespace qc = qem::correction;
namespace qt = qem::toolkit;
namespace fx = qem::toolkit::testing;

// The residual of every spot of a detector of four tilted and shifted segments, observed where
// the refinement model puts them, is nothing; shifting the spots of one segment shows as
// exactly the opposite shift of that segment's residuals.
TEST(RegionResiduals, AreTheShiftsGivenToTheObservations)
{
    fx::experiment e = fx::make_experiment(qt::crystal_system::orthorhombic, true);
    fx::predict_with_geometry(e, 20, 2);
    fx::make_exact(e);
    qc::global_geometry g;
    qt::diffraction_parameters& p = g.experiment;
    p.rotation_axis = e.axis;
    for (float& c : p.rotation_axis) c /= qt::norm(e.axis);
    p.wavelength = e.wavelength;
    p.incident_beam = e.beam;
    p.cell = fx::true_cell(qt::crystal_system::orthorhombic);
    p.nx = e.nx, p.ny = e.ny, p.qx = e.qx, p.qy = e.qy;
    p.orgx = e.orgx, p.orgy = e.orgy, p.distance = e.distance;
    p.detector_axes = e.ed;
    for (const qt::segment_geometry_record& r : e.segments) p.segments.push_back(qt::segment_description(r));
    g.orientation = e.u;

    const float shift_x = 0.4f, shift_y = -0.7f;
    std::vector<qc::refinement_entry> list;
    for (std::size_t i = 0; i < e.h.size(); ++i) {
        const bool shifted = e.seg[i] == 3;
        list.push_back({e.h[i], e.k[i], e.l[i], e.seg[i], e.x[i] + (shifted ? shift_x : 0), e.y[i] + (shifted ? shift_y : 0),
                        e.phi[i]});
    }
    // An entry without indices and one far off take no part.
    list.push_back({0, 0, 0, 1, 100, 100, 10});
    list.push_back(list.front());
    list.back().xobs += 5;
    ASSERT_GT(e.h.size(), 500u);

    const std::vector<qc::spot_residual> r = qc::refined_spot_residuals(g, list, 3.0f);
    ASSERT_EQ(r.size(), e.h.size());
    int in_segment_3 = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const bool shifted = r[i].segment == 2;
        in_segment_3 += shifted;
        EXPECT_EQ(r[i].segment, e.seg[i] - 1);
        EXPECT_NEAR(r[i].dx, shifted ? -shift_x : 0.0f, 0.01f) << i;
        EXPECT_NEAR(r[i].dy, shifted ? -shift_y : 0.0f, 0.01f) << i;
    }
    EXPECT_GT(in_segment_3, 50);
}

// Residuals of spots spread evenly over the windows with Gaussian noise, and a shift added to
// those beyond a row or column of one window.
struct residual_case {
    const char* name;
    std::vector<qc::pixel_window> windows;
    int spots_per_window;
    float noise;            // pixels
    int shifted_window;     // -1 none
    bool rows;              // the shift applies beyond a row (else a column)
    int first;              // first row or column shifted
    float shift_x, shift_y;  // pixels
    bool apart;
    float gradient = 0;     // x residual per pixel along the cut direction, over the whole window
};

std::vector<qc::spot_residual> residuals_of(const residual_case& c)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<qc::spot_residual> out;
    for (std::size_t w = 0; w < c.windows.size(); ++w) {
        const qc::pixel_window& win = c.windows[w];
        for (int i = 0; i < c.spots_per_window; ++i) {
            qc::spot_residual s;
            s.segment = static_cast<std::int32_t>(w);
            s.x = float(win.x1) - 0.5f + u(rng) * float(win.x2 - win.x1 + 1);
            s.y = float(win.y1) - 0.5f + u(rng) * float(win.y2 - win.y1 + 1);
            s.dx = c.noise * n(rng);
            s.dy = c.noise * n(rng);
            const float at = c.rows ? s.y : s.x;
            s.dx += c.gradient * (at - 256.0f);
            if (static_cast<int>(w) == c.shifted_window && at >= float(c.first) - 0.5f) {
                s.dx += c.shift_x;
                s.dy += c.shift_y;
            }
            out.push_back(s);
        }
    }
    return out;
}

const std::vector<qc::pixel_window> whole{{1, 512, 1, 512}};
const std::vector<qc::pixel_window> halves{{1, 512, 1, 255}, {1, 512, 256, 512}};

const residual_case cases[] = {
    {"right data of one plane", whole, 20000, 0.15f, -1, true, 0, 0, 0, false},
    {"right data of two segments", halves, 10000, 0.15f, -1, true, 0, 0, 0, false},
    // A second plane left out: the refinement splits the difference between the two parts.
    {"upper half off", whole, 20000, 0.6f, 0, true, 256, -1.5f, -0.2f, true},
    {"columns beyond 300 off", whole, 20000, 0.3f, 0, false, 300, 0.5f, 0, true},
    {"second of two segments split", halves, 10000, 0.2f, 1, false, 129, 0, 0.6f, true},
    // Significant, but too small to matter.
    {"step of a tenth of a pixel", whole, 20000, 0.1f, 0, true, 256, 0.1f, 0, false},
    // Large, but within what few noisy spots allow.
    {"few noisy spots", whole, 200, 3.0f, 0, true, 256, 0.5f, 0, false},
    // A geometry off in another way: residuals that change smoothly over the detector. Its
    // halves differ by more than a pixel, but the residuals do not jump anywhere.
    {"smooth change over the rows", whole, 20000, 0.3f, -1, true, 0, 0, 0, false, 0.006f},
    {"smooth change over the columns", whole, 20000, 0.3f, -1, false, 0, 0, 0, false, -0.006f},
};

TEST(RegionResiduals, JudgesWhetherAPartFitsApart)
{
    for (const residual_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<qc::spot_residual> spots = residuals_of(c);
        const qc::region_split s = qc::find_region_apart(spots, c.windows);
        EXPECT_EQ(s.apart, c.apart) << "step " << s.step << " significance " << s.significance;
        if (!c.apart) continue;
        EXPECT_EQ(s.segment, c.shifted_window);
        EXPECT_EQ(s.rows, c.rows);
        EXPECT_NEAR(s.first, c.first, 1);
        EXPECT_NEAR(s.mean_high[0] - s.mean_low[0], c.shift_x, 0.05f);
        EXPECT_NEAR(s.mean_high[1] - s.mean_low[1], c.shift_y, 0.05f);
        EXPECT_NEAR(s.jump[0], c.shift_x, 0.1f);
        EXPECT_NEAR(s.jump[1], c.shift_y, 0.1f);
        EXPECT_EQ(s.count_low + s.count_high, c.spots_per_window);
    }
}

// What the warning writes to the report and to standard output.
std::pair<std::string, std::string> warning_of(const qc::region_split& split, const std::vector<qc::pixel_window>& w)
{
    qem::testing::temp_dir dir;
    testing::internal::CaptureStdout();
    {
        qt::report_sink report((dir / "REPORT.LP").string());
        std::vector<qt::segment_parameters> segments;
        for (const qc::pixel_window& p : w) {
            qt::segment_parameters d;
            d.x1 = p.x1, d.x2 = p.x2, d.y1 = p.y1, d.y2 = p.y2;
            d.orgx = 1.5f, d.orgy = -2.25f, d.distance = 0.125f;
            segments.push_back(d);
        }
        qc::report_region_apart(report, split, segments);
    }
    const std::string console = testing::internal::GetCapturedStdout();
    return {dir.read("REPORT.LP"), console};
}

TEST(RegionResiduals, WarningNamesTheSegmentWindowsOfThePartsAndRightDataStaySilent)
{
    const residual_case& off = cases[4];
    const qc::region_split split = qc::find_region_apart(residuals_of(off), off.windows);
    const auto [file, console] = warning_of(split, off.windows);
    for (const std::string& text : {file, console}) {
        EXPECT_NE(text.find(" !!! WARNING !!! THE SPOTS OF ONE PART OF THE DETECTOR FIT THE REFINED GEOMETRY APART"),
                  std::string::npos);
        EXPECT_NE(text.find(" COLUMNS     1 TO   " + std::to_string(split.first - 1) + ":"), std::string::npos) << text;
        EXPECT_NE(text.find(" SEGMENT=     1   " + std::to_string(split.first - 1) + "   256   512\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find(" SEGMENT=   " + std::to_string(split.first) + "   512   256   512\n"), std::string::npos);
        // Each part is described in full, starting from the segment it shares.
        const std::string part = "\n                   DIRECTION_OF_SEGMENT_X-AXIS=  1.000000  0.000000  0.000000\n"
                                 "                   DIRECTION_OF_SEGMENT_Y-AXIS=  0.000000  1.000000  0.000000\n"
                                 "                   SEGMENT_ORGX=     1.50  SEGMENT_ORGY=    -2.25  SEGMENT_DISTANCE=    0.125\n"
                                 "                   REFINE_SEGMENT= POSITION ORIENTATION\n";
        const std::size_t first = text.find(part);
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_NE(text.find(part, first + 1), std::string::npos);
        EXPECT_NE(text.find("WITH SEGMENT IN REFINE(VODIDAZ)="), std::string::npos);
    }

    const residual_case& right = cases[1];
    const auto [quiet_file, quiet_console] = warning_of(qc::find_region_apart(residuals_of(right), right.windows), right.windows);
    EXPECT_EQ(quiet_file, "");
    EXPECT_EQ(quiet_console, "");
}

}  // namespace

// The whole run on the frames of a detector of two planes, the second turned by half a degree
// and shifted by 2.6 and 1.8 pixels and 0.23 mm: given with both segments, VODIDAZ says nothing
// of its spots; given as one plane, it names the row where the second plane begins and the
// SEGMENT= windows of the two.
TEST(RegionResiduals, ASecondDetectorPlaneLeftOutIsNamedWithItsSegmentWindows)
{
    const qem::testing::temp_dir dir;
    const auto sim = qem::testing::run_program(
        dir.path(), qem::testing::built_program("qem_simulate"),
        "seed=31 space_group=19 cell=40.8,52.6,67.9,90,90,90 distance=80 frames=12 oscillation=1 segment2=256,0.5 "
        "segment2_shift=2.6,1.8,0.23");
    ASSERT_EQ(sim.status, 0) << sim.output;
    const std::string with_segments = dir.read("QEM.INP") + "MAXIMUM_NUMBER_OF_PROCESSORS= 2\n";
    std::string one_plane;
    std::istringstream lines(with_segments);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("SEGMENT=", 0) != 0 && line.rfind("  ", 0) != 0) one_plane += line + "\n";
    ASSERT_EQ(one_plane.find("SEGMENT"), std::string::npos);
    const std::string warning = " !!! WARNING !!! THE SPOTS OF ONE PART OF THE DETECTOR";

    for (const bool segments : {true, false}) {
        SCOPED_TRACE(segments ? "two segments" : "one plane");
        dir.write("QEM.INP", segments ? with_segments : one_plane);
        const auto run = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        const std::string report = dir.read("VODIDAZ.LP");
        if (segments) {
            EXPECT_EQ(run.output.find(warning), std::string::npos) << run.output;
            continue;
        }
        for (const std::string& text : {run.output, report}) {
            const std::size_t at = text.find(warning);
            ASSERT_NE(at, std::string::npos) << text;
            // The edge found from the spots near it: a row or two off the true one at most.
            const std::size_t low = text.find(" SEGMENT=     1   512     1   25", at);
            const std::size_t high = text.find(" SEGMENT=     1   512   25", at);
            ASSERT_NE(low, std::string::npos) << text.substr(at);
            ASSERT_NE(high, std::string::npos) << text.substr(at);
            const int last = std::stoi(text.substr(low + 30, 3)), first = std::stoi(text.substr(high + 24, 3));
            EXPECT_EQ(first, last + 1);
            EXPECT_NEAR(first, 256, 2);
        }
    }
}
