// labcoord: the detector geometry read from the main input file, the segment frames, the
// laboratory coordinates of typed points, and the program's endings.
#include "celltools/labcoord.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::celltools {
namespace {

namespace tk = qem::toolkit;

// Input text read through a memory stream.
labcoord_input read_text(std::string text)
{
    // The stream reads directly from the buffer of text, which is taken by value and so lives,
    // writable, until after the stream is closed.
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) throw std::runtime_error("fmemopen");
    try {
        labcoord_input in = read_labcoord_input(f);
        std::fclose(f);
        return in;
    } catch (...) {
        // The stream is closed on this path too, and the original exception goes on to the test
        // that examines its lines.
        std::fclose(f);
        throw;
    }
}

// The message lines of the fatal error that reading and completing `text` ends with; empty
// when there is none.
std::vector<std::string> failure(const std::string& text)
{
    // Runs reading, axis completion and geometry in turn, so that a test can expect an error
    // without knowing which of the three steps raises it.
    try {
        labcoord_input in = read_text(text);
        complete_labcoord_frames(in);
        labcoord_geometry(in);
    } catch (const fatal_error& e) {
        EXPECT_EQ(e.exit_code(), 1);
        return e.lines();
    }
    return {};
}

// The position of a pixel as the records describe it: a and b are the steps in mm for one pixel
// along x and y, and c is the position of pixel (0, 0).
tk::vec3 lab(const tk::segment_geometry_record& s, float x, float y)
{
    tk::vec3 v;
    for (std::size_t i = 0; i < 3; ++i) v[i] = x * s.a[i] + y * s.b[i] + s.c[i];
    return v;
}

// The tolerance is absolute, in the unit of the components, and a failure names the component.
void expect_near(const tk::vec3& got, const tk::vec3& want)
{
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-4f) << "component " << i;
}

// The origin pixel (500, 600) at 0.1 mm per pixel puts pixel (0, 0) at (-50, -60, 200). Several
// expected values below rest on these numbers.
const char* const plain_detector =
    "NX=1000 NY=1200 QX=0.1 QY=0.1\n"
    "ORGX=500 ORGY=600 DETECTOR_DISTANCE=200\n"
    "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0\n"
    "DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n";

TEST(Labcoord, OriginGivesTheDetectorDistance)
{
    // The second detector has its origin outside the pixel area, unequal pixel sizes and a
    // negative distance, so the result cannot depend on a convenient layout.
    for (const char* text : {plain_detector, "NX=10 NY=20 QX=0.172 QY=0.2 ORGX=-3.5 ORGY=1234.75\n"
                                             "DETECTOR_DISTANCE=-150 DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0\n"
                                             "DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n"}) {
        labcoord_input in = read_text(text);
        complete_labcoord_frames(in);
        const std::vector<tk::segment_geometry_record> s = labcoord_geometry(in);
        // Neither text has a SEGMENT=, and the geometry then supplies one segment that covers the
        // whole detector, from pixel 1 to NX and NY.
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].x1, 1);
        EXPECT_EQ(s[0].x2, in.geometry.nx);
        EXPECT_EQ(s[0].y2, in.geometry.ny);
        // At the origin pixel the in-plane parts cancel, for example 500 * 0.1 - 50 = 0, and only
        // the distance remains.
        expect_near(lab(s[0], in.geometry.orgx, in.geometry.orgy), {0, 0, in.geometry.distance});
    }
}

