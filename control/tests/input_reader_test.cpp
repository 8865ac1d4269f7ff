// Keyword-line machinery: equals-sign accounting, value forms, word finder, free-format numbers.
#include <gtest/gtest.h>

#include <cstring>

#include "control/input_reader.hpp"
#include "control/tests/read_text.hpp"
#include "control/keywords.hpp"
#include "control/parser.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

using namespace qem::control;
using qem::fatal_error;


// Columns are counted from 1 and the line gets a blank in front, so the seven characters of "NX=
// 100" end at column 8. Trailing blanks do not count: with a comment behind it the same text still
// ends at 8.
TEST(InputLine, SignificantPartEndsAtTheFirstExclamationMark)
{
    struct {
        const char* text;
        int end, equals;
    } cases[] = {
        {"NX= 100", 8, 1},
        {"NX= 100 ! QX= 0.1", 8, 1},
        {"! NX= 100", 0, 0},
        {"   ", 0, 0},
        {"A= B= C=", 9, 3},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        input_line l = make_input_line(c.text);
        EXPECT_EQ(l.end, c.end) << c.text;
        // Equals signs behind the exclamation mark are left out of the count. Otherwise "NX= 100 !
        // QX= 0.1" would have one that no keyword consumes, and the line would be refused.
        EXPECT_EQ(l.equals, c.equals) << c.text;
        // The blank in column 1 holds even for an empty line. It lets a keyword at the very start
        // of a line be found with the same leading blank as one further along.
        EXPECT_EQ(l.at(1), ' ');
    }
}

// Both bounds and both results are columns counted from 1, ends included. In this text "ab" covers
// columns 3 to 4 and "cd" 6 to 7.
TEST(InputLine, GetstrFindsTheFirstWord)
{
    std::string t = "  ab cd  ";
    EXPECT_EQ(locate_word(t, 1, 9).first, 3);
    EXPECT_EQ(locate_word(t, 1, 9).last, 4);
    EXPECT_EQ(locate_word(t, 5, 9).first, 6);
    EXPECT_EQ(locate_word(t, 5, 9).last, 7);
    EXPECT_EQ(locate_word(t, 1, 3).last, 3);  // never beyond q
    // Only blanks are left in columns 8 to 9. The failure shows in last = -1; first is still a
    // positive column, so testing first alone would miss it.
    auto none = locate_word(t, 8, 9);
    EXPECT_EQ(none.last, -1);
    EXPECT_EQ(none.first, 10);  // max(p, q + 1)
    // A start below column 1 gives no word either, and first then just returns the start that was
    // passed in.
    auto neg = locate_word(t, 0, 9);
    EXPECT_EQ(neg.first, 0);
    EXPECT_EQ(neg.last, -1);
    // With p = 5 and q = 3 the result is max(5, 4) = 5, so an empty range does not move the
    // position backwards.
    EXPECT_EQ(locate_word(t, 5, 3).first, 5);  // empty range: max(p, q + 1)
}

TEST(InputLine, FreeFormatNumbers)
{
    input_line l = make_input_line("X= 1, 2 ,3 4");
    std::int32_t v[4];
    // Column 4 is the blank behind the "=", counting the blank put in front of the line. Commas,
    // with or without blanks around them, separate values just as blanks do.
    EXPECT_TRUE(read_ints(l, 4, l.end, v, 4));
    EXPECT_EQ(v[3], 4);
    // Four numbers cannot satisfy a request for five; a short list is a failure and not a partial
    // success.
    EXPECT_FALSE(read_ints(l, 4, l.end, v, 5) );
}

