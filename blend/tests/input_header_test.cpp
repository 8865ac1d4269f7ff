// Input file headers: the defaults of every type and the QEM_ASCII keys.
#include "blend/input_header.hpp"

#include <gtest/gtest.h>

#include "blend/tests/blend_fixtures.hpp"

namespace qem::blend {
namespace {

using testing::qem_ascii_file;

// A file type without a header gets its merge and friedel flags from the type argument alone, so
// one data file with a single reflection serves all five cases.
TEST(InputHeader, TypesWithoutHeaderGiveTheirDefaults)
{
    const qem::testing::temp_dir dir;
    const std::string name = (dir / "x.hkl").string();
    dir.write("x.hkl", "1 2 3 100 10\n");
    struct type_case {
        formats::reflection_file_type type;
        std::int32_t merge, friedel;
    };
    // The two numbers are merge and friedel. Only anomal switches Friedel's law off, and only
    // direct counts as unmerged; the other three types are merged with Friedel's law on.
    const type_case cases[] = {
        {formats::reflection_file_type::normal, 1, 1}, {formats::reflection_file_type::oldhkl, 1, 1}, {formats::reflection_file_type::unique, 1, 1},
        {formats::reflection_file_type::anomal, 1, 0}, {formats::reflection_file_type::direct, 0, 1},
    };
    for (const type_case& c : cases) {
        const input_header h = read_input_header(name, c.type);
        EXPECT_EQ(h.status, 0) << formats::type_word(c.type);
        EXPECT_EQ(h.merge, c.merge) << formats::type_word(c.type);
        EXPECT_EQ(h.friedel, c.friedel) << formats::type_word(c.type);
        // With no header to read, the keys must still hold their defaults: -1 for the space group
        // number and 1000000 for the first resolution limit.
        EXPECT_EQ(h.keys.geometry.space_group_number, -1);
        EXPECT_FLOAT_EQ(h.keys.resolution_range[0], 1000000.0f);
    }
    // A missing file gives -2 whether or not the type has a header. The header errors tested
    // further down give the same -2, so the status alone does not tell a caller which of the two
    // happened.
    for (formats::reflection_file_type t : {formats::reflection_file_type::qem_ascii, formats::reflection_file_type::normal, formats::reflection_file_type::direct})
        EXPECT_EQ(read_input_header((dir / "missing.hkl").string(), t).status, -2);
    // On Linux a directory can be opened for reading and fails only when it is read, so the
    // missing file above does not cover this case.
    EXPECT_EQ(read_input_header(dir.path().string(), formats::reflection_file_type::normal).status, -2);  // a directory
}

TEST(InputHeader, QemAsciiKeys)
{
    const qem::testing::temp_dir dir;
    // The added lines give SPACE_GROUP_NUMBER a second time, with 4 after the 19 of the argument,
    // and give ROTATION_AXIS two numbers where three belong. Several keys also share a line, so
    // the reader must find a key anywhere in it.
    dir.write("a.hkl", qem_ascii_file("MERGE=TRUE  FRIEDEL'S_LAW=FALSE", "19",
                                      "!X-RAY_WAVELENGTH= 0.9793  OSCILLATION_RANGE= 0.1 STARTING_FRAME= 7\n"
                                      "!ROTATION_AXIS= 1 0\n!VARIANCE_MODEL= 1.5 2.0E-3\n!SPACE_GROUP_NUMBER= 4\n"
                                      "!DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n!NX= 2463 NY= 2527 QX= 0.172 QY= 0.172\n"));
    const input_header h = read_input_header((dir / "a.hkl").string(), formats::reflection_file_type::qem_ascii);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.merge, 1);
    EXPECT_EQ(h.friedel, 0);
    EXPECT_EQ(h.keys.geometry.space_group_number, 19);  // the first occurrence counts
    // The cell, the resolution limit and the items are not among the lines added above; they come
    // from the header that the fixture writes itself.
    EXPECT_EQ(h.keys.geometry.cell, (toolkit::cell_constants{50, 60, 70, 90, 90, 90}));
    EXPECT_FLOAT_EQ(h.keys.resolution_range[1], 2.0f);
    EXPECT_FLOAT_EQ(h.keys.geometry.wavelength, 0.9793f);
    EXPECT_FLOAT_EQ(h.keys.geometry.oscillation_range, 0.1f);
    EXPECT_EQ(h.keys.geometry.starting_frame, 7);
    EXPECT_EQ(h.keys.geometry.rotation_axis, (std::array<float, 3>{1, 0, 0}));  // too few numbers keep the rest
    EXPECT_FLOAT_EQ(h.keys.variance_model[1], 2.0e-3f);
    // The Y axis fills elements 3 to 5 of the nine, so 0 1 0 puts its 1 at index 4. The X and Z
    // axes are not in the header and stay zero.
    EXPECT_EQ(h.keys.geometry.detector_axes, (std::array<float, 9>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(h.keys.geometry.nx, 2463);
    EXPECT_EQ(h.keys.geometry.ny, 2527);
    EXPECT_FLOAT_EQ(h.keys.geometry.qy, 0.172f);
    // An entry holds the 1-based column of its item, and 0 stands for an item that the header does
    // not declare.
    EXPECT_EQ(h.keys.items, (std::array<std::int32_t, formats::item_count>{1, 2, 3, 4, 5, 0, 0, 0, 0}));
}

// An output of this program read back as an input: the lines that describe its inputs come
// before the file's own space group and cell and carry other values.
TEST(InputHeader, TheLinesOfAnOutputsInputsAreNotItsOwn)
{
    const qem::testing::temp_dir dir;
    std::string text = qem_ascii_file("MERGE=TRUE     FRIEDEL'S_LAW=FALSE");
    // Inserting after the first newline puts the block behind the format line and ahead of the
    // file's own keys. As the first occurrence of a key counts, a reader that accepted keys from
    // the ISET lines would return the cell 49, 61, 70.5.
    text.insert(text.find('\n') + 1,
                "!COMPRISES THE FOLLOWING SCALED INPUT FILES:\n"
                "! ISET=      1 INPUT_FILE=a.hkl\n"
                "! ISET=      1 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n"
                "! ISET=      1 UNIT_CELL_CONSTANTS=     49.00     61.00     70.50  90.000  90.000  90.000\n"
                "! ISET=      1 MERGE=FALSE FRIEDEL'S_LAW=TRUE \n!\n");
    dir.write("b.hkl", text);
    const input_header h = read_input_header((dir / "b.hkl").string(), formats::reflection_file_type::qem_ascii);
    ASSERT_EQ(h.status, 0) << dir.read("b.hkl");
    EXPECT_EQ(h.merge, 1);
    EXPECT_EQ(h.friedel, 0);
    EXPECT_EQ(h.keys.geometry.space_group_number, 19);
    EXPECT_EQ(h.keys.geometry.cell, (toolkit::cell_constants{50, 60, 70, 90, 90, 90}));
    // The only wavelength in this file stands on an ISET line, so the default of -1 shows that the
    // line was passed over.
    EXPECT_FLOAT_EQ(h.keys.geometry.wavelength, -1.0f);
}

TEST(InputHeader, QemAsciiFailuresAndWords)
{
    const qem::testing::temp_dir dir;
    struct header_case {
        const char* what;
        std::string text;
        std::int32_t status, friedel;
    };
    const std::string good = qem_ascii_file();
    // The text to replace must occur in the good file: otherwise find returns npos and replace
    // throws, which fails the test instead of quietly running an unchanged file.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // The last two numbers are the expected status and friedel. Friedel is compared only where the
    // status is 0, so the 1 in the failing rows has no effect. Of the words tried, only an
    // upper-case FALSE switches the law off; NO and false leave it at 1 without an error.
    const header_case cases[] = {
        {"good", good, 0, 1},
        {"H is item 2", replaced("!ITEM_H=1", "!ITEM_H=2"), -2, 1},
        {"sigma beyond the items", replaced("EACH_DATA_RECORD=5", "EACH_DATA_RECORD=4"), -2, 1},
        {"no H", replaced("!ITEM_H=1\n", ""), -2, 1},
        {"line without !", replaced("!ITEM_K=2\n", "!ITEM_K=2\nNOTE\n"), -2, 1},
        {"no end of header", good.substr(0, good.find("!END_OF_HEADER")), -2, 1},
        {"unreadable value", replaced("!SPACE_GROUP_NUMBER=   19", "!SPACE_GROUP_NUMBER=   P1"), -2, 1},
        {"FALSE glued", replaced("FRIEDEL'S_LAW=TRUE", "FRIEDEL'S_LAW=FALSE"), 0, 0},
        {"NO", replaced("FRIEDEL'S_LAW=TRUE", "FRIEDEL'S_LAW=NO"), 0, 1},
        {"lower case", replaced("FRIEDEL'S_LAW=TRUE", "FRIEDEL'S_LAW=false"), 0, 1},
        {"no format line", good.substr(good.find('\n') + 1), -2, 1},
    };
    for (const header_case& c : cases) {
        // Each case overwrites the same file, so nothing of the case before it remains.
        dir.write("h.hkl", c.text);
        const input_header h = read_input_header((dir / "h.hkl").string(), formats::reflection_file_type::qem_ascii);
        EXPECT_EQ(h.status, c.status) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(h.friedel, c.friedel) << c.what;
        }
    }
}

}  // namespace
}  // namespace qem::blend