// Segment 2 is turned by 90 degrees in the detector plane and offset from it. By hand: the
// detector origin vector is O = (-50, -60, 200); the segment axes in the laboratory are
// s1 = (0, 1, 0), s2 = (-1, 0, 0), s3 = (0, 0, 1); its offset is
// 10 s3 - 100*0.1 s1 - (-50)*0.1 s2 = (-5, -10, 10), so T = (-55, -70, 210) and pixel (x, y)
// lies at x*0.1 s1 + y*0.1 s2 + T = (-55 - 0.1 y, -70 + 0.1 x, 210).
TEST(Labcoord, TwoSegmentsAgreeWithAHandComputation)
{
    labcoord_input in = read_text(std::string(plain_detector) +
                                  "SEGMENT= 1 1000 1 600 SEGMENT_ORGX= 0 SEGMENT_ORGY= 0 SEGMENT_DISTANCE= 0\n"
                                  "DIRECTION_OF_SEGMENT_X-AXIS= 1 0 0 DIRECTION_OF_SEGMENT_Y-AXIS= 0 1 0\n"
                                  "SEGMENT= 1 1000 601 1200 SEGMENT_ORGX= 100 SEGMENT_ORGY= -50\n"
                                  "SEGMENT_DISTANCE= 10\n"
                                  "DIRECTION_OF_SEGMENT_X-AXIS= 0 2 0 ! not normalised\n"
                                  "DIRECTION_OF_SEGMENT_Y-AXIS= -1 0 0\n");
    complete_labcoord_frames(in);
    const std::vector<tk::segment_geometry_record> s = labcoord_geometry(in);
    ASSERT_EQ(s.size(), 2u);
    // The first segment lies in the detector plane without an offset, so the plain formula holds:
    // 300 * 0.1 - 50 = -20 and 700 * 0.1 - 60 = 10.
    expect_near(lab(s[0], 300, 700), {-20, 10, 200});
    // From the formula above: -55 - 0.1 * 700 = -125 and -70 + 0.1 * 300 = -40.
    expect_near(lab(s[1], 300, 700), {-125, -40, 210});
    expect_near(lab(s[1], 0, 0), {-55, -70, 210});
    // The segment's own origin is the pixel where both in-plane coordinates are zero: -70 + 0.1 x
    // = 0 gives x = 700, and -55 - 0.1 y = 0 gives y = -550. Its distance is the remaining 210.
    EXPECT_NEAR(s[1].orgx, 700, 1e-3f);
    EXPECT_NEAR(s[1].orgy, -550, 1e-3f);
    EXPECT_NEAR(s[1].dist, 210, 1e-4f);
    EXPECT_EQ(s[1].y1, 601);

    testing::temp_dir dir;
    const std::string path = (dir / "LABCOORD.LP").string();
    {
        // The inner block destroys the sink, and with it closes the file, before the report is
        // read back.
        tk::report_sink report(path);
        write_labcoord_header(report, in);
    }
    const std::string text = dir.read("LABCOORD.LP");
    EXPECT_NE(text.find(" NUMBER OF DETECTOR SEGMENTS   2\n"
                        " #    1  SEGMENT=    1 1000    1  600  ! x1,x2,y1,y2 (pixel units)\n"),
              std::string::npos);
    // The x axis was given as 0 2 0 and is printed with length 1, so the header shows the
    // completed axes and not the input.
    EXPECT_NE(text.find(" #    2  SEGMENT=    1 1000  601 1200  ! x1,x2,y1,y2 (pixel units)\n"
                        "    SEGMENT_ORGX=    100.00   SEGMENT_ORGY=    -50.00\n"
                        "    SEGMENT_DISTANCE=    10.00\n"
                        "    DIRECTION_OF_SEGMENT_X-AXIS=  0.000000  1.000000  0.000000\n"
                        "    DIRECTION_OF_SEGMENT_Y-AXIS= -1.000000  0.000000  0.000000\n"),
              std::string::npos);
}

// The y axis keeps its direction; the x axis becomes the part of the given one orthogonal to it.
TEST(Labcoord, NonOrthogonalAxesKeepTheYAxis)
{
    // By hand: y becomes (0, 1, 0); x loses its part along y, (1, 1, 0) - 1 * (0, 1, 0) = (1, 0,
    // 0); the third axis is their cross product (0, 0, 1).
    labcoord_input in = read_text("DIRECTION_OF_DETECTOR_X-AXIS= 1 1 0\nDIRECTION_OF_DETECTOR_Y-AXIS= 0 2 0\n");
    complete_labcoord_frames(in);
    const tk::matrix3& e = in.geometry.detector_axes;
    expect_near(tk::column(e, 0), {1, 0, 0});
    expect_near(tk::column(e, 1), {0, 1, 0});
    expect_near(tk::column(e, 2), {0, 0, 1});
}

// What the reader takes from a line, and what it ignores.
TEST(Labcoord, ReaderTakesOnlyItsKeywords)
{
    // The ORGX= behind the "!" is a comment, so 12.5 from the next line must win. FOO_NX= must not
    // be taken for NX=, and keywords such as JOB= that mean nothing to this program are passed
    // over without an error.
    const labcoord_input in = read_text(
        "ROTATION_AXIS= 0 1 0 ! ORGX= 99\n"
        "ORGX= 12.5 JOB= ALL DETECTOR= PILATUS SENSOR_THICKNESS= 0.32 X-GEO_CORR= a.cbf\n"
        "FOO_NX= 5 NX= 7\n"
        "SEGMENT=5\n"  // at most one character after the "=" on its line: no segment
        "SEGMENT=\n");
    EXPECT_EQ(in.geometry.rotation_axis, (tk::vec3{0, 1, 0}));
    EXPECT_EQ(in.geometry.orgx, 12.5f);
    // These values are not in the text: they are what the reader leaves for a keyword that does
    // not occur.
    EXPECT_EQ(in.geometry.orgy, -9999.9f);
    EXPECT_EQ(in.geometry.nx, 7);
    EXPECT_EQ(in.geometry.wavelength, -1.0f);
    EXPECT_EQ(in.fraction_of_polarization, 0.5f);
    EXPECT_TRUE(in.geometry.segments.empty());
}

