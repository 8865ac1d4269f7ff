// The run driver: thread count, blocks of input sets, and whole runs of the program.
#include "blend/qemblend.hpp"

#include <array>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>
#include <unistd.h>

#include <gtest/gtest.h>

#include "blend/tests/blend_fixtures.hpp"
#include "blend/tests/sample_correlation.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::blend {
namespace {

using qem::testing::built_program;
using qem::testing::run_program;
using qem::testing::temp_dir;

// The result is the smallest of the two arguments and 32: (99, 64) gives 32, (99, 4) gives 4 and
// (2, 8) gives 2.
TEST(QemblendDriver, ThreadCount)
{
    EXPECT_EQ(run_thread_count(99, 64), 32);
    EXPECT_EQ(run_thread_count(99, 4), 4);
    EXPECT_EQ(run_thread_count(2, 8), 2);
    EXPECT_EQ(run_thread_count(99, 1), 1);
}

// Blocks are 1-based and include both ends. Their length is sets / threads rounded up, and the
// last block takes what is left: 10 sets on 4 threads give a length of 3 and blocks of 3, 3, 3 and
// 1. With more threads than sets there is one block per set, so fewer blocks than threads.
TEST(QemblendDriver, BlockSplit)
{
    struct split_case {
        std::int32_t sets, threads;
        std::vector<std::pair<int, int>> blocks;
    };
    const split_case cases[] = {
        {10, 4, {{1, 3}, {4, 6}, {7, 9}, {10, 10}}},
        {10, 16, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 10}}},
        {1, 4, {{1, 1}}},
        {10, 1, {{1, 10}}},
        {7, 3, {{1, 3}, {4, 6}, {7, 7}}},
    };
    for (const split_case& c : cases) {
        const std::vector<set_block> b = split_blocks(c.sets, c.threads);
        // The size must agree before the loop, which indexes both lists by the same k.
        ASSERT_EQ(b.size(), c.blocks.size()) << c.sets << " " << c.threads;
        for (std::size_t k = 0; k < b.size(); ++k) {
            EXPECT_EQ(b[k].first, c.blocks[k].first);
            EXPECT_EQ(b[k].last, c.blocks[k].second);
        }
    }
    // Scratch names are numbered by block from 1 with two digits, so blocks do not share a file.
    const std::vector<set_block> b = split_blocks(10, 4);
    EXPECT_EQ(b.front().scratch_name, "QBLOUT_01.tmp");
    EXPECT_EQ(b.back().scratch_name, "QBLOUT_04.tmp");
}

// The parameter is the name of the program to run, so each test of this suite covers the serial
// and the threaded build.
class QemblendRun : public ::testing::TestWithParam<const char*> {};

// Three simulated sets of one crystal on known scales: the factors K exp(B SS) that scaling
// finds relative to the first set.
const testing::simulated_set three_sets[] = {{1.0f, 0.0f, 11}, {2.0f, 1.5f, 12}, {0.5f, -1.0f, 13}};

// Writes the three inputs and QEMBLEND.INP into dir. The output keywords follow OUTPUT_FILE, while
// the set keywords stand between the first and second INPUT_FILE lines and so come under s1.hkl.
void write_three_sets(const temp_dir& dir, const std::string& output_keywords, const std::string& set_keywords = "")
{
    // All three sets are made from one truth, so they differ only by what their entries in
    // three_sets say.
    const auto truth = testing::simulated_truth();
    for (int k = 0; k < 3; ++k)
        dir.write("s" + std::to_string(k + 1) + ".hkl", testing::simulated_qem_ascii(three_sets[k], truth));
    dir.write("QEMBLEND.INP", "OUTPUT_FILE=out.hkl\n" + output_keywords + "\n INPUT_FILE=s1.hkl\n" + set_keywords +
                                  " INPUT_FILE=s2.hkl\n INPUT_FILE=s3.hkl\n");
}

// The K and B of every set from the table of the overall scaling.
std::vector<std::pair<double, double>> scales_of(const std::string& lp)
{
    std::vector<std::pair<double, double>> scales;
    // Without the table heading the result is empty, which the caller's check of the size reports
    // together with the whole report.
    std::size_t at = lp.find("      K        B           DATA SET NAME\n");
    if (at == std::string::npos) return scales;
    std::istringstream in(lp.substr(at));
    std::string line;
    // The search stopped at the heading itself, so this read skips it. The table then runs up to
    // the first empty line, and only the first two numbers of a row are used.
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream row(line);
        double k = 0, b = 0;
        row >> k >> b;
        scales.emplace_back(k, b);
    }
    return scales;
}

