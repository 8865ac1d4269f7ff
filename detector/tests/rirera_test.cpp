// The RIRERA step: the choice of the method, the report frame, every method path writing both
// tables, its fatal ends, and a run of the step by the run driver from a QEM.INP.
#include "toolkit/atomic_file.hpp"
#include "detector/rirera.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>

#include "control/parser.hpp"
#include "control/run_driver.hpp"
#include "detector/rirera_step.hpp"
#include "detector/tests/rirera_test_support.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::detector {
namespace {

namespace fs = std::filesystem;
using testing::contains_line;
using testing::expect_fatal;
using testing::lines_of_file;
using testing::lines_of_text;
using testing::read_table;
using testing::stdout_of;

// DD-Mon-YYYY, the day right-justified in two characters.
bool is_date(const std::string& s)
{
    // Accepts "27-Mar-2025" and " 7-Mar-2025" but not "7-Mar-2025", which is one character short.
    // The size is tested first, so the fixed positions after it exist. The casts are needed
    // because isupper and islower are undefined for negative char values.
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return s.size() == 11 && (s[0] == ' ' || digit(s[0])) && digit(s[1]) && s[2] == '-' && s[6] == '-' &&
           std::isupper(static_cast<unsigned char>(s[3])) && std::islower(static_cast<unsigned char>(s[4])) &&
           std::islower(static_cast<unsigned char>(s[5])) && digit(s[7]) && digit(s[8]) && digit(s[9]) && digit(s[10]);
}

// label, seconds in F10.1, " sec"
bool is_timing(const std::string& s, const std::string& label)
{
    // The 14 characters after the label are the number field of 10 and the 4 of " sec". An exact
    // length keeps the fixed positions used below within the string.
    if (s.size() != label.size() + 14 || s.compare(0, label.size(), label) != 0 || s.substr(s.size() - 4) != " sec")
        return false;
    // In a field such as "      12.3" the point is at index 8, with a digit required on both sides
    // of it. The set of allowed characters has no minus sign and no asterisk, so a negative time
    // or an overflowed field fails.
    const std::string f = s.substr(label.size(), 10);
    return f[8] == '.' && f[9] >= '0' && f[9] <= '9' && f[7] >= '0' && f[7] <= '9' &&
           f.find_first_not_of(" 0123456789.") == std::string::npos;
}

TEST(Rirera, DetectorWord)
{
    // The word starts at the first character that is not blank and ends at the next blank. In the
    // last case 78 blanks leave room for only two letters before the end of the field.
    const struct {
        std::string value, word;
    } cases[] = {
        {"PILATUS", "PILATUS"},
        {"  EIGER 16M", "EIGER"},
        {"", ""},
        {std::string(80, ' '), ""},
        {std::string(78, ' ') + "MARXYZ", "MA"},  // the field ends at character 80
    };
    // The brackets make leading blanks and an empty value visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(detector_word(c.value), c.word) << "[" << c.value << "]";
}

TEST(Rirera, MethodOfTheDetectorWord)
{
    // The plate image decides the method only for CCDBRANDEIS, where a name of blanks counts as no
    // name. SIEMENS, CCDD2AM and ESRF take the brass plate method even without an image, and then
    // end with an error, as tested further down.
    const struct {
        const char* word;
        const char* brass;
        rirera_method method;
    } cases[] = {
        {"PILATUS", "", rirera_method::pixel_array},
        {"EIGER", "", rirera_method::pixel_array},
        {"PILATUS", "plate.img", rirera_method::pixel_array},  // the plate is not used
        {"STOE", "plate.img", rirera_method::stoe},
        {"MAR345", "", rirera_method::spiral},
        {"MAR", "plate.img", rirera_method::spiral},
        {"MAC", "", rirera_method::spiral},
        {"SIEMENS", "", rirera_method::brass_plate},
        {"CCDD2AM", "", rirera_method::brass_plate},
        {"ESRF", "", rirera_method::brass_plate},
        {"CCDBRANDEIS", "plate.img", rirera_method::brass_plate},
        {"CCDBRANDEIS", "   ", rirera_method::zero},
        {"", "", rirera_method::zero},
        {"PILATUS3", "", rirera_method::zero},  // compared as a whole word
        {"MAR3450", "", rirera_method::zero},
        {"pilatus", "", rirera_method::zero},   // case as written
    };
    for (const auto& c : cases) EXPECT_EQ(choose_method(c.word, c.brass), c.method) << c.word << " " << c.brass;
}

// Runs the complete step on a small detector. The tests change single arguments, call run and
// compare the report and the tables with what the method's own function gives for the same values.
class RireraRun : public ::testing::Test {
protected:
    qem::testing::temp_dir dir{true};
    frames::data_plugin plugin;

