// Whole runs of the export program in a scratch directory: the header, the messages and exit
// status of the failures, and the reflection file of the bundled example.
#include "export/qemexport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "blend/tests/blend_fixtures.hpp"
#include "export/export_table.hpp"
#include "export/qem_ascii_header.hpp"
#include "export_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::exporter {
namespace {

using testing::gunzip;
using testing::lines_of;
using testing::read_file;
using testing::write_file;

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

const std::string header19 =
    "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=FALSE\n"
    "!SPACE_GROUP_NUMBER=   19\n"
    "!UNIT_CELL_CONSTANTS=    42.600    51.800    63.900  90.000  90.000  90.000\n"
    "!X-RAY_WAVELENGTH=  0.979500\n"
    "!END_OF_HEADER\n";

using QemAsciiHeader = testing::export_directory;

TEST_F(QemAsciiHeader, Cases)
{
    struct header_case {
        std::string text;
        std::int32_t status, friedel, merge, sg;
        float wavelength, a;
    };
    const header_case cases[] = {
        {"!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE\n!END_OF_HEADER\n", 0, 0, 0, 0, -1.0f, 0},
        {header19, 0, 1, 0, 19, 0.9795f, 42.6f},
        // The first line that describes the file gives a value; a keyword after a second "!"
        // does not count.
        {"!FORMAT=QEM_ASCII MERGE=FALSE\n!MERGE=TRUE X-RAY_WAVELENGTH=1.5\n!X-RAY_WAVELENGTH=2.0 ! SPACE_GROUP_NUMBER=4\n"
         "!UNIT_CELL_CONSTANTS= 10 20\n!END_OF_HEADER\n",
         0, -1, 0, 0, 1.5f, 10},
        // A merged output of the scaling program without Friedel's law: the lines of its inputs
        // (which obeyed it, unmerged) come last and describe the inputs, not the file.
        {"!FORMAT=QEM_ASCII    MERGE=TRUE     FRIEDEL'S_LAW=FALSE\n!COMPRISES THE FOLLOWING SCALED INPUT FILES:\n"
         "! ISET=      1 INPUT_FILE=a.hkl\n! ISET=      1 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n"
         "! ISET=      1 UNIT_CELL_CONSTANTS=     42.61     51.79     63.92  90.000  90.000  90.000\n"
         "! ISET=      1 MERGE=FALSE FRIEDEL'S_LAW=TRUE \n!\n!SPACE_GROUP_NUMBER=   19\n"
         "!UNIT_CELL_CONSTANTS=     42.60     51.80     63.90  90.000  90.000  90.000\n!END_OF_HEADER\n",
         0, 1, 1, 19, 0.9795f, 42.6f},
        // The wavelength of a blend is that of its inputs when they all give the same one; the
        // file's own key wins; inputs of different or unknown wavelengths give none.
        {"!FORMAT=QEM_ASCII    MERGE=TRUE\n! ISET=      1 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n"
         "! ISET=      2 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n!END_OF_HEADER\n",
         0, -1, 1, 0, 0.9795f, 0},
        {"!FORMAT=QEM_ASCII    MERGE=TRUE\n! ISET=      1 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n"
         "! ISET=      2 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n!X-RAY_WAVELENGTH= 1.5\n!END_OF_HEADER\n",
         0, -1, 1, 0, 1.5f, 0},
        {"!FORMAT=QEM_ASCII    MERGE=TRUE\n! ISET=      1 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n"
         "! ISET=      2 X-RAY_WAVELENGTH=   0.97960 (<0 if unknown)\n!END_OF_HEADER\n",
         0, -1, 1, 0, -1.0f, 0},
        {"!FORMAT=QEM_ASCII    MERGE=TRUE\n! ISET=      1 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n"
         "! ISET=      2 X-RAY_WAVELENGTH=  -1.00000 (<0 if unknown)\n"
         "! ISET=      3 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n!END_OF_HEADER\n",
         0, -1, 1, 0, -1.0f, 0},
        {"!FORMAT=QEM_ASCII    MERGE=TRUE\n! ISET=      1 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n"
         "! ISET=      2 X-RAY_WAVELENGTH=   x\n!END_OF_HEADER\n",
         0, -1, 1, 0, -1.0f, 0},
        {"!FORMAT=QEM_ASCII FRIEDEL'S_LAW=true\n!END_OF_HEADER\n", -2, 0, 0, 0, 0, 0},
        {"1 2 3 100 10\n", -2, 0, 0, 0, 0, 0},
        {"!FORMAT=QEM_ASCII\n!SPACE_GROUP_NUMBER=19\n1 2 3 4 5\n!END_OF_HEADER\n", -2, 0, 0, 0, 0, 0},
        {"!FORMAT=QEM_ASCII\n!SPACE_GROUP_NUMBER=19\n", -2, 0, 0, 0, 0, 0},
        {"!FORMAT=QEM_ASCII\n!SPACE_GROUP_NUMBER=P1\n!END_OF_HEADER\n", -2, 0, 0, 0, 0, 0},
    };
    for (const header_case& c : cases) {
        write_file("h.hkl", c.text);
        const qem_ascii_header h = read_export_input_header("  h.hkl NORMAL");
        EXPECT_EQ(h.status, c.status) << c.text;
        if (c.status != 0) continue;
        EXPECT_EQ(h.friedel, c.friedel) << c.text;
        EXPECT_EQ(h.merge, c.merge) << c.text;
        EXPECT_EQ(h.space_group, c.sg) << c.text;
        EXPECT_FLOAT_EQ(h.wavelength, c.wavelength) << c.text;
        EXPECT_FLOAT_EQ(h.cell[0], c.a) << c.text;
    }
    EXPECT_EQ(read_export_input_header("missing.hkl").status, -1);
    EXPECT_EQ(read_export_input_header("   ").status, -1);
}

using QemExportRun = testing::export_directory;

TEST_F(QemExportRun, HeaderSpaceGroupAndCellOverrideTheInputFile)
{
    write_file("in.hkl", header19 + "1 2 3 100 10\n-1 -2 -3 80 10\n2 3 4 50 5\n!END_OF_DATA\n");
    ASSERT_EQ(run("INPUT_FILE=in.hkl\nOUTPUT_FILE=out.hkl SHELX\nUNIT_CELL_CONSTANTS=50 50 50 90 90 90\n"), 0) << out_ << err_;
    const std::string lp = read_file("QEMEXPORT.LP");
    EXPECT_TRUE(contains(lp, " SPACE_GROUP_NUMBER=   19\n")) << lp;
    EXPECT_TRUE(contains(lp, " UNIT_CELL_CONSTANTS=    42.60    51.80    63.90  90.000  90.000  90.000\n"));
    EXPECT_TRUE(contains(lp, " FRIEDEL'S_LAW=FALSE\n MERGE=FALSE\n"));
    EXPECT_TRUE(contains(lp, " NUMBER OF REFLECTION RECORDS ON INPUT FILE           3\n"));
    EXPECT_TRUE(contains(lp, " NUMBER OF REFLECTIONS ACCEPTED FROM INPUT FILE       3\n"));
    EXPECT_TRUE(contains(out_, " ***** QEMEXPORT ***** (VERSION Jan 19, 2025  BUILT=20250327)  "));
    // The input file's own space group wins over the header's.
    ASSERT_EQ(run("INPUT_FILE=in.hkl\nOUTPUT_FILE=out.hkl SHELX\nSPACE_GROUP_NUMBER=1 UNIT_CELL_CONSTANTS=50 50 50 90 90 90\n"
                  "FRIEDEL'S_LAW=TRUE MERGE=TRUE\n"),
              0);
    EXPECT_TRUE(contains(read_file("QEMEXPORT.LP"), " SPACE_GROUP_NUMBER=    1\n"));
    EXPECT_TRUE(contains(read_file("QEMEXPORT.LP"), " NUMBER OF REFLECTIONS ACCEPTED FROM INPUT FILE       2\n"));
}

TEST_F(QemExportRun, FailuresEndWithStatusOneAndTheirMessage)
{
    write_file("in.hkl", "1 2 3 100 10\n2 3 4 50 5\n");
    write_file("bad.hkl", "1 2 3 100 10\n2 3 4\n");
    write_file("absent.hkl", "1 0 0 100 10\n");
    write_file("q.hkl", header19 + "1 2 3 100 10\n");
    struct failure {
        std::string input;
        std::string message;
        bool on_stderr;
    };
    const std::string cell = "SPACE_GROUP_NUMBER=19 UNIT_CELL_CONSTANTS=42.6 51.8 63.9 90 90 90\n";
    const failure cases[] = {
        {"INPUT_FILE=in.hkl NORMAL\nOUTPUT_FILE=o SHELX\nFRIEDEL'S_LAW=TRUE\n",
         " !!! ERROR !!! ILLEGAL SPACE GROUP OR CELL CONSTANTS", false},
        {"INPUT_FILE=in.hkl NORMAL\nOUTPUT_FILE=o SHELX\nSPACE_GROUP_NUMBER=19\nFRIEDEL'S_LAW=TRUE\n",
         " !!! ERROR !!! ILLEGAL SPACE GROUP OR CELL CONSTANTS", false},
        {"INPUT_FILE=in.hkl NORMAL\nOUTPUT_FILE=o SHELX\n" + cell, " !!! ERROR !!! UNSPECIFIED VALUE FOR 'FRIEDEL'S_LAW='", true},
        {"INPUT_FILE=in.hkl OLDHKL\nOUTPUT_FILE=o SHELX\nFRIEDEL'S_LAW=TRUE\n" + cell,
         " !!! ERROR !!! WRONG TYPE OF INPUT FILE SPECIFIED", true},
        {"INPUT_FILE=in.hkl\nOUTPUT_FILE=o SHELX\n", " !!! ERROR !!! WRONG TYPE OF INPUT FILE SPECIFIED", true},
        {"INPUT_FILE=nothere.hkl\nOUTPUT_FILE=o SHELX\n", " !!! ERROR !!! WRONG TYPE OF INPUT FILE SPECIFIED", true},
        {"INPUT_FILE=bad.hkl NORMAL ! short line\nOUTPUT_FILE=o SHELX\nFRIEDEL'S_LAW=TRUE\n" + cell,
         " !!! ERROR !!! CANNOT OPEN OR READ  FILE bad.hkl NORMAL", false},
        {"INPUT_FILE=absent.hkl NORMAL\nOUTPUT_FILE=o SHELX\nFRIEDEL'S_LAW=TRUE\n" + cell,
         " !!! ERROR !!! REFLECTION INPUT FILE IS EMPTY", true},
        {"INPUT_FILE=q.hkl\nOUTPUT_FILE=o SHELX\nMERGE=MAYBE\n", " !!! ERROR !!! ILLEGAL KEYWORD OR PARAMETER VALUE", false},
    };
    for (const failure& c : cases) {
        EXPECT_EQ(run(c.input), 1) << c.input;
        const std::string& where = c.on_stderr ? err_ : out_;
        EXPECT_TRUE(contains(where, c.message + "\n")) << c.input << "\nstdout:\n" << out_ << "\nstderr:\n" << err_;
        EXPECT_FALSE(std::filesystem::exists("o")) << c.input;
    }
    EXPECT_EQ(run(""), 1);
    EXPECT_TRUE(contains(read_file("QEMEXPORT.LP"), " !!! ERROR !!! MISSING PARAMETER VALUE FOR \"INPUT_FILE=\"\n"));
    std::filesystem::remove("QEMEXPORT.INP");
    char name[] = "qemexport";
    char* argv[] = {name, nullptr};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(main_qemexport(1, argv, "", ""), 1);
    EXPECT_TRUE(contains(::testing::internal::GetCapturedStdout(), " !!! ERROR !!! CANNOT OPEN OR READ \"QEMEXPORT.INP\"\n"));
}

// Records that the reflection-file rules allow but the reader once refused or stopped on: a
// NORMAL record without SIGMA, and one whose SIGMA is too small to weight it.
TEST_F(QemExportRun, ShortRecordsAndTinySigmasDoNotStopTheRun)
{
    const std::string cell = "SPACE_GROUP_NUMBER=19 UNIT_CELL_CONSTANTS=42.6 51.8 63.9 90 90 90\nFRIEDEL'S_LAW=TRUE\n";
    write_file("n.hkl", "1 2 3 500.0\n2 3 4 100.0 1.0E-25\n3 4 5 80 8\n");
    ASSERT_EQ(run("INPUT_FILE=n.hkl NORMAL\nOUTPUT_FILE=n.shelx SHELX\n" + cell), 0) << out_ << err_;
    const std::string lp = read_file("QEMEXPORT.LP");
    EXPECT_TRUE(contains(lp, " NUMBER OF REFLECTION RECORDS ON INPUT FILE           3\n")) << lp;
    EXPECT_TRUE(contains(lp, " NUMBER OF REFLECTIONS ACCEPTED FROM INPUT FILE       2\n")) << lp;
    EXPECT_TRUE(contains(lp, " NUMBER OF RECORDS WITH AN UNUSABLE I OR SIGMA        1\n")) << lp;
    EXPECT_EQ(lines_of(read_file("n.shelx")).size(), 3u);  // two reflections and the end record
}

// Every record read is accepted or counted under the reason it gives nothing: an intensity
// beyond any measurement (3e12), a SIGMA marking it rejected, a systematic absence, a
// resolution outside the range. A file without any of these shows none of the lines.
TEST_F(QemExportRun, EveryRecordIsAcceptedOrCountedAsDropped)
{
    std::string data;
    for (int h = 1; h <= 6; ++h) data += std::to_string(h) + " 2 3 " + std::to_string(100 * h) + " 10\n";
    const std::string clean = header19 + data + "!END_OF_DATA\n";
    const std::string dropped = header19 + data +
                                "1 1 2 3E12 3E7\n"  // beyond any measurement
                                "2 1 2 500 -10\n"   // rejected
                                "1 0 0 90 9\n"      // absent in P212121
                                "1 1 1 300 10\n"    // d 27.5 A, beyond the range's 20 A
                                "!END_OF_DATA\n";
    const char* lines[] = {" NUMBER OF RECORDS WITHOUT A POSITIVE SIGMA           1\n",
                           " NUMBER OF RECORDS WITH AN UNUSABLE I OR SIGMA        1\n",
                           " NUMBER OF SYSTEMATICALLY ABSENT RECORDS              1\n",
                           " NUMBER OF RECORDS OUTSIDE RESOLUTION RANGE           1\n"};
    for (const bool with_drops : {false, true}) {
        SCOPED_TRACE(with_drops ? "four dropped" : "clean");
        write_file("in.hkl", with_drops ? dropped : clean);
        ASSERT_EQ(run("INPUT_FILE=in.hkl\nOUTPUT_FILE=out.hkl CNS\nINCLUDE_RESOLUTION_RANGE= 20 1\n"), 0) << out_ << err_;
        const std::string lp = read_file("QEMEXPORT.LP");
        EXPECT_TRUE(contains(lp, std::string(" NUMBER OF REFLECTION RECORDS ON INPUT FILE    ") +
                                     (with_drops ? "      10\n" : "       6\n")))
            << lp;
        EXPECT_TRUE(contains(lp, " NUMBER OF REFLECTIONS ACCEPTED FROM INPUT FILE       6\n")) << lp;
        for (const char* l : lines) {
            EXPECT_EQ(contains(lp, l), with_drops) << l << lp;
            EXPECT_EQ(contains(out_, l), with_drops) << l;
        }
    }
}

// Two unmerged data sets that obey Friedel's law, blended by the scaling program into one
// merged output without it: the header's lines of the inputs say MERGE=FALSE FRIEDEL'S_LAW=TRUE,
// the file's own format line MERGE=TRUE FRIEDEL'S_LAW=FALSE, and the export keeps the mates apart.
TEST_F(QemExportRun, AnAnomalousBlendKeepsItsFriedelMatesApart)
{
    const auto truth = blend::testing::simulated_truth();
    write_file("s1.hkl", blend::testing::simulated_qem_ascii({1.0f, 0.0f, 21}, truth));
    write_file("s2.hkl", blend::testing::simulated_qem_ascii({1.5f, 1.0f, 22}, truth));
    write_file("QEMBLEND.INP",
               "OUTPUT_FILE=blend.hkl\n MERGE=TRUE\n FRIEDEL'S_LAW=FALSE\n INPUT_FILE=s1.hkl\n INPUT_FILE=s2.hkl\n");
    const auto blended = qem::testing::run_program(dir_, qem::testing::built_program("qemblend_par"));
    ASSERT_EQ(blended.status, 0) << blended.output;
    const std::string file = read_file("blend.hkl");
    ASSERT_EQ(file.rfind("!FORMAT=QEM_ASCII    MERGE=TRUE     FRIEDEL'S_LAW=FALSE\n", 0), 0u) << file.substr(0, 200);
    ASSERT_TRUE(contains(file, "! ISET=      2 MERGE=FALSE FRIEDEL'S_LAW=TRUE \n")) << file.substr(0, 2000);

    ASSERT_EQ(run("INPUT_FILE=blend.hkl\nOUTPUT_FILE=blend.ccp4 CCP4\n"), 0) << out_ << err_;
    EXPECT_TRUE(contains(read_file("QEMEXPORT.LP"), " FRIEDEL'S_LAW=FALSE\n MERGE=TRUE \n"));
    EXPECT_TRUE(contains(read_file("F2MTZ.INP"), "LABOUT  H K L FP SIGFP DANO SIGDANO ISYM\n")) << read_file("F2MTZ.INP");
    ASSERT_EQ(run("INPUT_FILE=blend.hkl\nOUTPUT_FILE=blend.ccpf CCP4_F\n"), 0) << out_ << err_;
    EXPECT_TRUE(contains(read_file("F2MTZ.INP"), "LABOUT  H K L FP SIGFP F(+) SIGF(+) F(-) SIGF(-)\n"));

    // Both inputs were measured at 1 A: the commands for cad give the wavelength.
    const std::string wave = " DWAVELENGTH FILE 1 1    1.00000\n";
    EXPECT_TRUE(contains(out_, " LABIN FILE 1 ALL\n" + wave + " END\n")) << out_;
    EXPECT_TRUE(contains(read_file("QEMEXPORT.LP"), " LABIN FILE 1 ALL\n" + wave + " END\n"));

    // CNS: the anomalous flag, and both members of acentric pairs on their own lines.
    ASSERT_EQ(run("INPUT_FILE=blend.hkl\nOUTPUT_FILE=blend.cns CNS\n"), 0) << out_ << err_;
    const std::string cns = read_file("blend.cns");
    EXPECT_TRUE(contains(cns, " ANOMalous=TRUE\n")) << cns.substr(0, 400);
    std::set<std::array<int, 3>> indices;
    for (const std::string& line : lines_of(cns)) {
        if (line.rfind(" INDE", 0) != 0) continue;
        std::istringstream row(line.substr(6));
        std::array<int, 3> h{};
        row >> h[0] >> h[1] >> h[2];
        indices.insert(h);
    }
    std::size_t pairs = 0;
    for (const auto& h : indices)
        if (h > std::array<int, 3>{0, 0, 0} && indices.count({-h[0], -h[1], -h[2]})) ++pairs;
    EXPECT_GT(pairs, indices.size() / 4) << indices.size() << " reflections";

    // Inputs measured at different wavelengths give the blend none: no DWAVELENGTH line.
    std::string other = blend::testing::simulated_qem_ascii({1.5f, 1.0f, 22}, truth);
    other.replace(other.find("!X-RAY_WAVELENGTH=  1.00000"), 27, "!X-RAY_WAVELENGTH=  1.10000");
    write_file("s2.hkl", other);
    ASSERT_EQ(qem::testing::run_program(dir_, qem::testing::built_program("qemblend_par")).status, 0);
    ASSERT_TRUE(contains(read_file("blend.hkl"), "! ISET=      2 X-RAY_WAVELENGTH=   1.10000"));
    ASSERT_EQ(run("INPUT_FILE=blend.hkl\nOUTPUT_FILE=blend.ccp4 CCP4\n"), 0) << out_ << err_;
    EXPECT_TRUE(contains(out_, " LABIN FILE 1 ALL\n END\n")) << out_;
    EXPECT_FALSE(contains(read_file("QEMEXPORT.LP"), "DWAVELENGTH"));
}

// A QEM_ASCII file cut short, with or without a partial last line, lacks "!END_OF_DATA": the
// export ends with the incomplete file named and writes nothing.
TEST_F(QemExportRun, AFileWithoutItsEndLineIsIncomplete)
{
    const std::string records = "1 2 3 100 10\n-1 -2 -3 80 10\n2 3 4 50 5\n";
    const std::string cases[] = {header19 + records, header19 + records + "3 4 5 6", header19 + records + "3 4 5 1",
                                 header19 + records + "3 4 5 60.0 4.0 1"};
    for (const std::string& text : cases) {
        write_file("in.hkl", text);
        EXPECT_EQ(run("INPUT_FILE=in.hkl\nOUTPUT_FILE=o SHELX\n"), 1) << text;
        const std::string message = " !!! ERROR !!! INCOMPLETE FILE in.hkl (NO !END_OF_DATA LINE)\n";
        EXPECT_TRUE(contains(out_, message)) << text << out_ << err_;
        EXPECT_TRUE(contains(read_file("QEMEXPORT.LP"), message));
        EXPECT_FALSE(std::filesystem::exists("o"));
    }
    // A line that cannot be read before the end line stays a read error.
    write_file("in.hkl", header19 + "1 2 3 100 10\n2 3 x 50 5\n!END_OF_DATA\n");
    EXPECT_EQ(run("INPUT_FILE=in.hkl\nOUTPUT_FILE=o SHELX\n"), 1);
    EXPECT_TRUE(contains(out_, " !!! ERROR !!! CANNOT OPEN OR READ  FILE in.hkl\n")) << out_;
}

// What the output cannot hold or the cell cannot be is refused before any output is written:
// SHELX's I4 indices hold -999...9999, and a cell beyond 10000 A is none.
TEST_F(QemExportRun, ValuesThatNoOutputCanHoldAreRefused)
{
    const std::string head = "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=FALSE\n!SPACE_GROUP_NUMBER=    1\n"
                             "!X-RAY_WAVELENGTH=  1.0\n";
    const std::string big_cell = "!UNIT_CELL_CONSTANTS= 9000 9000 9000 90 90 90\n!END_OF_HEADER\n";
    // A P1 cell of 1200 A to 1.1 A: indices beyond -1000.
    const std::string large_cell =
        "!UNIT_CELL_CONSTANTS= 1200 1200 1200 90 90 90\n!END_OF_HEADER\n1 2 3 100 10\n-105 -1006 3 80 10\n5 3 -1006 70 10\n"
        "!END_OF_DATA\n";
    struct refusal {
        std::string file, output, message;
    };
    const refusal cases[] = {
        {head + big_cell + "1 2 3 100 10\n-1000 2 3 80 10\n!END_OF_DATA\n", "o SHELX",
         " !!! ERROR !!! INDICES  -1000      2      3 DO NOT FIT THE I4 FIELDS OF SHELX\n"},
        {head + big_cell + "10000 0 1 80 10\n!END_OF_DATA\n", "o SHELX",
         " !!! ERROR !!! INDICES  10000      0      1 DO NOT FIT THE I4 FIELDS OF SHELX\n"},
        {head + "!UNIT_CELL_CONSTANTS= 1e30 50 50 90 90 90\n!END_OF_HEADER\n1 2 3 100 10\n!END_OF_DATA\n", "o CNS",
         " !!! ERROR !!! ILLEGAL SPACE GROUP OR CELL CONSTANTS\n"},
        {head + large_cell, "o XtalView", " !!! ERROR !!! INDICES      5      3  -1006 DO NOT FIT THE I5 FIELDS OF XTALVIEW\n"},
    };
    for (const refusal& c : cases) {
        write_file("in.hkl", c.file);
        write_file("o", "earlier\n");
        EXPECT_EQ(run("INPUT_FILE=in.hkl\nOUTPUT_FILE=" + c.output + "\n"), 1) << c.file;
        EXPECT_TRUE(contains(out_, c.message)) << c.file << out_ << err_;
        EXPECT_EQ(read_file("o"), "earlier\n");
    }
    write_file("in.hkl", head + big_cell + "1 2 3 100 10\n-999 2 3 80 10\n9999 0 1 80 10\n!END_OF_DATA\n");
    EXPECT_EQ(run("INPUT_FILE=in.hkl\nOUTPUT_FILE=o SHELX\n"), 0) << out_;
    // CNS reads its words apart: the wider index field keeps its blank.
    write_file("in.hkl", head + large_cell);
    EXPECT_EQ(run("INPUT_FILE=in.hkl\nOUTPUT_FILE=o CNS\n"), 0) << out_;
    EXPECT_TRUE(contains(read_file("o"), "\n INDEx -105  -1006    3 FOBS=")) << read_file("o");
    EXPECT_TRUE(contains(read_file("o"), "\n INDEx    5    3  -1006 FOBS=")) << read_file("o");
}

TEST_F(QemExportRun, OutputsThatWouldReplaceAnInputOrAnythingButAFileAreRefused)
{
    const std::string data = header19 + "1 2 3 100 10\n-1 -2 -3 80 10\n2 3 4 50 5\n!END_OF_DATA\n";
    write_file("q.hkl", data);
    std::filesystem::create_hard_link("q.hkl", "linked.hkl");
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    const bool device = ::mknod("null", S_IFCHR | 0666, ::makedev(1, 3)) == 0;  // as root only
    struct refused {
        std::string output;
        std::string message;
    };
    const std::vector<refused> cases = {
        {"q.hkl SHELX", "OUTPUT FILE q.hkl IS THE SAME FILE AS q.hkl"},
        {"./linked.hkl SHELX", "OUTPUT FILE ./linked.hkl IS THE SAME FILE AS q.hkl"},
        {"QEMEXPORT.INP SHELX", "OUTPUT FILE QEMEXPORT.INP IS THE SAME FILE AS QEMEXPORT.INP"},
        {"QEMEXPORT.LP SHELX", "OUTPUT FILE QEMEXPORT.LP IS THE SAME FILE AS QEMEXPORT.LP"},
        {"F2MTZ.INP CCP4_I", "OUTPUT FILE F2MTZ.INP IS THE SAME FILE AS F2MTZ.INP"},
        {"pipe SHELX", "OUTPUT FILE pipe IS NOT A REGULAR FILE"},
        {device ? "null SHELX" : "pipe SHELX", device ? "OUTPUT FILE null IS NOT A REGULAR FILE" : "OUTPUT FILE pipe IS NOT A REGULAR FILE"},
    };
    for (const refused& c : cases) {
        const std::string input = "INPUT_FILE=q.hkl\nOUTPUT_FILE=" + c.output + "\n";
        EXPECT_EQ(run(input), 1) << c.output << "\n" << out_ << err_;
        EXPECT_TRUE(contains(out_, " !!! ERROR !!! " + c.message + "\n")) << c.output << "\n" << out_;
        EXPECT_TRUE(contains(read_file("QEMEXPORT.LP"), " !!! ERROR !!! " + c.message + "\n")) << c.output;
        EXPECT_EQ(read_file("q.hkl"), data) << c.output;
        EXPECT_EQ(read_file("QEMEXPORT.INP"), input) << c.output;
        EXPECT_TRUE(std::filesystem::is_fifo("pipe")) << c.output;
        if (device) {
            EXPECT_TRUE(std::filesystem::is_character_file("null")) << c.output;
        }
        EXPECT_FALSE(std::filesystem::exists("F2MTZ.INP")) << c.output;
    }
    // A name of its own is written.
    EXPECT_EQ(run("INPUT_FILE=q.hkl\nOUTPUT_FILE=out.hkl SHELX\n"), 0) << out_ << err_;
    EXPECT_TRUE(std::filesystem::is_regular_file("out.hkl"));
}

// A report that the disk cannot take ends the run with status 1, though the output file fits.
TEST_F(QemExportRun, AReportCutByAFullDiskIsAFatalError)
{
    write_file("q.hkl", header19 + "1 2 3 100 10\n-1 -2 -3 80 10\n2 3 4 50 5\n!END_OF_DATA\n");
    write_file("QEMEXPORT.INP", "INPUT_FILE=q.hkl\nOUTPUT_FILE=out.hkl SHELX\n");
    // Standard output is a pipe, which no file size limit reaches; the report needs about 900
    // bytes, the output file about 130.
    const std::string cwd = std::filesystem::current_path().string();
    const auto r = qem::testing::run_program(cwd, "sh", "-c \"trap '' XFSZ; exec prlimit --fsize=512 '" +
                                                       qem::testing::built_program("qemexport") + "'\"");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, " !!! ERROR !!! CANNOT WRITE QEMEXPORT.LP\n")) << r.output;
}