// Header and trailer lines begin with an exclamation mark; every other line that is not empty
// counts as a data record.
std::vector<std::string> data_lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '!') lines.push_back(line);
    return lines;
}

// One choice of output keywords with the first line the output file must have and the number of
// items per record, 5 when merged and 10 when not.
struct variant_case {
    const char* keywords;
    const char* format_line;
    int items;
};

class QemblendOutputs : public ::testing::TestWithParam<variant_case> {};

// Makes a complete run for each variant and follows it from the report to the file: first the
// scales, then the order of the report's sections, then the header, and last every data line
// against the simulated truth or against the inputs.
TEST_P(QemblendOutputs, ThreeScaledSetsInEveryOutputVariant)
{
    const variant_case& c = GetParam();
    const temp_dir dir;
    write_three_sets(dir, c.keywords);
    const auto r = run_program(dir.path(), built_program("qemblend_par"));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string lp = dir.read("QEMBLEND.LP");

    const auto scales = scales_of(lp);
    // The loop below indexes three entries, so a wrong count has to stop the test here.
    ASSERT_EQ(scales.size(), 3u) << lp;
    for (int k = 0; k < 3; ++k) {
        // K is compared relative to its size, so 2.0 may be off by 0.02. B needs an absolute
        // tolerance, because the first set has B = 0 and a relative one would leave it no room.
        EXPECT_NEAR(scales[k].first, three_sets[k].k, 0.01 * three_sets[k].k) << "set " << k + 1;
        EXPECT_NEAR(scales[k].second, three_sets[k].b, 0.2) << "set " << k + 1;
    }
    // Every section of a complete report, in order, also on standard output where it belongs.
    std::size_t at = 0;
    // Each search starts where the section before it was found, so a section that is present but
    // out of order fails as well.
    for (const char* section : {"    CORRECTION PARAMETERS FOR THE STANDARD ERROR OF REFLECTION INTENSITIES\n",
                                "     a        b          ISa    ISa0   INPUT DATA SET\n",
                                " FACTOR TO PLACE ALL DATA SETS TO AN APPROXIMATE ABSOLUTE SCALE",
                                "  STATISTICS OF SCALED OUTPUT DATA SET : out.hkl\n",
                                " SUBSET OF INTENSITY DATA WITH SIGNAL/NOISE >= -3.0 AS FUNCTION OF RESOLUTION\n",
                                "\n    total ", " ========== STATISTICS OF INPUT DATA SET ==========\n",
                                "  R-FACTORS FOR INTENSITIES OF DATA SET s3.hkl\n",
                                "    WILSON STATISTICS OF SCALED DATA SET: out.hkl", "WILSON LINE (using all data)",
                                " cpu time used by QEMBLEND ", " elapsed wall-clock time "}) {
        const std::size_t next = lp.find(section, at);
        ASSERT_NE(next, std::string::npos) << section << "\n" << lp;
        at = next;
    }
    EXPECT_NE(r.output.find("  STATISTICS OF SCALED OUTPUT DATA SET : out.hkl\n"), std::string::npos);
    EXPECT_NE(r.output.find(" cpu time used by QEMBLEND "), std::string::npos);
    // The error model of the headers, (1, 1e-4), gives ISa0 = 100 for every set.
    EXPECT_NE(lp.find("  100.00 s1.hkl\n"), std::string::npos) << lp;

    const std::string file = dir.read("out.hkl");
    // Searching backwards from position 0 can match only at the very start, so this demands that
    // the file begins with the format line and that the date line follows at once.
    EXPECT_EQ(file.rfind(std::string(c.format_line) + "\n!DATE=", 0), 0u) << file.substr(0, 200);
    EXPECT_NE(file.find("!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=" + toolkit::fmt_i(c.items, 4) + "\n"), std::string::npos);
    EXPECT_TRUE(file.ends_with("!END_OF_DATA \n"));
    const std::vector<std::string> lines = data_lines_of(file);
    const std::size_t written = lp.find(" REFLECTIONS ON OUTPUT FILE \n");
    ASSERT_NE(written, std::string::npos);
    // The count stands right-aligned in the ten characters before the text found above; stoul
    // skips the leading blanks. It must equal the number of records really in the file.
    EXPECT_EQ(std::stoul(lp.substr(written - 10, 10)), lines.size());

    const auto truth = testing::simulated_truth();
    if (c.items == 5) {
        // Merged intensities follow the truth.
        std::vector<double> merged, expected;
        for (const std::string& l : lines) {
            // Merged records have a fixed width of 40 characters, so a value that overflows its
            // column shows up here.
            ASSERT_EQ(l.size(), 40u) << l;
            std::istringstream row(l);
            int h = 0, k = 0, m = 0;
            double i = 0;
            row >> h >> k >> m >> i;
            // The truth is looked up by absolute indices, so h k l and its Friedel mate -h -k -l
            // find the same entry.
            const auto t = truth.find({std::abs(h), std::abs(k), std::abs(m)});
            ASSERT_NE(t, truth.end()) << l;
            merged.push_back(i);
            expected.push_back(t->second);
        }
        // A correlation does not depend on a common factor, so the output may lie on another
        // absolute scale than the truth.
        EXPECT_GT(testing::sample_correlation(merged, expected), 0.99);
        // Five reflections lie beyond the 40 A of the inputs' range; without Friedel's law both
        // halves of an acentric reflection get a line.
        EXPECT_GE(lines.size(), truth.size() - 5);
        // Character 54 is the last letter of FALSE in the format line. With TRUE, which is one
        // letter shorter, it is the blank that pads the line.
        if (c.format_line[54] == 'E') {
            EXPECT_GT(lines.size(), truth.size() * 3 / 2);
        }
    } else {
        // Every line is one observation of the inputs, with the indices as they were observed.
        std::map<std::tuple<int, int, int>, std::array<int, 3>> observed;
        // The inputs are read again to record which indices belong to which position in which set.
        for (int k = 1; k <= 3; ++k)
            for (const std::string& l : data_lines_of(dir.read("s" + std::to_string(k) + ".hkl"))) {
                std::istringstream row(l);
                int h = 0, kk = 0, m = 0;
                double i = 0, s = 0, x = 0, y = 0;
                row >> h >> kk >> m >> i >> s >> x >> y;
                // The set number and the coordinates cut to whole numbers identify an observation.
                // Two observations of one set with the same whole coordinates would overwrite each
                // other, so the simulated positions have to differ by more than their fraction.
                observed[{k, static_cast<int>(x), static_cast<int>(y)}] = {h, kk, m};
            }
        for (const std::string& l : lines) {
            ASSERT_EQ(l.size(), 74u) << l;
            std::istringstream row(l);
            int h = 0, k = 0, m = 0, iset = 0;
            double i = 0, s = 0, x = 0, y = 0, z = 0, psi = 0;
            // The last item of an unmerged record is the number of the input set, which selects
            // the file that the observation must come from.
            row >> h >> k >> m >> i >> s >> x >> y >> z >> psi >> iset;
            const auto o = observed.find({iset, static_cast<int>(x), static_cast<int>(y)});
            ASSERT_NE(o, observed.end()) << l;
            EXPECT_EQ(o->second, (std::array<int, 3>{h, k, m})) << l;
        }
    }
    // After a successful run neither a scratch file of a block nor a partly written output may
    // remain in the directory.
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = f.path().filename().string();
        EXPECT_EQ(name.find("QBLOUT_"), std::string::npos) << name;
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
}

