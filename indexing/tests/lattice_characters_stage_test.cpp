// The lattice-character stage: which characters are marked, the crystal system a Bravais type
// is tested with, the reindexing of a basis match (checked on the lattice vectors themselves),
// and the oscillation-range table.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "indexing/lattice_characters_stage.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

using namespace qem::indexing;
namespace tk = qem::toolkit;

namespace {

// A fit in which every character is a triclinic one of the given cell, quality 999.
tk::lattice_character_list plain_fit()
{
    tk::lattice_character_list fit;
    fit.status = 0;
    for (int j = 0; j < tk::lattice_character_count; ++j) {
        tk::lattice_character_fit& f = fit.entries[static_cast<std::size_t>(j)];
        // Characters are numbered from 1 while list positions start at 0, so position 30 holds
        // character 31.
        f.character = j + 1;
        f.bravais = "aP";
        f.cell = {50, 60, 70, 80, 85, 95};
        // 999 lies above the limit of 100 and above every quality the marking cases set, so
        // untouched entries sort behind the altered ones and stay unmarked.
        f.quality = 999;
    }
    return fit;
}

// One change to the plain fit: the entry at this position gets a new type, quality and cell, and
// keeps its character number.
struct entry_setting {
    int position;  // in the fit's list
    const char* bravais;
    float quality;
    tk::cell_constants cell;
};

constexpr tk::cell_constants exact_op = {50, 60, 70, 90, 90, 90};
constexpr tk::cell_constants bent_op = {50, 60, 70, 90, 95, 90};  // 5 degrees off

// Positions count from 0 here, as in the fit's list. The name becomes part of the test's name, so
// it must be unique and hold only letters, digits and underscores.
struct marking_case {
    const char* name;
    std::vector<entry_setting> entries;
    std::vector<int> marked;      // positions expected marked
    std::vector<int> first_rows;  // positions of the leading rows, in order
};

const marking_case marking_cases[] = {
    {"best_above_100_is_not_marked", {{0, "aP", 150, exact_op}}, {}, {0}},
    {"best_below_100_is_marked_out_of_tolerance", {{3, "oP", 99, bent_op}, {4, "oP", 99.5f, bent_op}}, {3}, {3, 4}},
    {"run_of_consistent_characters", {{5, "aP", 1, exact_op}, {6, "oP", 2, exact_op}, {7, "oP", 3, bent_op}, {8, "oP", 4, exact_op}},
     {5, 6}, {5, 6, 7, 8}},
    {"consistent_after_gap_keeps_mark_at_equal_quality",
     {{1, "aP", 1, exact_op}, {2, "oP", 1, bent_op}, {9, "oP", 1, exact_op}, {10, "oP", 1.5f, exact_op}}, {1, 9}, {1, 2, 9, 10}},
    {"run_cut_at_100", {{11, "aP", 50, exact_op}, {12, "oP", 80, exact_op}, {13, "oP", 120, exact_op}}, {11, 12}, {11, 12, 13}},
    {"equal_qualities_keep_list_order", {{20, "oP", 5, exact_op}, {14, "oP", 5, exact_op}, {30, "oP", 5, exact_op}},
     {14, 20, 30}, {14, 20, 30}},
};

class MarkLatticeCharacters : public ::testing::TestWithParam<marking_case> {};

TEST_P(MarkLatticeCharacters, MarksTheLeadingRunOfConsistentCharacters)
{
    const marking_case& c = GetParam();
    tk::lattice_character_list fit = plain_fit();
    // Entries are written by position, so their order in the case does not matter; the last case
    // lists 20 before 14 to show that ties follow the list.
    for (const entry_setting& e : c.entries) {
        tk::lattice_character_fit& f = fit.entries[static_cast<std::size_t>(e.position)];
        f.bravais = e.bravais;
        f.quality = e.quality;
        f.cell = e.cell;
    }
    // The tolerances are 3 percent on the axes and 2 degrees on the angles, so the 95 degree angle
    // of the bent cell fails an orthorhombic type.
    const lattice_character_table t = mark_lattice_characters(fit, 0.03f, 2.0f);
    ASSERT_EQ(t.status, 0);
    // The size is asserted before the loops because they index the rows directly.
    ASSERT_EQ(t.rows.size(), 44u);
    for (std::size_t i = 1; i < t.rows.size(); ++i) ASSERT_LE(t.rows[i - 1].quality, t.rows[i].quality);
    for (std::size_t i = 0; i < c.first_rows.size(); ++i)
        EXPECT_EQ(t.rows[i].character, c.first_rows[i] + 1) << "row " << i;
    // Marks are gathered from all the rows, so an unexpected mark further down the table fails the
    // case too.
    std::vector<int> marked;
    for (const lattice_character_row& r : t.rows)
        if (r.marked) marked.push_back(r.character - 1);
    // Rows come in order of quality but the expected positions are ascending, so the marks are
    // sorted before comparison.
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(marked, c.marked);
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkLatticeCharacters, ::testing::ValuesIn(marking_cases),
                         [](const ::testing::TestParamInfo<marking_case>& i) { return std::string(i.param.name); });

TEST(MarkLatticeCharacters, FailedFitAndUnknownLetter)
{
    tk::lattice_character_list failed = plain_fit();
    // A failed fit hands its status on to the table.
    failed.status = -1;
    EXPECT_EQ(mark_lattice_characters(failed, 0.03f, 2.0f).status, -1);
    tk::lattice_character_list odd = plain_fit();
    // An unknown first letter is an error of its own, reported even for an entry whose quality of
    // 999 would keep it unmarked.
    odd.entries[17].bravais = "qP";
    EXPECT_EQ(mark_lattice_characters(odd, 0.03f, 2.0f).status, -2);
}

TEST(BravaisCrystalSystem, FollowsTheFirstLetterAndTheRhombohedralAngles)
{
    struct row {
        const char* bravais;
        tk::cell_constants cell;
        std::int32_t system;
    };
    // The first letter decides the system, except for h, where hR depends on the angles. Angles
    // within 1.9 degrees of each other (80, 81, 81.9) count as rhombohedral axes; a spread of 2.1
    // degrees gives hexagonal. An unknown letter gives 0.
    const row rows[] = {
        {"aP", {50, 60, 70, 80, 85, 95}, tk::crystal_system::triclinic},
        {"mP", {50, 60, 70, 90, 100, 90}, tk::crystal_system::monoclinic_b},
        {"mC", {50, 60, 70, 90, 100, 90}, tk::crystal_system::monoclinic_b},
        {"mI", {50, 60, 70, 90, 100, 90}, tk::crystal_system::monoclinic_b},
        {"oF", {50, 60, 70, 90, 90, 90}, tk::crystal_system::orthorhombic},
        {"tI", {50, 50, 70, 90, 90, 90}, tk::crystal_system::tetragonal},
        {"cP", {50, 50, 50, 90, 90, 90}, tk::crystal_system::cubic},
        {"hR", {50, 50, 50, 80, 80, 80}, tk::crystal_system::rhombohedral},
        {"hR", {50, 50, 50, 80, 81, 81.9f}, tk::crystal_system::rhombohedral},
        {"hR", {50, 50, 50, 80, 81, 82.1f}, tk::crystal_system::hexagonal},
        {"hR", {50, 50, 140, 90, 90, 120}, tk::crystal_system::hexagonal},
        {"hP", {50, 50, 70, 90, 90, 120}, tk::crystal_system::hexagonal},
        {"xP", {50, 50, 70, 90, 90, 90}, 0},
    };
    for (const row& r : rows) EXPECT_EQ(bravais_crystal_system(r.bravais, r.cell), r.system) << r.bravais;
}

TEST(LatticeCharacterReport, RowsInTheirColumns)
{
    tk::lattice_character_list fit = plain_fit();
    fit.entries[30].bravais = "aP";
    // This is the only quality below 100, so character 31 leads the table and carries the star.
    // With one decimal, 0.04 prints as 0.0.
    fit.entries[30].quality = 0.04f;
    fit.entries[30].cell = {74.1f, 74.1f, 123.6f, 90, 90, 60};
    const lattice_character_table t = mark_lattice_characters(fit, 0.03f, 2.0f);
    // The report prints the tolerances it is given, so they must be the ones used for the marking.
    const std::string text = format_lattice_characters(t, 0.03f, 2.0f);
    EXPECT_NE(text.find("\n *  31        aP          0.0      74.1   74.1  123.6  90.0  90.0  60.0\n"), std::string::npos);
    EXPECT_NE(text.find("\n     1        aP        999.0      50.0   60.0   70.0  80.0  85.0  95.0\n"), std::string::npos);
    EXPECT_NE(text.find("\n MAXIMUM_ALLOWED_CELL_AXIS_RELATIVE_ERROR=  0.03\n"), std::string::npos);
    EXPECT_NE(text.find("\n MAXIMUM_ALLOWED_CELL_ANGLE_ERROR=           2.0 (Degrees)\n"), std::string::npos);
    // The explanation ends with an empty line, and the table of space groups follows one more.
    EXPECT_NE(text.find(" step (VODIDAZ) when integrated intensities are available.\n\n\n"
                        " ****** LATTICE SYMMETRY IMPLICATED BY SPACE GROUP SYMMETRY ******\n"),
              std::string::npos);
    // Matching the end of the text also ensures that nothing follows the last line of the
    // space-group table.
    EXPECT_TRUE(text.ends_with("\n  cI      [197,I23] [199,I2(1)3] [211,I432] [214,I4(1)32]\n"));
}

int points_per_cell(std::int32_t centring)
{
    // Lattice points in one conventional cell. R means hexagonal axes here, hence 3, and the
    // default takes the remaining centrings as having two points.
    switch (centring) {
    case tk::lattice_centring::P: return 1;
    case tk::lattice_centring::R: return 3;
    case tk::lattice_centring::F: return 4;
    default: return 2;
    }
}

// A rotated copy of a basis (three vectors one after the other).
tk::cell_basis rotated(const tk::cell_basis& b, double ax, double ay, double az)
{
    // The matrix turns about x by the first angle, then about y, then about z, in radians. Being a
    // pure rotation, it leaves lengths, angles and handedness unchanged.
    const double c1 = std::cos(ax), s1 = std::sin(ax), c2 = std::cos(ay), s2 = std::sin(ay), c3 = std::cos(az),
                 s3 = std::sin(az);
    const double r[3][3] = {{c2 * c3, s1 * s2 * c3 - c1 * s3, c1 * s2 * c3 + s1 * s3},
                            {c2 * s3, s1 * s2 * s3 + c1 * c3, c1 * s2 * s3 - s1 * c3},
                            {-s2, s1 * c2, c1 * c2}};
    tk::cell_basis out{};
    for (int v = 0; v < 3; ++v)
        for (int i = 0; i < 3; ++i)
            out[3 * v + i] = static_cast<float>(r[i][0] * b[3 * v] + r[i][1] * b[3 * v + 1] + r[i][2] * b[3 * v + 2]);
    return out;
}

// A space group by number with a cell that obeys its constraints; the centring and rotations are
// looked up from the number.
struct setting_case {
    const char* name;
    std::int32_t space_group;
    tk::cell_constants cell;
};

class ReindexOfMatch : public ::testing::TestWithParam<setting_case> {};

// The observed lattice is the reduced primitive cell of the given one, turned in space; the
// operator of the match must carry every observed index triple onto the indices of the same
// lattice vector on the matched (given) setting, and those obey the centring.
TEST_P(ReindexOfMatch, CarriesObservedIndicesToTheGivenSetting)
{
    const setting_case& c = GetParam();
    // The matching works on reciprocal vectors, so the direct cell is inverted before its standard
    // basis is built.
    const tk::cell_constants reciprocal = tk::invert_cell(c.cell).cell;
    const tk::cell_basis given = tk::standard_basis(reciprocal);
    const tk::space_group_lookup sg = tk::look_up_space_group(tk::xsymy_mode::rotations, c.cell, c.space_group);
    // A lookup that fails would leave no usable centring or rotations for the steps below.
    ASSERT_GT(sg.system, 0);
    const tk::reduced_basis reduced = tk::reduce_basis(sg.centring, given);
    ASSERT_EQ(reduced.status, 0);
    const tk::matrix3 observed = rotated(dual_basis(reduced.basis), 0.3, -0.7, 1.1);
    // The dual of the reduced basis is the reciprocal of a primitive cell of the lattice.
    const tk::inverted_matrix inv = tk::invert_matrix(observed);
    // A centred cell with n points has n times the primitive volume, so in reciprocal space the
    // primitive cell is n times the larger: 4 times for F222. Absolute values are taken because
    // handedness plays no part.
    ASSERT_NEAR(std::fabs(tk::invert_matrix(given).determinant) * points_per_cell(sg.centring),
                std::fabs(inv.determinant), 1e-3 * std::fabs(inv.determinant));

    const tk::basis_match_list m = tk::match_bases(sg.centring, sg.rotations, given, observed, 16);
    // At least one match must exist before the first solution is read.
    ASSERT_GE(m.count, 1);
    const tk::basis_match& best = m.solutions.front();
    // The operator holds three rows of four numbers: three factors for h, k and l, then a constant
    // added to the new index.
    const tk::reindex_matrix r = reindex_of_match(best);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-6, 6);
    for (int trial = 0; trial < 200; ++trial) {
        const int h[3] = {d(rng), d(rng), d(rng)};
        int g[3];
        for (int i = 0; i < 3; ++i) g[i] = r[4 * i] * h[0] + r[4 * i + 1] * h[1] + r[4 * i + 2] * h[2] + r[4 * i + 3];
        // Both index triples must give the same vector in space, compared component by component.
        // The test does not ask for particular indices, since symmetry can allow several equally
        // good settings.
        for (int x = 0; x < 3; ++x) {
            const double o = h[0] * observed[x] + h[1] * observed[3 + x] + h[2] * observed[6 + x];
            const double s = g[0] * best.ideal[x] + g[1] * best.ideal[3 + x] + g[2] * best.ideal[6 + x];
            ASSERT_NEAR(o, s, 1e-5) << h[0] << " " << h[1] << " " << h[2];
        }
        // Each observed triple is a point of the primitive reciprocal lattice, so its new indices
        // must be allowed by the centring, for example h+k+l even for I.
        ASSERT_EQ(tk::centring_absence(sg.centring, {g[0], g[1], g[2]}), 0);
    }
}