    // The detector of 40 x 30 pixels gives tables of 10 x 8 points, the size that written_tables
    // expects. The origin (20.5, 15.5) is the middle of the detector when pixels count from 1.
    static rirera_arguments small_detector(const std::string& detector)
    {
        rirera_arguments a;
        // method_lines repeats this text in its banner, so the two have to change together.
        a.version = "Jan 19, 2025  BUILT=20250327";
        a.detector = detector;
        a.geometry.nx = 40;
        a.geometry.ny = 30;
        a.geometry.qx = 0.172f;
        a.geometry.qy = 0.172f;
        a.geometry.orgx = 20.5f;
        a.geometry.orgy = 15.5f;
        a.geometry.distance = 60.0f;
        a.sensor_thickness = 0.45f;
        a.silicon = 3.5f;
        // One segment covers the detector; x1 and y1 keep their default values.
        toolkit::segment_parameters whole;
        whole.x2 = 40;
        whole.y2 = 30;
        a.geometry.segments = {whole};
        return a;
    }
    // For runs that are expected to finish. Tests of a fatal end call rirera through expect_fatal
    // instead.
    std::string run(const rirera_arguments& a)
    {
        return stdout_of([&] { rirera(a, plugin); });
    }
    // The report frame: head, the method's lines, the timing lines.
    static std::vector<std::string> method_lines(const std::vector<std::string>& lp, const std::string& word)
    {
        // Five lines of head and four at the end make the minimum of 9. ASSERT cannot be used in a
        // function that returns a value, so the size is checked again and an empty result returned
        // before any line is indexed.
        EXPECT_GE(lp.size(), 9u);
        if (lp.size() < 9) return {};
        EXPECT_EQ(lp[0], "");
        const std::string banner = " ***** RIRERA ***** (VERSION Jan 19, 2025  BUILT=20250327)  ";
        EXPECT_EQ(lp[1].substr(0, banner.size()), banner);
        // substr throws if it starts beyond the end of the string. Limiting the start turns a
        // short banner line into an empty date and an ordinary test failure.
        EXPECT_TRUE(is_date(lp[1].substr(std::min(banner.size(), lp[1].size())))) << lp[1];
        EXPECT_EQ(lp[2], "");
        EXPECT_EQ(lp[3], " DETECTOR=" + word);
        EXPECT_EQ(lp[4], "");
        const std::size_t n = lp.size();
        EXPECT_EQ(lp[n - 4], "");
        EXPECT_TRUE(is_timing(lp[n - 3], " cpu time used           ")) << lp[n - 3];
        EXPECT_TRUE(is_timing(lp[n - 2], " elapsed wall-clock time ")) << lp[n - 2];
        EXPECT_EQ(lp[n - 1], "");
        // What remains between head and timing lines is the method's own text, starting with its
        // blank line if it has one.
        return {lp.begin() + 5, lp.end() - 4};
    }
    // The size checks use EXPECT because the function returns a value, so a missing table is
    // reported here and the caller still carries on with whatever was read.
    static formats::spatial_correction_tables written_tables()
    {
        formats::spatial_correction_tables t;
        const auto x = read_table("X-CORRECTIONS.cbf"), y = read_table("Y-CORRECTIONS.cbf");
        EXPECT_EQ(x.status, 0);
        EXPECT_EQ(y.status, 0);
        EXPECT_EQ(x.header.nx, 10);
        EXPECT_EQ(x.header.ny, 8);
        EXPECT_EQ(y.header.nx, 10);
        EXPECT_EQ(y.header.ny, 8);
        // The grid is computed from the detector size again, since only the values are taken from
        // the files.
        t.grid = formats::make_correction_grid(40, 30);
        t.x = x.values;
        t.y = y.values;
        return t;
    }
    // Empty tables give false, so a file that could not be read does not pass for a table of
    // zeros. The loop runs over the length of x and reads y at the same positions, so both have to
    // be equally long.
    static bool all_zero(const formats::spatial_correction_tables& t)
    {
        for (std::size_t i = 0; i < t.x.size(); ++i)
            if (t.x[i] != 0 || t.y[i] != 0) return false;
        return !t.x.empty();
    }
};

TEST_F(RireraRun, EveryOtherDetectorGetsZeroTables)
{
    const std::vector<std::string> zero = {"", " X/Y-CORRECTION LOOK-UP TABLES SET TO ZERO"};
    // These cover a blank detector, CCDBRANDEIS without a plate image, a name that merely begins
    // like a known one, and an unknown name with blanks before and inside it.
    for (const char* detector : {"", "CCDBRANDEIS", "PILATUS3", "  ADSC  Q315"}) {
        rirera_arguments a = small_detector(detector);
        a.roff = 0.5f;  // offsets belong to the spiral scanners only
        const std::string out = run(a);
        const auto lp = lines_of_file("RIRERA.LP");
        EXPECT_EQ(method_lines(lp, std::string(detector_word(detector))), zero) << detector;
        // On this path the two outputs are identical, including the head and the timing lines.
        EXPECT_EQ(lines_of_text(out), lp);  // every line of the report also on standard output
        EXPECT_TRUE(all_zero(written_tables())) << detector;
    }
}

TEST_F(RireraRun, SpiralScannerTables)
{
    // Only the first word, MAR345, selects the method and appears in the report; the rest of the
    // value is ignored.
    rirera_arguments a = small_detector("MAR345 3450");
    a.roff = 0.1f;
    a.toff = 0.02f;
    run(a);
    const auto lines = method_lines(lines_of_file("RIRERA.LP"), "MAR345");
    // Stops the test before lines[2] is read from a shorter report.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], " USING SPIRAL OFFSETS (pixel units) TOFF=   0.020 ROFF=   0.100");
    formats::spatial_correction_tables expected = formats::make_zero_tables(formats::make_correction_grid(40, 30));
    spiral_corrections(a.geometry.qx, a.geometry.qy, a.roff, a.toff, expected);
    const formats::spatial_correction_tables t = written_tables();
    EXPECT_EQ(t.x, expected.x);
    EXPECT_EQ(t.y, expected.y);
    // Without this check, two tables of zeros would also satisfy the comparisons above.
    EXPECT_FALSE(all_zero(t));

    // A second run replaces the report and both tables.
    a.roff = 0.0005f;
    // Both offsets are now below the threshold, so nonzero values surviving from the first run
    // would be noticed.
    a.toff = 0;
    run(a);
    EXPECT_EQ(method_lines(lines_of_file("RIRERA.LP"), "MAR345"),
              (std::vector<std::string>{"", " X/Y-CORRECTION LOOK-UP TABLES SET TO ZERO"}));
    EXPECT_TRUE(all_zero(written_tables()));
}

TEST_F(RireraRun, ImagingPlateTables)
{
    rirera_arguments a = small_detector("STOE");
    // The calibration is left at its defaults, which count as no parameters.
    const std::string out = run(a);
    const auto lp = lines_of_file("RIRERA.LP");
    EXPECT_EQ(method_lines(lp, "STOE"), (std::vector<std::string>{"", " X/Y-CORRECTION LOOK-UP TABLES SET TO ZERO"}));
    // Nothing on standard output between the head and the timing lines.
    std::vector<std::string> console = lp;
    console.erase(console.begin() + 5, console.begin() + 7);
    EXPECT_EQ(lines_of_text(out), console);
    EXPECT_TRUE(all_zero(written_tables()));

    // All eight parameters differ from each other in size or sign, so a swapped pair on the way
    // from the arguments to the calculation changes the tables.
    a.calibration = {0.1f, 0.05f, 0.02f, -0.03f, 0.5f, 0.2f, -0.1f, 0.3f};
    run(a);
    formats::spatial_correction_tables expected = formats::make_zero_tables(formats::make_correction_grid(40, 30));
    stoe_corrections(a.geometry.distance, a.geometry.qx, a.geometry.qy, a.calibration, expected);
    const formats::spatial_correction_tables t = written_tables();
    EXPECT_EQ(t.x, expected.x);
    EXPECT_EQ(t.y, expected.y);
    EXPECT_FALSE(all_zero(t));
}

TEST_F(RireraRun, PixelArrayTablesWithAndWithoutGeometricImages)
{
    rirera_arguments a = small_detector("PILATUS");
    a.brass_plate_image = "plate.img";  // not read: the file does not exist
    run(a);
    // The same geometry, thickness and silicon value that the step receives, so the direct call
    // below has to give identical integers.
    const pixel_array_detector d{a.geometry, a.sensor_thickness, a.silicon};
    formats::spatial_correction_tables expected = formats::make_zero_tables(formats::make_correction_grid(40, 30));
    // An empty image list means that only the parallax is corrected.
    ASSERT_EQ(parallax_tables(d, {}, expected), parallax_status::ok);
    formats::spatial_correction_tables t = written_tables();
    EXPECT_EQ(t.x, expected.x);
    EXPECT_EQ(t.y, expected.y);
    EXPECT_FALSE(all_zero(t));
    EXPECT_EQ(method_lines(lines_of_file("RIRERA.LP"), "PILATUS")[0], " No geometrical corrections necessary");

    // The two images hold different constants of opposite sign, so exchanging x and y would show
    // in the tables.
    std::vector<std::int32_t> image(40 * 30, 130);
    ASSERT_EQ(frames::write_cbf_frame("xg.cbf", {}, image, 40, 30), 0);
    std::fill(image.begin(), image.end(), -70);
    ASSERT_EQ(frames::write_cbf_frame("yg.cbf", {}, image, 40, 30), 0);
    a.detector = "EIGER";
    a.x_geo_corr = "xg.cbf";
    // The value may carry a format word after the file name. The file written above is yg.cbf,
    // while the report repeats the whole value.
    a.y_geo_corr = "yg.cbf CBF";
    run(a);
    // parallax_tables takes both images in one array, x first: 1200 values of 130, then 1200 of
    // -70 from index 40 * 30 on.
    std::vector<std::int32_t> images(2 * 40 * 30, 130);
    std::fill(images.begin() + 40 * 30, images.end(), -70);
    // expected still holds the tables of the first run, so the comparison below can only hold if
    // the call replaces those values and does not add to them.
    ASSERT_EQ(parallax_tables(d, images, expected), parallax_status::ok);
    t = written_tables();
    EXPECT_EQ(t.x, expected.x);
    EXPECT_EQ(t.y, expected.y);
    const auto lines = method_lines(lines_of_file("RIRERA.LP"), "EIGER");
    EXPECT_EQ(lines[1], " X-GEO_CORR= xg.cbf");
    EXPECT_EQ(lines[2], " Y-GEO_CORR= yg.cbf CBF");
}

TEST_F(RireraRun, BrassPlateDetectorsWithoutAReadableImage)
{
    // Two cases give no file name and two name a file that does not exist; all four have to end in
    // the same way.
    const struct {
        const char* detector;
        const char* plate;
    } cases[] = {{"SIEMENS", ""}, {"CCDD2AM", "plate.img"}, {"ESRF", ""}, {"CCDBRANDEIS", "plate.img"}};
    for (const auto& c : cases) {
        rirera_arguments a = small_detector(c.detector);
        a.brass_plate_image = c.plate;
        // The hole spacing is supplied, which leaves the image as the input that is lacking.
        a.hole_spacing = 5.0f;
        const auto end = expect_fatal([&] { rirera(a, plugin); });
        EXPECT_EQ(end.message, " !!! ERROR !!! CANNOT CALCULATE X/Y-CORRECTIONS");
        const auto lp = lines_of_file("RIRERA.LP");
        EXPECT_EQ(lp.back(), end.message);
        EXPECT_TRUE(contains_line(lp, "               I/O-FLAG  =   -1")) << c.detector;
        EXPECT_EQ(lines_of_text(end.output).back(), end.message);
        // A fatal end must leave neither a table nor the temporary file behind, since a later step
        // could take a leftover table for a valid one.
        EXPECT_FALSE(fs::exists("X-CORRECTIONS.cbf"));
        EXPECT_FALSE(fs::exists("Y-CORRECTIONS.cbf"));
        EXPECT_FALSE(fs::exists("RIRERA.tmp"));
    }
}

TEST_F(RireraRun, ReportThatCannotBeOpenedEndsTheStep)
{
    // A directory with the report's name makes opening the file for writing fail.
    fs::create_directory("RIRERA.LP");
    const auto end = expect_fatal([&] { rirera(small_detector(""), plugin); });
    EXPECT_EQ(end.message, " !!! ERROR !!! CANNOT OPEN \"RIRERA.LP\"");
    // The message is the only line on standard output, so the head must not be printed before the
    // report has been opened.
    EXPECT_EQ(lines_of_text(end.output), std::vector<std::string>{end.message});
    EXPECT_FALSE(fs::exists("X-CORRECTIONS.cbf"));
}

TEST_F(RireraRun, DetectorWithoutPixelsEndsTheStep)
{
    rirera_arguments a = small_detector("PILATUS");
    // Without columns there is no grid to compute. The message is also expected in RIRERA.LP, so
    // the check has to come after the report is opened.
    a.geometry.nx = 0;
    const auto end = expect_fatal([&] { rirera(a, plugin); });
    EXPECT_EQ(end.message, " !!! ERROR !!! ILLEGAL DETECTOR PARAMETER VALUES.");
    EXPECT_EQ(lines_of_file("RIRERA.LP").back(), end.message);
}

TEST_F(RireraRun, TablesThatCannotBeWrittenEndTheStepAndKeepTheOldPair)
{
    // Writes a valid pair of zero tables, which the failing run below must leave alone.
    run(small_detector(""));
    // A directory under the temporary name keeps the new y table from being written. The file
    // inside it matters: an empty directory could be cleared away by a simple remove, one with
    // contents cannot.
    fs::create_directory(qem::toolkit::temporary_name("Y-CORRECTIONS.cbf"));
    std::ofstream((qem::toolkit::temporary_name("Y-CORRECTIONS.cbf") + "/blocker")) << "x";
    rirera_arguments a = small_detector("MAR");
    // This offset would give nonzero tables, so a test for zeros tells the old pair from a new
    // one.
    a.roff = 0.1f;
    const auto end = expect_fatal([&] { rirera(a, plugin); });
    EXPECT_EQ(end.message, " !!! ERROR !!! CANNOT WRITE \"Y-CORRECTIONS.cbf\"");
    EXPECT_EQ(lines_of_file("RIRERA.LP").back(), end.message);
    // Only y fails, yet x has to stay old as well: neither file may be replaced before both new
    // ones have been written. A mixed pair would correct the two directions by different models.
    EXPECT_TRUE(all_zero(written_tables()));  // the earlier pair, both tables
}

// The step as qem_par runs it: the run driver reads and completes QEM.INP and calls the step.
TEST(RireraStep, RunFromQemInp)
{
    qem::testing::temp_dir dir(true);
    // Several values are left for the driver to complete: no segment and no silicon value are
    // given, and the y axis (0, 0.9, 0.1) is not a unit vector. The brass plate image is named but
    // does not exist, which must not matter for a PILATUS.
    dir.write("QEM.INP",
              "JOB= RIRERA\n"
              "NAME_TEMPLATE_OF_DATA_FRAMES= x_?????.cbf DATA_RANGE= 1 10 OSCILLATION_RANGE= 0.1\n"
              "OVERLOAD= 1048500 X-RAY_WAVELENGTH= 1.0\n"
              "DETECTOR= PILATUS SENSOR_THICKNESS= 0.45 BRASS_PLATE_IMAGE= plate.img\n"
              "NX= 48 NY= 36 QX= 0.172 QY= 0.172\n"
              "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 0.9 0.1\n"
              "ORGX= 22.5 ORGY= 17.0 DETECTOR_DISTANCE= 55.0\n"
              "X-GEO_CORR= xg.cbf\n"
              "Y-GEO_CORR= yg.cbf CBF\n");
    std::vector<std::int32_t> gx(48 * 36), gy(48 * 36);
    for (std::size_t i = 0; i < gx.size(); ++i) {
        // The x image changes only along a row, from -50 in the first column to 91 in the last,
        // and the y image only from row to row, from 40 down to -30. A transposed or exchanged
        // image would therefore alter the tables.
        gx[i] = static_cast<std::int32_t>(i % 48) * 3 - 50;
        gy[i] = 40 - static_cast<std::int32_t>(i / 48) * 2;
    }
    ASSERT_EQ(frames::write_cbf_frame("xg.cbf", {}, gx, 48, 36), 0);
    ASSERT_EQ(frames::write_cbf_frame("yg.cbf", {}, gy, 48, 36), 0);

    control::step_table steps;
    std::optional<rirera_arguments> seen;
    // The step wrapper first keeps a copy of the arguments derived from the completed input, then
    // runs the real step. The lambda refers to the local variable seen, which outlives the driver
    // call below.
    steps.steps[0] = [&seen](control::run_context& ctx) {
        seen = rirera_arguments_from(ctx.set, ctx.full_version);
        run_rirera_step(ctx);
    };
    frames::data_plugin plugin;
    const std::string out = stdout_of([&] { control::qem(steps, plugin); });

    // Stays empty if the driver never called the step, and everything below reads through it.
    ASSERT_TRUE(seen);
    // The detector name arrives as the full field of 80 characters, not shortened to its word.
    EXPECT_EQ(seen->detector.size(), 80u);
    ASSERT_EQ(seen->geometry.segments.size(), 1u);
    const toolkit::segment_parameters& segment = seen->geometry.segments[0];
    // With no segment in the input, one is supplied for the whole detector; its limits count from
    // 1 and include the last pixel.
    EXPECT_EQ((std::array<std::int32_t, 4>{segment.x1, segment.x2, segment.y1, segment.y2}),
              (std::array<std::int32_t, 4>{1, 48, 1, 36}));
    EXPECT_GT(seen->silicon, 0.0f);  // completed from the wavelength
    // The detector y axis was made a unit vector and the normal added.
    const toolkit::matrix3& axes = seen->geometry.detector_axes;
    // Elements 4 and 5 are the second and third components of the y axis, whose first is 0. As
    // given, the squares add up to 0.81 + 0.01 = 0.82, so the sum reaches 1 only after
    // normalisation.
    EXPECT_NEAR(axes[4] * axes[4] + axes[5] * axes[5], 1.0,
                1e-6);

    // Most values are typed in again from QEM.INP, so an argument lost or exchanged on the way
    // changes the tables. The silicon value, the axes and the segment are taken from seen because
    // the driver computes them.
    pixel_array_detector d;
    d.geometry.nx = 48;
    d.geometry.ny = 36;
    d.geometry.qx = d.geometry.qy = 0.172f;
    d.thickness = 0.45f;
    d.mu = seen->silicon;
    d.geometry.orgx = 22.5f;
    d.geometry.orgy = 17.0f;
    d.geometry.distance = 55.0f;
    d.geometry.detector_axes = axes;
    d.geometry.segments = seen->geometry.segments;
    // The y image follows the x image in one array, the layout parallax_tables reads.
    std::vector<std::int32_t> images = gx;
    images.insert(images.end(), gy.begin(), gy.end());
    formats::spatial_correction_tables expected = formats::make_zero_tables(formats::make_correction_grid(48, 36));
    ASSERT_EQ(parallax_tables(d, images, expected), parallax_status::ok);
    EXPECT_EQ(read_table("X-CORRECTIONS.cbf").values, expected.x);
    EXPECT_EQ(read_table("Y-CORRECTIONS.cbf").values, expected.y);

    const auto lp = lines_of_file("RIRERA.LP");
    EXPECT_TRUE(contains_line(lp, " DETECTOR=PILATUS"));
    EXPECT_TRUE(contains_line(lp, " NX=    48  NY=    36    QX=  0.172000  QY=  0.172000"));
    EXPECT_TRUE(contains_line(lp, " DETECTOR_DISTANCE=    55.000"));
    // Only single lines are looked for, because the driver prints text of its own around that of
    // the step.
    const auto console = lines_of_text(out);
    EXPECT_TRUE(contains_line(console, " DETECTOR=PILATUS"));
    EXPECT_TRUE(contains_line(console, " NUMBER OF DETECTOR SEGMENTS     1"));
    EXPECT_FALSE(fs::exists("RIRERA.tmp"));
}

TEST(RireraStep, BrassPlateDetectorEndsTheRunWithStatusOne)
{
    qem::testing::temp_dir dir(true);
    // SIEMENS selects the brass plate method, but no BRASS_PLATE_IMAGE is given, so the step has
    // nothing to measure the holes on and must end the whole run.
    dir.write("QEM.INP",
              "JOB= RIRERA\n"
              "NAME_TEMPLATE_OF_DATA_FRAMES= x_?????.cbf DATA_RANGE= 1 10 OSCILLATION_RANGE= 0.1\n"
              "OVERLOAD= 65000 X-RAY_WAVELENGTH= 1.0 DETECTOR= SIEMENS\n"
              "NX= 48 NY= 36 QX= 0.1 QY= 0.1 HOLE_DISTANCE= 2.5\n"
              "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n");
    control::step_table steps;
    // Calls the step directly, without keeping the arguments, since only the way the run ends is
    // of interest here.
    steps.steps[0] = [](control::run_context& ctx) { run_rirera_step(ctx); };
    frames::data_plugin plugin;
    const auto end = expect_fatal([&] { control::qem(steps, plugin); });
    // The message may stand anywhere in the output of the driver, but has to be the last line of
    // the step's own report.
    EXPECT_TRUE(contains_line(lines_of_text(end.output), end.message));
    EXPECT_EQ(lines_of_file("RIRERA.LP").back(), end.message);
}

}  // namespace
}  // namespace qem::detector