// The empty keywords of the first case test the defaults, unmerged with Friedel's law on. The
// blanks in the format lines keep both flags at the same columns in all four variants, which the
// character test above relies on.
INSTANTIATE_TEST_SUITE_P(
    Variants, QemblendOutputs,
    ::testing::Values(variant_case{"", "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE ", 10},
                      variant_case{" MERGE=TRUE", "!FORMAT=QEM_ASCII    MERGE=TRUE     FRIEDEL'S_LAW=TRUE ", 5},
                      variant_case{" MERGE=TRUE\n FRIEDEL'S_LAW=FALSE", "!FORMAT=QEM_ASCII    MERGE=TRUE     FRIEDEL'S_LAW=FALSE", 5},
                      variant_case{" FRIEDEL'S_LAW=FALSE", "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=FALSE", 10}));

// Two runs with a named crystal, one merged and one not, since the dose correction shows in the
// output file only when the records are unmerged.
TEST_P(QemblendRun, ScalesMergesAndWritesTheOutput)
{
    const temp_dir dir;
    write_three_sets(dir, " MERGE=TRUE", " CRYSTAL_NAME=xtal\n");
    const auto r = run_program(dir.path(), built_program(GetParam()));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string lp = dir.read("QEMBLEND.LP");
    EXPECT_EQ(lp.rfind(" ***** QEMBLEND ***** (VERSION ", 0), 0u);
    // The input file names no reference set, and the first input then serves as the reference.
    EXPECT_NE(lp.find(" ALL DATA SETS WILL BE SCALED TO s1.hkl\n"), std::string::npos);
    // A crystal name asks for the zero-dose extrapolation; a merged output declares no dose.
    EXPECT_NE(lp.find("RESULTS FROM ZERO-DOSE EXTRAPOLATION OF REFLECTION INTENSITIES"), std::string::npos) << lp;
    EXPECT_NE(lp.find(" cpu time used by QEMBLEND "), std::string::npos);
    EXPECT_EQ(dir.read("out.hkl").find("radiation damage"), std::string::npos);

    // Unmerged, the corrected sets are named in the dose block and every record carries DCY.
    const temp_dir unmerged;
    write_three_sets(unmerged, "", " CRYSTAL_NAME=xtal\n");
    const auto u = run_program(unmerged.path(), built_program(GetParam()));
    ASSERT_EQ(u.status, 0) << u.output;
    const std::string hkl = unmerged.read("out.hkl");
    EXPECT_NE(hkl.find("!Reflections of the following input data sets were corrected"), std::string::npos) << hkl;
    // DCY is an eleventh item, behind the ten of an unmerged output without a dose correction.
    EXPECT_NE(hkl.find("!ITEM_DCY=11"), std::string::npos);
    EXPECT_NE(hkl.find("CRYSTAL_NAME= xtal"), std::string::npos);
    const std::vector<std::string> records = data_lines_of(hkl);
    // Without this check an output with no records would pass the loop below.
    ASSERT_FALSE(records.empty());
    for (const std::string& line : records) {
        std::istringstream items(line);
        int n = 0;
        // Items are counted as words between blanks, so two columns that run together also give a
        // count below 11.
        for (std::string item; items >> item;) ++n;
        ASSERT_EQ(n, 11) << line;
    }
}

