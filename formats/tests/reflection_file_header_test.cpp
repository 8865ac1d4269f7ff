// The header of a QEM_ASCII reflection file: where it ends, which lines describe the file, and
// which occurrence of a keyword counts.
#include "formats/reflection_file_header.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace qem::formats {
namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

reflection_file_header header_of(const std::string& text, std::size_t width = 512)
{
    const std::unique_ptr<std::FILE, file_closer> f(std::tmpfile());
    EXPECT_TRUE(f);
    std::fputs(text.c_str(), f.get());
    std::rewind(f.get());
    return read_reflection_file_header(f.get(), width);
}

// The head of a merged output of the scaling program without Friedel's law, blended from two
// inputs that both obeyed it: every input line repeats MERGE=, FRIEDEL'S_LAW=, the wavelength
// and the cell.
const std::string blended =
    "!FORMAT=QEM_ASCII    MERGE=TRUE     FRIEDEL'S_LAW=FALSE\n"
    "!DATE=16-Dec-2026\n"
    "!OUTPUT_FILE=blend.hkl\n"
    "!COMPRISES THE FOLLOWING SCALED INPUT FILES:\n"
    "! ISET=      1 INPUT_FILE=a.hkl\n"
    "! ISET=      2 INPUT_FILE=b.hkl\n"
    "! ISET=      1 X-RAY_WAVELENGTH=   0.97950 (<0 if unknown)\n"
    "! ISET=      2 X-RAY_WAVELENGTH=   1.00000 (<0 if unknown)\n"
    "! ISET=      1 UNIT_CELL_CONSTANTS=     42.61     51.79     63.92  90.000  90.000  90.000\n"
    "! ISET=      2 UNIT_CELL_CONSTANTS=     42.58     51.82     63.88  90.000  90.000  90.000\n"
    "! ISET=      1 MERGE=FALSE FRIEDEL'S_LAW=TRUE \n"
    "! ISET=      2 MERGE=FALSE FRIEDEL'S_LAW=TRUE \n"
    "!\n"
    "!SPACE_GROUP_NUMBER=   19\n"
    "!UNIT_CELL_CONSTANTS=     42.60     51.80     63.90  90.000  90.000  90.000\n"
    "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=   5\n"
    "!ITEM_H=1\n"
    "!END_OF_HEADER\n"
    "     1     2     3  1.000E+02  1.000E+01\n";

TEST(ReflectionFileHeader, TheLinesOfTheInputsNeverDescribeTheFile)
{
    const reflection_file_header h = header_of(blended);
    ASSERT_EQ(h.status, header_status::ok);
    EXPECT_EQ(h.lines.size(), 18u);
    EXPECT_EQ(h.flag("MERGE="), header_flag::true_value);
    EXPECT_EQ(h.flag("FRIEDEL'S_LAW="), header_flag::false_value);
    EXPECT_EQ(h.value("X-RAY_WAVELENGTH="), std::nullopt);
    EXPECT_EQ(h.value("INPUT_FILE="), std::nullopt);
    ASSERT_TRUE(h.value("UNIT_CELL_CONSTANTS="));
    EXPECT_EQ(h.value("UNIT_CELL_CONSTANTS=")->substr(0, 10), "     42.60");
    EXPECT_EQ(h.value("SPACE_GROUP_NUMBER="), "   19");
    EXPECT_EQ(h.value("ITEM_H="), "1");
    EXPECT_TRUE(describes_an_input("! ISET=      1 MERGE=FALSE FRIEDEL'S_LAW=TRUE "));
    EXPECT_TRUE(describes_an_input("!ISET= 3 STARTING_DOSE= 0.0"));
    EXPECT_FALSE(describes_an_input("!ITEM_ISET=10"));
    EXPECT_FALSE(describes_an_input("!COMPRISES THE FOLLOWING SCALED INPUT FILES:"));
}

