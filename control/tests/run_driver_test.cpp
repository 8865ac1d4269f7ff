// The run driver: step order, thread count, plug-in close, and the program's messages and
// exit status on the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "control/run_driver.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"

using namespace qem::control;

namespace {

// Lines that make a complete input with one frame x_00001.cbf in the directory.
const std::string complete_input_lines =
    "NAME_TEMPLATE_OF_DATA_FRAMES= x_?????.cbf DATA_RANGE= 1 1 OSCILLATION_RANGE= 0.1\n"
    "OVERLOAD= 65000 X-RAY_WAVELENGTH= 1.0 QX= 0.1 QY= 0.1\n"
    "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n";

// Writes a 32 x 16 frame of ones under a name relative to the working directory. A failed ASSERT
// leaves only this function, so the calling test goes on and fails later for want of its frame.
void write_frame(const std::string& name)
{
    std::vector<std::int32_t> image(32 * 16, 1);
    ASSERT_EQ(qem::frames::write_cbf_frame(name, {}, image, 32, 16), 0);
}

// Stands in for the real steps: each bound routine notes its name and the thread count it was
// given, so both lists grow together, one entry per step run. The routines hold a pointer to this
// object, which must therefore stay in place for as long as the table is used.
struct recorder {
    std::vector<std::string> calls;
    step_table table()
    {
        step_table t;
        // Every step gets a routine, so a step the driver runs by mistake shows up in the list
        // instead of ending the run.
        for (std::size_t i = 0; i < step_count; ++i)
            t.steps[i] = [this, i](run_context& ctx) {
                calls.emplace_back(step_names[i]);
                threads_seen.push_back(ctx.threads);
            };
        return t;
    }
    std::vector<int> threads_seen;
};

}  // namespace

TEST(RunDriver, StepsRunInTheFixedOrderWhateverTheJobOrder)
{
    // Each case pairs a JOB= line with the steps expected from it. "JOB= VODIDAZ RIRERA" must run
    // RIRERA first, and a file without any JOB= line must run all eight.
    struct {
        const char* job;
        std::vector<std::string> expected;
    } cases[] = {
        {"JOB= VODIDAZ RIRERA", {"RIRERA", "VODIDAZ"}},
        {"JOB= VIVOVADOD ZARUZO INIT", {"INIT", "ZARUZO", "VIVOVADOD"}},
        {"JOB= REZOR VAZADU ZUZOVIR", {"ZUZOVIR", "VAZADU", "REZOR"}},
        {"", {"RIRERA", "INIT", "ZUZOVIR", "VAZADU", "ZARUZO", "REZOR", "VIVOVADOD", "VODIDAZ"}},
    };
    for (const auto& c : cases) {
        qem::testing::temp_dir dir(true);
        dir.write("QEM.INP", std::string(c.job) + "\nMAXIMUM_NUMBER_OF_PROCESSORS= 64\n" + complete_input_lines);
        write_frame("x_00001.cbf");
        // The leftover file must be removed, not obeyed: the full list of steps is still expected
        // below.
        dir.write("stop", "left over from an earlier run");
        recorder rec;
        qem::frames::data_plugin plugin;
        // The full qualification is needed: with the using-directive above, a bare qem would be
        // ambiguous between the namespace and the function.
        qem::control::qem(rec.table(), plugin);
        EXPECT_EQ(rec.calls, c.expected) << c.job;
        for (int t : rec.threads_seen) EXPECT_EQ(t, 64);  // not capped by the processor count
        EXPECT_FALSE(std::filesystem::exists(dir / "stop"));
    }
}

// An unset maximum leaves the second argument in force (8); a set one replaces it even when larger
// (64). The processor count varies with the machine, so only its range of 1 to 99 can be checked.
TEST(RunDriver, ThreadCountRules)
{
    job_parameter_set set;
    EXPECT_EQ(thread_count(set, 8), 8);
    set.maximum_number_of_processors = 64;
    EXPECT_EQ(thread_count(set, 8), 64);
    EXPECT_GE(processor_count_capped(), 1);
    EXPECT_LE(processor_count_capped(), 99);
}

