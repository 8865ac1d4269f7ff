// The correction step's entry: report head, echo of the input, header checks, the arguments
// taken from the run's parameters, and the exit of qem_par.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "correction/correct.hpp"
#include "formats/tests/vivovadod_hkl_fixtures.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"

namespace {

using qem::correction::correct;
using qem::correction::correct_arguments;
using namespace qem::formats::testing;

// The arguments whose echo tools/gen_correct_echo_golden.py writes.
correct_arguments golden_arguments()
{
    // Every value here shows up in the echo that is compared line by line with echo_golden.txt, so
    // changing one means changing the generator and its output as well. Most tests below start
    // from this set too and alter a field or two.
    correct_arguments a;
    a.threads = 2;
    // The text has 28 characters in a field 40 wide. The report head must close its parenthesis
    // right behind the 28th, so the padding may not reach the printed line.
    a.version = qem::fixed("Jan 19, 2025  BUILT=20250327", 40);
    a.reference_data_set = qem::fixed("old/QEM_ASCII.HKL", 512);
    a.fit_b_factor_to_reference_data_set = "TRUE  ";
    a.data_range_first = 1;
    a.data_range_last = 30;
    a.exclude_data_range = {{5, 6}, {20, 22}};
    a.overload = 1048500;
    a.minpk = 80;
    a.wfac1 = 1.5f;
    a.include_resolution_range = {25.0f, 1.5f};
    a.fraction_of_polarization = 0.99f;
    a.polarization_plane_normal = {0, 1, 0};
    a.air = 0.00123f;
    a.silicon = 3.5f;
    a.sensor_thickness = 0.32f;
    a.minimum_zeta = 0.08f;
    a.maximum_error_of_spot_position = 2.5f;
    a.maximum_error_of_spindle_position = 1.75f;
    a.minimum_i_over_sigma = 2.0f;
    a.reflections_per_correction_factor = 60;
    a.snrc = 0.2f;
    a.strict_absorption_correction = true;
    a.corrections = qem::fixed(" DECAY MODULATION ABSORPTION ", 80);
    a.test_resolution_range = {8.0f, 4.0f};
    a.min_rfl_rmeas = 40;
    a.max_fac_rmeas = 1.8f;
    a.refine = qem::fixed(" POSITION BEAM ORIENTATION CELL", 80);
    // The squared length is 0.998001 + 0.001998 + 0.000004, a unit vector to rounding. It differs
    // from the axis 1 0 0 in the header of the reflection file, so a report line tells which of
    // the two was used.
    a.rotation_axis = {0.999f, 0.0447f, -0.002f};
    a.detector_distance = 150.0f;
    a.friedels_law_false = true;
    a.exclude_resolution_range = {{3.7f, 3.6f}};
    a.segment_count = 1;
    // One entry per segment, in step with segment_count; the blank field stands for a segment
    // without a REFINE choice of its own.
    a.refine_segment = {std::string(80, ' ')};
    return a;
}

std::vector<std::string> lines_of(const std::string& text)
{
    // Blank lines stay as empty strings, but a final newline adds no extra entry. So back() on the
    // result is the last line written, which the failure tests rely on.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Runs the step in a fresh directory holding `files`; returns the report and the error line.
struct step_run {
    std::vector<std::string> report;
    // First line of the fatal error, with its leading blanks; empty when the step ended normally,
    // so a comparison with an expected message also fails on an unexpected success.
    std::string error;
    bool earlier_result_kept = false;  // QEM_ASCII.HKL of an earlier run, unchanged
};

step_run run_step(const correct_arguments& a, const std::vector<std::pair<std::string, std::string>>& files)
{
    // The step is handed no directory and opens its files by bare name, so the fresh directory has
    // to be the current one. The tests that start qem_par pass the path instead.
    qem::testing::temp_dir dir(true);
    for (const auto& [name, text] : files) dir.write(name, text);
    // Written after the caller's files, as a marker: whether this exact text survives tells
    // whether the step has touched the result file.
    dir.write("QEM_ASCII.HKL", "an earlier run's result\n");
    step_run r;
    try {
        correct(a);
    } catch (const qem::fatal_error& e) {
        // A fatal error that leaves the step must already have been written to the report. The
        // check is an EXPECT because ASSERT macros return without a value and do not compile in a
        // function that returns a step_run.
        EXPECT_TRUE(e.reported());
        EXPECT_EQ(e.exit_code(), 1);
        r.error = e.lines().front();
    }
    r.report = lines_of(dir.read("VODIDAZ.LP"));
    r.earlier_result_kept = dir.read("QEM_ASCII.HKL") == "an earlier run's result\n";
    return r;
}

TEST(CorrectStep, ReportHeadAndEchoOfTheInput)
{
    const step_run r = run_step(golden_arguments(), {{"VIVOVADOD.HKL", one_segment_header + one_segment_data}});
    std::ifstream golden(std::string(QEM_TEST_DATA) + "/echo_golden.txt");
    // The head is built here and not read from the golden file because it carries the current
    // date. The golden lines follow directly after these five.
    std::vector<std::string> expected = {
        "", " ***** VODIDAZ ***** (VERSION Jan 19, 2025  BUILT=20250327)  " + qem::toolkit::date_text(), "",
        " INPUT PARAMETER VALUES", " ----------------------"};
    for (std::string l; std::getline(golden, l);) expected.push_back(l);
    // Guards against a golden file that is missing or cut short: with only the five head lines
    // left, the comparison below would pass without testing the echo.
    ASSERT_GT(expected.size(), 40u);
    // The report goes on after the echo, so only its beginning is compared; the size must be known
    // first because the loop indexes the report by the expected lines.
    ASSERT_GE(r.report.size(), expected.size()) << r.error;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.report[i], expected[i]) << "report line " << i + 1;
    // The counterpart of the failure tests: a run that succeeds does replace the earlier result.
    EXPECT_FALSE(r.earlier_result_kept);
}

TEST(CorrectStep, FixedGeometryComesFromTheInput)
{
    correct_arguments a = golden_arguments();
    a.refine = qem::fixed(" AXIS BEAM", 80);  // the distance is not refined: QEM.INP's value holds
    const step_run r = run_step(a, {{"VIVOVADOD.HKL", one_segment_header + one_segment_data}});
    // Matches a whole report line, blanks included, so the width and decimals of the printed
    // numbers are tested along with their values.
    auto has = [&](const std::string& line) {
        return std::find(r.report.begin(), r.report.end(), line) != r.report.end();
    };
    // The argument says 150 and the header of the reflection file 100, so this line can only come
    // from the argument.
    EXPECT_TRUE(has(" DETECTOR_DISTANCE=   150.000")) << r.error;
    // AXIS is among the refined items, so here the header's axis holds and not the 0.999 0.0447
    // -0.002 of the arguments.
    EXPECT_TRUE(has(" ROTATION_AXIS=  1.000000  0.000000  0.000000"));
}

TEST(CorrectStep, FailuresEndTheStepWithTheirMessage)
{
    struct failure_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string error;
    };
    const failure_case cases[] = {
        {"no VIVOVADOD.HKL", {}, " !!! ERROR !!! CANNOT READ \"VIVOVADOD.HKL\""},
        {"a header that lacks a value",
         {{"VIVOVADOD.HKL", replaced(one_segment_header, "!X-RAY_WAVELENGTH=  1.000000\n", "")}},
         " !!! ERROR !!! MISSING PARAMETERS OR DISALLOWED VALUES ON \"VIVOVADOD.HKL\""},
        {"a segment plane through the crystal",
         {{"VIVOVADOD.HKL", replaced(one_segment_header, "DETECTOR_DISTANCE=   100.000", "DETECTOR_DISTANCE=     0.000")}},
         " !!! ERROR !!! MISSING PARAMETERS OR DISALLOWED VALUES ON \"VIVOVADOD.HKL\""},
    };
    for (const failure_case& c : cases) {
        const step_run r = run_step(golden_arguments(), c.files);
        EXPECT_EQ(r.error, c.error) << c.what;
        ASSERT_FALSE(r.report.empty()) << c.what;
        // The message has to be the last line of the report, with nothing written after the
        // failure.
        EXPECT_EQ(r.report.back(), c.error) << c.what;
        // The run failed before its own result was complete: the earlier one is not lost.
        EXPECT_TRUE(r.earlier_result_kept) << c.what;
    }
}