TEST(ReflectionFileHeader, WhereAKeywordCountsOnALine)
{
    struct value_case {
        const char* line;
        const char* key;
        std::optional<std::string_view> value;
    };
    const value_case cases[] = {
        {"!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE ", "FRIEDEL'S_LAW=", "TRUE "},
        {"!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE ", "MERGE=", "FALSE    FRIEDEL'S_LAW=TRUE "},
        {"!NX=  2463  NY=  2527    QX=  0.172000", "NY=", "  2527    QX=  0.172000"},
        {"!SPACE_GROUP_NUMBER=   19", "SPACE_GROUP_NUMBER=", "   19"},
        // Not at the start of a word: part of another keyword or name.
        {"!ORGX=  1230.5  ORGY=  1300.2", "X=", std::nullopt},
        {"!OUTPUT_FILE=noMERGE=TRUE.hkl", "MERGE=", std::nullopt},
        // The comment part after a further "!" holds no keyword.
        {"!X-RAY_WAVELENGTH=2.0 ! SPACE_GROUP_NUMBER=4", "SPACE_GROUP_NUMBER=", std::nullopt},
        {"!X-RAY_WAVELENGTH=2.0 ! SPACE_GROUP_NUMBER=4", "X-RAY_WAVELENGTH=", "2.0 "},
        {"!MERGE=", "MERGE=", ""},
    };
    for (const value_case& c : cases) EXPECT_EQ(header_value(c.line, c.key), c.value) << c.line << " " << c.key;

    // The first line that describes the file gives the value; TRUE and FALSE are whole words.
    const reflection_file_header h = header_of(
        "!FORMAT=QEM_ASCII MERGE=FALSE\n!MERGE=TRUE X-RAY_WAVELENGTH=1.5\n!X-RAY_WAVELENGTH=2.0\n"
        "!FRIEDEL'S_LAW=true\n!VARIANCE_MODEL=\n!END_OF_HEADER\n");
    ASSERT_EQ(h.status, header_status::ok);
    EXPECT_EQ(h.flag("MERGE="), header_flag::false_value);
    EXPECT_EQ(h.value("X-RAY_WAVELENGTH="), "1.5");
    EXPECT_EQ(h.flag("FRIEDEL'S_LAW="), header_flag::other);
    EXPECT_EQ(h.flag("VARIANCE_MODEL="), header_flag::absent);
    EXPECT_EQ(h.flag("NX="), header_flag::absent);
}

TEST(ReflectionFileHeader, WhereTheHeaderEnds)
{
    struct end_case {
        std::string text;
        header_status status;
        std::size_t lines;
    };
    const end_case cases[] = {
        {"!FORMAT=QEM_ASCII\r\n!END_OF_HEADER\r\n1 2 3 4 5\n", header_status::ok, 2},
        {"", header_status::cannot_read, 0},
        {"1 2 3 100 10\n", header_status::not_qem_ascii, 1},
        {"!SPACE_GROUP_NUMBER=19\n!FORMAT=QEM_ASCII\n!END_OF_HEADER\n", header_status::not_qem_ascii, 1},
        {"!FORMAT=QEM_ASCII\n!SPACE_GROUP_NUMBER=19\n", header_status::unterminated, 2},
        {"!FORMAT=QEM_ASCII\n!SPACE_GROUP_NUMBER=19\n1 2 3 4 5\n!END_OF_HEADER\n", header_status::unterminated, 3},
    };
    for (const end_case& c : cases) {
        const reflection_file_header h = header_of(c.text);
        EXPECT_EQ(h.status, c.status) << c.text;
        EXPECT_EQ(h.lines.size(), c.lines) << c.text;
    }
    // Lines are cut to the reader's width: an end line beyond it is not seen.
    EXPECT_EQ(header_of("!FORMAT=QEM_ASCII\n!" + std::string(200, ' ') + "!END_OF_HEADER\n", 132).status,
              header_status::unterminated);
    const reflection_file_header cut = header_of("!FORMAT=QEM_ASCII" + std::string(300, ' ') + "x\n!END_OF_HEADER\n", 132);
    ASSERT_EQ(cut.status, header_status::ok);
    EXPECT_EQ(cut.lines[0].size(), 132u);
}

}  // namespace
}  // namespace qem::formats
