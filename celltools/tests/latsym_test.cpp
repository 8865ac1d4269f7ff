// latsym: reduced cells and marked Bravais types against cctbx, the golden reports, the input
// file and the error endings.
#include "celltools/latsym.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"

namespace qem::celltools {
namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct oracle_case {
    std::int32_t space_group = 0;
    toolkit::cell_constants cell{}, niggli{};
    std::set<std::string> types;
};

std::vector<oracle_case> read_oracle()
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/latsym_oracle.txt");
    std::vector<oracle_case> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        for (char& c : line)
            if (c == '|') c = ' ';
        std::istringstream s(line);
        oracle_case c;
        s >> c.space_group;
        for (float& v : c.cell) s >> v;
        for (float& v : c.niggli) s >> v;
        for (std::string t; s >> t;) c.types.insert(t);
        cases.push_back(c);
    }
    return cases;
}

std::string cell_text(const toolkit::cell_constants& c)
{
    std::ostringstream s;
    for (float v : c) s << v << ' ';
    return s.str();
}

float volume(const toolkit::cell_constants& c)
{
    double cs[3];
    for (int i = 0; i < 3; ++i) cs[i] = std::cos(c[std::size_t(3 + i)] / 57.29578);
    return float(c[0] * c[1] * c[2] *
                 std::sqrt(1 + 2 * cs[0] * cs[1] * cs[2] - cs[0] * cs[0] - cs[1] * cs[1] - cs[2] * cs[2]));
}

// Ideal, primitive and slightly strained lattices of the 14 Bravais types. The reduced cell has
// the lengths and volume of cctbx's Niggli cell; for the strained (generic) lattices, whose
// shortest basis is unique, it is the Niggli cell. The ideal lattices of some types have several
// shortest bases, and the better of the two triclinic characters need not pick Niggli's normal
// form among them (hR: 66.46 90 60 for 66.46 66.46 60). The marked characters show exactly
// the Bravais types of cctbx's metric subgroups.
TEST(Latsym, ReducedCellAndMarkedTypesAgreeWithCctbx)
{
    const std::vector<oracle_case> cases = read_oracle();
    ASSERT_EQ(cases.size(), 42u);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const oracle_case& c = cases[k];
        SCOPED_TRACE(std::to_string(c.space_group) + " " + cell_text(c.cell));
        latsym_input in;
        in.space_group = c.space_group;
        in.cell = c.cell;
        const latsym_analysis lat = analyse_latsym_lattice(in, latsym_axis_error, latsym_angle_error);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(lat.reduced_cell[i], c.niggli[i], 2e-4f * c.niggli[i]);
        EXPECT_NEAR(volume(lat.reduced_cell), volume(c.niggli), 5e-4f * volume(c.niggli));
        const bool strained = k % 3 == 2;
        if (strained) {
            for (std::size_t i = 3; i < 6; ++i) EXPECT_NEAR(lat.reduced_cell[i], c.niggli[i], 0.02f);
        }
        std::set<std::string> marked;
        for (const latsym_character& e : lat.entries)
            if (e.marked) marked.insert(e.fit.bravais == "mI" ? "mC" : std::string(e.fit.bravais));
        EXPECT_EQ(marked, c.types);
    }
}

// Every printed transformation takes the given cell to the character's conventional cell:
// the reindexed basis (rows of REIDX / IDXV applied to the given direct vectors) has the
// character's cell constants.
TEST(Latsym, TransformationsReproduceTheConventionalCells)
{
    for (const oracle_case& c : read_oracle()) {
        if (c.space_group == 0) continue;
        latsym_input in;
        in.space_group = c.space_group;
        in.cell = c.cell;
        const latsym_analysis lat = analyse_latsym_lattice(in, latsym_axis_error, latsym_angle_error);
        const toolkit::cell_basis given = toolkit::standard_basis(c.cell);
        for (const latsym_character& e : lat.entries) {
            toolkit::cell_basis conventional{};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    for (int x = 0; x < 3; ++x)
                        conventional[std::size_t(3 * i + x)] +=
                            float(e.reidx[std::size_t(4 * i + j)]) / float(lat.idxv) * given[std::size_t(3 * j + x)];
            const toolkit::cell_constants got = toolkit::metric(conventional).cell;
            for (std::size_t i = 0; i < 6; ++i)
                EXPECT_NEAR(got[i], e.fit.cell[i], 0.01f * std::max(1.0f, e.fit.cell[i]))
                    << c.space_group << " character " << e.fit.character;
        }
    }
}

