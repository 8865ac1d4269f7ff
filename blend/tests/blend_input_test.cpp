// QEMBLEND.INP and the run set-up: one row per message, the values the keywords store, the
// output codes and the crystal numbers.
#include "blend/blend_input.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "blend/tests/blend_fixtures.hpp"

namespace qem::blend {
namespace {

using testing::parse_input;
using testing::parse_result;
using testing::qem_ascii_file;

// Runs input text through the parser and set-up in a temporary directory and checks what comes
// back: the stored values, the fatal message or the report text. A test puts its keywords before
// or after a small valid output group, because position decides whether a keyword belongs to the
// run, an output or an input set. It then calls parse() to look at errors and the report, or ok()
// when the text must be accepted. The files a.hkl and b.hkl carry a header, while n.hkl is plain
// reflection lines, so cell, space group and resolution range must come from the input text when
// it is used alone. GoogleTest builds a new fixture for each test, so files that one test adds are
// not seen by the next.
class BlendInput : public ::testing::Test {
protected:
    BlendInput() : dir(true)
    {
        dir.write("a.hkl", qem_ascii_file());
        dir.write("b.hkl", qem_ascii_file());
        // No header here: a test that lists only this file has to supply the symmetry and a
        // resolution range itself.
        dir.write("n.hkl", "1 2 3 100 10\n10000 0 0 0 0\n");
    }
    // Only the capacity test passes ncap; the other tests leave it at -1.
    parse_result parse(const std::string& inp, std::int32_t ncap = -1) { return parse_input(dir, inp, ncap); }
    // For input that must be accepted. GoogleTest's ASSERT macros need a function returning void,
    // so a failure is recorded with EXPECT and an empty set-up is returned. Callers therefore have
    // to check the number of inputs or outputs before they index into them.
    blend_setup ok(const std::string& inp)
    {
        parse_result r = parse(inp);
        // The last error line is printed with the whole input text; the check for an empty error
        // list keeps back() from being called on an empty vector.
        EXPECT_TRUE(r.setup) << (r.error.empty() ? std::string() : r.error.back()) << "\n" << inp;
        return r.setup ? *r.setup : blend_setup{};
    }
    qem::testing::temp_dir dir;
};

// The smallest complete job. Run keywords go in front of it; text appended after it applies to the
// set a.hkl or to the output o.hkl. It ends in a newline, so appended text starts a line of its
// own.
const std::string group = "OUTPUT_FILE=o.hkl\n INPUT_FILE=a.hkl\n";
const std::string illegal = "  !!! ERROR !!! ILLEGAL OR MISPLACED KEYWORD OR VALUE";
const std::string sg_cell = "  !!! ERROR !!! ILLEGAL SPACE GROUP OR CELL CONSTANTS";
// Space group 19 with an orthogonal cell, for jobs whose files bring no header and for those that
// need the symmetry stated before a reindexing.
const std::string symmetry = "SPACE_GROUP_NUMBER=19\nUNIT_CELL_CONSTANTS= 50 60 70 90 90 90\n";
const std::string shell_card = "  !!! ERROR !!! ILLEGAL RESOLUTION SHELL CARD";

// One rejected input. The lines are the complete error list, so blank lines and leading blanks
// count in the comparison.
struct message_case {
    const char* what;
    std::string inp;
    std::vector<std::string> lines;  // the message lines of the fatal error
};

TEST_F(BlendInput, EveryMessageOfTheInputFileAndTheSetUp)
{
    // The blanks at the end belong to the expected text: the message prints the list cut at 80
    // characters, and the comparison is exact.
    const std::string type_list = " QEM_ASCII DIRECT UNIQUE OLDHKL NORMAL ANOMAL                                   ";
    const std::vector<std::string> type_words = {"", " !!! ERROR !!! POSSIBLE FORMAT KEYWORDS ARE:", " " + type_list.substr(0, 80)};
    // Each row breaks one rule and leaves the rest of the job valid, so the message can only come
    // from that rule. Some values need working out. Cell angles of 120, 120 and 120 add up to 360,
    // which puts the three axes in one plane and makes the volume zero. The singular REIDX reads
    // as three rows of three coefficients and an offset; its first two rows are both 1 0 0, so the
    // determinant is 0. Space group 75 is tetragonal and needs a = b.
    const message_case cases[] = {
        {"processors unreadable", "MAXIMUM_NUMBER_OF_PROCESSORS= x\n" + group, {illegal}},
        {"processors missing", "MAXIMUM_NUMBER_OF_PROCESSORS=\n" + group, {illegal}},
        {"shells equal", "RESOLUTION_SHELLS= 10 6 6\n" + group, {shell_card}},
        {"shells rising", "RESOLUTION_SHELLS= 4 6\n" + group, {shell_card}},
        {"shells empty", "RESOLUTION_SHELLS=\n" + group, {shell_card}},
        {"shells twice", "RESOLUTION_SHELLS= 4\nRESOLUTION_SHELLS= 3\n" + group, {shell_card}},
        {"shell unreadable", "RESOLUTION_SHELLS= 4 x\n" + group, {shell_card}},
        {"shells 21", "RESOLUTION_SHELLS= 21 20 19 18 17 16 15 14 13 12 11 10 9 8 7 6 5 4 3 2 1\n" + group,
         {"  !!! ERROR !!! TOO MANY RESOLUTION SHELLS"}},
        {"shells not alone", "RESOLUTION_SHELLS= 4 WFAC1=2\n" + group, {"  !!! ERROR !!! ONLY ONE PARAMETER ALLOWED IN THIS LINE"}},
        {"space group 231", "SPACE_GROUP_NUMBER=231\n" + group, {sg_cell}},
        {"space group empty at first", "SPACE_GROUP_NUMBER=\n" + group, {sg_cell}},
        {"space group unreadable", "SPACE_GROUP_NUMBER=P1\n" + group, {sg_cell}},
        {"cell angle", "UNIT_CELL_CONSTANTS= 50 60 70 90 90 179.5\n" + group, {sg_cell}},
        {"cell incomplete", "UNIT_CELL_CONSTANTS= 50 60 70\n" + group, {sg_cell}},
        {"cell flat", "UNIT_CELL_CONSTANTS= 50 60 70 120 120 120\n" + group, {sg_cell}},
        {"reidx short", "REIDX= 1 0 0 0 0 1\n" + group, {illegal}},
        {"snrc missing", "SNRC=\n" + group, {illegal}},
        {"minref unreadable", "REFLECTIONS/CORRECTION_FACTOR= 1.5\n" + group, {illegal}},
        {"batchsize low", "BATCHSIZE= 0.09\n" + group, {illegal}},
        {"batchsize high", "BATCHSIZE= 180.5\n" + group, {illegal}},
        {"zero-dose level", "0-DOSE_SIGNIFICANCE_LEVEL= 0\n" + group, {illegal}},
        {"reference type", "REFERENCE_DATA_SET= r.hkl ANOMALOUS\n" + group, type_words},
        {"reference not alone", "REFERENCE_DATA_SET= r.hkl WFAC1=2\n" + group, {"  !!! ERROR !!! ONLY ONE PARAMETER ALLOWED IN THIS LINE"}},
        {"input before output", "INPUT_FILE=a.hkl\n", {"  !!! ERROR !!! OUTPUT-FILE MUST BE SPECIFIED FIRST"}},
        {"input name missing", "OUTPUT_FILE=o.hkl\nINPUT_FILE=\n", {"  !!! ERROR !!! FILE NAME MISSING FOR \"INPUT_FILE=\""}},
        {"input only an asterisk", "OUTPUT_FILE=o.hkl\nINPUT_FILE= *\n", {"  !!! ERROR !!! FILE NAME MISSING FOR \"INPUT_FILE=\""}},
        {"input type lower case", "OUTPUT_FILE=o.hkl\nINPUT_FILE=n.hkl normal\n", type_words},
        {"input not alone", "OUTPUT_FILE=o.hkl\nINPUT_FILE=a.hkl WEIGHT=2\n", {"  !!! ERROR !!! ONLY ONE PARAMETER ALLOWED IN THIS LINE"}},
        {"glued keyword", "OUTPUT_FILE=o.hkl\nXINPUT_FILE=a.hkl\n", {illegal}},
        {"set keyword before a set", "OUTPUT_FILE=o.hkl\nWEIGHT=2\nINPUT_FILE=a.hkl\n", {"  !!! ERROR !!! MISPLACED PARAMETER"}},
        {"reidx_iset short", group + "REIDX_ISET= 1 0 0 0\n", {illegal}},
        {"range inverted", group + "INCLUDE_RESOLUTION_RANGE= 2 30\n", {"  !!! ERROR !!! ILLEGAL RESOLUTION RANGE FOR ACCEPTING DATA"}},
        {"range negative", group + "INCLUDE_RESOLUTION_RANGE= 30 -1\n", {"  !!! ERROR !!! ILLEGAL RESOLUTION RANGE FOR ACCEPTING DATA"}},
        {"weight zero", group + "WEIGHT= 0\n", {"  !!! ERROR !!! INCORRECT WEIGHTING FACTOR"}},
        {"weight unreadable", group + "WEIGHT= x\n", {"  !!! ERROR !!! INCORRECT WEIGHTING FACTOR"}},
        {"weight twice", group + "WEIGHT= 1 WEIGHT= 2\n", {illegal}},
        {"nbatch unreadable", group + "NBATCH= x\n", {"  !!! ERROR !!! WRONG VALUE FOR NBATCH="}},
        {"crystal name missing", group + "CRYSTAL_NAME=\n", {"  !!! ERROR !!! NAME MISSING FOR \"CRYSTAL_NAME=\""}},
        {"crystal name too long", group + "CRYSTAL_NAME=" + std::string(51, 'c') + "\n",
         {"", " !!! ERROR !!! NAME TOO LONG (> 50 CHARACTERS)"}},
        {"equals inside a value", group + "CRYSTAL_NAME=x=y\n", {illegal}},
        {"dose missing", group + "STARTING_DOSE=\n", {illegal}},
        {"dose unreadable", group + "STARTING_DOSE= x*\n", {illegal}},
        {"dose rate zero", group + "DOSE_RATE= 0\n", {"  !!! ERROR !!! PARAMETER DOSE_RATE= MUST BE POSITIVE"}},
        // Doses and reindexings beyond what the fits and the determinant can hold.
        {"dose rate 1e20", group + "DOSE_RATE= 1e20\n", {"  !!! ERROR !!! PARAMETER DOSE_RATE= 1e20 IS OUTSIDE 1.0E-06 .. 1.0E+06"}},
        {"dose rate 3e38 fixed", group + "DOSE_RATE= 3e38*\n", {"  !!! ERROR !!! PARAMETER DOSE_RATE= 3e38 IS OUTSIDE 1.0E-06 .. 1.0E+06"}},
        {"dose rate tiny", group + "DOSE_RATE= 1e-7 *\n", {"  !!! ERROR !!! PARAMETER DOSE_RATE= 1e-7 IS OUTSIDE 1.0E-06 .. 1.0E+06"}},
        {"starting dose 1e30", group + "STARTING_DOSE= 1e30\n",
         {"  !!! ERROR !!! PARAMETER STARTING_DOSE= 1e30 IS OUTSIDE -1.0E+09 .. 1.0E+09"}},
        {"starting dose -2e9 on a second set", group + " INPUT_FILE=b.hkl\n STARTING_DOSE= -2e9*\n",
         {"  !!! ERROR !!! PARAMETER STARTING_DOSE= -2e9 IS OUTSIDE -1.0E+09 .. 1.0E+09"}},
        {"reidx_iset near 2^31", group + "REIDX_ISET= 2147483639 0 0 0 0 2147483647 2147483646 0 0 848388601 503730731 0\n",
         {"  !!! ERROR !!! PARAMETER REIDX_ISET= 2147483639 IS OUTSIDE -1000 .. 1000"}},
        {"reidx_iset offset", group + "REIDX_ISET= 1 0 0 0 0 1 0 -1001 0 0 1 0\n",
         {"  !!! ERROR !!! PARAMETER REIDX_ISET= -1001 IS OUTSIDE -1000 .. 1000"}},
        {"reidx entry", "REIDX= 1 0 0 0 0 1 0 0 0 0 5000 0\n" + group,
         {"  !!! ERROR !!! PARAMETER REIDX= 5000 IS OUTSIDE -1000 .. 1000"}},
        {"output name missing", "OUTPUT_FILE=\n", {"  !!! ERROR !!! FILE NAME MISSING FOR \"OUTPUT_FILE=\""}},
        {"output name too long", "OUTPUT_FILE=" + std::string(51, 'o') + "\n", {"", " !!! ERROR !!! NAME TOO LONG (> 50 CHARACTERS)"}},
        {"output name twice", group + "OUTPUT_FILE=o.hkl\n", {"  !!! ERROR !!! DUPLICATE NAME FOR \"OUTPUT_FILE=\""}},
        {"output with friedel", "OUTPUT_FILE=o.hkl FRIEDEL'S_LAW=TRUE\n INPUT_FILE=a.hkl\n",
         {"  !!! ERROR !!! ONLY ONE PARAMETER ALLOWED IN THIS LINE"}},
        {"output with wfac1", "OUTPUT_FILE=o.hkl WFAC1=2\n INPUT_FILE=a.hkl\n", {"  !!! ERROR !!! ONLY ONE PARAMETER ALLOWED IN THIS LINE"}},
        {"friedel word", group + "FRIEDEL'S_LAW= NO\n", {illegal}},
        {"friedel before output", "FRIEDEL'S_LAW=TRUE\n" + group, {illegal}},
        {"merge word", group + "MERGE= false\n", {illegal}},
        {"strict one character", group + "STRICT_ABSORPTION_CORRECTION= T\n", {illegal}},
        {"strict before output", "STRICT_ABSORPTION_CORRECTION= TRUE\n" + group, {illegal}},
        {"wfac1 zero", "WFAC1= 0\n" + group, {"  !!! ERROR !!! INCORRECT VALUE FOR WFAC1="}},
        {"unknown keyword", "FOO= 1\n" + group, {illegal}},
        // The set-up.
        {"nothing to scale", "SNRC= 0.2\n", {"  !!! ERROR !!! NOTHING TO SCALE TOGETHER"}},
        {"no input of an output", group + "OUTPUT_FILE=p.hkl\n", {"", " !!! ERROR !!! NO INPUT FILES FOR OUTPUT_FILE= p.hkl"}},
        {"header missing", "OUTPUT_FILE=o.hkl\n INPUT_FILE=missing.hkl\n", {" !!! ERROR !!! CANNOT OPEN OR READ missing.hkl"}},
        {"reindexing without space group", "REIDX= 0 1 0 0 1 0 0 0 0 0 1 0\n" + group, {sg_cell}},
        {"singular reindexing", symmetry + "REIDX= 1 0 0 0 1 0 0 0 0 0 1 0\n" + group,
         {"  !!! ERROR !!! REINDEXING TRANSFORMATION IS SINGULAR"}},
        {"cell that does not fit the group", "SPACE_GROUP_NUMBER=75\n" + group, {sg_cell}},
        {"output named like an input", "OUTPUT_FILE=a.hkl\n INPUT_FILE=a.hkl\n",
         {"  !!! ERROR !!! OUTPUT FILE HAS SAME NAME AS INPUT FILE"}},
        {"crystal of a NORMAL set", symmetry + "OUTPUT_FILE=o.hkl\n INPUT_FILE=n.hkl NORMAL\n INCLUDE_RESOLUTION_RANGE= 30 2\n CRYSTAL_NAME=x\n",
         {"", " !!! ERROR !!! TYPE OF INPUT DATA SET", " n.hkl", " MUST BE  QEM_ASCII  FOR 0-DOSE CORRECTION OF THE DATA", ""}},
        {"resolution outside the shells", "RESOLUTION_SHELLS= 10 5 2\n" + group + " INCLUDE_RESOLUTION_RANGE= 1.9 1.5\n",
         {" !!! ERROR !!!"}},
    };
    // The checks are EXPECT, so one failing row does not hide the rows after it; the row's
    // description identifies it in the output.
    for (const message_case& c : cases) {
        const parse_result r = parse(c.inp);
        EXPECT_FALSE(r.setup) << c.what;
        // Compares the whole list, so an additional or missing message line fails too.
        EXPECT_EQ(r.error, c.lines) << c.what;
        // The echo precedes the message; the set-up's resolution message goes to the report only.
        if (r.error.size() == 1 && r.error[0] == " !!! ERROR !!!") continue;
        // The report must also carry the message; only its final line is searched for, together
        // with the newline that ends it.
        EXPECT_NE(r.report.find(c.lines.back() + "\n"), std::string::npos) << c.what;
    }
}

// One file given twice, under whatever name, would be scaled against itself; a cell beyond the
// lengths of the geometry files is refused before its reciprocal underflows.
TEST_F(BlendInput, RepeatedInputsAndAbsurdCellsAreRefused)
{
    // The relative target is resolved from the directory that holds the link, so link.hkl leads to
    // the a.hkl next to it.
    std::filesystem::create_symlink("a.hkl", dir / "link.hkl");
    // The first three rows reach one file by the same name, by another path and through a link.
    // The message gives one name when both are spelled alike and both names when they differ. In
    // the link row the repeat sits under a second OUTPUT_FILE, so the search has to span all
    // outputs and not just the current one. The length 10001 probes the upper limit of a cell axis
    // closely, 1e30 far beyond it.
    const message_case cases[] = {
        {"same name twice", group + " INPUT_FILE=a.hkl\n",
         {"", " !!! ERROR !!! THE SAME FILE IS GIVEN TWICE AS INPUT_FILE=: a.hkl"}},
        {"another spelling", group + " INPUT_FILE=./a.hkl\n",
         {"", " !!! ERROR !!! THE SAME FILE IS GIVEN TWICE AS INPUT_FILE=: a.hkl AND ./a.hkl"}},
        {"a link", group + "OUTPUT_FILE=p.hkl\n INPUT_FILE=b.hkl\n INPUT_FILE=link.hkl\n",
         {"", " !!! ERROR !!! THE SAME FILE IS GIVEN TWICE AS INPUT_FILE=: a.hkl AND link.hkl"}},
        {"cell of 1e30", "UNIT_CELL_CONSTANTS= 1e30 60 70 90 90 90\n" + group, {sg_cell}},
        {"cell just beyond", "UNIT_CELL_CONSTANTS= 10001 60 70 90 90 90\n" + group, {sg_cell}},
    };
    for (const message_case& c : cases) {
        const parse_result r = parse(c.inp);
        EXPECT_FALSE(r.setup) << c.what;
        EXPECT_EQ(r.error, c.lines) << c.what;
    }
    // The counterpart: a.hkl and b.hkl are written with identical contents, yet they are two files
    // and must be accepted. The refusal depends on file identity, not on equal data.
    ok(group + " INPUT_FILE=b.hkl\n");
}

TEST_F(BlendInput, TooManyDataSetsForTheCapacity)
{
    // With a capacity of 1 the first INPUT_FILE= fits and the second one exceeds it.
    EXPECT_EQ(parse("OUTPUT_FILE=o.hkl\n INPUT_FILE=a.hkl\n INPUT_FILE=b.hkl\n", 1).error,
              std::vector<std::string>{"  !!! ERROR !!! TOO MANY DATA SETS"});
}

TEST_F(BlendInput, ResolutionMessageNamesTheFileAndTheRange)
{
    // A NORMAL file without INCLUDE_RESOLUTION_RANGE= has no range from anywhere, so both limits
    // are still -1 when they are compared with the shells.
    parse_result r = parse(symmetry + "OUTPUT_FILE=o.hkl\n INPUT_FILE=n.hkl NORMAL\n");
    EXPECT_NE(r.report.find("\n !!! ERROR !!! INPUT FILEn.hkl\n SPECIFIED RESOLUTION RANGE     -1.00    -1.00 OUTSIDE RESOLUTION SHELLS\n"),
              std::string::npos)
        << r.report;
    // The shells end at 2, and the range 1.9 to 1.5 lies entirely at finer resolution than that,
    // so nothing of the set would fall into a shell.
    r = parse("RESOLUTION_SHELLS= 10 5 2\n" + group + " INCLUDE_RESOLUTION_RANGE= 1.9 1.5\n");
    EXPECT_NE(r.report.find(" SPECIFIED RESOLUTION RANGE      1.90     1.50 OUTSIDE RESOLUTION SHELLS\n"), std::string::npos);
    // A range that overlaps the shells is accepted and trimmed on the high-resolution side only:
    // 1.5 becomes 2, the last shell limit, while 30 stays although the first shell limit is 10.
    const blend_setup s = ok("RESOLUTION_SHELLS= 10 5 2\n" + group + " INCLUDE_RESOLUTION_RANGE= 30 1.5\n");
    ASSERT_EQ(s.inputs.size(), 1u);
    EXPECT_FLOAT_EQ(s.inputs[0].resrange[0], 30.0f);
    EXPECT_FLOAT_EQ(s.inputs[0].resrange[1], 2.0f);
    EXPECT_EQ(s.nshell, 3);
}

TEST_F(BlendInput, ControlCardsEchoEveryLineAndSkipComments)
{
    // Both commented keywords would be fatal if they were read, since WFAC1=0 and WEIGHT= 0 are
    // rejected values. Success therefore shows that the text after an exclamation mark is skipped,
    // at the start of a line as well as behind a value.
    const parse_result r = parse("! a comment WFAC1=0\n\nWFAC1= 2.5 ! WEIGHT= 0\n" + group);
    ASSERT_TRUE(r.setup);
    EXPECT_FLOAT_EQ(r.setup->wfac1, 2.5f);
    // Every input line, comments and empty ones included, is echoed with one blank in front. The
    // INPUT_FILE line has a blank of its own and so shows two.
    const std::string echo = "\n " + std::string(78, '*') + "\n" + std::string(30, ' ') + "CONTROL CARDS\n " + std::string(78, '*') +
                             "\n\n ! a comment WFAC1=0\n\n WFAC1= 2.5 ! WEIGHT= 0\n OUTPUT_FILE=o.hkl\n  INPUT_FILE=a.hkl\n";
    // Only the beginning is compared, because the set-up goes on writing to the same report.
    EXPECT_EQ(r.report.substr(0, echo.size()), echo);
}

TEST_F(BlendInput, KeywordValues)
{
    // One job with many keywords, some sharing a line. The sets are b.hkl, a.hkl and n.hkl in this
    // order, and a keyword of a set applies to the INPUT_FILE= before it. The asterisk is written
    // in front of a name or behind a dose, with and without a blank between.
    blend_setup s = ok("SNRC= 0.3 OUTPUT_FILE=o.hkl\n INPUT_FILE= * b.hkl\n NBATCH= 5\n STARTING_DOSE= 0.5*\n"
                       " DOSE_RATE= 2 *\n CORRECTIONS= DECAY ABSORPTION WEIGHT= 3\n INPUT_FILE=*a.hkl\n NBATCH= 0\n"
                       " INPUT_FILE=n.hkl NORMAL\n NBATCH= 7\n INCLUDE_RESOLUTION_RANGE= 30 2\n"
                       "MAXIMUM_NUMBER_OF_PROCESSORS= 0\nBATCHSIZE= 0.1\nSAVE_CORRECTION_IMAGES= FALSE\n"
                       "PRINT_CORRELATIONS= NO\nREFLECTIONS/CORRECTION_FACTOR= -4\n");
    ASSERT_EQ(s.inputs.size(), 3u);
    EXPECT_FLOAT_EQ(s.snrc, 0.3f);
    // Counted from 1, so 2 is a.hkl, which is inputs[1].
    EXPECT_EQ(s.iref, 2);  // the last asterisk counts
    EXPECT_EQ(s.inputs[0].nbatch, 5);
    // NBATCH= 0 is raised to 1 and not refused.
    EXPECT_EQ(s.inputs[1].nbatch, 1);
    EXPECT_EQ(s.inputs[2].nbatch, -1);  // ignored for NORMAL
    // The asterisk behind each dose value marks it as fixed; a.hkl gives no doses and keeps both
    // flags at 0.
    EXPECT_EQ(s.inputs[0].dosefix, (std::array<std::int32_t, 2>{1, 1}));
    EXPECT_FLOAT_EQ(s.inputs[0].dosepar[0], 0.5f);
    EXPECT_FLOAT_EQ(s.inputs[0].dosepar[1], 2.0f);
    EXPECT_EQ(s.inputs[1].dosefix, (std::array<std::int32_t, 2>{0, 0}));
    // The text runs on to the end of the line, with the following keyword still in it: WEIGHT
    // stays as a word, and its "= 3" is replaced by three blanks. The number itself arrives in
    // weight.
    EXPECT_EQ(s.inputs[0].corrections, " DECAY ABSORPTION WEIGHT   ");
    EXPECT_FLOAT_EQ(s.inputs[0].weight, 3.0f);
    EXPECT_EQ(s.inputs[1].corrections, " DECAY MODULATION ABSORPTION ");  // ALL
    EXPECT_EQ(s.inputs[2].intype, formats::reflection_file_type::normal);
    // Processor counts out of range are moved to the nearest limit, 0 to 1 here and 500 to 99
    // below, whereas BATCHSIZE= out of range is a fatal error.
    EXPECT_EQ(s.max_processors, 1);
    EXPECT_FLOAT_EQ(s.batchsize, 0.1f);
    // The value keeps the blank that stood between the equals sign and the word.
    EXPECT_EQ(s.save_images, " FALSE");
    EXPECT_TRUE(s.print_correlations);
    EXPECT_EQ(s.minref, 50);

    // BATCHSIZE= 180 is the upper end that is still accepted, as 0.1 was the lower end above;
    // 180.5 and 0.09 are refused in the message table.
    s = ok("MAXIMUM_NUMBER_OF_PROCESSORS= 500\nBATCHSIZE= 180\nRESOLUTION_SHELLS= 10 6 4 3 2.5\n" + group);
    EXPECT_EQ(s.max_processors, 99);
    EXPECT_FLOAT_EQ(s.batchsize, 180.0f);
    EXPECT_EQ(s.nshell, 5);
    EXPECT_FLOAT_EQ(s.shells[4], 2.5f);
}

TEST_F(BlendInput, DosesAndReindexingsAtTheirBoundsAreTaken)
{
    // The limits themselves are allowed: doses of -1e9 and 1e9, rates of 1e6 and 1e-6, and matrix
    // entries of 1000 and -1000, while 1001 in size is refused. The matrix is chosen to be
    // invertible despite its large entries: its upper left part gives 1000 * 1 - 999 * 1 = 1.
    const blend_setup s = ok("OUTPUT_FILE=o.hkl\n INPUT_FILE=a.hkl\n STARTING_DOSE= -1e9 DOSE_RATE= 1e6*\n"
                             " REIDX_ISET= 1000 999 0 -1000 1 1 0 0 0 0 1 1000\n INPUT_FILE=b.hkl\n"
                             " STARTING_DOSE= 1e9* DOSE_RATE= 1e-6\n");
    ASSERT_EQ(s.inputs.size(), 2u);
    // The first element is the starting dose and the second the dose rate. Arrays are compared
    // exactly, so the text must convert to the same float as the literal.
    EXPECT_EQ(s.inputs[0].dosepar, (std::array<float, 2>{-1e9f, 1e6f}));
    EXPECT_EQ(s.inputs[1].dosepar, (std::array<float, 2>{1e9f, 1e-6f}));
    EXPECT_EQ(s.inputs[0].reidxset, (reindex_matrix{1000, 999, 0, -1000, 1, 1, 0, 0, 0, 0, 1, 1000}));
}

TEST_F(BlendInput, ReferenceDataSetJoinsAtTheEnd)
{
    dir.write("r.hkl", "1 2 3 100 10\n");
    // The reference is named first, but it has to end up behind the two listed sets, and it must
    // win over the asterisk on a.hkl.
    parse_result r = parse("REFERENCE_DATA_SET= r.hkl NORMAL\nOUTPUT_FILE=o.hkl\n INPUT_FILE=*a.hkl\n INCLUDE_RESOLUTION_RANGE= 50 2\n"
                           " INPUT_FILE=b.hkl\n INCLUDE_RESOLUTION_RANGE= 40 1.8\n");
    ASSERT_TRUE(r.setup);
    const blend_setup& s = *r.setup;
    ASSERT_EQ(s.inputs.size(), 3u);
    ASSERT_EQ(s.outputs.size(), 2u);
    // Counted from 1: the appended reference is set 3, stored as inputs[2].
    EXPECT_EQ(s.iref, 3);
    const blend_input_set& ref = s.inputs[2];
    EXPECT_EQ(ref.inname, "r.hkl");
    EXPECT_EQ(ref.intype, formats::reflection_file_type::normal);
    // The reference takes the widest range of the other sets: the larger low-resolution limit of
    // 50 and 40, and the smaller high-resolution limit of 2 and 1.8.
    EXPECT_FLOAT_EQ(ref.resrange[0], 50.0f);
    EXPECT_FLOAT_EQ(ref.resrange[1], 1.8f);
    // No corrections are assigned to the reference, unlike a listed set, which gets all of them
    // when it names none.
    EXPECT_EQ(ref.corrections, "");
    // The reference has an output entry of its own, number 2 counted from 1, whose name is empty.
    EXPECT_EQ(ref.outidx, 2);
    EXPECT_EQ(s.outputs[1].outname, "");
    EXPECT_EQ(s.outputs[1].outcode, 1);
    EXPECT_NE(r.report.find("\n ALL DATA SETS WILL BE SCALED TO r.hkl\n"), std::string::npos);

    // A reference line without a name is only a warning; the earlier reference stays.
    r = parse("REFERENCE_DATA_SET= r.hkl\nREFERENCE_DATA_SET=\n" + group);
    ASSERT_TRUE(r.setup);
    // The reference is appended last, so back() is the one from the first line.
    EXPECT_EQ(r.setup->inputs.back().inname, "r.hkl");
    EXPECT_NE(r.report.find("\n !!! WARNING !!! ILLEGAL FILE NAME OF REFERENCE DATA SET\n"
                            "                 REFERENCE DATA SET WILL BE IGNORED\n\n"),
              std::string::npos);
}

TEST_F(BlendInput, SymmetryFromTheFirstHeader)
{
    dir.write("c.hkl", qem_ascii_file("MERGE=FALSE", "16"));
    // The input gives neither space group nor cell; both must be taken from c.hkl because it is
    // listed before a.hkl.
    const parse_result r = parse("OUTPUT_FILE=o.hkl\n INPUT_FILE=c.hkl\n INPUT_FILE=a.hkl\n");
    ASSERT_TRUE(r.setup);
    EXPECT_EQ(r.setup->space_group, 16);
    // Space group 16 is P222: the identity and three twofold axes make four positions.
    EXPECT_EQ(r.setup->operators.size(), 4u);
    EXPECT_NE(r.report.find("\n THE DATA COLLECTION STATISTICS REPORTED BELOW ASSUMES:\n SPACE_GROUP_NUMBER=   16\n"
                            " UNIT_CELL_CONSTANTS=    50.00    60.00    70.00  90.000  90.000  90.000\n\n"),
              std::string::npos);
    EXPECT_NE(r.report.find("EQUIVALENT POSITIONS IN SPACE GROUP # 16"), std::string::npos);
}

TEST_F(BlendInput, ReindexingReportAndWarnings)
{
    // The matrix exchanges h and k, so the stated cell has a and b exchanged as well, 60 50 70.
    // Its determinant is 0 * 0 - 1 * 1 = -1, which causes the warning about the hand, and the 6 in
    // the last row causes the one about the offset.
    parse_result r = parse("SPACE_GROUP_NUMBER=19\nUNIT_CELL_CONSTANTS= 60 50 70 90 90 90\nREIDX= 0 1 0 0 1 0 0 0 0 0 1 6\n" + group);
    ASSERT_TRUE(r.setup);
    EXPECT_NE(r.report.find("\n REFLECTIONS WILL BE REINDEXED SUCH THAT\n NEW-H =  0*H +  1*K +  0*L +  0\n"
                            " NEW-K =  1*H +  0*K +  0*L +  0\n NEW-L =  0*H +  0*K +  1*L +  6\n\n\n"
                            " !!! WARNING !!! THE SPECIFIED REINDEXING TRANSFORMATION INVOLVES AN\n"
                            " INDEX OFFSET WITH RESPECT TO THE ORIGINAL INDICES.\n\n\n"
                            " !!! WARNING !!! THE SPECIFIED REINDEXING TRANSFORMATION INVOLVES A\n"
                            " CHANGE OF HAND WITH RESPECT TO THE ORIGINAL INDICES.\n"),
              std::string::npos)
        << r.report;
    // Inverting all three indices has the determinant (-1)^3 = -1 but no offset, so only the
    // warning about the hand may appear.
    r = parse("SPACE_GROUP_NUMBER=19\nUNIT_CELL_CONSTANTS= 50 60 70 90 90 90\nREIDX= -1 0 0 0 0 -1 0 0 0 0 -1 0\n" + group);
    ASSERT_TRUE(r.setup);
    EXPECT_EQ(r.report.find("INDEX OFFSET"), std::string::npos);
    EXPECT_NE(r.report.find("CHANGE OF HAND"), std::string::npos);
}

TEST_F(BlendInput, OutputCodes)
{
    dir.write("t.hkl", qem_ascii_file("MERGE=TRUE  FRIEDEL'S_LAW=TRUE"));
    dir.write("f.hkl", qem_ascii_file("MERGE=FALSE  FRIEDEL'S_LAW=FALSE"));
    // Not a reflection file at all; the DIRECT row shows that the set-up accepts it without valid
    // data inside.
    dir.write("d.hkl", "binary");
    // In the expected codes the size is 1 when Friedel's law holds and 2 when it does not, and a
    // negative sign means unmerged output. Options the output does not give are derived from its
    // input sets.
    struct code_case {
        const char* what;
        std::string inputs;   // the group's input lines
        std::string options;  // the output's FRIEDEL'S_LAW= and MERGE= lines
        std::int32_t outcode;
        bool strict;
    };
    // Needed for n.hkl and d.hkl, which have no header to take a range from; without one the set
    // would be refused as lying outside the shells.
    const std::string range = " INCLUDE_RESOLUTION_RANGE= 30 2\n";
    // The last row mixes both sources: MERGE=TRUE is given, while Friedel's law comes from f.hkl
    // as FALSE, which makes the code 2. The strict column is true exactly where the size of the
    // code is 2.
    const code_case cases[] = {
        {"ANOMAL and a Friedel QEM_ASCII", " INPUT_FILE=n.hkl ANOMAL\n" + range + " INPUT_FILE=a.hkl\n", "", 1, false},
        {"only DIRECT", " INPUT_FILE=d.hkl DIRECT\n" + range, "", -1, false},
        {"only ANOMAL", " INPUT_FILE=n.hkl ANOMAL\n" + range, "", 2, true},
        {"unmerged without Friedel", " INPUT_FILE=f.hkl\n", "", -2, true},
        {"merged with Friedel", " INPUT_FILE=t.hkl\n", "", 1, false},
        {"given FALSE, FALSE", " INPUT_FILE=t.hkl\n", " FRIEDEL'S_LAW=FALSE\n MERGE=FALSE\n", -2, true},
        {"given TRUE, TRUE", " INPUT_FILE=f.hkl\n", " FRIEDEL'S_LAW=TRUE\n MERGE=TRUE\n", 1, false},
        {"given MERGE only", " INPUT_FILE=f.hkl\n", " MERGE=TRUE\n", 2, true},
    };
    for (const code_case& c : cases) {
        // STRICT_ABSORPTION_CORRECTION= TRUE is requested in every row, so a false result means
        // the set-up itself has switched it off. The options stand before the input lines.
        const blend_setup s = ok(symmetry + "OUTPUT_FILE=o.hkl\n STRICT_ABSORPTION_CORRECTION= TRUE\n" + c.options + c.inputs);
        // A failure here ends the test, since the lines below read outputs[0].
        ASSERT_EQ(s.outputs.size(), 1u) << c.what;
        EXPECT_EQ(s.outputs[0].outcode, c.outcode) << c.what;
        EXPECT_EQ(s.outputs[0].strictabs, c.strict) << c.what;
    }
}

TEST_F(BlendInput, CrystalNumbersFollowFirstAppearance)
{
    dir.write("c.hkl", qem_ascii_file());
    // The name x returns after y, so a numbering that only compared neighbouring sets would give
    // the third set a new number. Names are not tied to an output or to a file.
    const blend_setup s = ok("OUTPUT_FILE=o.hkl\n INPUT_FILE=a.hkl\n CRYSTAL_NAME=x\n INPUT_FILE=b.hkl\n CRYSTAL_NAME=y\n"
                             " INPUT_FILE=c.hkl\n CRYSTAL_NAME=x\nOUTPUT_FILE=p.hkl\n INPUT_FILE=n.hkl NORMAL\n"
                             " INCLUDE_RESOLUTION_RANGE= 30 2\n");
    ASSERT_EQ(s.inputs.size(), 4u);
    // Only distinct names are counted; the unnamed NORMAL set has crystal number 0 and does not
    // add to the total.
    EXPECT_EQ(s.ncrystal, 2);
    EXPECT_EQ(s.inputs[0].crystal, 1);
    EXPECT_EQ(s.inputs[1].crystal, 2);
    EXPECT_EQ(s.inputs[2].crystal, 1);
    EXPECT_EQ(s.inputs[3].crystal, 0);
    // Outputs are numbered from 1 across the job, so the set under p.hkl belongs to number 2.
    EXPECT_EQ(s.inputs[3].outidx, 2);
}

}  // namespace
}  // namespace qem::blend
