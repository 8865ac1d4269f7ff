// latmean: the reading rules of LATMEAN.INP, the weighted mean and the program's output.
#include "celltools/latmean.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"

namespace qem::celltools {
namespace {

// One parse seen from every side. When the reader throws, cells stays empty because the assignment
// never happens, so a failed read shows only in error, report and console.
struct read_outcome {
    std::vector<weighted_cell> cells;
    std::string error;   // the message line, empty when there is none
    std::string report;  // what the report holds afterwards
    std::string console;  // what went to standard output
};

// Runs the reader on text held in memory, with a real report file in a temporary directory and
// standard output captured. The text is taken by value because fmemopen wants a writable buffer.
read_outcome read_text(std::string text)
{
    read_outcome out;
    testing::temp_dir dir;
    const std::string path = (dir / "LATMEAN.LP").string();
    // The stream reads straight from the buffer of text, so the string must stay alive and
    // unchanged until the fclose below. The size is passed explicitly; each caller here gives a
    // non-empty text.
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    EXPECT_NE(f, nullptr);
    ::testing::internal::CaptureStdout();
    {
        toolkit::report_sink report(path);
        try {
            out.cells = read_latmean_cells(report, f);
        } catch (const fatal_error& e) {
            // A refused input must arrive as an error already marked as reported, with exit code
            // 1. This is checked here once for every failing text of the tests below.
            EXPECT_TRUE(e.reported());
            EXPECT_EQ(e.exit_code(), 1);
            // The message is the last of the error's lines, so anything the error carries before
            // it is left out of the comparison.
            out.error = e.lines().back();
        }
    }
    // Output still waiting in the stdio buffer belongs to this read, so it is pushed out before
    // the capture ends.
    std::fflush(stdout);
    out.console = ::testing::internal::GetCapturedStdout();
    std::fclose(f);
    // The file is read only after the inner block has ended and the sink is destroyed, so the
    // report is no longer being written.
    out.report = dir.read("LATMEAN.LP");
    return out;
}

const std::string illegal_keyword = "  !!! ERROR !!! ILLEGAL KEYWORD OR PARAMETER VALUE";
const std::string illegal_cell = "  !!! ERROR !!! ILLEGAL CELL CONSTANTS";

TEST(Latmean, WeightsOneAndThreeGiveTheThreeQuarterPoint)
{
    // Weighted by hand: a = (40 + 3 * 44) / 4 = 43 and gamma = (100 + 3 * 120) / 4 = 115. All six
    // means are whole numbers, which lets the test compare them exactly.
    const weighted_cell cells[] = {{{40, 50, 60, 80, 90, 100}, 1}, {{44, 54, 68, 88, 98, 120}, 3}};
    const mean_cell m = average_cells(cells);
    EXPECT_EQ(m.cell, (toolkit::cell_constants{43, 53, 66, 86, 96, 115}));
    EXPECT_EQ(m.weight, 4.0);
    // The mean of a single cell must give that cell back unchanged, together with its own weight.
    const weighted_cell one[] = {{{40, 50, 60, 80, 90, 100}, 1}};
    EXPECT_EQ(average_cells(one).cell, one[0].cell);
    EXPECT_EQ(average_cells(one).weight, 1.0);
}

TEST(Latmean, ReadingRules)
{
    const std::string cell = "UNIT_CELL_CONSTANTS= 40 50 60 80 90 100";
    // The cell text has 39 characters, so a WEIGHT= after it and these blanks starts in column
    // 100.
    const std::string wide(60, ' ');  // puts the end of the text beyond column 78
    // An empty error means the text is accepted, and weights then fixes both the number of cells
    // and their order. An accepted row must use the common cell constants, because the loop below
    // compares every cell with them.
    struct row {
        std::string text;
        std::string error;
        std::vector<float> weights;  // of the cells read, when there is no error
    };
    // The accepted rows show that a weight may stand before or after its cell on the line, that a
    // TEST_ prefix does not hide the keyword, and that text after an exclamation mark is ignored,
    // even an unknown keyword.
    const row rows[] = {
        {cell + "\n", "", {1}},
        {cell + " WEIGHT= 2.5\n" + cell + " WEIGHT= 1e-3\n", "", {2.5f, 1e-3f}},
        {"WEIGHT= 2 " + cell + "\n", "", {2}},
        {"TEST_" + cell + "\n", "", {1}},
        {"! " + cell + "\n !" + cell + "\n\n   \nno keyword here\n", "", {}},
        {cell + " ! WEIGHT= 5 FOO= 1\n", "", {1}},
        // Zero or a negative weight counts as weight 1.
        {cell + " WEIGHT= 0\n", "", {1}},
        {cell + " WEIGHT=-1\n", "", {1}},
        {cell + " WEIGHT= -0.5\n" + cell + " WEIGHT= 0.0\n" + cell + " WEIGHT= 4\n", "", {1, 1, 4}},
        {cell + " WEIGHT= -1e30 FOO= 1\n", illegal_keyword, {}},  // the rest of the line still counts
        // A weight that is no finite number is refused, not taken as 1.
        {cell + " WEIGHT= nan\n", illegal_keyword, {}},
        {cell + " WEIGHT= inf\n", illegal_keyword, {}},
        {cell + " WEIGHT= -inf\n", illegal_keyword, {}},
        {cell + " WEIGHT= x FOO= 1\n", illegal_keyword, {}},
        {cell + " WEIGHT=\n", illegal_keyword, {}},
        // So is a cell without volume.
        {"UNIT_CELL_CONSTANTS= 0 0 0 0 0 0\n", illegal_cell, {}},
        {"UNIT_CELL_CONSTANTS= 40 50 60 90 90 0\n", illegal_cell, {}},
        {"UNIT_CELL_CONSTANTS= 40 50 60 10 10 170\n", illegal_cell, {}},
        {cell + wide + "WEIGHT=\n", illegal_keyword, {}},  // beyond column 78 nothing follows it
        {cell + " " + cell + "\n", illegal_keyword, {}},
        {cell + " FOO= 1\n", illegal_keyword, {}},
        {"FOO= 1\n", illegal_keyword, {}},
        {wide + "  UNIT_CELL_CONSTANTS=\n", illegal_keyword, {}},
        {"UNIT_CELL_CONSTANTS= 40 50 60 80 90\n", illegal_cell, {}},  // too few numbers
        {"UNIT_CELL_CONSTANTS= 40 50 60 80 90 ! 100\n", illegal_cell, {}},
        {"UNIT_CELL_CONSTANTS= 40 50 60 80 x 100\n", illegal_cell, {}},
        // A cell beyond the lengths of the geometry files is named before its sums overflow.
        {"UNIT_CELL_CONSTANTS= 3e38 3e38 3e38 90 90 90\n",
         "  !!! ERROR !!! ILLEGAL VALUE: UNIT_CELL_CONSTANTS= 3e+38 (ABOVE 10000)", {}},
        {"UNIT_CELL_CONSTANTS= 40 50 60 80 90 1e30\n",
         "  !!! ERROR !!! ILLEGAL VALUE: UNIT_CELL_CONSTANTS= 1e+30 (OUTSIDE 0...180)", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const read_outcome out = read_text(r.text);
        EXPECT_EQ(out.error, r.error);
        // Every line is echoed to standard output, in its first 78 columns.
        EXPECT_TRUE(out.console.starts_with(" " + qem::fixed(r.text.substr(0, r.text.find('\n')), 78) + "\n"));
        // A refused text must end both the report and the console output with its message. The
        // cells are not compared for such rows.
        if (!r.error.empty()) {
            EXPECT_TRUE(out.report.ends_with(r.error + "\n"));
            EXPECT_TRUE(out.console.ends_with(r.error + "\n"));
            continue;
        }
        // This has to be an assertion that stops the test: the loop indexes the expected weights
        // by the number of cells read and would run past their end if there were more cells.
        ASSERT_EQ(out.cells.size(), r.weights.size());
        for (std::size_t i = 0; i < out.cells.size(); ++i) {
            EXPECT_EQ(out.cells[i].cell, (toolkit::cell_constants{40, 50, 60, 80, 90, 100}));
            EXPECT_EQ(out.cells[i].weight, r.weights[i]);
        }
    }
}

// Lines with an "=" go to the report: 78 columns after a blank, or all 132 columns when the
// text reaches beyond column 78.
TEST(Latmean, ReportEchoOfKeywordLines)
{
    const std::string cell = "UNIT_CELL_CONSTANTS= 40 50 60 80 90 100";
    // The weight ends in column 98 (39 + 50 + 9), past 78 but within 132, so this line takes the
    // wide form of the echo.
    const std::string longer = cell + std::string(50, ' ') + "WEIGHT= 2";
    const read_outcome out = read_text("! comment\n" + cell + "\n" + longer + "\n");
    // The comment line has no "=" and must be missing here. The wide line has no blank in front,
    // unlike the short one.
    EXPECT_EQ(out.report, " " + qem::fixed(cell, 78) + "\n" + qem::fixed(longer, 132) + "\n");
    ASSERT_EQ(out.cells.size(), 2u);
    // The weight counts although it lies wholly beyond column 78.
    EXPECT_EQ(out.cells[1].weight, 2.0f);
}

TEST(Latmean, TooManyCells)
{
    std::string text;
    // The loop includes the limit itself and so writes one line more than is allowed. Each cell is
    // valid on its own, which leaves the count as the only reason to refuse the text.
    for (std::size_t k = 0; k <= latmean_max_cells; ++k) text += "UNIT_CELL_CONSTANTS= 1 2 3 90 90 90\n";
    const read_outcome out = read_text(text);
    EXPECT_EQ(out.error, "  !!! ERROR !!! TOO MANY CELL CONSTANTS");
}

TEST(Latmean, ProgramRuns)
{
    const std::string latmean = testing::built_program("latmean");
    const std::string title = "\n ========== CONTROL CRDS ==========\n\n";
    const std::string line1 = "UNIT_CELL_CONSTANTS= 78.0 78.0 37.0 90 90 90";
    const std::string line2 = "WEIGHT=3 UNIT_CELL_CONSTANTS= 80.0 82.0 41.0 90 90 94";
    // With weights 1 and 3: a = (78 + 3 * 80) / 4 = 79.5, b = (78 + 3 * 82) / 4 = 81, c = (37 + 3
    // * 41) / 4 = 40 and gamma = (90 + 3 * 94) / 4 = 93.
    const std::string mean = std::string(72, '-') +
                             "\n    79.500    81.000    40.000    90.000    90.000    93.000         4.0\n";
    {
        testing::temp_dir dir;
        dir.write("LATMEAN.INP", "! two data sets\n" + line1 + "\n" + line2 + "\n");
        const testing::run_result r = testing::run_program(dir.path(), latmean);
        EXPECT_EQ(r.status, 0);
        const std::string echo = " " + qem::fixed("! two data sets", 78) + "\n " + qem::fixed(line1, 78) + "\n " +
                                 qem::fixed(line2, 78) + "\n";
        EXPECT_EQ(r.output, title + echo + mean);
        // Unlike standard output, the report leaves out the comment line but lists the cells in a
        // table before the mean.
        EXPECT_EQ(dir.read("LATMEAN.LP"),
                  title + " " + qem::fixed(line1, 78) + "\n " + qem::fixed(line2, 78) + "\n\n\n" +
                      "      A         B         C       ALPHA     BETA      GAMMA     WEIGHT\n"
                      "    78.000    78.000    37.000    90.000    90.000    90.000         1.0\n"
                      "    80.000    82.000    41.000    90.000    90.000    94.000         3.0\n" +
                      mean);
    }
    {
        // Zero and negative weights count as 1: the plain mean of the two cells, total weight 2.
        testing::temp_dir dir;
        dir.write("LATMEAN.INP", "UNIT_CELL_CONSTANTS= 78 78 37 90 90 90 WEIGHT= 0\n"
                                 "UNIT_CELL_CONSTANTS= 80 82 41 90 90 94 WEIGHT= -2\n");
        const testing::run_result r = testing::run_program(dir.path(), latmean);
        EXPECT_EQ(r.status, 0);
        const std::string plain_mean = std::string(72, '-') +
                                       "\n    79.000    80.000    39.000    90.000    90.000    92.000         2.0\n";
        EXPECT_TRUE(r.output.ends_with(plain_mean));
        // The table's last row belongs to the cell given with -2, so the report shows the weight
        // actually used, not the one in the input.
        EXPECT_TRUE(dir.read("LATMEAN.LP").ends_with("         1.0\n" + plain_mean));
    }
    {
        testing::temp_dir dir;
        // No cell is no result: an error, not a normal end.
        const std::string message = "  !!! ERROR !!! NO UNIT_CELL_CONSTANTS= IN \"LATMEAN.INP\"\n";
        // Both texts run in the same directory. As the report is compared whole, the second run
        // must replace the first report rather than add to it.
        for (const char* text : {"! nothing but comments\n", ""}) {
            dir.write("LATMEAN.INP", text);
            const testing::run_result r = testing::run_program(dir.path(), latmean);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.output.ends_with(message));
            EXPECT_EQ(dir.read("LATMEAN.LP"), title + message);
        }
    }
    {
        testing::temp_dir dir;
        dir.write("LATMEAN.INP", "UNIT_CELL_CONSTANTS= 1 2 3\n");
        const testing::run_result r = testing::run_program(dir.path(), latmean);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.output.ends_with("\n  !!! ERROR !!! ILLEGAL CELL CONSTANTS\n"));
        EXPECT_TRUE(dir.read("LATMEAN.LP").ends_with("\n  !!! ERROR !!! ILLEGAL CELL CONSTANTS\n"));
    }
    {
        testing::temp_dir dir;
        // No input file is written here. The message is the entire output and the entire report,
        // so the title must not be printed before the input has been opened.
        const std::string message = "  !!! ERROR !!! CANNOT OPEN OR READ \"LATMEAN.INP\"\n";
        const testing::run_result r = testing::run_program(dir.path(), latmean);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, message);
        EXPECT_EQ(dir.read("LATMEAN.LP"), message);
    }
}

}  // namespace
}  // namespace qem::celltools