// A table of inputs, each a small change to a description that passes by itself, with the last
// message line it must end in.
TEST(Labcoord, InputErrors)
{
    const std::string illegal = "  !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE";
    const std::string incorrect = "  !!! ERROR !!! INCORRECT DETECTOR SPECIFICATION";
    const std::string vanishing = "  !!! ERROR !!! VANISHING CRYSTAL TO SEGMENT DISTANCE ";
    const std::string axes = "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n";
    const std::string pixel = "QX=0.1 QY=0.1 DETECTOR_DISTANCE=100\n";
    const std::string segment_axes = "DIRECTION_OF_SEGMENT_X-AXIS= 1 0 0 DIRECTION_OF_SEGMENT_Y-AXIS= 0 1 0\n";
    struct row {
        std::string text;
        std::string last_line;  // empty: no error
    };
    // The axes and pixel texts together are valid, as the first row shows, so an error comes from
    // what a row adds or leaves out. A segment distance of -100 cancels the detector distance of
    // 100 and so vanishes. Each segment needs one pair of axes before the next SEGMENT=: two
    // segments in a row fail, and so does a second pair for the same segment.
    const row rows[] = {
        {axes + pixel, ""},
        {"NX= ORGY= 5\n" + axes + pixel, illegal},
        {"QX= 0.1 QY=\n" + axes + pixel, illegal},
        {"NX= 2463.5\n" + axes + pixel, illegal},
        {"SEGMENT= 1 100 1 x\n" + axes + pixel, illegal},
        {"SEGMENT= 1 100\n" + axes + pixel, illegal},
        {pixel, incorrect},
        {"DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 2 0 0\n" + pixel, incorrect},
        {axes + "QX=0.1 DETECTOR_DISTANCE=100\n", vanishing},
        {axes + "QX=0.1 QY=0.1\n", vanishing},
        {axes + pixel + "SEGMENT_ORGX= 5\n", incorrect},
        {axes + pixel + "SEGMENT= 1 10 1 10\n", incorrect},  // a segment without its axes
        {axes + pixel + "SEGMENT= 1 10 1 10 SEGMENT_DISTANCE= -100 " + segment_axes, vanishing},
        {axes + pixel + "SEGMENT= 1 10 1 10 SEGMENT= 11 20 1 10\n" + segment_axes + segment_axes, incorrect},
        {axes + pixel + "SEGMENT= 1 10 1 10\n" + segment_axes + "SEGMENT= 11 20 1 10\n" + segment_axes, ""},
        {axes + pixel + "SEGMENT= 1 10 1 10\n" + segment_axes + "SEGMENT= 11 20 1 10\n" + segment_axes +
             segment_axes,
         incorrect},
        // What the geometry files refuse is named before it traps.
        {axes + "QX=3e38 QY=0.1 DETECTOR_DISTANCE=100\n",
         "  !!! ERROR !!! ILLEGAL VALUE IN QEM.INP: QX= 3e+38 (OUTSIDE 0.0001...100)"},
        {axes + pixel + "ORGX= 1e30\n", "  !!! ERROR !!! ILLEGAL VALUE IN QEM.INP: ORGX= 1e+30 (BEYOND +-1000000)"},
        {axes + pixel + "X-RAY_WAVELENGTH= 1e9\n",
         "  !!! ERROR !!! ILLEGAL VALUE IN QEM.INP: X-RAY_WAVELENGTH= 1e+09 (OUTSIDE 0.001...100)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const std::vector<std::string> lines = failure(r.text);
        if (r.last_line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // Stops the test here, as back() on an empty vector would be undefined.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), r.last_line);
        }
        // An illegal keyword brings two lines, the first being the input line itself after one
        // blank, set to 80 characters. The comparison takes the first line of the text, so rows of
        // this kind must have their faulty line first.
        if (r.last_line == illegal) {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], qem::fixed(" " + r.text.substr(0, r.text.find('\n')), 80));
        }
    }
}