// A line is legal when every "=" before the comment has been consumed by a keyword that was
// handled. A misspelled name, a second NX= or a missing value all leave one over, which is how one
// test catches them all.
TEST(KeywordLines, EqualsSignAccounting)
{
    struct {
        const char* text;
        bool legal;
    } cases[] = {
        {"NX=100", true},                          // found at the very start of the line
        {"NX= 100 NY= 200", true},                 // several keywords on a line, any order
        {"NY= 200 NX= 100", true},
        {"NX= 100 ! FOO= 3", true},                // comment ignored
        {"! FOO= 3", true},
        {"no equals sign here", true},             // lines without "=" are skipped
        {"XNX=100", false},                        // a letter in front: no keyword
        {"NX= 100 NX= 200", false},                // once-per-line keyword twice
        {"NX= 100 FOO= 3", false},                 // unknown keyword
        {"NX=", false},                            // value missing
        {"NX= abc", false},                        // value unreadable
        {"DETECTOR=", false},                      // word form without a word
        {"DETECTOR= PILATUS = x", false},          // "=" inside a value
        {"LIB=", false},
        {"JOB=", true},                            // JOB= consumes its "=" without names
        {"CLUSTER_NODES=", true},
        {"SPOT_RANGE=1 10 SPOT_RANGE= 20 30", true},   // repeatable: two entries
        {"SPOT_RANGE= 1 10 SPOT_RANGE=3", false},      // one character after the "=": not handled
        {"EXCLUDE_DATA_RANGE= 1 2 EXCLUDE_DATA_RANGE= 5 6", true},  // repeatable on one line
        {"MAXIMUM_NUMBER_OF_JOBS= 100", false},
        {"MAXIMUM_NUMBER_OF_PROCESSORS= 0", false},
        {"MAXIMUM_NUMBER_OF_JOBS= 99", true},
        {"SECONDS= -1", false},
        {"DATA_RANGE= 0 0", true},
        {"DATA_RANGE= 5 4", false},
        {"DATA_RANGE= -1 4", false},
        {"MINIMUM_NUMBER_OF_REFLECTIONS/SEGMENT= 9", false},
        {"MINIMUM_NUMBER_OF_REFLECTIONS/SEGMENT= 10", true},
        {"DATA_RANGE_FIXED_SCALE_FACTOR= 1 10 0.0", false},
    };
    for (const auto& c : cases) {
        auto r = read_text(std::string(c.text) + "\n");
        // Only errors that end with the general message count as illegal here. A keyword with a
        // message of its own would pass as legal in this table, so such keywords belong in
        // MessagesOfTheirOwn.
        bool was_illegal = !r.error.empty() && r.error.back() == illegal;
        EXPECT_EQ(!was_illegal, c.legal) << c.text << (r.error.empty() ? "" : " -> " + r.error.back());
        if (was_illegal) {
            ASSERT_EQ(r.error.size(), 2u);
            // The message quotes the offending line first, as a field of exactly 80 characters,
            // padded with blanks when the line is shorter.
            EXPECT_EQ(r.error[0].size(), 80u);
            // The quoted line still has the blank that was put in front of it, hence the one extra
            // character in the comparison.
            EXPECT_EQ(r.error[0].substr(0, 1 + std::strlen(c.text)), " " + std::string(c.text));
        }
    }
}