// The report without the lines that change from run to run: the date, the times and the echo
// of the processor count.
std::string masked_report(const std::string& lp)
{
    std::istringstream in(lp);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // A line that changes from run to run is replaced by an asterisk and not dropped, so a
        // difference in the number or place of such lines still shows.
        const bool variable = line.rfind(" ***** QEMBLEND *****", 0) == 0 || line.find(" cpu time used") != std::string::npos ||
                              line.find(" elapsed wall-clock time") != std::string::npos ||
                              line.find("MAXIMUM_NUMBER_OF_PROCESSORS=") != std::string::npos;
        out += (variable ? std::string("*") : line) + "\n";
    }
    return out;
}

// The serial build and the threaded one on 1, 3 and 8 processors write the same files, byte for
// byte (the report but for its clock and processor lines), also through the zero-dose
// correction of a named crystal.
TEST(QemblendBuilds, EveryBuildAndThreadCountWritesTheSameFiles)
{
    struct build_run {
        const char* program;
        int processors;
    };
    // The serial build runs first and its files become the reference for the three threaded runs.
    const build_run runs[] = {{"qemblend", 1}, {"qemblend_par", 1}, {"qemblend_par", 3}, {"qemblend_par", 8}};
    std::map<std::string, std::string> first;
    for (const build_run& b : runs) {
        const temp_dir dir;
        write_three_sets(dir, " MERGE=TRUE", " CRYSTAL_NAME=X\n");
        // The keyword is put in front of the existing text. The old file is read while the
        // argument is built, before write replaces it.
        dir.write("QEMBLEND.INP", "MAXIMUM_NUMBER_OF_PROCESSORS= " + std::to_string(b.processors) + "\n" +
                                      dir.read("QEMBLEND.INP"));
        const auto r = run_program(dir.path(), built_program(b.program));
        ASSERT_EQ(r.status, 0) << r.output;
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            // The input file is left out because it contains the processor count and so differs
            // between the runs by design.
            if (!e.is_regular_file() || name == "QEMBLEND.INP") continue;
            files[name] = name == "QEMBLEND.LP" ? masked_report(dir.read(name)) : dir.read(name);
        }
        // Both files must exist in every run; otherwise runs that all failed to write one of them
        // would still compare as equal.
        ASSERT_TRUE(files.count("out.hkl") && files.count("QEMBLEND.LP"));
        ASSERT_NE(files["QEMBLEND.LP"].find("SCALING FACTORS FOR Sigma(I)"), std::string::npos);
        // The map is empty only in the first run, since the check above makes sure that at least
        // two files were collected.
        if (first.empty()) {
            first = files;
            continue;
        }
        // Equal counts, together with the comparison of each reference file below, rule out an
        // additional file in a later run.
        ASSERT_EQ(files.size(), first.size()) << b.program << " " << b.processors;
        for (const auto& [name, text] : first)
            EXPECT_TRUE(files[name] == text) << name << ": " << b.program << " on " << b.processors;
    }
}