// Header values that read but that no experiment has are refused by name before they trap or
// reach QEM_ASCII.HKL; records with impossible angles or correlation are skipped as unusable;
// a file cut at a line boundary is refused rather than taken for a smaller data set.
TEST(CorrectStep, AbsurdVivovadodHklValuesAreRefusedByName)
{
    const std::string illegal = " !!! ERROR !!! ILLEGAL VALUE IN \"VIVOVADOD.HKL\": ";
    // Changes one header value and appends intact data, so that the altered value is the only
    // reason for a refusal.
    const auto header_with = [](const std::string& what, const std::string& by) {
        return replaced(one_segment_header, what, by) + one_segment_data;
    };
    struct header_case {
        const char* what;
        std::string file;
        std::string error;
    };
    // The expected messages show the number as it was read, not the text of the file: 1e9 comes
    // back as 1e+09 and -1e3 as -1000. Each also names the limit, so moving a limit in the reader
    // means editing the message here.
    const header_case cases[] = {
        {"wavelength 0", header_with("!X-RAY_WAVELENGTH=  1.000000", "!X-RAY_WAVELENGTH= 0"),
         illegal + "X-RAY_WAVELENGTH= 0 (NOT POSITIVE)"},
        {"wavelength 1e9", header_with("!X-RAY_WAVELENGTH=  1.000000", "!X-RAY_WAVELENGTH= 1e9"),
         illegal + "X-RAY_WAVELENGTH= 1e+09 (OUTSIDE 0.001...100)"},
        {"starting angle", header_with("!STARTING_ANGLE=     0.000", "!STARTING_ANGLE= -1e30"),
         illegal + "STARTING_ANGLE= -1e+30 (BEYOND +-1000000)"},
        {"pixel size", header_with("QX=  0.172000", "QX= 1e-30"), illegal + "QX= 1e-30 (OUTSIDE 0.0001...100)"},
        {"rotation axis", header_with("!ROTATION_AXIS=  1.000000", "!ROTATION_AXIS= 1e30"),
         illegal + "ROTATION_AXIS= COMPONENT 1e+30 (BEYOND +-1000000)"},
        {"cell", header_with("!UNIT_CELL_CONSTANTS=    42.611", "!UNIT_CELL_CONSTANTS= 1e30"),
         illegal + "UNIT_CELL_CONSTANTS= 1e+30 (ABOVE 10000)"},
        {"beam divergence", header_with("!BEAM_DIVERGENCE_E.S.D.=     0.067", "!BEAM_DIVERGENCE_E.S.D.= 1e30"),
         illegal + "BEAM_DIVERGENCE_E.S.D.= 1e+30 (ABOVE 180)"},
        {"reflecting range", header_with("!REFLECTING_RANGE_E.S.D.=     0.191", "!REFLECTING_RANGE_E.S.D.= 200"),
         illegal + "REFLECTING_RANGE_E.S.D.= 200 (ABOVE 180)"},
        {"variance model a", header_with("!VARIANCE_MODEL=  4.000E+00  1.000E-04", "!VARIANCE_MODEL= 1e30 1e30"),
         illegal + "VARIANCE_MODEL= 1e+30 (FIRST VALUE ABOVE 10000)"},
        {"variance model b", header_with("!VARIANCE_MODEL=  4.000E+00  1.000E-04", "!VARIANCE_MODEL= 4 -1e3"),
         illegal + "VARIANCE_MODEL= -1000 (SECOND VALUE BEYOND +-100)"},
        {"cut at a line boundary", one_segment_header + replaced(one_segment_data, "!END_OF_DATA\n", ""),
         "  !!! ERROR !!! INCOMPLETE FILE \"VIVOVADOD.HKL\" (NO !END_OF_DATA LINE)"},
    };
    for (const header_case& c : cases) {
        const step_run r = run_step(golden_arguments(), {{"VIVOVADOD.HKL", c.file}});
        EXPECT_EQ(r.error, c.error) << c.what;
        ASSERT_FALSE(r.report.empty()) << c.what;
        EXPECT_EQ(r.report.back(), c.error) << c.what;
        EXPECT_TRUE(r.earlier_result_kept) << c.what;
    }
    // REMOVE.HKL that lists every reflection leaves nothing to scale.
    correct_arguments with_group = golden_arguments();
    with_group.space_group_number = 1;  // REMOVE.HKL counts only with a space group given
    with_group.unit_cell_constants = {42.611f, 51.803f, 63.916f, 89.994f, 89.972f, 89.996f};
    // REMOVE.HKL names the single record of the data by its indices h k l. The record is accepted
    // first and removed afterwards, hence a different message from the one for unusable records
    // below.
    const step_run removed = run_step(with_group, {{"VIVOVADOD.HKL", one_segment_header + one_segment_data},
                                                   {"REMOVE.HKL", "-21 7 9\n"}});
    EXPECT_EQ(removed.error,
              " !!! ERROR !!! EVERY ACCEPTED REFLECTION IS LISTED IN \"REMOVE.HKL\": NONE IS LEFT TO SCALE");
    EXPECT_TRUE(removed.earlier_result_kept);
    // The one record, with an impossible value, is skipped: none is left.
    const std::string unusable = " !!! WARNING !!! SKIPPING UNUSABLE RECORD OF \"VIVOVADOD.HKL\".";
    // Each pattern includes a neighbouring item to pin down the field that is meant: "0.01
    // -134.66" alters the 0.01, while "-134.66 30.74" alters the -134.66 beside it.
    for (const auto& [what, by] : std::vector<std::pair<std::string, std::string>>{
             {"-68.08 0.01", "1e30 0.01"},
             {"0.01 -134.66", "1e30 -134.66"},
             {"-134.66 30.74", "-1e30 30.74"},
             {"30.74 32.24", "1e30 32.24"},
             {"32.24 1 ", "-1e30 1 "},
             {"92.55252 93", "92.55252 99999"}}) {
        const step_run r =
            run_step(golden_arguments(), {{"VIVOVADOD.HKL", one_segment_header + replaced(one_segment_data, what, by)}});
        // Skipping a record is only a warning. The step ends here because the file held one record
        // and none remains.
        EXPECT_EQ(r.error, "  !!! ERROR !!! 0 REFLECTION ACCEPTED FROM \"VIVOVADOD.HKL\"") << by;
        EXPECT_NE(std::find(r.report.begin(), r.report.end(), unusable), r.report.end()) << by;
    }
}

