// REMOVE.HKL and the removal set: keys shared by symmetry and Friedel mates, the capacity of
// the table, the stop at an unreadable line, and the lines reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "correction/removal_list.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace {

namespace qc = qem::correction;
namespace qt = qem::toolkit;

std::vector<qt::symmetry_operator_record> operators_of(int space_group, const qt::cell_constants& cell)
{
    return qt::look_up_space_group(qt::xsymy_mode::operators, cell, space_group).operators;
}

const qt::cell_constants triclinic_cell{10, 11, 12, 80, 85, 95};

// The set read from `text` as REMOVE.HKL in a fresh working directory, and what went to the
// report and to standard output.
struct read_result {
    qc::removal_set set;
    std::string report;
    std::string console;
};

read_result read_list(const std::string* text, const std::vector<qt::symmetry_operator_record>& ops)
{
    qem::testing::temp_dir dir(true);
    if (text) dir.write("REMOVE.HKL", *text);
    read_result r;
    {
        qt::report_sink report("VODIDAZ.LP");
        testing::internal::CaptureStdout();
        r.set = qc::removal_set::read(ops, report);
        r.console = testing::internal::GetCapturedStdout();
    }
    r.report = dir.read("VODIDAZ.LP");
    return r;
}

read_result read_list(const std::string& text, const std::vector<qt::symmetry_operator_record>& ops)
{
    return read_list(&text, ops);
}

bool removed(const qc::removal_set& set, const qt::miller_index& hkl,
             const std::vector<qt::symmetry_operator_record>& ops)
{
    qt::report_sink report;
    return set.contains(hkl, ops, report);
}

TEST(RemovalList, KeyIsThreeSixteenBitPatternsHLowest)
{
    EXPECT_EQ(qc::index_key(0, 0, 0), 0);
    EXPECT_EQ(qc::index_key(1, 2, 3), 1 + 2 * 65536LL + 3 * 65536LL * 65536);
    EXPECT_EQ(qc::index_key(-1, 2, -3), 65535 + 2 * 65536LL + 65533 * 65536LL * 65536);
    EXPECT_EQ(qc::index_key(-32768, 32767, -1), 32768 + 32767 * 65536LL + 65535 * 65536LL * 65536);
}

TEST(RemovalList, MatesShareOneKey)
{
    // P4 (75): (1,2,3), its Friedel mate, a fourfold mate and the Friedel mate of that one. With
    // Friedel mates together the class is 4/m: (1,2,-3) belongs to it, (2,1,3) does not.
    const auto ops = operators_of(75, {50, 50, 70, 90, 90, 90});
    ASSERT_EQ(ops.size(), 4u);
    const read_result r = read_list("1 2 3\n-1,-2,-3\n  -2\t1  3  extra values 7.5\n2 -1 -3\n", ops);
    EXPECT_EQ(r.set.size(), 1);
    EXPECT_EQ(r.set.unused_lines(), 0);
    const std::string block = "\n NUMBER OF UNIQUE REFLECTIONS IN FILE \"REMOVE.HKL\"       1\n\n";
    EXPECT_EQ(r.report, block);
    EXPECT_EQ(r.console, block);
    // The loader's test finds every mate, and nothing else.
    for (const qt::miller_index& mate :
         {qt::miller_index{1, 2, 3}, {-2, 1, 3}, {-1, -2, -3}, {2, -1, -3}, {-1, -2, 3}, {1, 2, -3}})
        EXPECT_TRUE(removed(r.set, mate, ops)) << mate[0] << " " << mate[1] << " " << mate[2];
    for (const qt::miller_index& other : {qt::miller_index{2, 1, 3}, {2, 1, -3}, {1, 2, 4}})
        EXPECT_FALSE(removed(r.set, other, ops)) << other[0] << " " << other[1] << " " << other[2];
}

