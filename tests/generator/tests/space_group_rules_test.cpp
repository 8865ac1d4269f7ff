// The generator's space groups: absences, centric reflections, epsilon and equivalence classes
// against gemmi, and the errors for unknown groups and unfitting cells.
#include <gtest/gtest.h>
#include <string>

#include "tests/generator/space_group_rules.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace qem::generator {
namespace {

// Checks the symmetry rules against an outside program, then the group lookup and the cell check
// against fixed tables. The first test writes one text row for each supported group and index
// triple and hands the table to a Python script, which does the comparison and prints a summary.
// The other two tests need no outside program.
TEST(GeneratorSpaceGroups, AgreeWithGemmi)
{
    qem::testing::temp_dir dir;
    std::string table;
    for (int number : supported_space_groups()) {
        const space_group_rules& sg = get_space_group(number);
        const reflection_symmetry sym(sg);
        // The box holds 13 x 13 x 13 = 2197 triples for each group, with negative indices, zeros
        // and 0 0 0 among them, so axes, planes and Friedel mates are all covered.
        for (int h = -6; h <= 6; ++h)
            for (int k = -6; k <= 6; ++k)
                for (int l = -6; l <= 6; ++l) {
                    const miller_index m{h, k, l};
                    const miller_index c = sym.canonical(m);
                    // Ten columns: group, h k l, absent flag, centric flag, epsilon and the three
                    // canonical indices. The script reads them by this layout, so a change here
                    // needs one there.
                    table += std::to_string(number) + " " + std::to_string(h) + " " + std::to_string(k) + " " +
                             std::to_string(l) + " " + (is_systematically_absent(sg, m) ? "1 " : "0 ") +
                             (sym.centric(m) ? "1 " : "0 ") + std::to_string(sym.epsilon(m)) + " " +
                             std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + "\n";
                }
    }
    dir.write("classes.txt", table);
    // The program runs inside the temporary directory, which is why the table is named without a
    // path.
    const auto r = qem::testing::run_program(
        dir.path(), "/usr/bin/python3", std::string("'") + QEM_SOURCE_DIR + "/tests/generator/tests/symmetry_oracle.py' classes.txt");
    EXPECT_EQ(r.status, 0) << r.output;
    // The group count is part of the expected text, so a table that lost some groups cannot pass
    // just because it has no mismatches.
    EXPECT_NE(r.output.find("of 65 space groups, 0 mismatches"), std::string::npos) << r.output;
}

TEST(GeneratorSpaceGroups, TableHoldsTheCommonGroupsAndRejectsOthers)
{
    for (int n : {1, 3, 4, 5, 16, 19, 23, 75, 79, 92, 96, 146, 178, 196, 198}) EXPECT_EQ(get_space_group(n).number, n);
    // Centrosymmetric, mirror and out-of-range numbers.
    for (int n : {0, 2, 14, 62, 230, 231, -5}) {
        try {
            get_space_group(n);
            ADD_FAILURE() << "space group " << n << " accepted";
        } catch (const fatal_error& e) {
            EXPECT_NE(std::string(e.what()).find("SPACE GROUP NUMBER " + std::to_string(n)), std::string::npos);
            EXPECT_EQ(e.exit_code(), 1);
        }
    }
}

TEST(GeneratorSpaceGroups, CellMustHaveTheGroupsMetric)
{
    struct cell_case {
        int group;
        std::array<double, 6> cell;
        bool fits;
    };
    // The refused cells are mostly near misses: 0.1 degree off for group 19 and 0.1 in one axis
    // for group 96 must already fail. Group 4 leaves only its second angle free, so 100 fits there
    // but 91 in the first does not.
    const cell_case cases[] = {
        {1, {10, 11, 12, 70, 80, 95}, true},
        {4, {10, 11, 12, 90, 100, 90}, true},
        {4, {10, 11, 12, 91, 100, 90}, false},
        {19, {10, 11, 12, 90, 90, 90}, true},
        {19, {10, 11, 12, 90, 90, 90.1}, false},
        {96, {79.1, 79.1, 37.9, 90, 90, 90}, true},
        {96, {79.1, 79.2, 37.9, 90, 90, 90}, false},
        {146, {60, 60, 90, 90, 90, 120}, true},
        {146, {60, 60, 90, 90, 90, 90}, false},
        {198, {50, 50, 50, 90, 90, 90}, true},
        {198, {50, 50, 51, 90, 90, 90}, false},
    };
    for (const cell_case& c : cases) EXPECT_EQ(cell_fits_group(get_space_group(c.group), c.cell), c.fits) << c.group;
}

}  // namespace
}  // namespace qem::generator