// The cells cover one, two, three and four lattice points: P212121 and P6122 are primitive, C2,
// I4122 and I213 have two, R3 three and F222 four.
const setting_case setting_cases[] = {
    {"P212121", 19, {42.6f, 51.8f, 63.9f, 90, 90, 90}},
    {"C2", 5, {118.4f, 45.3f, 61.7f, 90, 104.6f, 90}},
    {"I4122", 98, {61.5f, 61.5f, 83.2f, 90, 90, 90}},
    {"F222", 22, {64, 82, 98, 90, 90, 90}},
    {"R3_hexagonal_axes", 146, {101.3f, 101.3f, 48.7f, 90, 90, 120}},
    {"P6122", 178, {74.1f, 74.1f, 123.6f, 90, 90, 120}},
    {"I213", 199, {95.4f, 95.4f, 95.4f, 90, 90, 90}},
};

INSTANTIATE_TEST_SUITE_P(Settings, ReindexOfMatch, ::testing::ValuesIn(setting_cases),
                         [](const ::testing::TestParamInfo<setting_case>& i) { return std::string(i.param.name); });

TEST(DualBasis, IsTheReciprocalOfTheDirectVectors)
{
    // The vectors are oblique and their matrix is not symmetric, so a transposed result would
    // fail. The products must be 1 and 0, without a factor of 2 pi.
    const tk::cell_basis direct = {10, 1, -2, 3, 12, 0.5f, -1, 2, 15};
    const tk::matrix3 g = dual_basis(direct);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double d = direct[3 * i] * g[3 * j] + direct[3 * i + 1] * g[3 * j + 1] + direct[3 * i + 2] * g[3 * j + 2];
            EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-6);
        }
}