// 10000 segments are accepted (their count overflows its header field); one more is an error.
TEST(Labcoord, TooManySegments)
{
    // Every segment comes with its axes, so that the accepted case also passes the completion
    // step.
    std::string text;
    for (std::size_t k = 0; k < labcoord_max_segments; ++k)
        text += " SEGMENT= 1 2 3 4\nDIRECTION_OF_SEGMENT_X-AXIS= 1 0 0 DIRECTION_OF_SEGMENT_Y-AXIS= 0 1 0\n";
    labcoord_input in = read_text("DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n" + text);
    complete_labcoord_frames(in);
    ASSERT_EQ(in.geometry.segments.size(), labcoord_max_segments);
    testing::temp_dir dir;
    {
        tk::report_sink report((dir / "LABCOORD.LP").string());
        write_labcoord_header(report, in);
    }
    // The count is printed four characters wide; 10000 needs five, and a Fortran field that is too
    // narrow is filled with asterisks.
    EXPECT_NE(dir.read("LABCOORD.LP").find("\n NUMBER OF DETECTOR SEGMENTS****\n"), std::string::npos);

    text += " SEGMENT= 1 2 3 4\n";
    try {
        // The limit is enforced while reading: this text has no detector axes and is not
        // completed, yet the error must come.
        read_text(text);
        // Reached only when nothing was thrown; without it a missing error would pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const fatal_error& e) {
        EXPECT_EQ(e.lines(), (std::vector<std::string>{"  !!! ERROR !!! TOO MANY \"SEGMENT\" PARAMETERS",
                                                       "                MAXIMUM NUMBER IS 10000"}));
    }
}

// Whole runs: the point loop ends at a segment number out of range and at the end of the
// input, each normally; an entry that cannot be read ends the run with an error.
TEST(Labcoord, ProgramRuns)
{
    const std::string labcoord = testing::built_program("labcoord");
    const std::string prompt = "\n  type pixel coordinates and segment number\n";
    // Pixel (500, 600) is the detector origin, so the expected position is (0, 0, 200).
    const std::string point = "\n  500.00  600.00     1 Lab coordinates (mm):       0.00      0.00    200.00\n";
    struct row {
        const char* input_name;
        std::string points;
        int status;
        std::string output;
    };
    // Segment 0 and segment 2 are both out of range for a detector of one segment and end the loop
    // with status 0. The second row also checks the other input name and values split by commas
    // and line ends; the fifth has a segment number that is not whole.
    const row rows[] = {
        {"QEM.INP", "500 600 1\n0 0 0\n", 0, prompt + point + prompt},
        {"nQEM.INP", "500,600,\n 1\n 1 1 2\n", 0, prompt + point + prompt},
        {"QEM.INP", "500 600 1\n", 0, prompt + point + prompt},
        {"QEM.INP", "", 0, prompt},
        {"QEM.INP", "500 600 1.5\n", 1,
         prompt + "  !!! ERROR !!! CANNOT READ PIXEL COORDINATES AND SEGMENT NUMBER\n"},
        {"QEM.INP", "500 x", 1, prompt + "  !!! ERROR !!! CANNOT READ PIXEL COORDINATES AND SEGMENT NUMBER\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.points);
        // A fresh directory for each run, so that no report or input file of an earlier row can be
        // picked up.
        testing::temp_dir dir;
        dir.write(r.input_name, plain_detector);
        const testing::run_result run = testing::run_program(dir.path(), labcoord, "", r.points);
        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.output, r.output);
        const std::string report = dir.read("LABCOORD.LP");
        EXPECT_TRUE(report.starts_with("\n ***** LABCOORD *****          \n"));
        // The point must be in the report exactly when it is in the output, which also covers the
        // rows that print none.
        EXPECT_EQ(report.find(point) != std::string::npos, run.output.find(point) != std::string::npos);
    }

    // Without an input file the run fails before any prompt, although a point is waiting on
    // standard input, and the report reads as empty.
    testing::temp_dir dir;
    const testing::run_result none = testing::run_program(dir.path(), labcoord, "", "500 600 1\n");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output, "  !!! ERROR !!! CANNOT READ \"QEM.INP\" nor \"nQEM.INP\"\n");
    EXPECT_EQ(dir.read("LABCOORD.LP"), "");
}

}  // namespace
}  // namespace qem::celltools