// A process that may open no more files is told so at the report, its first file; the earlier
// result stays.
TEST(CorrectStep, NoFreeFileDescriptorEndsAtTheReport)
{
    if (!qem::testing::descriptor_limit_usable) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    qem::testing::temp_dir dir(true);
    dir.write("VIVOVADOD.HKL", one_segment_header + one_segment_data);
    dir.write("QEM_ASCII.HKL", "an earlier run's result\n");
    const correct_arguments a = golden_arguments();
    std::optional<qem::fatal_error> error;
    try {
        // Declared inside the try block so that unwinding releases the descriptors before the
        // handler runs; the checks below have to open files again.
        const qem::testing::no_free_descriptors no_descriptors;
        // If the descriptors could not be used up, the step is not run, error stays empty and the
        // ASSERT below fails, so the test cannot pass without having tested anything.
        if (no_descriptors.active()) correct(a);
    } catch (const qem::fatal_error& e) {
        error = e;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->lines(), std::vector<std::string>{" !!! ERROR !!! CANNOT ALLOCATE DEVICE UNIT NUMBERS"});
    EXPECT_EQ(error->exit_code(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "VODIDAZ.LP"));
    EXPECT_EQ(dir.read("QEM_ASCII.HKL"), "an earlier run's result\n");
}

