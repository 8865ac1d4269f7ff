// The shared reflection records: type words, line rules, leading numbers and friedel_pair_of.
#include "formats/reflection_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace qem::formats {
namespace {

TEST(ReflectionRecords, TypeWordsAreExactAndCaseSensitive)
{
    // Blanks after the word are accepted, but a change of case or an extra letter, as in NORMALX,
    // yields no type.
    EXPECT_EQ(parse_file_type("QEM_ASCII "), reflection_file_type::qem_ascii);
    EXPECT_EQ(parse_file_type("UNIQUE"), reflection_file_type::unique);
    EXPECT_EQ(parse_file_type("DIRECT    "), reflection_file_type::direct);
    EXPECT_FALSE(parse_file_type("normal"));
    EXPECT_FALSE(parse_file_type("NORMALX"));
    EXPECT_EQ(intensity_pairs(reflection_file_type::anomal), 2);
    EXPECT_EQ(intensity_pairs(reflection_file_type::unique), 2);
    EXPECT_EQ(intensity_pairs(reflection_file_type::normal), 1);
    EXPECT_EQ(type_word(reflection_file_type::oldhkl), "OLDHKL");
}

TEST(ReflectionRecords, LeadingLineRules)
{
    // The end marker is recognised behind leading blanks too, and it takes precedence over the
    // plain comment kind although it also starts with "!".
    EXPECT_EQ(classify_leading_line("!END_OF_DATA"), line_kind::end_of_data);
    EXPECT_EQ(classify_leading_line("  !END_OF_DATA"), line_kind::end_of_data);
    EXPECT_EQ(classify_leading_line("   !"), line_kind::comment);
    EXPECT_EQ(classify_leading_line("!ITEM_H=1"), line_kind::comment);
    // A "!" from column 5 on leaves a data line.
    EXPECT_EQ(classify_leading_line("    1 2 3 4 5 ! note"), line_kind::data);
    // Whether 10000 ends the data depends on the file type: it does for normal but not for
    // qem_ascii.
    EXPECT_TRUE(ends_data(reflection_file_type::normal, 10000));
    EXPECT_FALSE(ends_data(reflection_file_type::qem_ascii, 10000));
}

TEST(ReflectionRecords, LeadingNumbersNeverBorrowFromThePreviousLine)
{
    // The same object is passed to each call, so it still holds numbers from earlier lines when a
    // short line is read. The status has to report the shortage, or a caller would take those
    // leftovers for new data.
    leading_numbers n;
    // Commas and blanks both separate numbers. One pair needs 3 + 2 = 5 numbers, so the trailing 7
    // and 8 are ignored.
    ASSERT_EQ(read_leading_numbers("1,-2 3 100.5 1.0E1 7 8", 1, n), number_status::ok);
    EXPECT_EQ(n.hkl, (std::array<std::int32_t, 3>{1, -2, 3}));
    EXPECT_FLOAT_EQ(n.values[0], 100.5f);
    EXPECT_FLOAT_EQ(n.values[1], 10.0f);
    // Two pairs need 3 + 2 * 2 = 7 numbers; values[2] is the first number of the second pair.
    ASSERT_EQ(read_leading_numbers("1 2 3 10 1 -5 2", 2, n), number_status::ok);
    EXPECT_FLOAT_EQ(n.values[2], -5.0f);
    EXPECT_EQ(read_leading_numbers("1 2 3 10", 1, n), number_status::too_few);
    EXPECT_EQ(read_leading_numbers("", 1, n), number_status::too_few);
    EXPECT_EQ(read_leading_numbers("1 2 3 10 1 5", 2, n), number_status::too_few);
    // Five tokens are present, so the count is sufficient; the line fails because an index must be
    // a whole number.
    EXPECT_EQ(read_leading_numbers("1.5 2 3 10 1", 1, n), number_status::unreadable);
    EXPECT_EQ(read_leading_numbers("1 2 3 ten 1", 1, n), number_status::unreadable);
}

TEST(ReflectionRecords, FreeTokensCountEveryTokenAndKeepTheFirst)
{
    struct token_case {
        const char* line;
        std::size_t count;
        std::vector<std::string_view> kept;  // at most three
    };
    // A run of separators counts as one, so ",," makes no empty token. The nine-token line returns
    // 9 although only three tokens fit in the output.
    const token_case cases[] = {
        {"", 0, {}},
        {" ,\t, ", 0, {}},
        {"1 2", 2, {"1", "2"}},
        {"\t1,,2 ,3", 3, {"1", "2", "3"}},
        {"1 2 3 4 5 6 7 8 9", 9, {"1", "2", "3"}},
        {"  -1,2.5E1 x  ", 3, {"-1", "2.5E1", "x"}},
    };
    for (const token_case& c : cases) {
        std::array<std::string_view, 3> out{};
        EXPECT_EQ(free_tokens(c.line, out), c.count) << c.line;
        // Only as many slots as the case lists are compared; a kept list longer than three would
        // read past the end of out.
        EXPECT_TRUE(std::equal(c.kept.begin(), c.kept.end(), out.begin())) << c.line;
    }
}

TEST(ReflectionRecords, TextRecordsAreCutAt512)
{
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // With 600 characters, 88 lie beyond the cut. The reader must consume them with the line, or
    // the second read would return the leftover instead of "ab".
    const std::string longline(600, 'x');
    std::fputs((longline + "\nab\r\n").c_str(), f);
    std::rewind(f);
    std::string line;
    ASSERT_EQ(read_text_record(f, line), record_status::ok);
    EXPECT_EQ(line.size(), text_record_length);
    ASSERT_EQ(read_text_record(f, line), record_status::ok);
    EXPECT_EQ(line, "ab");
    EXPECT_EQ(read_text_record(f, line), record_status::end_of_file);
    std::fclose(f);
}

// In the expected pair, a sigma of -1 marks a mate that was not measured, with its intensity set
// to 0.
struct u2ano_case {
    std::int32_t centric;
    float i, sigma, di, sigma_di;
    friedel_pair expected;
};

TEST(ReflectionRecords, U2anoTable)
{
    // Each mate's sigma combines that of the mean with half that of the difference: sqrt(10^2 + (4
    // / 2)^2) = sqrt(104). The intensities are 100 + 20 / 2 = 110 and 100 - 20 / 2 = 90.
    const float both = std::sqrt(104.0f);
    // A negative sigma_di means that just one mate was measured, and the sign of di tells which;
    // the mean and its sigma then pass to that mate unchanged.
    const u2ano_case cases[] = {
        {0, 100, 10, 20, 4, {110, both, 90, both}},   // both mates from mean and difference
        {0, 100, 10, 0, 0, {0, -1, 0, -1}},           // acentric, no difference measured: nothing
        {90, 100, 10, 0, 0, {100, 10, 0, 0}},         // centric: the mean as I(+) only
        {0, 100, 10, -3, -1, {0, -1, 100, 10}},       // only I(-) measured
        {0, 100, 10, 3, -1, {100, 10, 0, -1}},        // only I(+) measured
        {0, 100, 10, 0, -1, {0, -1, 0, -1}},          // sign unknown: nothing
    };
    for (const u2ano_case& c : cases) {
        const friedel_pair p = friedel_pair_of(c.centric, c.i, c.sigma, c.di, c.sigma_di);
        EXPECT_FLOAT_EQ(p.i_plus, c.expected.i_plus);
        EXPECT_FLOAT_EQ(p.sigma_plus, c.expected.sigma_plus);
        EXPECT_FLOAT_EQ(p.i_minus, c.expected.i_minus);
        EXPECT_FLOAT_EQ(p.sigma_minus, c.expected.sigma_minus);
    }
}

}  // namespace
}  // namespace qem::formats