struct input_case {
    const char* text;
    const char* outcome;  // "ok" or "illegal"
};

// The reading rules of LATSYM.INP, one line or two per case.
TEST(Latsym, InputFile)
{
    const input_case cases[] = {
        {"SPACE_GROUP_NUMBER= 5 UNIT_CELL_CONSTANTS= 100 60 50 90 110 90\n", "ok"},
        {"SPACE_GROUP_NUMBER=5 ! TEST_SPACE_GROUP_NUMBER= x\nUNIT_CELL_CONSTANTS=100,60,50,90,110,90 junk\n", "ok"},
        {"UNIT_CELL_CONSTANTS= 1 2 3 90 90 90\nUNIT_CELL_CONSTANTS= 100 60 50 90 110 90\nSPACE_GROUP_NUMBER= 5\n", "ok"},
        {"UNIT_CELL_CONSTANTS= 1 2 3 4 5\n", "illegal"},
        {"UNIT_CELL_CONSTANTS= 1 2 3 4 5 ! 6\n", "illegal"},
        {"SPACE_GROUP_NUMBER= 5 FOO= 3\n", "illegal"},
        {"SPACE_GROUP_NUMBER= 5 SPACE_GROUP_NUMBER= 6\n", "illegal"},
        {"SPACE_GROUP_NUMBER=\n", "illegal"},
        // A value that is no number of its kind is an illegal value, not an unreadable file.
        {"UNIT_CELL_CONSTANTS= 1 2 3 4 5 x\n", "illegal"},
        {"UNIT_CELL_CONSTANTS= 100 60 50 90 nan 90\n", "illegal"},
        {"SPACE_GROUP_NUMBER= 5.0\n", "illegal"},
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        std::FILE* f = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(f, nullptr);
        try {
            const latsym_input in = read_latsym_input(f);
            EXPECT_STREQ(c.outcome, "ok");
            EXPECT_EQ(in.space_group, 5);
            EXPECT_EQ(in.cell, (toolkit::cell_constants{100, 60, 50, 90, 110, 90}));
            EXPECT_EQ(in.test_space_group, 0);
        } catch (const fatal_error& e) {
            EXPECT_STREQ(c.outcome, "illegal");
            ASSERT_EQ(e.lines().size(), 2u);
            EXPECT_EQ(e.lines()[0], std::string(" ") + std::string(rtrim(text.substr(0, text.find('\n')))));
            EXPECT_EQ(e.lines()[1], " !!! ERROR !!! ILLEGAL KEYWORD OR PARAMETER VALUE");
            EXPECT_EQ(e.exit_code(), 1);
        }
        std::fclose(f);
    }
}

// A cell beyond the lengths of the geometry files, given or to be tested, is named before its
// reciprocal underflows.
TEST(Latsym, AbsurdCellsAreRefusedByName)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"UNIT_CELL_CONSTANTS= 1e30 60 50 90 110 90\n", " !!! ERROR !!! ILLEGAL VALUE: UNIT_CELL_CONSTANTS= 1e+30 (ABOVE 10000)"},
        {"UNIT_CELL_CONSTANTS= 100 60 50 90 110 90 TEST_UNIT_CELL_CONSTANTS= 60 60 60 90 90 3e38\n",
         " !!! ERROR !!! ILLEGAL VALUE: TEST_UNIT_CELL_CONSTANTS= 3e+38 (OUTSIDE 0...180)"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::FILE* f = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(f, nullptr);
        try {
            read_latsym_input(f);
            ADD_FAILURE() << c.text;
        } catch (const fatal_error& e) {
            EXPECT_EQ(e.lines(), std::vector<std::string>{c.message}) << c.text;
            EXPECT_EQ(e.exit_code(), 1);
        }
        std::fclose(f);
    }
}

