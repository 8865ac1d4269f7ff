// The report sections of the VAZADU step: their fixed columns, the cases where values are
// undefined, the warning threshold, and the error lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "indexing/vazadu_report.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"

using namespace qem::indexing;
namespace tk = qem::toolkit;

namespace {

// Splits at each newline and keeps what follows the last one, so text ending in a newline gives a
// final empty entry: "a\n" becomes {"a", ""}, "a" becomes {"a"}, and empty text becomes {""}. The
// tests rely on this to check how a section ends, so dropping the empty entry would break their
// line counts.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = text.find('\n', pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

// The job text as a field of 80 characters. The refined-values test expects its line to end right
// after "AXIS", so the formatter has to drop the trailing blanks.
std::string fixed_job() { return qem::fixed(" BEAM ORIENTATION CELL AXIS", 80); }

// A detector cut in two along y, rows 1 to 1263 and 1264 to 2527. InputParameters checks the
// report by line index, so a further segment or field that adds lines would shift the expected
// positions.
vazadu_arguments two_segment_arguments()
{
    vazadu_arguments a;
    // The trailing blanks matter: the heading is expected to close its bracket directly after the
    // build number.
    a.version = "Jan 19, 2025  BUILT=20250327            ";
    a.geometry.nx = 2463;
    a.geometry.ny = 2527;
    a.geometry.qx = a.geometry.qy = 0.172f;
    a.geometry.orgx = 1231.5f;
    a.geometry.orgy = 1263.25f;
    a.geometry.distance = 250;
    qem::toolkit::segment_parameters s;
    s.x1 = 1;
    s.x2 = 2463;
    s.y1 = 1;
    s.y2 = 1263;
    a.geometry.segments.push_back(s);
    // The same record is reused, so x1 and x2 carry over from the first segment. Only the second
    // gets an origin and distance of its own, which shows in the report as 0.50 and -0.25, while
    // its y origin keeps the default 0.00.
    s.y1 = 1264;
    s.y2 = 2527;
    s.orgx = 0.5f;
    s.distance = -0.25f;
    a.geometry.segments.push_back(s);
    a.geometry.wavelength = 0.9795f;
    a.geometry.incident_beam = {0, 0, 2};
    a.geometry.rotation_axis = {1, 0, 0};
    a.geometry.oscillation_range = 0.1f;
    a.name_template = "data/frame_?????.cbf";
    a.exclude_resolution = {{3.93f, 3.87f}, {2.28f, 2.22f}};
    return a;
}

TEST(VazaduReport, InputParameters)
{
    const std::vector<std::string> l = lines_of(format_input_parameters(two_segment_arguments(), "19-Jan-2025"));
    // An assertion rather than an expectation, because the checks below index up to l[28] and
    // would read past the end of a shorter report.
    ASSERT_GE(l.size(), 30u);
    EXPECT_EQ(l[0], "");
    EXPECT_EQ(l[1], " ***** VAZADU ***** (VERSION Jan 19, 2025  BUILT=20250327)  19-Jan-2025");
    EXPECT_EQ(l[5], " NAME_TEMPLATE_OF_DATA_FRAMES=data/frame_?????.cbf");
    EXPECT_EQ(l[7], " NX=  2463  NY=  2527    QX=  0.172000  QY=  0.172000");
    EXPECT_EQ(l[11], " ORGX=   1231.50  ORGY=   1263.25");
    EXPECT_EQ(l[12], " NUMBER OF DETECTOR SEGMENTS   2");
    EXPECT_EQ(l[13], " SEGMENT=    1 2463    1 1263  ! x1,x2,y1,y2 (pixel units)");
    // Five lines after the first SEGMENT= line, since a segment's block takes five lines.
    EXPECT_EQ(l[18], " SEGMENT=    1 2463 1264 2527  ! x1,x2,y1,y2 (pixel units)");
    EXPECT_EQ(l[19], "    SEGMENT_ORGX=      0.50   SEGMENT_ORGY=      0.00");
    EXPECT_EQ(l[20], "    SEGMENT_DISTANCE=    -0.25");
    // The beam as given, not normalised.
    EXPECT_EQ(l[24], " INCIDENT_BEAM_DIRECTION=  0.000000  0.000000  2.000000");
    // The arguments above never set this value, so the line shows the default of -1.
    EXPECT_EQ(l[28], " RGRID=  -1.000E+00 (1/A; <=0 QEM computes a default)");
    EXPECT_EQ(l[l.size() - 2], " EXCLUDE_RESOLUTION_RANGE=      3.930     3.870");
    // The last range is also the last entry, so the section ends without a newline.
    EXPECT_EQ(l.back(), " EXCLUDE_RESOLUTION_RANGE=      2.280     2.220");

    // One segment still has its block.
    vazadu_arguments one = two_segment_arguments();
    one.geometry.segments.pop_back();
    const std::string text = format_input_parameters(one, "19-Jan-2025");
    // Equal first and last positions mean at most one block. They are also equal when there is
    // none, which the next check rules out.
    EXPECT_EQ(text.find(" SEGMENT="), text.rfind(" SEGMENT="));
    EXPECT_NE(text.find(" SEGMENT="), std::string::npos);
}

// Takes one record through three states: nothing given, a cell without axes (origin flag -1), and
// a cell with axes (origin flag 1). The first and last texts end in a newline, the middle one does
// not.
TEST(VazaduReport, GivenCellWithAndWithoutBasisVectors)
{
    given_cell g;
    EXPECT_EQ(format_given_cell(g), " SPACE GROUP AND CELL PARAMETERS ARE UNKNOWN\n");
    g.space_group = 96;
    g.cell = {79.1f, 79.1f, 37.9f, 90, 90, 90};
    g.origin_flag = -1;
    EXPECT_EQ(format_given_cell(g), " SPACE_GROUP_NUMBER=   96\n UNIT_CELL_CONSTANTS=    79.10    79.10    37.90  90.000  90.000  90.000");
    g.origin_flag = 1;
    // Each axis is spread over the three lines of the array: a is made of elements 0, 3 and 6,
    // printed as 10.500 4.800 78.200, and c of elements 2, 5 and 8.
    g.direct_axes = {10.5f, 67.8f, 18.8f, 4.8f, -40.1f, 32.6f, 78.2f, -6.9f, -4.6f};  // rows a, b, c
    const std::vector<std::string> l = lines_of(format_given_cell(g));
    // Two lines for group and cell, three for the axes, and the empty entry after the final
    // newline.
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[2], " UNIT_CELL_A-AXIS=    10.500     4.800    78.200");
    EXPECT_EQ(l[4], " UNIT_CELL_C-AXIS=    18.800    32.600    -4.600");
    EXPECT_EQ(l[5], "");
}