TEST(CorrectStep, ArgumentsFromTheRunParameters)
{
    qem::control::job_parameter_set set;
    // The run control keeps the cell axes by component: a x, b x, c x, a y, ...
    set.cell_axes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    set.friedels_law = qem::control::logical_true;
    // The two entries differ on purpose: the argument must come out true, which reading the second
    // entry would not give.
    set.strict_absorption_correction = {qem::control::logical_true, qem::control::logical_false};
    // Only the second segment gets a REFINE text. This shows that segments keep their order and
    // that one without a text still yields a field of 80 characters.
    set.segments.resize(2);
    set.segments[1].refine = " POSITION";
    const correct_arguments a = qem::correction::correct_arguments_from(set, 3, "V");
    // The transpose of the input: the first axis takes elements 0, 3 and 6, which are 1, 4, 7. The
    // nine distinct values make any mix-up visible.
    const std::array<float, 9> axes = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    EXPECT_EQ(a.cell_axes, axes);
    EXPECT_TRUE(a.friedels_law_false);
    EXPECT_TRUE(a.strict_absorption_correction);
    EXPECT_EQ(a.threads, 3);
    EXPECT_EQ(a.version.size(), 40u);
    EXPECT_EQ(a.segment_count, 2);
    ASSERT_EQ(a.refine_segment.size(), 2u);
    EXPECT_EQ(a.refine_segment[1], qem::fixed(" POSITION", 80));
    EXPECT_EQ(a.refine_segment[0].size(), 80u);
}