// The report of a run whose analysis ends in an error: everything up to the error, which is its
// last line, and an already reported exit status of 1.
struct analysis_case {
    latsym_input in;
    const char* last_line;
    bool with_table;
};

TEST(Latsym, AnalysisErrorsEndTheReport)
{
    const toolkit::cell_constants triclinic{61, 72, 83, 77, 84, 97};
    const analysis_case cases[] = {
        {{0, {50, 60, 70, 0.5f, 90, 90}, 0, {}}, " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL.", false},
        {{0, {50, 60, 70, 90, 179.5f, 90}, 0, {}}, " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL.", false},
        {{3, {50, 60, 70, 92, 105, 90}, 0, {}}, " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL.", false},
        {{231, {50, 60, 70, 90, 90, 90}, 0, {}}, " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL.", false},
        {{0, triclinic, 195, {60, 60, 60, 90, 90, 90}}, " !!! ERROR !!! CANNOT EXPLAIN TEST LATTICE SYMMETRY", true},
        {{0, triclinic, 3, {61, 72, 83, 92, 84, 90}}, " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL.", true},
    };
    for (const analysis_case& c : cases) {
        SCOPED_TRACE(c.last_line);
        testing::temp_dir dir;
        const std::string path = (dir / "LATSYM.LP").string();
        bool reported = false;
        {
            toolkit::report_sink report(path);
            try {
                write_latsym_report(report, latsym_axis_error, latsym_angle_error, c.in);
            } catch (const fatal_error& e) {
                reported = e.reported() && e.exit_code() == 1;
            }
        }
        EXPECT_TRUE(reported);
        const std::vector<std::string> lines = split_lines(read_text(path));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], c.last_line);
        EXPECT_EQ(read_text(path).find(" BRAVAIS-") != std::string::npos, c.with_table);
    }
}

// A test space group without a test cell ends the report after the table of Bravais types; a
// cell angle of exactly 1 or 179 degrees is a valid cell.
TEST(Latsym, EdgesOfTheCellAndTheTest)
{
    for (const latsym_input& in : {latsym_input{0, {61, 72, 83, 77, 84, 97}, 5, {}},
                                   latsym_input{0, {50, 60, 70, 1, 90, 90}, 0, {}},
                                   latsym_input{0, {50, 50, 300, 90, 179, 90}, 0, {}}}) {
        testing::temp_dir dir;
        const std::string path = (dir / "LATSYM.LP").string();
        {
            toolkit::report_sink report(path);
            EXPECT_NO_THROW(write_latsym_report(report, latsym_axis_error, latsym_angle_error, in));
        }
        const std::string text = read_text(path);
        EXPECT_TRUE(text.ends_with("\n  cI      [197,I23] [199,I2(1)3] [211,I432] [214,I4(1)32]\n\n"));
        EXPECT_EQ(text.find("TESTING"), std::string::npos);
    }
}

