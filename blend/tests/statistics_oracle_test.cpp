// The statistics of an output against an independent merge of the same data
// (tools/gen_blend_statistics_oracle.py): completeness, R-factor, R-meas, I/sigma and CC(1/2)
// by resolution shell, with and without Friedel's law.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blend/tests/blend_fixtures.hpp"

namespace qem::blend {
namespace {

using qem::testing::built_program;
using qem::testing::run_program;
using qem::testing::temp_dir;

// One reference row, filled in the column order of the oracle file, which puts R-meas before
// I/sigma while the program's table prints them the other way round. The zero defaults remain for
// columns a short line lacks.
struct oracle_row {
    int observed = 0, unique = 0, possible = 0;
    double completeness = 0, r_observed = 0, r_meas = 0, i_sigma = 0, cc_half = 0;
};

// A file that cannot be opened gives an empty string, not an error. For the oracle that means no
// rows, which the size check in the test catches.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rows by "TRUE"/"FALSE" and limit text ("7.03", ..., "total").
std::map<std::pair<std::string, std::string>, oracle_row> read_oracle()
{
    std::map<std::pair<std::string, std::string>, oracle_row> rows;
    std::istringstream in(read_file(std::string(QEM_TEST_DATA) + "/statistics_oracle.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string friedel, limit;
        oracle_row r;
        f >> friedel >> limit >> r.observed >> r.unique >> r.possible >> r.completeness >> r.r_observed >> r.r_meas >>
            r.i_sigma >> r.cc_half;
        // The limit stays text, so it must match the program's printed form exactly. A repeated
        // key overwrites the earlier row and lowers the count.
        rows[{friedel, limit}] = r;
    }
    return rows;
}

// Columns are cut by position. stod skips leading blanks and stops at the first character that is
// not part of the number, but throws on a blank field or a row shorter than `at`.
double field(const std::string& row, std::size_t at, std::size_t width) { return std::stod(row.substr(at, width)); }

TEST(OutputStatisticsOracle, ShellTableAgreesWithAnIndependentMerge)
{
    const auto oracle = read_oracle();
    // Two Friedel settings times six rows: five shells and the total.
    ASSERT_EQ(oracle.size(), 12u);
    for (const std::string friedel : {"TRUE", "FALSE"}) {
        const temp_dir dir;
        dir.write("set.hkl", read_file(std::string(QEM_TEST_DATA) + "/statistics_set.hkl"));
        // No correction factors and no error model: the statistics see the data as they are,
        // on the absolute scale, which no column depends on.
        dir.write("QEMBLEND.INP", "OUTPUT_FILE=o.hkl\n FRIEDEL'S_LAW=" + friedel +
                                      "\n INPUT_FILE=set.hkl\nRESOLUTION_SHELLS= 7.03 5.07 4.11 3.23 2.73\n"
                                      "REFLECTIONS/CORRECTION_FACTOR=10000000\n");
        const auto r = run_program(dir.path(), built_program("qemblend_par"));
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string lp = dir.read("QEMBLEND.LP");
        // A rejected observation would make the shell counts differ from the oracle for a reason
        // other than the statistics.
        EXPECT_NE(lp.find("         0 OUT OF      2339 REFLECTIONS REJECTED\n"), std::string::npos) << lp;
        const std::size_t table = lp.find(" SUBSET OF INTENSITY DATA WITH SIGNAL/NOISE >=");
        ASSERT_NE(table, std::string::npos);
        std::istringstream in(lp.substr(table));
        std::string row;
        // Passes the title line and the three lines after it, so the next read is the first shell.
        for (int i = 0; i < 4; ++i) std::getline(in, row);
        int rows = 0;
        while (std::getline(in, row) && !row.empty()) {
            std::string limit = row.substr(0, 9);
            limit.erase(0, limit.find_first_not_of(' '));
            const auto o = oracle.find({friedel, limit});
            ASSERT_NE(o, oracle.end()) << friedel << " " << row;
            const oracle_row& x = o->second;
            SCOPED_TRACE(friedel + " " + row);
            EXPECT_EQ(field(row, 9, 12), x.observed);
            EXPECT_EQ(field(row, 21, 8), x.unique);
            EXPECT_EQ(field(row, 29, 10), x.possible);
            // The tolerances absorb rounding in the printed table: 0.051 is just over half a unit
            // of the first decimal.
            EXPECT_NEAR(field(row, 39, 11), x.completeness, 0.051);
            EXPECT_NEAR(field(row, 51, 10), x.r_observed, 0.051);
            EXPECT_NEAR(field(row, 81, 8), x.i_sigma, 0.015);
            EXPECT_NEAR(field(row, 89, 9), x.r_meas, 0.051);
            EXPECT_NEAR(field(row, 99, 8), x.cc_half, 0.051);
            ++rows;
        }
        // Without this count, a table that ends early or starts with an empty line would pass with
        // rows unchecked.
        EXPECT_EQ(rows, 6);
    }
}

}  // namespace
}  // namespace qem::blend