// The reflection file that the correction step wrote for the bundled example data set.
TEST_F(QemExportRun, ExampleFileIsReadAndMergedLikeCctbx)
{
    write_file("QEM_ASCII.HKL", gunzip(testing::data_path("example_QEM_ASCII.HKL.gz")));
    std::ifstream oracle(testing::data_path("example_merged.txt"));
    std::string comment;
    std::getline(oracle, comment);
    std::int32_t records = 0, kept = 0;
    oracle >> records >> kept;
    ASSERT_GT(kept, 1000);

    const qem_ascii_header h = read_export_input_header("QEM_ASCII.HKL");
    ASSERT_EQ(h.status, 0);
    ASSERT_EQ(h.friedel, 0);
    ASSERT_EQ(h.merge, 0);
    const std::optional<export_symmetry> sym = set_up_symmetry(h.space_group, h.cell);
    ASSERT_TRUE(sym);
    export_reflection_table t;
    const reading_result rr = read_reflections("QEM_ASCII.HKL", *sym, {formats::reflection_file_type::qem_ascii, 0}, t);
    ASSERT_EQ(rr.status, reading_status::ok);
    EXPECT_EQ(rr.records, records);
    merge_reflections(*sym, 0, 1, -3.0f, t);
    ASSERT_EQ(t.nrec, kept);
    std::map<std::array<int, 3>, std::size_t> at;
    for (std::size_t r = 0; r < static_cast<std::size_t>(t.nrec); ++r) at[{t.hkls[r][0], t.hkls[r][1], t.hkls[r][2]}] = r;
    for (std::int32_t n = 0; n < kept; ++n) {
        int hh = 0, kk = 0, ll = 0;
        double i = 0, s = 0;
        oracle >> hh >> kk >> ll >> i >> s;
        const toolkit::unique_reflection_key key = toolkit::unique_reflection_of({hh, kk, ll}, sym->operators);
        const auto it = at.find({key.h, key.k, key.l});
        ASSERT_NE(it, at.end());
        EXPECT_NEAR(t.iobs[it->second], i, 2e-6 * std::fabs(i) + 1e-4);
        EXPECT_NEAR(t.sigi[it->second], s, 2e-6 * s);
    }

    // The whole program on the same file.
    ASSERT_EQ(run("INPUT_FILE=QEM_ASCII.HKL\nOUTPUT_FILE=example.hkl CCP4_I\n"), 0) << out_ << err_;
    const std::string lp = read_file("QEMEXPORT.LP");
    EXPECT_TRUE(contains(lp, " NUMBER OF REFLECTION RECORDS ON INPUT FILE    " + std::string(8 - std::to_string(records).size(), ' ') +
                                 std::to_string(records) + "\n"))
        << lp;
    EXPECT_TRUE(contains(lp, " NUMBER OF REFLECTIONS ACCEPTED FROM INPUT FILE" + std::string(8 - std::to_string(kept).size(), ' ') +
                                 std::to_string(kept) + "\n"));
    EXPECT_EQ(lines_of(read_file("example.hkl")).size(), static_cast<std::size_t>(kept));
    EXPECT_TRUE(std::filesystem::exists("F2MTZ.INP"));
}

}  // namespace
}  // namespace qem::exporter