// The primitive cell of a cubic F lattice (a = 14.142) against descriptions of that lattice:
// every fit of I4 has 10, 10, 14.142 and every fit of F23 the cube; no basis of the lattice has
// a = b = 14.142, c = 10 at right angles (an enumeration of its vectors finds none), so every
// fit of that P4 cell differs from it in a or b.
TEST(Latsym, TestedDescriptionsOfACubicFLattice)
{
    struct description {
        std::int32_t space_group;
        toolkit::cell_constants cell;
        bool exact;
    };
    const description cases[] = {
        {79, {10, 10, 14.1421f, 90, 90, 90}, true},
        {196, {14.1421f, 14.1421f, 14.1421f, 90, 90, 90}, true},
        {75, {14.1421f, 14.1421f, 10, 90, 90, 90}, false},
    };
    for (const description& d : cases) {
        SCOPED_TRACE(d.space_group);
        const latsym_input in{1, {10, 10, 10, 60, 60, 60}, d.space_group, d.cell};
        const latsym_test t =
            test_latsym_description(in, analyse_latsym_lattice(in, latsym_axis_error, latsym_angle_error));
        ASSERT_TRUE(t.tested);
        ASSERT_FALSE(t.solutions.empty());
        for (const toolkit::basis_match& m : t.solutions) {
            const toolkit::cell_constants c = toolkit::invert_cell(toolkit::metric(m.ideal).cell).cell;
            if (d.exact) {
                for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(c[i], d.cell[i], 0.01f) << i;
                for (std::size_t i = 3; i < 6; ++i) EXPECT_NEAR(c[i], 90, 0.01f) << i;
            } else {
                EXPECT_TRUE(std::fabs(c[0] - d.cell[0]) > 1 || std::fabs(c[1] - d.cell[1]) > 1) << cell_text(c);
            }
        }
    }
}

struct golden_case {
    const char* name;
    const char* input;
};

// Whole runs of the program against reports checked by hand: a cubic F cell, and a P1 cell
// whose metric is C-centred monoclinic, tested against its C2 description.
TEST(Latsym, GoldenReports)
{
    const golden_case cases[] = {
        {"latsym_cubic_f.lp", "SPACE_GROUP_NUMBER= 196  UNIT_CELL_CONSTANTS= 100 100 100 90 90 90\n"},
        {"latsym_p1_monoclinic_c.lp",
         "UNIT_CELL_CONSTANTS= 58.3095 58.3095 50 72.9456 72.9456 61.9275 ! a C-centred lattice\n"
         "TEST_SPACE_GROUP_NUMBER=5 TEST_UNIT_CELL_CONSTANTS= 100 60 50 90 110 90\n"},
    };
    for (const golden_case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::temp_dir dir;
        dir.write("LATSYM.INP", c.input);
        const testing::run_result r = testing::run_program(dir.path(), testing::built_program("latsym"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "");
        const std::string golden = std::string(QEM_TEST_DATA) + "/" + c.name;
        if (std::getenv("QEM_WRITE_GOLDEN")) std::ofstream(golden, std::ios::binary) << dir.read("LATSYM.LP");
        EXPECT_EQ(dir.read("LATSYM.LP"), read_text(golden));
    }
}

// The program's error endings: status 1; input errors on standard output with an older report
// left as it was; analysis errors in the report and on standard output.
TEST(Latsym, ProgramErrors)
{
    const std::string latsym = testing::built_program("latsym");
    {
        testing::temp_dir dir;
        const testing::run_result r = testing::run_program(dir.path(), latsym);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, " !!! ERROR !!! CANNOT OPEN OR READ \"LATSYM.INP\"\n");
    }
    {
        testing::temp_dir dir;
        dir.write("LATSYM.LP", "old report\n");
        dir.write("LATSYM.INP", "SPACE_GROUP_NUMBER= 5 ! x\nUNIT_CELL= 1 2 3 90 90 90\n");
        const testing::run_result r = testing::run_program(dir.path(), latsym);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, " UNIT_CELL= 1 2 3 90 90 90\n !!! ERROR !!! ILLEGAL KEYWORD OR PARAMETER VALUE\n");
        EXPECT_EQ(dir.read("LATSYM.LP"), "old report\n");
    }
    {
        testing::temp_dir dir;
        dir.write("LATSYM.INP", "UNIT_CELL_CONSTANTS= 50 60 70 90 0.5 90\n");
        const testing::run_result r = testing::run_program(dir.path(), latsym);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL.\n");
        EXPECT_NE(dir.read("LATSYM.LP").find("\n !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL.\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace qem::celltools