// Each block uses its own directory and provokes one failure, so no report or output of another
// case can satisfy its checks.
TEST_P(QemblendRun, ErrorsEndWithStatusOne)
{
    const std::string program = built_program(GetParam());
    {
        const temp_dir dir;
        // The directory is empty, so the run fails on its missing input file. The message has to
        // reach both the standard output and the report.
        const auto r = run_program(dir.path(), program);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("  !!! ERROR !!! CANNOT OPEN OR READ QEMBLEND.INP"), std::string::npos) << r.output;
        EXPECT_NE(dir.read("QEMBLEND.LP").find("  !!! ERROR !!! CANNOT OPEN OR READ QEMBLEND.INP"), std::string::npos);
    }
    {
        const temp_dir dir;
        dir.write("QEMBLEND.INP", "WFAC1= 0\n");
        const auto r = run_program(dir.path(), program, "-v");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output.rfind("compiled by ", 0), 0u) << r.output;
        // The searched text joins the echoed input line and the message, so the error must follow
        // directly on the line that caused it.
        EXPECT_NE(dir.read("QEMBLEND.LP").find(" WFAC1= 0\n  !!! ERROR !!! INCORRECT VALUE FOR WFAC1=\n"), std::string::npos);
    }
    {
        // A report that cannot be created.
        const temp_dir dir;
        // A directory under the report's name makes opening the report fail for root too, which
        // removing write permission would not do.
        std::filesystem::create_directory(dir / "QEMBLEND.LP");
        dir.write("QEMBLEND.INP", "WFAC1= 2\n");
        const auto r = run_program(dir.path(), program);
        EXPECT_EQ(r.status, 1);
        // As no report can be written here, the message is checked on standard output alone.
        EXPECT_NE(r.output.find(" !!! ERROR !!! CANNOT OPEN PRINT FILE QEMBLEND.LP"), std::string::npos) << r.output;
    }
    {
        // One reflection in each set: what is too few, and in which sets, not a scratch file.
        const temp_dir dir;
        dir.write("a.hkl", testing::qem_ascii_file());
        dir.write("b.hkl", testing::qem_ascii_file());
        dir.write("QEMBLEND.INP", "OUTPUT_FILE=o.hkl\n INPUT_FILE=a.hkl\n INPUT_FILE=b.hkl\n");
        const auto r = run_program(dir.path(), program);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("\n !!! ERROR !!! TOO FEW REFLECTIONS FOR A WILSON PLOT OF THE ABSOLUTE SCALE: 1 UNIQUE\n"
                                "                    1 OBSERVATIONS ACCEPTED FROM a.hkl\n"
                                "                    1 OBSERVATIONS ACCEPTED FROM b.hkl\n"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("QBLOUT"), std::string::npos) << r.output;
        // The run has read its inputs by the time it fails, so the scratch file must be gone again
        // and the output must not have been started.
        EXPECT_FALSE(std::filesystem::exists(dir / "QBLOUT_01.tmp"));
        EXPECT_FALSE(std::filesystem::exists(dir / "o.hkl"));
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, QemblendRun, ::testing::Values("qemblend_par", "qemblend"));

