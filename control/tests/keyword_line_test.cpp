// The keyword-line helper: buffer, comment cut, keyword search and free-format values.
#include "control/keyword_line.hpp"

#include <gtest/gtest.h>

namespace qem::control {
namespace {

// The last argument puts a blank in front of the text, and the width of 20 includes it. With that
// blank "!" lands in column 8 and the last significant character in column 6.
TEST(KeywordLine, BufferAndCommentCut)
{
    const keyword_line l = make_keyword_line("NX=12 ! QX=3 =", 20, true);
    EXPECT_EQ(l.buf, " NX=12 ! QX=3 =     ");
    EXPECT_EQ(l.comment, 8);
    EXPECT_EQ(l.end, 6);
    EXPECT_EQ(l.equals, 1);
    EXPECT_EQ(find_keyword(l, " NX=", 1, l.end), 1);
    EXPECT_EQ(find_keyword(l, " QX=", 1, l.end), 0);  // only in the comment

    // Without the blank the text starts in column 1, and what exceeds the width is cut off without
    // an error.
    const keyword_line cut = make_keyword_line("ABCDEFGHIJ", 5, false);
    EXPECT_EQ(cut.buf, "ABCDE");
    EXPECT_EQ(cut.end, 5);
}

TEST(KeywordLine, KeywordMustLieWithinRange)
{
    const keyword_line l = make_keyword_line("A= 1  SEGMENT= 1 2 3 4", 40, true);
    const int first = find_keyword(l, " SEGMENT=", 1, l.end);
    // The match is reported at the blank that begins the pattern, column 7, and not at the S in
    // column 8.
    EXPECT_EQ(first, 7);
    EXPECT_EQ(find_keyword(l, " SEGMENT=", first + 1, l.end), 0);
    // The pattern takes columns 7 to 15, and the range ends at 14. A keyword counts only if it
    // fits into the range completely.
    EXPECT_EQ(find_keyword(l, " SEGMENT=", 1, first + 7), 0);  // its "=" lies beyond the range
}

TEST(KeywordLine, ValuesTellRanOutFromUnreadable)
{
    struct row {
        const char* text;
        value_status status;
    };
    // Reading stops once the span is full, so "junk" after three values does no harm, while "3e"
    // is itself the third value and fails. Too few values and a bad value are different results,
    // as callers may treat a short list as legal.
    for (const row& r : {row{" 1 2,3 junk", value_status::ok}, row{"1,,2 3", value_status::ok},
                         row{" 1 2", value_status::ran_out}, row{"   ", value_status::ran_out},
                         row{"1 x 3", value_status::unreadable}, row{"1 2 3e", value_status::unreadable},
                         row{"1 2 1.5D1", value_status::ok}}) {
        float v[3] = {};
        EXPECT_EQ(read_values(r.text, std::span<float>(v)), r.status) << r.text;
    }
    float v[3] = {};
    ASSERT_EQ(read_values("1 2 1.5D1", std::span<float>(v)), value_status::ok);
    EXPECT_FLOAT_EQ(v[2], 15.0f);

    std::int32_t n = 0;
    // An integer is not cut out of a real number: "2.5" is unreadable and does not give 2.
    EXPECT_EQ(read_values("2.5", std::span<std::int32_t>(&n, 1)), value_status::unreadable);
    EXPECT_EQ(read_values(" +17 x", std::span<std::int32_t>(&n, 1)), value_status::ok);
    EXPECT_EQ(n, 17);
}

TEST(KeywordLine, ReadsLinesOfAFile)
{
    // The size passed to fmemopen leaves out the terminating zero, so the stream ends right after
    // "last".
    char text[] = "first line\r\n\tx=1\nlast";
    std::FILE* f = fmemopen(text, sizeof text - 1, "r");
    ASSERT_NE(f, nullptr);
    keyword_line l;
    ASSERT_EQ(read_keyword_line(f, 8, true, l), line_status::ok);
    EXPECT_EQ(l.buf, " first l");
    // The first line was longer than the width of 8. Its rest is skipped, and this call begins
    // with the next line, whose tab becomes a blank.
    ASSERT_EQ(read_keyword_line(f, 8, true, l), line_status::ok);
    EXPECT_EQ(l.buf, "  x=1   ");
    EXPECT_EQ(l.equals, 1);
    // A last line without a newline still returns ok; the end of the file shows only on the call
    // after it.
    ASSERT_EQ(read_keyword_line(f, 8, false, l), line_status::ok);
    EXPECT_EQ(l.buf, "last    ");
    EXPECT_EQ(read_keyword_line(f, 8, false, l), line_status::end_of_file);
    std::fclose(f);
}

TEST(KeywordLine, StreamValuesRunOverLines)
{
    char text[] = " 1.5,\n  2\n 3 abc";
    std::FILE* f = fmemopen(text, sizeof text - 1, "r");
    ASSERT_NE(f, nullptr);
    // Line ends separate values like blanks do, so three reads may span three lines, and "1.5,"
    // needs nothing behind its comma on the same line.
    free_format_stream in(f);
    float x = 0, y = 0;
    std::int32_t k = 0;
    EXPECT_EQ(in.read(x), value_status::ok);
    EXPECT_EQ(in.read(y), value_status::ok);
    EXPECT_EQ(in.read(k), value_status::ok);
    EXPECT_EQ(x, 1.5f);
    EXPECT_EQ(y, 2.0f);
    EXPECT_EQ(k, 3);
    EXPECT_EQ(in.read(k), value_status::unreadable);
    // The unreadable word was consumed by the failed read. The next read finds the end of the text
    // and does not fail on the same word again.
    EXPECT_EQ(in.read(k), value_status::ran_out);
    std::fclose(f);
}

}  // namespace
}  // namespace qem::control