TEST(KeywordLines, ValueForms)
{
    auto r = read_text(
        "NX= 100\nNX= 2463 NY=2527 ! later lines win\n"
        "QX= 0.172 QY=0.172 DETECTOR= PILATUS extra words\n"
        "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0,1,0\n"
        "UNIT_CELL_A-AXIS= 1 2 3 UNIT_CELL_B-AXIS= 4 5 6 UNIT_CELL_C-AXIS= 7 8 9\n"
        "NAME_TEMPLATE_OF_DATA_FRAMES= /data/x_?????.cbf CBF DATA_RANGE= 1 90\n"
        "EXCLUDE_DATA_RANGE= 5 6 EXCLUDE_DATA_RANGE= 8 9\nEXCLUDE_DATA_RANGE= 20 30\n"
        "DEFAULT_REFINE_SEGMENT= ORIENTATION POSITION\n"
        "OSCILLATION_RANGE= 0.10004\n"
        "LIB= /opt/plugin.so\n");
    ASSERT_TRUE(r.error.empty()) << r.error.back();
    // NX= stands on two lines, 100 and then 2463. Across lines the last value wins, while twice on
    // one line is an error.
    EXPECT_EQ(r.set.nx, 2463);
    EXPECT_EQ(r.set.ny, 2527);
    EXPECT_FLOAT_EQ(r.set.qy, 0.172f);
    // Only the first word behind DETECTOR= is kept; "extra words" is dropped without an error
    // since it holds no "=".
    EXPECT_EQ(qem::rtrim(r.set.detector), "PILATUS");
    // Text values keep a fixed width and are padded with blanks, so comparisons have to trim them
    // first.
    EXPECT_EQ(r.set.detector.size(), text80);
    EXPECT_FLOAT_EQ(r.set.detector_axes[0], 1.0f);
    // Index 4 is the second component of the second axis: the two axes lie one after the other,
    // three numbers each, and "0,1,0" reads like "0 1 0".
    EXPECT_FLOAT_EQ(r.set.detector_axes[4], 1.0f);
    // Cell axes are stored column by column.
    const float expected_axes[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(r.set.cell_axes[static_cast<std::size_t>(k)], expected_axes[k]);
    EXPECT_EQ(qem::rtrim(r.set.name_template), "/data/x_?????.cbf");
    EXPECT_EQ(qem::rtrim(r.set.format_name), "CBF");
    EXPECT_EQ(r.set.data_range_last, 90);
    ASSERT_EQ(r.set.exclude_data_range.size(), 3u);
    // Entries are stored in reading order, along a line and then down the file, so the second
    // entry of the first line precedes the one of the next line.
    EXPECT_EQ(r.set.exclude_data_range[1].first, 8);
    EXPECT_EQ(r.set.exclude_data_range[2].last, 30);
    // The words come out in a fixed order with a blank before each, whatever the order of the
    // input. Code that searches for " POSITION" relies on that blank.
    EXPECT_EQ(qem::rtrim(r.set.default_refine_segment), " POSITION ORIENTATION");
    // The value is rounded to a multiple of 0.0001: 0.10004 is 1000.4 steps, which becomes 1000
    // and so 0.1.
    EXPECT_FLOAT_EQ(r.set.oscillation_range, 0.1f);
    EXPECT_EQ(r.library.value_or(""), "/opt/plugin.so");
}

TEST(KeywordLines, JobAndClusterNodeLists)
{
    // A word that names no step is a typing slip, never a silent change of the steps run.
    const struct {
        const char* text;
        const char* word;
    } slips[] = {{"JOB= ZUZOVIR XYZZY VIVOVADOD\n", "XYZZY"}, {"JOB= XYZZY\n", "XYZZY"}, {"JOB= init\n", "init"},
                 {"JOB= FOO NX= 10\n", "FOO"}};
    for (const auto& slip : slips) {
        auto r = read_text(slip.text);
        // A wrong step name adds a third line naming the word, so the general message is no longer
        // the last one. Names are matched with their case, which is why "init" is refused.
        ASSERT_EQ(r.error.size(), 3u) << slip.text;
        EXPECT_EQ(r.error[1], illegal);
        EXPECT_EQ(r.error[2], std::string("               UNKNOWN STEP NAME: ") + slip.word);
    }
    auto r = read_text("JOB= INIT NX= 100\n");  // the next keyword ends the list
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(qem::rtrim(r.set.job), " INIT");
    EXPECT_EQ(r.set.nx, 100);
    r = read_text("JOB=\n");
    EXPECT_TRUE(qem::is_blank(r.set.job));  // the completion makes it all eight steps
    // A repeated name is stored once, at the place of its first appearance.
    r = read_text("JOB= INIT INIT VODIDAZ\n");
    EXPECT_EQ(qem::rtrim(r.set.job), " INIT VODIDAZ");
    // ALL names every step in their order; a name given beside it adds nothing.
    for (const char* all : {"JOB= ALL\n", "JOB= VODIDAZ ALL\n"}) {
        r = read_text(all);
        EXPECT_TRUE(r.error.empty()) << all;
        // Character 5 is the first one behind "JOB= " and tells the two inputs apart. With VODIDAZ
        // named first, it keeps its place at the front and ALL appends the seven others in their
        // order.
        EXPECT_EQ(qem::rtrim(r.set.job), all[5] == 'A' ? " RIRERA INIT ZUZOVIR VAZADU ZARUZO REZOR VIVOVADOD VODIDAZ"
                                                       : " VODIDAZ RIRERA INIT ZUZOVIR VAZADU ZARUZO REZOR VIVOVADOD")
            << all;
    }
    // JOB= may stand on one line only. Unlike NX=, a second line is refused even when it repeats
    // the same value, and CLUSTER_NODES= below follows the same rule.
    r = read_text("JOB= INIT\nJOB= INIT\n");
    ASSERT_EQ(r.error.size(), 2u);
    EXPECT_EQ(r.error[1], " !!! ERROR !!! PARAMETER VALUE ALREADY DEFINED");
    r = read_text("CLUSTER_NODES= n1 n2 n3 JOB= INIT\n");
    // The count is kept beside the text and must agree with it. The list stops at JOB=, which is
    // then read as a keyword and not taken for a fourth host.
    EXPECT_EQ(r.set.cluster_node_count, 3);
    EXPECT_EQ(qem::rtrim(r.set.cluster_nodes), " n1 n2 n3");
    EXPECT_EQ(qem::rtrim(r.set.job), " INIT");
    r = read_text("CLUSTER_NODES= a\nCLUSTER_NODES= b\n");
    EXPECT_EQ(r.error.back(), " !!! ERROR !!! PARAMETER VALUE ALREADY DEFINED");
    r = read_text("NAME_TEMPLATE_OF_DATA_FRAMES= x_???.img BRUKER\n");
    EXPECT_TRUE(qem::is_blank(r.set.format_name));  // not a format that may be named
}

TEST(KeywordLines, MessagesOfTheirOwn)
{
    struct {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"OSCILLATION_RANGE= 200",
         {" !!! ERROR !!! Parameter value of OSCILLATION_RANGE=", "               MUST BE A POSITIVE MULTIPLE OF 0.0001"}},
        {"OSCILLATION_RANGE= 0.00005",
         {" !!! ERROR !!! Parameter value of OSCILLATION_RANGE=", "               MUST BE A POSITIVE MULTIPLE OF 0.0001"}},
        {"MINIMUM_VALID_PIXEL_VALUE= -1", {" !!! ERROR !!! INVALID MINIMUM PIXEL VALUE (< 0)"}},
        {"SEGMENT_ORGX= 0", {" !!! ERROR !!! INCORRECT DETECTOR SPECIFICATION"}},
        {"REFINE_SEGMENT= POSITION", {" !!! ERROR !!! INCORRECT DETECTOR SPECIFICATION"}},
    };
    // The whole error is compared, which also shows that these messages come without the quoted
    // input line. The last two cases describe a segment that no SEGMENT= has opened.
    for (const auto& c : cases) EXPECT_EQ(read_text(std::string(c.text) + "\n").error, c.lines) << c.text;
    auto r = read_text("OSCILLATION_RANGE= 0.00026\n");
    // 0.00026 is 2.6 steps of 0.0001 and rounds up to 3, giving 0.0003.
    EXPECT_FLOAT_EQ(r.set.oscillation_range, 0.0003f);
}