// Outputs named like an input, the input file, the report, a scratch or table file of the run,
// or standing where something other than a file is, are refused before any data are read.
TEST(QemblendFiles, OutputsThatWouldReplaceAnInputOrAnythingButAFileAreRefused)
{
    struct refused {
        std::string output;
        std::string message;
    };
    // The cases need different comparisons. ./s2.hkl and linked.hkl are other names of existing
    // inputs, and the hard link has nothing in its name to give it away, so the files themselves
    // must be compared. QBLOUT_01.tmp and DECAY_001.cbf do not exist yet and can be recognised
    // only by name.
    const refused cases[] = {
        {"QEMBLEND.INP", "OUTPUT FILE QEMBLEND.INP IS THE SAME FILE AS QEMBLEND.INP"},
        {"QEMBLEND.LP", "OUTPUT FILE QEMBLEND.LP IS THE SAME FILE AS QEMBLEND.LP"},
        {"./s2.hkl", "OUTPUT FILE ./s2.hkl IS THE SAME FILE AS s2.hkl"},
        {"linked.hkl", "OUTPUT FILE linked.hkl IS THE SAME FILE AS s3.hkl"},
        {"QBLOUT_01.tmp", "OUTPUT FILE QBLOUT_01.tmp IS THE SAME FILE AS QBLOUT_01.tmp"},
        {"DECAY_001.cbf", "OUTPUT FILE DECAY_001.cbf IS THE SAME FILE AS DECAY_001.cbf"},
        {"pipe", "OUTPUT FILE pipe IS NOT A REGULAR FILE"},
        {"null", "OUTPUT FILE null IS NOT A REGULAR FILE"},
    };
    for (const refused& c : cases) {
        const temp_dir dir;
        write_three_sets(dir, "");
        const std::string input = "OUTPUT_FILE=" + c.output + "\n INPUT_FILE=s1.hkl\n INPUT_FILE=s2.hkl\n INPUT_FILE=s3.hkl\n";
        // This replaces the QEMBLEND.INP of the fixture, so that the output name under test stands
        // in it. The text is kept to show later that the run did not change it.
        dir.write("QEMBLEND.INP", input);
        std::filesystem::create_hard_link(dir / "s3.hkl", dir / "linked.hkl");
        // Opening a FIFO for writing blocks until there is a reader, so a run that tried to open
        // this output would hang instead of failing.
        ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
        // A device can be made by root only; elsewhere the case repeats the FIFO's.
        const bool device = ::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
        // Without the device nothing stands under the name null, and the run would accept it as an
        // ordinary new output.
        if (!device && c.output == "null") continue;
        // The contents are taken before the run, because s2.hkl and s3.hkl are the inputs that the
        // output names ./s2.hkl and linked.hkl would overwrite.
        const std::string s2 = dir.read("s2.hkl"), s3 = dir.read("s3.hkl");
        const auto r = run_program(dir.path(), built_program("qemblend_par"));
        EXPECT_EQ(r.status, 1) << c.output << "\n" << r.output;
        EXPECT_NE(r.output.find("  !!! ERROR !!! " + c.message + "\n"), std::string::npos) << c.output << "\n" << r.output;
        EXPECT_NE(dir.read("QEMBLEND.LP").find("  !!! ERROR !!! " + c.message + "\n"), std::string::npos) << c.output;
        EXPECT_EQ(dir.read("QEMBLEND.INP"), input) << c.output;
        EXPECT_EQ(dir.read("s2.hkl"), s2) << c.output;
        EXPECT_EQ(dir.read("s3.hkl"), s3) << c.output;
        // An output that is written elsewhere and then renamed into place would turn the FIFO into
        // a regular file, so its type is checked and not just its presence.
        EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe")) << c.output;
        if (device) {
            EXPECT_TRUE(std::filesystem::is_character_file(dir / "null")) << c.output;
        }
        // The refusal comes before any data are read, so the first block's scratch file must never
        // have appeared or must be gone.
        EXPECT_FALSE(std::filesystem::exists(dir / "QBLOUT_01.tmp")) << c.output;
    }
}

// One run per directory: a second run stops before it touches the report or a scratch file.
TEST(QemblendFiles, ARunInTheSameDirectoryIsRefused)
{
    const temp_dir dir;
    write_three_sets(dir, "");
    // A planted report makes it visible if the refused run truncates or rewrites the file.
    dir.write("QEMBLEND.LP", "the report of the run that holds the directory\n");
    // A flock belongs to the open file description, so a child that inherited the descriptor would
    // keep the lock after it is closed here. O_CLOEXEC drops the descriptor when the program is
    // started.
    const int fd = ::open((dir / ".qem.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the test fail at once, and not wait, if the lock is already held.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto r = run_program(dir.path(), built_program("qemblend_par"));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(" !!! ERROR !!! ANOTHER RUN IS USING THIS DIRECTORY:"), std::string::npos) << r.output;
    // The refusal appears on standard output only, since the report belongs to the run that holds
    // the directory.
    EXPECT_EQ(dir.read("QEMBLEND.LP"), "the report of the run that holds the directory\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.hkl"));
    ::close(fd);
    // Once the directory is free the run goes through.
    const auto free_run = run_program(dir.path(), built_program("qemblend_par"));
    // The test releases the lock but does not delete .qem.lock, so the mere presence of that file
    // must not count as another run.
    EXPECT_EQ(free_run.status, 0) << free_run.output;
}

}  // namespace
}  // namespace qem::blend
