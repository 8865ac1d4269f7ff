// The REZOR step in a working directory: a two-segment detector with an untrusted band, the
// report head and both tables, the old data set, every fatal end, and qem_par with JOB= REZOR.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/captured_step.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "formats/correction_grid.hpp"
#include "formats/geometry_file.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/generic_data_plugin.hpp"
#include "planning/rezor.hpp"
#include "planning/rezor_step.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"

using namespace qem::planning;
namespace fs = std::filesystem;

namespace {

// Runs the planning step on small synthetic input and checks its report, its standard output and
// its exit code. The helpers write the geometry file, the correction tables and the background
// image under fixed names in the working directory, so each test that uses them makes its
// temporary directory first. A test then adjusts the arguments or the files, calls the step
// through the capturing runner and searches the text of REZOR.LP. One test needs no files, as it
// only converts a parameter set to arguments, and the last starts the separate program qem_par on
// the same input.
const std::string version = "Jan 19, 2025  BUILT=20250327            ";

constexpr int nx = 120, ny = 100;

// 0.6 mm pixels at 60 mm, the beam near the centre; two segments with a gap of rows 48 to 52.
qem::toolkit::diffraction_parameters geometry()
{
    // A valid experiment for the tests to spoil one value at a time. The beam is perpendicular to
    // the rotation axis, and the cell axes lie along the laboratory axes in a right-handed order.
    qem::toolkit::diffraction_parameters p;
    p.starting_frame = 1;
    p.starting_angle = 0;
    p.oscillation_range = 0.5f;
    p.rotation_axis = {1, 0, 0};
    p.wavelength = 1.0f;
    p.incident_beam = {0, 0, 1};
    p.space_group_number = 19;
    // The constants and the axis vectors below describe the same cell, so a test that changes one
    // has to change the other to match.
    p.cell = {42.6f, 51.8f, 63.9f, 90, 90, 90};
    p.cell_axes = {42.6f, 0, 0, 0, 51.8f, 0, 0, 0, 63.9f};
    p.nx = nx;
    p.ny = ny;
    p.qx = 0.6f;
    p.qy = 0.6f;
    p.orgx = 60.3f;
    p.orgy = 50.2f;
    p.distance = 60.0f;
    p.detector_axes = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    qem::toolkit::segment_parameters low, high;
    low.x1 = 1;
    low.x2 = nx;
    low.y1 = 1;
    low.y2 = 47;
    // The copy takes over the x window; just the rows differ, which leaves 48 to 52 in neither
    // segment.
    high = low;
    high.y1 = 53;
    high.y2 = ny;
    p.segments = {low, high};
    return p;
}

// The tables of the detector; `band` rows untrusted in BKGPIX.
void write_tables(int bkg_nx = nx, int bkg_ny = ny)
{
    // The correction tables keep the full detector size whatever the arguments, so a call with
    // another size spoils BKGPIX.cbf alone.
    const auto grid = qem::formats::make_correction_grid(nx, ny);
    // A failed ASSERT leaves this helper, not the calling test, which would go on with incomplete
    // files.
    ASSERT_EQ(qem::formats::write_correction_tables(qem::formats::make_zero_tables(grid)),
              qem::formats::table_write_failure::none);
    std::vector<std::int32_t> bkg(static_cast<std::size_t>(bkg_nx * bkg_ny), 1000);
    // Rows count from 1. The second condition keeps the writes inside the vector when a smaller
    // image is asked for.
    for (int y = 20; y <= 23 && y <= bkg_ny; ++y)
        for (int x = 1; x <= bkg_nx; ++x) bkg[static_cast<std::size_t>((y - 1) * bkg_nx + x - 1)] = -3;
    ASSERT_EQ(qem::frames::write_cbf_frame("BKGPIX.cbf", {}, bkg, bkg_nx, bkg_ny), 0);
}

void write_xparm(const qem::toolkit::diffraction_parameters& p)
{
    ASSERT_TRUE(qem::formats::write_geometry_file("XPARM.QEM", p, version));
}

rezor_arguments arguments()
{
    rezor_arguments a;
    a.version = version;
    // Starts 0, 45 and 90 with ranges 30 and 90 make 6 scenarios, the number that the message
    // about too many reflections repeats.
    a.starting_angles = {0, 90, 45};
    a.total_ranges = {30, 90, 60};
    return a;
}

using run_output = qem::testing::step_output;

// Each run gets a data plugin of its own, so nothing loaded by one run reaches the next.
run_output run(const rezor_arguments& args)
{
    qem::frames::data_plugin plugin;
    return qem::testing::run_captured([&] { rezor(args, plugin); });
}

// Returns the bytes unchanged. A file that cannot be opened gives an empty string and no failure,
// so a check that a text is absent would pass on a missing report.
std::string read_file(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Line `index` (0-based) of a file replaced, as a hand edit does.
void replace_line(const std::string& name, int index, const std::string& text)
{
    // The file is read completely before the output stream below truncates it. An index past the
    // last line changes nothing.
    std::istringstream in(read_file(name));
    std::string out, line;
    for (int i = 0; std::getline(in, line); ++i) out += (i == index ? text : line) + "\n";
    std::ofstream(name) << out;
}

}  // namespace

// Starts from a leftover REZOR.tmp, a space group number of 0 and skewed detector axes, and checks
// how each of them is settled before the tables are written.
TEST(Rezor, ReportsTheHeadAndBothTables)
{
    qem::testing::temp_dir dir(true);
    auto p = geometry();
    p.space_group_number = 0;                           // reported and used as 1
    p.detector_axes = {1, 0, 0, 0.2f, 1, 0, 0, 0, 1};  // y not perpendicular to x
    write_xparm(p);
    write_tables();
    std::ofstream("REZOR.tmp") << "left over";
    const run_output r = run(arguments());
    ASSERT_FALSE(r.failed) << r.message;
    const std::string lp = read_file("REZOR.LP");
    EXPECT_FALSE(fs::exists("REZOR.tmp"));

    // Several lines hold derived values. The trusted pixels are 120 x 100 less the 4 rows of 120
    // marked -3: 12000 - 480 = 11520, with the gap between the segments still counted. The y axis
    // (0.2, 1, 0) divided by its length 1.0198 gives 0.19612 and 0.98058. The last scenario starts
    // at 90 and turns by 90, hence 90.0...180.0.
    for (const std::string& l : {
             std::string("\n ***** REZOR ***** (VERSION Jan 19, 2025  BUILT=20250327)  "),
             std::string("\n SPACE_GROUP_NUMBER=    1\n"),
             std::string("\n FRIEDEL'S_LAW=TRUE \n"),
             std::string("\n ROTATION_AXIS=  1.000000  0.000000  0.000000\n"),
             std::string("\n STARTING_ANGLE=     0.000     STARTING_FRAME=       1\n"),
             std::string("\n INCIDENT_BEAM_DIRECTION=  0.000000  0.000000  1.000000\n"),
             std::string("\n NUMBER OF UNIQUE REFLECTIONS IN REFERENCE_DATA_SET        0\n"),
             std::string("\n NUMBER OF TRUSTED PIXELS ON DETECTOR SURFACE    11520\n"),
             std::string("\n NX=   120  NY=   100    QX=  0.600000  QY=  0.600000\n"),
             // y keeps its direction; x is turned perpendicular to it
             std::string("\n DIRECTION_OF_DETECTOR_X-AXIS=   0.98058  -0.19612   0.00000\n"),
             std::string("\n DIRECTION_OF_DETECTOR_Y-AXIS=   0.19612   0.98058   0.00000\n"),
             std::string("\n PARAMETERS FOR SEGMENT #    2\n"),
             std::string("\n  SEGMENT ORIGIN (PIXELS) AT             0.00      0.00\n"),
             std::string("\n *****  1 EQUIVALENT POSITIONS IN SPACE GROUP #  1 *****\n"),
             std::string("GUIDE FOR OPTIMAL SELECTION OF DATA COLLECTION STRATEGY"),
             std::string("DETAILED REPORT FOR EACH DATA COLLECTION SCENARIO"),
             std::string("\n                    TOTAL ROTATION RANGE =   90.00 degrees\n"),
             std::string("\n COMPLETENESS OF DATA COLLECTED IN THE OSCILLATION RANGE  90.0...180.0 DEGREES\n"),
             std::string("\n cpu time used "),
         })
        EXPECT_TRUE(has(lp, l)) << l;
    // The guide and the head go to standard output as well; the equivalent positions and the
    // detailed tables do not.
    EXPECT_TRUE(has(r.out, "GUIDE FOR OPTIMAL SELECTION"));
    // The head is echoed with its segments, so the two absences checked below are not due to an
    // empty output.
    EXPECT_TRUE(has(r.out, " PARAMETERS FOR SEGMENT #    1"));
    EXPECT_FALSE(has(r.out, "DETAILED REPORT"));
    EXPECT_FALSE(has(r.out, "EQUIVALENT POSITIONS"));

    // Without shells: one shell, at the limit the trusted pixels reach.
    const std::size_t at = lp.find(" HIGH RESOLUTION LIMIT OF REFLECTIONS");
    ASSERT_NE(at, std::string::npos);
    // The label is 37 characters long, so the number starts right behind it.
    const float dlim = std::stof(lp.substr(at + 37, 10));
    const std::size_t table = lp.find(" RESOLUTION       NUMBER OF UNIQUE POSSIBLE REFLECTIONS\n");
    ASSERT_NE(table, std::string::npos);
    std::istringstream shells(lp.substr(table + 57));
    float d = 0;
    long long possible = 0;
    shells >> d >> possible;
    EXPECT_FLOAT_EQ(d, dlim) << "one shell at dlim";
    // A wide margin: 2.1 V / d^3 for this cell of 141008 cubic Angstrom in P1 is roughly 80000 at
    // the limit reached here.
    EXPECT_GT(possible, 1000);
    // The far corner lies about 46.6 mm from the beam at a distance of 60 mm. That is a scattering
    // angle near 38 degrees and, at 1 A, a limit of about 1.5 A.
    EXPECT_GT(dlim, 1.0f);
    EXPECT_TRUE(has(lp.substr(table), std::to_string(possible) + "\n\n\n")) << "and no other";
    // Each of the two guide lines names a start, the range, completeness and multiplicity.
    const std::size_t g = lp.find(" spindle_angle       range          of data (%)        measurements\n\n");
    ASSERT_NE(g, std::string::npos);
    std::istringstream guide(lp.substr(g + 68));
    // The guide has one line for each total range, not for each of the 6 scenarios, so two lines
    // are read from three starts and two ranges.
    for (float range : {30.0f, 90.0f}) {
        float start = -1, r2 = 0, completeness = -1, multiplicity = -1;
        guide >> start >> r2 >> completeness >> multiplicity;
        EXPECT_FLOAT_EQ(r2, range);
        EXPECT_GT(completeness, 1.0f);
        // Each observed reflection has been measured at least once, so the average cannot fall
        // below 1.
        EXPECT_GE(multiplicity, 1.0f);
    }
}

// Gives limits that the detector can and cannot reach and adds old data, which brings extra rows
// into the detailed tables. The directory is then used again for runs without usable old data.
TEST(Rezor, ShellsAndTheOldDataSet)
{
    qem::testing::temp_dir dir(true);
    write_xparm(geometry());
    write_tables();
    std::ofstream("OLD.HKL") << "!FORMAT=QEM_ASCII MERGE=TRUE FRIEDEL'S_LAW=TRUE\n!END_OF_HEADER\n"
                                "  1 2 3 10.0 1.0\n -1 2 3 10.0 1.0\n  2 0 0 10.0 1.0\n  4 4 4 1.0 -1.0\n!END_OF_DATA\n";
    rezor_arguments a = arguments();
    // 0.5 A lies beyond the detector's reach of about 1.5 A, so the last shell ends at that value
    // instead, and the limits before it appear as given.
    a.resolution_shells = {20.0f, 8.0f, 4.0f, 0.5f};
    a.reference_data_set = "OLD.HKL";
    const run_output r = run(a);
    ASSERT_FALSE(r.failed) << r.message;
    const std::string lp = read_file("REZOR.LP");
    // -1 2 3 is equivalent to 1 2 3 under the twofold axes and Friedel's law, and 4 4 4 has a
    // negative sigma, which leaves 1 2 3 and 2 0 0.
    EXPECT_TRUE(has(lp, "\n NUMBER OF UNIQUE REFLECTIONS IN REFERENCE_DATA_SET        2\n"));
    EXPECT_TRUE(has(lp, "\n SPACE_GROUP_NUMBER=   19\n"));
    EXPECT_TRUE(has(lp, "\n    20.00                    "));
    EXPECT_TRUE(has(lp, "\n     8.00                    "));
    EXPECT_TRUE(has(lp, "\n     4.00                    "));
    EXPECT_TRUE(has(lp, "\n" + std::string(12, ' ') + "  20.00    8.00    4.00 "));
    EXPECT_TRUE(has(lp, "\n   OLD DATA "));
    EXPECT_TRUE(has(lp, "\n NEW and OLD "));
    EXPECT_FALSE(has(lp, "WARNING"));

    // A missing or empty old data set is no failure, but a warning.
    std::ofstream("EMPTY.HKL").close();
    for (const char* name : {"NOT-THERE.HKL", "EMPTY.HKL"}) {
        a.reference_data_set = name;
        const run_output missing = run(a);
        EXPECT_FALSE(missing.failed) << missing.message;
        // Each run writes REZOR.LP anew, so it is read again here; `lp` still holds the first
        // report.
        const std::string missing_lp = read_file("REZOR.LP");
        EXPECT_TRUE(has(missing_lp, "REFERENCE_DATA_SET        0\n"));
        EXPECT_TRUE(has(missing_lp, "\n\n !!! WARNING !!! EMPTY OR NON-EXISTING REFERENCE DATA SET\n\n")) << name;
    }
}

// Each case starts from input that would succeed and breaks one thing. The expected line must turn
// up unchanged as the message, on standard output and in the report.
TEST(Rezor, FatalEndsWriteTheirLineToReportAndStandardOutput)
{
    using qem::toolkit::diffraction_parameters;
    const std::string xparm = " !!! ERROR !!! CANNOT OPEN \"XPARM.QEM\"";
    const std::string tables = " !!! ERROR !!! CANNOT READ \"X,Y-CORRECTIONS.cbf\"";
    struct {
        const char* name;
        // An empty function means no change. This one acts before XPARM.QEM is written, for values
        // the file can carry.
        std::function<void(diffraction_parameters&)> edit_geometry;
        // Acts after all files exist, so it can remove, replace or edit them, also with text the
        // writer would not produce.
        std::function<void()> edit_files;
        std::function<void(rezor_arguments&)> edit_arguments;
        // Compared in full, with values as the step prints them: an axis of 2147483647 comes back
        // as 2147483648, the nearest number in single precision.
        std::string line;
    } cases[] = {
        {"no XPARM.QEM", {}, [] { fs::remove("XPARM.QEM"); }, {}, xparm},
        {"line 1 without the marker", {}, [] {
             std::string t = read_file("XPARM.QEM");
             // Replaces the text up to the first line end and keeps the line end, so the remaining
             // lines stay where the reader expects them.
             t.replace(0, t.find('\n'), " GXPARM");
             std::ofstream("XPARM.QEM") << t;
         }, {}, xparm},
        {"pixel size", [](diffraction_parameters& p) { p.qy = 0; }, {}, {}, " !!! ERROR !!! ILLEGAL PARAMETER VALUES \"QX\" OR \"QY\""},
        {"a cell axis of no crystal", {}, [] { replace_line("XPARM.QEM", 4, "  2147483647 0 0"); }, {},
         " !!! ERROR !!! ILLEGAL VALUE IN XPARM.QEM: UNIT_CELL_A-AXIS= LENGTH 2147483648 (ABOVE 10000)"},
        {"a wavelength that is no number", {}, [] { replace_line("XPARM.QEM", 2, " NaN 0 0 1"); }, {},
         " !!! ERROR !!! ILLEGAL VALUE IN XPARM.QEM: X-RAY_WAVELENGTH= nan (NOT FINITE)"},
        {"a simulation too large for any crystal",
         [](diffraction_parameters& p) {
             // 9000 passes the axis limit of 10000, so the work limit has to stop this case.
             // 1.0e11 divided by 6 scenarios plus 4 operators allows 1.0e10 reflections, and the
             // half sphere of this cell holds about 4e11.
             p.cell = {9000, 9000, 9000, 90, 90, 90};
             p.cell_axes = {9000, 0, 0, 0, 9000, 0, 0, 0, 9000};
         },
         {}, {}, " !!! ERROR !!! TOO MANY REFLECTIONS TO SIMULATE: MORE THAN 10000000000 FOR 6 SCENARIOS"},
        {"left-handed cell axes", [](diffraction_parameters& p) { p.cell_axes[8] = -63.9f; }, {}, {},
         " !!! ERROR !!! ILLEGAL CELL PARAMETERS"},
        {"space group out of range", [](diffraction_parameters& p) { p.space_group_number = 231; }, {}, {},
         " !!! ERROR !!! ILLEGAL SPACE GROUP NUMBER"},
        {"cell not of the space group", [](diffraction_parameters& p) { p.space_group_number = 75; }, {}, {},
         " !!! ERROR !!! ILLEGAL SPACE GROUP NUMBER"},
        {"beam along the rotation axis", [](diffraction_parameters& p) { p.incident_beam = {2, 0, 0}; }, {}, {},
         " !!! ERROR !!! ILLEGAL ROTATION AXIS OR DIRECT BEAM"},
        {"no wavelength", [](diffraction_parameters& p) { p.wavelength = 0; }, {}, {},
         " !!! ERROR !!! ILLEGAL ROTATION AXIS OR DIRECT BEAM"},
        {"detector axes parallel", [](diffraction_parameters& p) { p.detector_axes = {0, 1, 0, 0, 1, 0, 0, 0, 1}; }, {}, {},
         " !!! ERROR !!! ILLEGAL DETECTOR ORIENTATION"},
        {"segment axes parallel", [](diffraction_parameters& p) { p.segments[1].axes = {1, 0, 0, 1, 0, 0, 0, 0, 1}; }, {},
         {}, " !!! ERROR !!! ILLEGAL DETECTOR ORIENTATION"},
        {"no Y-CORRECTIONS.cbf", {}, [] { fs::remove("Y-CORRECTIONS.cbf"); }, {}, tables},
        {"BKGPIX.cbf of another detector", {}, [] { write_tables(nx, ny - 4); }, {},
         " !!! ERROR !!! CANNOT READ \"BKGPIX.cbf\""},
        {"starting angles decreasing", {}, {}, [](rezor_arguments& a) { a.starting_angles = {10, 0, 5}; },
         " !!! ERROR !!! ILLEGAL PARAMETERS FOR STARTING PHI-VALUES"},
        {"starting angle step zero", {}, {}, [](rezor_arguments& a) { a.starting_angles = {0, 180, 0}; },
         " !!! ERROR !!! ILLEGAL PARAMETERS FOR STARTING PHI-VALUES"},
        {"ranges decreasing", {}, {}, [](rezor_arguments& a) { a.total_ranges = {90, 30, 30}; },
         " !!! ERROR !!! ILLEGAL PARAMETERS FOR OSCILLATION RANGES"},
        {"old data of another format", {}, [] { std::ofstream("OLD.HKL") << " 1 2 3 10.0 1.0\n"; },
         [](rezor_arguments& a) { a.reference_data_set = "OLD.HKL"; }, " !!! ERROR !!! OLD DATA MUST HAVE QEM_ASCII FORMAT"},
        {"old data with Friedel's law", {}, [] {
             std::ofstream("OLD.HKL") << "!FORMAT=QEM_ASCII FRIEDEL'S_LAW=TRUE\n!END_OF_HEADER\n 1 2 3 10.0 1.0\n";
         }, [](rezor_arguments& a) { a.reference_data_set = "OLD.HKL"; a.anomalous = true; },
         " !!! ERROR !!! OLD DATA MUST HAVE FRIEDEL'S_LAW=FALSE"},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so no removed or altered file carries over to the next.
        qem::testing::temp_dir dir(true);
        auto p = geometry();
        if (c.edit_geometry) c.edit_geometry(p);
        write_xparm(p);
        write_tables();
        // Has to follow both writers, which would otherwise overwrite the change.
        if (c.edit_files) c.edit_files();
        rezor_arguments a = arguments();
        if (c.edit_arguments) c.edit_arguments(a);
        const run_output r = run(a);
        EXPECT_TRUE(r.failed) << c.name;
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_TRUE(r.reported) << c.name;
        EXPECT_EQ(r.message, c.line) << c.name;
        EXPECT_TRUE(has(r.out, c.line + "\n")) << c.name;
        EXPECT_TRUE(has(read_file("REZOR.LP"), c.line + "\n")) << c.name;
        // The temporary file must be gone after a fatal end too, not just after a complete run.
        EXPECT_FALSE(fs::exists("REZOR.tmp")) << c.name;
    }
}

// A cell as long as those of virus crystals is simulated.
TEST(Rezor, LongAxisOfAVirusCrystalIsSimulated)
{
    qem::testing::temp_dir dir(true);
    auto p = geometry();
    // With the identity as the only operator, the unique reflections are simply half of those in
    // the sphere, which makes the count easy to predict.
    p.space_group_number = 1;
    p.cell[0] = 1500;
    p.cell_axes[0] = 1500;
    write_xparm(p);
    write_tables();
    rezor_arguments a = arguments();
    // Stopping at 4 A keeps the run short and h within 1500 / 4 = 375, inside the +-511 at which
    // the index bounds would be cut.
    a.resolution_shells = {10.0f, 4.0f};
    const run_output r = run(a);
    ASSERT_FALSE(r.failed) << r.message;
    const std::string lp = read_file("REZOR.LP");
    EXPECT_TRUE(has(lp, "\n UNIT_CELL_CONSTANTS=  1500.00    51.80    63.90"));
    const std::size_t table = lp.find(" RESOLUTION       NUMBER OF UNIQUE POSSIBLE REFLECTIONS\n");
    ASSERT_NE(table, std::string::npos);
    std::istringstream shells(lp.substr(table + 57));
    float d = 0;
    long long low = 0, high = 0;
    shells >> d >> low >> d >> high;
    // In P1 with Friedel's law the unique reflections are those of a half sphere: 2.1 V / d^3.
    const double expected = 2.0 * 3.14159265 / 3 * 1500.0 * 51.8 * 63.9 / (4.0 * 4.0 * 4.0);
    // The shells hold separate counts, so their sum is compared: about 162480 reflections. The 2
    // percent allows for lattice points near the surface of the sphere, where the volume formula
    // is not exact.
    EXPECT_NEAR(static_cast<double>(low + high), expected, 0.02 * expected);
}

// Converts a filled parameter set without running the step, so no directory or file is needed.
TEST(Rezor, ArgumentsFromTheParameterSet)
{
    qem::control::job_parameter_set set;
    set.friedels_law = qem::control::logical_true;  // FRIEDEL'S_LAW=FALSE
    // The count decides, not the contents: the third limit set below must not appear in the
    // result.
    set.resolution_shell_count = 2;
    set.resolution_shells[0] = 6;
    set.resolution_shells[1] = 3;
    set.resolution_shells[2] = 2;
    // The field is padded with blanks to 512 characters. The blanks at both ends are removed,
    // while the one inside the name stays.
    set.reference_data_set = qem::fixed("  old data.hkl", 512);
    set.minimum_zeta = 0.2f;
    set.starting_angles_of_spindle_rotation = {5, 50, 5};
    set.total_spindle_rotation_ranges = {10, 20, 10};
    const rezor_arguments a = rezor_arguments_from(set, version);
    EXPECT_TRUE(a.anomalous);
    EXPECT_EQ(a.resolution_shells, (std::vector<float>{6, 3}));
    EXPECT_EQ(a.reference_data_set, "old data.hkl");
    EXPECT_FLOAT_EQ(a.minimum_zeta, 0.2f);
    EXPECT_EQ(a.starting_angles, (std::array<float, 3>{5, 50, 5}));
    EXPECT_EQ(a.total_ranges, (std::array<float, 3>{10, 20, 10}));
    set.friedels_law = qem::control::logical_false;
    EXPECT_FALSE(rezor_arguments_from(set, version).anomalous);
}

TEST(Rezor, ReportThatCannotBeCreatedEndsWithStatusOne)
{
    qem::testing::temp_dir dir(true);
    write_xparm(geometry());
    write_tables();
    // A directory under the report's name makes opening it for writing fail whatever the user's
    // permissions; the file put inside keeps the directory from being removed as an empty one.
    fs::create_directory("REZOR.LP");
    std::ofstream("REZOR.LP/keep") << "x";
    const run_output r = run(arguments());
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.message, " !!! ERROR !!! CANNOT OPEN PRINTER");
    // With no report to write to, standard output is the one place left for the line.
    EXPECT_TRUE(has(r.out, " !!! ERROR !!! CANNOT OPEN PRINTER\n"));
}