namespace {
// The close routine receives nothing but an error pointer, so the test's log has to reach it
// through this variable. It must be set before the run, since the routine writes through it
// unchecked.
std::vector<std::string>* close_log = nullptr;
// Reports the nonzero code 5, and the test still expects VODIDAZ to run after it.
void fake_plugin_close(std::int32_t* err)
{
    *err = 5;
    close_log->push_back("close");
}
}  // namespace

// The steps and the close routine write to one log, which makes their relative order visible: the
// close must fall between ZARUZO and VODIDAZ.
TEST(RunDriver, PluginClosedBeforeCorrectionEvenWithoutIntegration)
{
    qem::testing::temp_dir dir(true);
    dir.write("QEM.INP", "JOB= ZARUZO VODIDAZ\n" + complete_input_lines);
    dir.write("lib.so", "");
    std::vector<std::string> log;
    close_log = &log;
    step_table t;
    for (std::size_t i = 0; i < step_count; ++i)
        t.steps[i] = [&log, i](run_context&) { log.emplace_back(step_names[i]); };
    qem::frames::data_plugin plugin;
    // The open state is set by hand because lib.so is an empty file with nothing to load. The
    // handle is merely some non-null address.
    plugin.library = "lib.so";  // as LIB= would set it
    plugin.is_open = true;
    plugin.handle = &plugin;
    plugin.plugin_close = fake_plugin_close;
    // parser resets nothing in the plug-in but its library name when LIB= is given.
    qem::control::qem(t, plugin);
    EXPECT_EQ(log, (std::vector<std::string>{"ZARUZO", "close", "VODIDAZ"}));
    // The log ends with this test, so the pointer must not outlive it.
    close_log = nullptr;
}

namespace {

// The program's output with the date of the banner and the time figures masked.
std::string masked(std::string s)
{
    // The date follows the banner's ")  ".
    const std::string head = "BUILT=20250327)  ";
    std::size_t at = s.find(head);
    // The date takes 11 characters. The length test keeps a date cut short unmasked, so that the
    // comparison fails; replace alone would accept the shorter rest and hide it.
    if (at != std::string::npos && at + head.size() + 11 <= s.size()) s.replace(at + head.size(), 11, "DD-Mon-YYYY");
    const std::string total = " Total elapsed wall-clock time for QEM ";
    at = s.find(total);
    if (at != std::string::npos) {
        // The figure's width varies, so everything up to the next " sec" after the label becomes a
        // single T.
        std::size_t end = s.find(" sec", at);
        if (end != std::string::npos) s.replace(at + total.size(), end - at - total.size(), "T");
    }
    return s;
}

const std::string banner = "\n ***** QEM ***** (VERSION Jan 19, 2025  BUILT=20250327)  DD-Mon-YYYY\n\n";

}  // namespace

TEST(QemProgram, MessagesAndExitStatus)
{
    const std::string qem_par = qem::testing::built_program("qem_par");
    struct {
        const char* name;
        const char* input;  // nullptr: no QEM.INP
        // A directory named "stop" cannot be removed as a leftover file, which the program reports
        // as a directory it cannot write to.
        bool stop_is_directory;
        int status;
        // Everything expected after the banner, to the end of the output, so an extra line fails
        // the case. The keyword errors first echo the input line after one blank, filled to 80
        // characters.
        std::string tail;
    } cases[] = {
        {"missing input", nullptr, false, 1, "  !!! ERROR !!! CANNOT OPEN OR READ QEM.INP\n"},
        {"unwritable directory", "JOB= INIT\n", true, 1,
         "\n  !!! ERROR !!! QEM cannot write to this directory.\n"
         "        wrong ownership, no space left or read-only filesystem ?\n"},
        {"illegal keyword", "NX= 100 FOO= 3\n", false, 1,
         qem::fixed(" NX= 100 FOO= 3", 80) + "\n !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE\n"},
        {"second once-per-line keyword", "NX= 100 NX= 200\n", false, 1,
         qem::fixed(" NX= 100 NX= 200", 80) + "\n !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE\n"},
        {"equals sign of no keyword", "DETECTOR= PILATUS = 3\n", false, 1,
         qem::fixed(" DETECTOR= PILATUS = 3", 80) +
             "\n !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE\n"},
    };
    for (const auto& c : cases) {
        qem::testing::temp_dir dir;
        if (c.input) dir.write("QEM.INP", c.input);
        if (c.stop_is_directory) std::filesystem::create_directory(dir / "stop");
        auto r = qem::testing::run_program(dir.path(), qem_par);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(masked(r.output), banner + c.tail) << c.name;
    }
}