TEST(KeywordLines, Segments)
{
    // The attributes are written before SEGMENT= on purpose. They must still belong to the segment
    // opened on their own line and not to the one of the line before, so SEGMENT= has to be
    // handled first whatever its place.
    const std::string seg =
        " DIRECTION_OF_SEGMENT_X-AXIS= 1 0 0 DIRECTION_OF_SEGMENT_Y-AXIS= 0 1 0 SEGMENT_ORGX= 0 SEGMENT_ORGY= 0";
    // Each segment on one line with SEGMENT= written last: accepted.
    auto r = read_text(seg + " SEGMENT_DISTANCE= 0 SEGMENT= 1 100 1 50\n" + seg +
                       " SEGMENT_DISTANCE= 1 REFINE_SEGMENT= FOO SEGMENT= 1 100 51 100\n");
    ASSERT_TRUE(r.error.empty()) << r.error.back();
    ASSERT_EQ(r.set.segments.size(), 2u);
    EXPECT_EQ(r.set.segments[1].window[2], 51);
    EXPECT_FLOAT_EQ(r.set.segments[1].distance, 1.0f);
    // The first segment has no REFINE_SEGMENT= and keeps the word DEFAULT. The second gives one
    // with an unknown word, which leaves the field blank: a blank field means given without a
    // valid word, not absent.
    EXPECT_EQ(qem::rtrim(r.set.segments[0].refine), " DEFAULT");
    EXPECT_TRUE(qem::is_blank(r.set.segments[1].refine));

    // The second segment lacks SEGMENT_DISTANCE=. A gap like this can be judged only after the
    // whole file is read, since a later line might fill it, hence complete_text.
    r = complete_text(seg + " SEGMENT_DISTANCE= 0 SEGMENT= 1 100 1 50\n" + seg + " SEGMENT= 1 100 51 100\n");
    EXPECT_EQ(r.error, std::vector<std::string>{" !!! ERROR !!! INCOMPLETE DETECTOR SEGMENT DESCRIPTION"});

    r = read_text("SEGMENT= 1 100 1 50 SEGMENT= 1 100 51 100\n");
    EXPECT_EQ(r.error.back(), illegal);  // at most once per line
}