TEST(VazaduReport, SpotCount)
{
    const std::vector<frame_range> ranges = {{1, 10}, {91, 100}};
    EXPECT_EQ(format_spot_count(4711, 5002, ranges),
              "\n AUTOINDEXING IS BASED ON   4711 OUT OF    5002 SPOTS\n"
              " WITHIN THE ALLOWED RESOLUTION RANGES OF THE FOLLOWING DATA IMAGES:\n"
              " SPOT_RANGE=       1      10\n"
              " SPOT_RANGE=      91     100");
}

// One segment covering the whole detector, with the beam along z. The direct beam therefore meets
// the detector at its origin, 259.30 and 253.80. The segment's axes are left at their defaults,
// which the segment block prints as unit vectors along x and y.
vazadu_geometry simple_geometry()
{
    vazadu_geometry g;
    g.experiment.qx = g.experiment.qy = 0.172f;
    g.experiment.orgx = 259.3f;
    g.experiment.orgy = 253.8f;
    g.experiment.distance = 100;
    g.experiment.rotation_axis = {1, 0, 0};
    g.experiment.incident_beam = {0, 0, 1};
    g.mosaicity = 0.2f;
    tk::segment_geometry_record s;
    s.x1 = 1;
    s.x2 = 512;
    s.y1 = 1;
    s.y2 = 512;
    s.orgxs = 1.5f;
    g.segments = {s};
    return g;
}