TEST(OscillationTable, WidthFromTheLongestAxisAcrossTheRotationAxis)
{
    // Orthorhombic in the standard setting: a along x, b along y, c along z.
    crystal_solution s;
    s.reciprocal_cell = tk::invert_cell({40, 50, 80, 90, 90, 90}).cell;
    // Turning about a leaves b = 50 and c = 80 across the axis; the longer gives 57.2958 / 80,
    // about 0.72 degrees.
    EXPECT_NEAR(perpendicular_width(s, {1, 0, 0}), 57.2958 / 80, 1e-5);
    // Turning about c takes the 80 axis out of play, so b = 50 sets the width, about 1.15 degrees.
    EXPECT_NEAR(perpendicular_width(s, {0, 0, 1}), 57.2958 / 50, 1e-5);
    // The argument is the range at 1 Angstrom and grows in proportion to the resolution limit: 0.5
    // times 4 gives 2.00. The text ends without a line break.
    EXPECT_EQ(format_oscillation_table(0.5f),
              "\n Maximum oscillation range to prevent angular overlap at high resolution limit\n"
              " assuming zero (!) mosaicity.\n"
              " Maximum oscillation range  High resolution limit\n"
              "         (degrees)               (Angstrom)\n"
              "              2.00                    4.00\n"
              "              1.50                    3.00\n"
              "              1.00                    2.00\n"
              "              0.50                    1.00");
}

}  // namespace