// A process that may open no more files is told so at the report, its first file.
TEST(Rezor, NoFreeFileDescriptorEndsAtTheReport)
{
    if (!qem::testing::descriptor_limit_usable) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    qem::testing::temp_dir dir(true);
    write_xparm(geometry());
    write_tables();
    // The arguments and the plugin are made beforehand, so that inside the call the report is the
    // first to ask for a descriptor.
    const rezor_arguments a = arguments();
    qem::frames::data_plugin plugin;
    const run_output r = qem::testing::run_captured([&] {
        // Lives within the lambda only. The descriptors are free again when it returns, before the
        // checks below look at the directory.
        const qem::testing::no_free_descriptors no_descriptors;
        // A failure here leaves the lambda without running the step, and the checks after it then
        // fail as well.
        ASSERT_TRUE(no_descriptors.active());
        rezor(a, plugin);
    });
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.message, " !!! ERROR !!! CANNOT ALLOCATE DEVICE UNIT NUMBERS");
    EXPECT_TRUE(has(r.out, " !!! ERROR !!! CANNOT ALLOCATE DEVICE UNIT NUMBERS\n"));
    EXPECT_FALSE(fs::exists("REZOR.LP"));
}

// Covers the way from QEM.INP through qem_par to the step, first with a complete input and then
// with a file missing.
TEST(Rezor, QemParRunsTheStepAlone)
{
    qem::testing::temp_dir dir(true);
    write_xparm(geometry());
    write_tables();
    // These angles differ from the defaults, so the report shows that they were passed on. The
    // starts are 0, 30 and 60 and the ranges 45 and 90, and the last scenario runs from 60 to 60 +
    // 90 = 150.
    dir.write("QEM.INP",
              "JOB= REZOR OVERLOAD= 1\n"
              "X-RAY_WAVELENGTH= 1 DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n"
              "STARTING_ANGLES_OF_SPINDLE_ROTATION= 0 60 30  TOTAL_SPINDLE_ROTATION_RANGES= 45 90 45\n"
              "RESOLUTION_SHELLS= 10 5 3\n");
    const auto r = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string lp = dir.read("REZOR.LP");
    EXPECT_TRUE(has(lp, "GUIDE FOR OPTIMAL SELECTION OF DATA COLLECTION STRATEGY"));
    EXPECT_TRUE(has(lp, "\n COMPLETENESS OF DATA COLLECTED IN THE OSCILLATION RANGE  60.0...150.0 DEGREES\n"));
    EXPECT_TRUE(has(lp, "\n" + std::string(12, ' ') + "  10.00    5.00    3.00 "));

    // The second input leaves out the angles and shells, so the defaults apply; the run ends
    // because of the image removed next.
    dir.write("QEM.INP", "JOB= REZOR OVERLOAD= 1\nX-RAY_WAVELENGTH= 1 DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n");
    fs::remove(dir / "BKGPIX.cbf");
    const auto failed = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    // The fatal end of the step has to become the exit status of the whole program.
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(has(failed.output, " !!! ERROR !!! CANNOT READ \"BKGPIX.cbf\"\n")) << failed.output;
}