// The counts become the capacities of the reading pass. If the two passes disagreed about what is
// an entry, a valid file could overflow its capacity.
TEST(Dimparm, CountsWhatTheReaderWouldHandle)
{
    qem::testing::temp_dir dir;
    dir.write("QEM.INP",
              "SPOT_RANGE= 1 10 SPOT_RANGE= 20 30\n"
              "EXCLUDE_DATA_RANGE= 1 2 ! EXCLUDE_DATA_RANGE= 3 4\n"
              "SEGMENT= 1 2 3 4\nSEGMENT= 1 2 3 4\nSEGMENT= 1 2 3 4\n"
              "XUNTRUSTED_QUADRILATERAL= 1 2 3 4 5 6 7 8\n"
              "EXCLUDE_DATA_RANGE=5\n");  // one character after "=": not handled, not counted
    keyword_counts c;
    ASSERT_EQ(count_repeatable_keywords((dir / "QEM.INP").string(), c), 0);
    EXPECT_EQ(c.spot_range, 2);
    // Of the three entries in the file one counts: the second is in a comment and the third has a
    // single character behind its "=".
    EXPECT_EQ(c.exclude_data_range, 1);
    EXPECT_EQ(c.segment, 3);
    EXPECT_EQ(c.untrusted_quadrilateral, 1);
    // A file that cannot be opened returns -1, so zero means success and not that nothing was
    // found.
    EXPECT_EQ(count_repeatable_keywords((dir / "missing.INP").string(), c), -1);
}

TEST(Dimparm, LongLinesAreCountedLikeTheReaderReadsThem)
{
    // Both passes see the same 2099 characters, so a valid long line counts its entries.
    std::string line(600, ' ');
    // The entries start behind 600 blanks. A counting pass with a shorter line buffer would miss
    // them, and the second entry would then exceed the capacity.
    line += "EXCLUDE_DATA_RANGE= 1 2 EXCLUDE_DATA_RANGE= 3 4";
    auto r = read_text(line + "\n");
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(r.set.exclude_data_range.size(), 2u);
}