TEST(VazaduReport, RefinedValues)
{
    vazadu_geometry g = simple_geometry();
    crystal_solution s;
    // The solution holds the reciprocal cell, and the report prints both cells from it: 1/42.6
    // gives 0.023474, and the direct cell must come back as 42.600.
    s.reciprocal_cell = tk::invert_cell({42.6f, 51.8f, 63.9f, 90, 90, 90}).cell;
    tk::refinement_result r;
    // On success the status carries the number of indexed spots, which the heading prints.
    r.status = 2960;
    r.rms_position = 0.214f;
    r.rms_phi = 0.031f;
    const std::vector<std::string> l = lines_of(format_refined_values(r, fixed_job(), g, s));
    ASSERT_EQ(l.size(), 20u);
    EXPECT_EQ(l[1], " REFINED VALUES OF DIFFRACTION PARAMETERS DERIVED FROM      2960 INDEXED SPOTS");
    EXPECT_EQ(l[2], " REFINED PARAMETERS:   BEAM ORIENTATION CELL AXIS");
    EXPECT_EQ(l[3], " STANDARD DEVIATION OF SPOT    POSITION (PIXELS)     0.21");
    EXPECT_EQ(l[5], " SPACE GROUP NUMBER      1");
    EXPECT_EQ(l[6], " UNIT CELL PARAMETERS     42.600    51.800    63.900  90.000  90.000  90.000");
    EXPECT_EQ(l[7], " REC. CELL PARAMETERS   0.023474  0.019305  0.015649  90.000  90.000  90.000");
    // The 42 characters cover the label and the first component; the other two components are not
    // compared.
    EXPECT_EQ(l[8].substr(0, 42), " COORDINATES OF UNIT CELL A-AXIS    42.600");
    EXPECT_EQ(l[11], " CRYSTAL MOSAICITY (DEGREES)     0.200");
    EXPECT_EQ(l[14], " DETECTOR COORDINATES (PIXELS) OF DIRECT BEAM     259.30    253.80");
    EXPECT_EQ(l[19], "");

    // A beam parallel to the detector meets it nowhere.
    g.experiment.incident_beam = {1, 0, 0};
    // 9999.90 in both columns marks a position that does not exist.
    EXPECT_EQ(lines_of(format_refined_values(r, fixed_job(), g, s))[14],
              " DETECTOR COORDINATES (PIXELS) OF DIRECT BEAM    9999.90   9999.90");
}

TEST(VazaduReport, SegmentBlock)
{
    const vazadu_geometry g = simple_geometry();
    tk::refinement_result r;
    r.segment_count = {812};
    // The first two values are the x and y deviations in pixels, the third the spindle deviation
    // in degrees, where 0.126 is printed as 0.13.
    r.segment_rms = {{0.25f, 0.5f, 0.126f}};
    // The 21 characters of text and 59 blanks make a job field of 80, one for each segment; the
    // blanks must not reach the report.
    const std::string job = " POSITION ORIENTATION" + std::string(59, ' ');
    EXPECT_EQ(format_segment_blocks(r, std::vector<std::string>{job}, g),
              " REFINED PARAMETERS FOR SEGMENT #    1 ::  POSITION ORIENTATION\n"
              "  NUMBER OF REFLECTIONS RECORDED BY SEGMENT        812\n"
              "  STANDARD DEVIATION OF SPOT    POSITION (PIXELS)     0.25    0.50\n"
              "  STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)    0.13\n"
              "  SEGMENT ORIGIN (PIXELS) AT             1.50      0.00\n"
              "  SEGMENT DISTANCE TO DETECTOR ORIGIN (mm)       0.00\n"
              "  DETECTOR SYSTEM COORDINATES OF SEGMENT X-AXIS  1.000000  0.000000  0.000000\n"
              "  DETECTOR SYSTEM COORDINATES OF SEGMENT Y-AXIS  0.000000  1.000000  0.000000");
}