TEST(RemovalList, TableHoldsAtMostItsCapacity)
{
    // 6000 distinct unique reflections of P1 (h > 0 keeps Friedel mates apart), with blank
    // lines among them that are neither used nor counted.
    const auto ops = operators_of(1, triclinic_cell);
    std::string text;
    std::vector<qt::miller_index> listed;
    for (int i = 0; i < 6000; ++i) {
        const qt::miller_index hkl{1 + i % 20, i / 20 % 20 - 10, i / 400 - 7};
        listed.push_back(hkl);
        text += std::to_string(hkl[0]) + " " + std::to_string(hkl[1]) + " " + std::to_string(hkl[2]) + "\n";
        if (i % 1000 == 999) text += "\n";
    }
    const read_result r = read_list(text, ops);
    EXPECT_EQ(r.set.size(), 4985);
    EXPECT_EQ(r.set.unused_lines(), 1015);
    EXPECT_EQ(r.set.unreadable_line(), 0);
    EXPECT_TRUE(removed(r.set, listed[0], ops));
    EXPECT_TRUE(removed(r.set, listed[4984], ops));
    EXPECT_FALSE(removed(r.set, listed[4985], ops));
    EXPECT_FALSE(removed(r.set, listed[5999], ops));
    const std::string block =
        "\n"
        " NUMBER OF UNIQUE REFLECTIONS IN FILE \"REMOVE.HKL\"    4985\n"
        " !!! WARNING !!!     1015 LINES OF \"REMOVE.HKL\" NOT USED: AT MOST 4985 UNIQUE REFLECTIONS ARE REMOVED\n"
        "\n";
    EXPECT_EQ(r.report, block);
    EXPECT_EQ(r.console, block);
}

TEST(RemovalList, UnreadableLineEndsTheList)
{
    const auto ops = operators_of(1, triclinic_cell);
    struct stop_case {
        const char* text;
        int stored, unused, line;
    };
    const stop_case cases[] = {
        // The unreadable line and every non-blank line after it are not used.
        {"1 2 3\n4,5,6\nx y z\n7 8 9\n\n10 11 12\n", 2, 3, 3},
        {"1 2 3\n4 5\n7 8 9\n", 1, 2, 2},           // fewer than three integers
        {"1 2 3\n4 5 6.5\n7 8 9\n", 1, 2, 2},       // a real where an index belongs
        {"1 2 3\n4 5 40000\n7 8 9\n", 1, 2, 2},     // an index beyond 16 bits
        {"-1 -2 -3\n1 2 3\nend\n", 1, 1, 3},        // a duplicate is no new key; the last line unread
    };
    for (const stop_case& c : cases) {
        const read_result r = read_list(std::string(c.text), ops);
        EXPECT_EQ(r.set.size(), c.stored) << c.text;
        EXPECT_EQ(r.set.unused_lines(), c.unused) << c.text;
        EXPECT_EQ(r.set.unreadable_line(), c.line) << c.text;
    }
    const read_result r = read_list(std::string(cases[0].text), ops);
    EXPECT_TRUE(removed(r.set, {4, 5, 6}, ops));
    EXPECT_FALSE(removed(r.set, {7, 8, 9}, ops));
    const std::string block =
        "\n"
        " NUMBER OF UNIQUE REFLECTIONS IN FILE \"REMOVE.HKL\"       2\n"
        " !!! WARNING !!!        3 LINES OF \"REMOVE.HKL\" NOT USED: LINE       3 CANNOT BE READ\n"
        "\n";
    EXPECT_EQ(r.report, block);
    EXPECT_EQ(r.console, block);

    // Nothing stored: the warning still stands.
    const read_result none = read_list(std::string("h k l\n1 2 3\n"), ops);
    EXPECT_EQ(none.set.size(), 0);
    EXPECT_EQ(none.report, "\n !!! WARNING !!!        2 LINES OF \"REMOVE.HKL\" NOT USED: LINE       1 CANNOT BE READ\n\n");
}

TEST(RemovalList, EmptyOrMissingFileGivesAnEmptySetSilently)
{
    const auto ops = operators_of(1, triclinic_cell);
    const std::string empty, blank = "\n  \n\t\n";
    for (const std::string* text : {&empty, &blank, static_cast<const std::string*>(nullptr)}) {
        const read_result r = read_list(text, ops);
        EXPECT_EQ(r.set.size(), 0);
        EXPECT_EQ(r.set.unused_lines(), 0);
        EXPECT_EQ(r.report, "");
        EXPECT_EQ(r.console, "");
        EXPECT_FALSE(removed(r.set, {0, 0, 0}, ops));
    }
}

}  // namespace