TEST(CorrectStep, QemParEndsWithStatusOneOnABadHeader)
{
    qem::testing::temp_dir dir;
    std::ifstream example(std::string(QEM_SOURCE_DIR) + "/example/QEM.INP");
    std::stringstream inp;
    inp << "JOB= VODIDAZ\n" << example.rdbuf();
    dir.write("QEM.INP", inp.str());
    // "abc" cannot be read as a number, so the header counts as corrupted; a value that reads but
    // is absurd gets the ILLEGAL VALUE message tested further down. No data follow, as the step
    // ends at the header.
    dir.write("VIVOVADOD.HKL", replaced(one_segment_header, "!ORGX=    259.30", "!ORGX=    abc"));
    const qem::testing::run_result r = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    EXPECT_EQ(r.status, 1) << r.output;
    // The newlines on both sides pin the message to a line of its own in the program's output.
    EXPECT_NE(r.output.find("\n  !!! ERROR !!! CORRUPTED HEADER OF \"VIVOVADOD.HKL\"\n"), std::string::npos) << r.output;

    // Under the program's floating-point traps a direction of 1e30 is named before it is
    // normalised.
    dir.write("VIVOVADOD.HKL", replaced(one_segment_header, "!ROTATION_AXIS=  1.000000", "!ROTATION_AXIS= 1e30") +
                                   one_segment_data);
    const qem::testing::run_result axis = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    EXPECT_EQ(axis.status, 1) << axis.output;
    EXPECT_NE(axis.output.find(" !!! ERROR !!! ILLEGAL VALUE IN \"VIVOVADOD.HKL\": ROTATION_AXIS= COMPONENT 1e+30"),
              std::string::npos)
        << axis.output;
}

// A generated data set with one record of each kind that no crystal on this detector gives:
// the step skips and counts them, ends normally and writes only full fields, instead of ending
// on a floating-point trap or counting possible reflections to an index of 1000.
TEST(CorrectStep, AbsurdRecordsAreUnusableRecordsOfTheStep)
{
    qem::testing::temp_dir dir;
    // The generator also supplies the QEM.INP that qem_par needs in this directory, and the fixed
    // seed keeps the data the same from run to run.
    const qem::testing::run_result g = qem::testing::run_program(
        dir.path(), qem::testing::built_program("qem_simulate_hkl"), "frames=20 oscillation=1 qem_inp=yes seed=5");
    ASSERT_EQ(g.status, 0) << g.output;
    std::string hkl = dir.read("VIVOVADOD.HKL");
    // Offset of the first character after the header's last line, where the first reflection
    // record starts; that record serves as the template for the absurd ones.
    const std::size_t data = hkl.find('\n', hkl.find("!END_OF_HEADER")) + 1;
    std::istringstream first(hkl.substr(data, hkl.find('\n', data) - data));
    std::vector<std::string> items;
    for (std::string item; first >> item;) items.push_back(item);
    ASSERT_GE(items.size(), 19u);
    // Items: h k l IOBS SIGMA XCAL YCAL ZCAL RLP PEAK CORR MAXC XOBS YOBS ZOBS ...
    const std::pair<std::size_t, const char*> absurd[] = {{2, "1000"}, {5, "1e12"}, {12, "1e30"},
                                                         {3, "1e30"},  {4, "1e-30"}, {8, "1e30"}, {9, "1e30"}};
    std::string records;
    // Positions count from 0, so 2 is l, 5 is XCAL and 12 is XOBS. Every record starts from a new
    // copy of the template and has one item changed, so each must be rejected for that item alone.
    for (const auto& [at, value] : absurd) {
        std::vector<std::string> r = items;
        r[at] = value;
        for (const std::string& item : r) records += " " + item;
        records += "\n";
    }
    // Placed ahead of the end marker so that the records belong to the data.
    hkl.insert(hkl.find("!END_OF_DATA"), records);
    dir.write("VIVOVADOD.HKL", hkl);

    const auto start = std::chrono::steady_clock::now();
    const qem::testing::run_result r = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("FLOATING-POINT"), std::string::npos) << r.output;
    // Seven absurd records went in, so a count of 7 also says that no generated record was
    // rejected. The blanks up to the line start keep a count such as 17 from matching.
    EXPECT_NE(dir.read("VODIDAZ.LP").find("\n       7 UNUSABLE REFLECTION RECORDS (IGNORED)\n"), std::string::npos);
    const std::string out = dir.read("QEM_ASCII.HKL");
    EXPECT_NE(out.find("!END_OF_DATA"), std::string::npos);
    // In Fortran-style fixed-width output a number too wide for its field turns into stars, so a
    // single star would betray an absurd value that got through.
    EXPECT_EQ(out.find('*'), std::string::npos);
    // A generous bound that catches a run whose work grows with the index of 1000; the time covers
    // qem_par alone, not the generator.
    EXPECT_LT(seconds, 60.0);
}

}  // namespace