TEST(VazaduReport, ConvergenceWarningAboveTheThresholdOnly)
{
    // A shift equal to the limit gives no warning. As a float, 0.001f is slightly larger than the
    // double 0.001, so comparing it with a double limit would make this case warn.
    EXPECT_EQ(format_convergence_warning(0.001f), "");
    EXPECT_EQ(format_convergence_warning(0.0f), "");
    EXPECT_EQ(format_convergence_warning(0.0015f),
              "\n !!! WARNING !!! REFINEMENT DID NOT CONVERGE\n"
              "                 LAST CORRECTION SHIFT WAS   1.5E-03 (should be <  1.0E-03)");
}

// The counts add up, 5806 + 3 + 49 = 5858. The detector error joins the first two deviations,
// sqrt(0.3² + 0.4²) = 0.50 pixels, while the third is the spindle error as it stands.
TEST(VazaduReport, IndexingSummary)
{
    tk::spot_indexing_result r;
    r.status = 5806;
    r.overlapped = 3;
    r.unmatched = 49;
    r.rms = {0.3f, 0.4f, 0.045f};
    EXPECT_EQ(format_indexing_summary(19, r, 5858),
              "\n ***** INDEXING OF OBSERVED SPOTS IN SPACE GROUP #  19 *****\n"
              "      5806 OUT OF      5858 SPOTS INDEXED.\n"
              "        3 REJECTED REFLECTIONS (REASON: OVERLAP)\n"
              "       49 REJECTED REFLECTIONS (REASON: TOO FAR FROM IDEAL POSITION)\n"
              " EXPECTED ERROR IN SPINDLE  POSITION     0.045 DEGREES\n"
              " EXPECTED ERROR IN DETECTOR POSITION      0.50 PIXELS\n");
}

TEST(VazaduReport, AcceptanceFailure)
{
    EXPECT_EQ(insufficient_fraction_line(0.5f), " !!! ERROR !!! INSUFFICIENT PERCENTAGE (< 50%) OF INDEXED REFLECTIONS");
    // The percentage is rounded to a whole number, so 99.5 is printed as 100 and fills all three
    // columns.
    EXPECT_EQ(insufficient_fraction_line(0.995f), " !!! ERROR !!! INSUFFICIENT PERCENTAGE (<100%) OF INDEXED REFLECTIONS");
    const std::vector<std::string> l = lines_of(format_acceptance_failure(" !!! ERROR !!! SOLUTION IS INACCURATE"));
    ASSERT_EQ(l.size(), 15u);
    EXPECT_EQ(l[0], " !!! ERROR !!! SOLUTION IS INACCURATE");
    EXPECT_EQ(l[4], " \"JOB= ZARUZO VIVOVADOD VODIDAZ\".");
    EXPECT_EQ(l[12], " YOU MAY CHOOSE TO SKIP SOME OF THE FIRST FRAMES BY CHANGING ");
    EXPECT_EQ(l[14], "");
}

// The error must be thrown as already reported, so that a caller can tell it need not print it
// again. Comparing the whole of both outputs, rather than searching them, is what shows that the
// line appears once in each.
TEST(VazaduReport, ErrorsReachReportAndStandardOutputOnce)
{
    qem::testing::temp_dir dir;
    const std::string path = (dir / "VAZADU.LP").string();
    {
        // The inner scope ends the sink's life before the file is read back below, so the
        // comparison does not depend on text still held in a buffer.
        tk::report_sink report(path);
        ::testing::internal::CaptureStdout();
        try {
            refinement_failed(report, -3);
            FAIL() << "no error";
        } catch (const qem::fatal_error& e) {
            EXPECT_TRUE(e.reported());
            EXPECT_EQ(e.exit_code(), 1);
            EXPECT_EQ(e.lines().front(), " !!! ERROR IN REFINE !!! RETURN CODE IS IER=  -3");
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), " !!! ERROR IN REFINE !!! RETURN CODE IS IER=  -3\n");
    }
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), " !!! ERROR IN REFINE !!! RETURN CODE IS IER=  -3\n");
}

}  // namespace