// A process that may open no more files ends the run at the first file it needs, before
// anything in the directory changes and before any step.
TEST(RunDriver, NoFreeFileDescriptorEndsTheRunBeforeItTouchesTheDirectory)
{
    if (!qem::testing::descriptor_limit_usable) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    qem::testing::temp_dir dir(true);
    dir.write("QEM.INP", complete_input_lines);
    recorder rec;
    const step_table table = rec.table();
    qem::frames::data_plugin plugin;

    // Kept outside the try block so that the checks run once the limit is lifted; listing the
    // directory needs a descriptor itself.
    std::optional<qem::fatal_error> error;
    try {
        const qem::testing::no_free_descriptors no_descriptors;
        // Without this check, a limit that did not take hold would let the run go on and the test
        // would examine something else.
        ASSERT_TRUE(no_descriptors.active());
        qem::control::qem(table, plugin);
    } catch (const qem::fatal_error& e) {
        error = e;
    }

    ASSERT_TRUE(error);
    EXPECT_EQ(error->lines(), std::vector<std::string>{"  !!! ERROR !!! CANNOT GET A FORTRAN DEVICE UNIT NUMBER"});
    EXPECT_EQ(error->exit_code(), 1);
    EXPECT_TRUE(rec.calls.empty());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // The input alone remains, so the run had not even created its lock file.
    EXPECT_EQ(names, std::vector<std::string>{"QEM.INP"});
}

// A job that names a step the table leaves unbound is an internal error, not a crash.
TEST(RunDriver, AStepWithoutARoutineIsAnInternalError)
{
    qem::testing::temp_dir dir(true);
    dir.write("QEM.INP", "JOB= REZOR\n" + complete_input_lines);
    // Completes the input, so that the run gets as far as the unbound step.
    write_frame("x_00001.cbf");
    qem::frames::data_plugin plugin;
    try {
        qem::control::qem(step_table{}, plugin);
        ADD_FAILURE() << "no error";
    } catch (const qem::fatal_error& e) {
        EXPECT_EQ(e.lines().front(), " !!! ERROR !!! STEP REZOR HAS NO ROUTINE");
        EXPECT_EQ(e.exit_code(), 1);
    }
}

TEST(QemProgram, VersionOptionPrintsTheBuildLinesAndRuns)
{
    qem::testing::temp_dir dir;
    dir.write("QEM.INP", "JOB=\n");  // no step named: all eight
    // The exit status is not checked, as this input names no frames; only the build lines and the
    // banner matter here.
    auto r = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"), "-v");
    std::istringstream out(r.output);
    std::string l1, l2, l3, l4;
    std::getline(out, l1);
    std::getline(out, l2);
    std::getline(out, l3);
    std::getline(out, l4);
    // Labels and values alternate over four lines: compiler label, compiler, options label,
    // options. The last check needs a build whose options contain -O.
    EXPECT_EQ(l1, "compiled by ");
    EXPECT_FALSE(l2.empty());
    EXPECT_EQ(l3, " using options ");
    EXPECT_NE(l4.find("-O"), std::string::npos);
    EXPECT_NE(r.output.find(" ***** QEM ***** (VERSION Jan 19, 2025  BUILT=20250327)  "), std::string::npos);

    // The option is case-sensitive: a capital V must not print the build lines.
    auto other = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"), "-V");
    EXPECT_EQ(other.output.find("compiled by"), std::string::npos);
}
