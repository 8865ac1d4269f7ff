// The table of an old data set: key packing, the open-addressing table against a plain set,
// and reading QEM_ASCII files with their Friedel check, filters, cap and unpackable indices.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "planning/old_data_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/unit_cell.hpp"

using namespace qem::planning;

// Checks how old reflections become keys, how the keys are stored, and how a reflection file
// becomes a filled table. The first two tests call pack_key and old_data_table directly. The
// others pass a text to read, which writes it into a temporary directory, builds the request for a
// cell and a space group, and hands back the resulting set, the captured output and the fatal line
// if there was one. Those tests build on the rules of the first two: a key of 0 stands for indices
// that do not fit, and a full table takes no more reflections.
TEST(PackKey, IsUniqueInsideTheLimitsAndZeroOutside)
{
    // The key is 1048576 (h + 511) + 1024 (k + 511) + (l + 511) + 1, which leaves 0 free to mean
    // an index out of range. The largest, 1072692223 for 511 511 511, still fits a signed 32-bit
    // integer. The last three cases put one index at a time beyond the limit, as one is enough for
    // 0.
    struct {
        qem::toolkit::miller_index hkl;
        std::int32_t key;
    } cases[] = {
        {{-511, -511, -511}, 1},
        {{511, 511, 511}, 1048576 * 1022 + 1024 * 1022 + 1023},
        {{0, 0, 0}, 1048576 * 511 + 1024 * 511 + 512},
        {{512, 0, 0}, 0},
        {{0, -512, 0}, 0},
        {{0, 0, 600}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(pack_key(c.hkl), c.key) << c.hkl[0] << " " << c.hkl[1] << " " << c.hkl[2];
    // The indices come back from the key: no two reflections share one.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> index(-511, 511);
    for (int n = 0; n < 2000; ++n) {
        const qem::toolkit::miller_index h{index(rng), index(rng), index(rng)};
        const std::int32_t key = pack_key(h);
        // A key of 0 cannot be unpacked, so the test stops here rather than compare meaningless
        // indices.
        ASSERT_GE(key, 1);
        // With the 1 taken off, the three shifted indices are digits in base 1024. Each is at most
        // 1022, so none carries into the next: 1 2 3 gives the digits 512, 513 and 514.
        EXPECT_EQ((key - 1) / 1048576 - 511, h[0]);
        EXPECT_EQ((key - 1) / 1024 % 1024 - 511, h[1]);
        EXPECT_EQ((key - 1) % 1024 - 511, h[2]);
    }
}

// The set receives the same insertions as the table and supplies the expected answers, so
// collisions, repeated keys and a full table are all judged against it.
TEST(OldDataTable, HoldsWhatASetHolds)
{
    // 23 slots, keys that share their start slot (5, 28, 51, ...) among random ones.
    old_data_table table(23, 11);
    std::set<std::int32_t> expected;
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::int32_t> any(1, 2000000000);
    // Each of these leaves 5 when divided by 23, so three of the four find their start slot taken
    // and must still be stored and found again.
    for (std::int32_t k : {5, 28, 51, 74}) {
        EXPECT_TRUE(table.insert(k));
        expected.insert(k);
    }
    while (!table.full()) {
        const std::int32_t k = any(rng);
        // Both return true only for a new key. A repeated draw must be refused by both, and it
        // does not bring the table nearer to full.
        EXPECT_EQ(table.insert(k), expected.insert(k).second);
    }
    EXPECT_EQ(table.count(), 11);
    for (std::int32_t k : expected) {
        EXPECT_TRUE(table.contains(k));
        // Inserting a key that is already held must return false even in a full table, and the
        // final count shows that nothing was added.
        EXPECT_FALSE(table.insert(k));
    }
    // Nearly all of these draws are absent keys, so this checks that an unsuccessful search ends
    // and gives false; 12 of the 23 slots are still free then.
    for (int n = 0; n < 200; ++n) {
        const std::int32_t k = any(rng);
        EXPECT_EQ(table.contains(k), expected.count(k) == 1);
    }
    EXPECT_EQ(table.count(), 11);
}

namespace {

// Reads `text` as the old data set of a P222 crystal (a = 40, b = 50, c = 60) to 2 A.
struct read_result {
    // Keeps its default value when the reading throws, so it then has no table.
    old_data_set set;
    std::string output;                // the report and standard output
    std::optional<std::string> error;  // the fatal line
};

// Runs one reading from start to end. Small `slots` and `capacity` let a test fill the table with
// a few lines, and `write_file` = false leaves the named file missing.
read_result read(const std::string& text, bool anomalous, int sg = 16, float cell_a = 40.0f,
                 std::int32_t slots = 1009, std::int32_t capacity = 500, bool write_file = true)
{
    qem::testing::temp_dir dir;
    if (write_file) dir.write("OLD.HKL", text);
    const qem::toolkit::cell_constants cell{cell_a, 50, 60, 90, 90, 90};
    const auto group = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cell, sg);
    old_data_request r;
    r.name = (dir / "OLD.HKL").string();
    r.anomalous = anomalous;
    r.operators = group.operators;
    r.reciprocal = qem::toolkit::standard_basis(qem::toolkit::invert_cell(cell).cell);
    // The limit is given as 1/d^2, so 2 A becomes 0.25.
    r.s2max = 1.0f / (2.0f * 2.0f);
    r.slots = slots;
    r.capacity = capacity;
    read_result out;
    ::testing::internal::CaptureStdout();
    try {
        qem::toolkit::report_sink report((dir / "R.LP").string());
        out.set = read_old_data_set(report, r);
    } catch (const qem::fatal_error& e) {
        out.error = e.lines().front();
    }
    // Reached on the fatal path as well, so the capture is closed before the next call opens one.
    // The report has gone out of scope by then.
    out.output = ::testing::internal::GetCapturedStdout();
    return out;
}

// A file with FRIEDEL'S_LAW=FALSE is accepted in both modes, so one text can be read with and
// without Friedel's law.
const std::string head = "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=FALSE\n"
                         "!SPACE_GROUP_NUMBER=   16\n"
                         "!END_OF_HEADER\n";

}  // namespace

// The same rows are read twice, and the counts differ by the one Friedel mate. Each rejected row
// fails for a single reason, so a filter that stopped working would raise the count.
TEST(OldDataSet, CountsUniqueReflectionsOfTheRun)
{
    const std::string data =
        "     1     2     3  100.0  10.0\n"
        "    -1    -2     3  120.0  11.0\n"   // equivalent under 222
        "    -1    -2    -3   90.0   9.0\n"   // the Friedel mate
        "     4     0     0   50.0   0.0\n"   // rejected: SIGMA <= 0
        "     0     0     0   10.0   1.0\n"   // the origin
        "    21     0     0   10.0   1.0\n"   // beyond 2 A (d = 1.9)
        "     5     6\n"                      // too short: skipped
        "     2     2     2   10.0   1.0  17.0  3.0\n"
        "!END_OF_DATA\n"
        "     7     7     7   10.0   1.0\n";
    const read_result friedel = read(head + data, false);
    ASSERT_FALSE(friedel.error);
    ASSERT_TRUE(friedel.set.table);
    EXPECT_EQ(friedel.set.unique, 2);
    const read_result anomalous = read(head + data, true);
    ASSERT_FALSE(anomalous.error);
    EXPECT_EQ(anomalous.set.unique, 3);  // 1 2 3, its Friedel mate, 2 2 2
    EXPECT_TRUE(anomalous.set.table->contains(pack_key({2, 2, 2})));
    EXPECT_TRUE(anomalous.set.table->contains(pack_key({1, 2, 3})));
    // 7 7 7 has d = 3.96 A and a positive sigma, so it would be counted but for its place after
    // !END_OF_DATA.
    EXPECT_FALSE(anomalous.set.table->contains(pack_key({7, 7, 7})));
    EXPECT_EQ(friedel.output, "");

    // A line that holds no numbers ends the reading.
    const read_result ended = read(head + "     1     2     3  100.0  10.0\n  ABC  1 2 3 4\n     2     2     2   10.0   1.0\n", false);
    // Letters in place of the indices stop the reading, so 2 2 2 is not reached. The short line "5
    // 6" above was merely skipped, and the rows after it still counted.
    EXPECT_EQ(ended.set.unique, 1);
}

// Each case fixes the fatal line, if any, and whether a table results. The two are separate: an
// empty file and one that ends inside its header give neither an error nor a table.
TEST(OldDataSet, FormatAndFriedelChecks)
{
    const std::string row = "     1     2     3  100.0  10.0\n";
    const std::string format_error = " !!! ERROR !!! OLD DATA MUST HAVE QEM_ASCII FORMAT";
    const std::string friedel_error = " !!! ERROR !!! OLD DATA MUST HAVE FRIEDEL'S_LAW=FALSE";
    struct {
        const char* name;
        std::string text;
        bool anomalous;
        std::optional<std::string> error;
        bool table;
    } cases[] = {
        {"FALSE accepted without Friedel's law", "!FORMAT=QEM_ASCII MERGE=TRUE FRIEDEL'S_LAW=FALSE\n!END_OF_HEADER\n" + row, false, {}, true},
        {"TRUE accepted without Friedel's law", "!FORMAT=QEM_ASCII MERGE=TRUE FRIEDEL'S_LAW=TRUE\n!END_OF_HEADER\n" + row, false, {}, true},
        {"FALSE accepted with FRIEDEL'S_LAW=FALSE", "!FORMAT=QEM_ASCII FRIEDEL'S_LAW=FALSE  \n!END_OF_HEADER\n" + row, true, {}, true},
        {"TRUE refused with FRIEDEL'S_LAW=FALSE", "!FORMAT=QEM_ASCII FRIEDEL'S_LAW=TRUE\n!END_OF_HEADER\n" + row, true, friedel_error, false},
        {"a later header line decides as well", "!FORMAT=QEM_ASCII\n!FRIEDEL'S_LAW=TRUE\n!END_OF_HEADER\n" + row, true, friedel_error, false},
        {"no Friedel line, anomalous", "!FORMAT=QEM_ASCII\n!END_OF_HEADER\n" + row, true, {}, true},
        // A blend without Friedel's law of inputs that obeyed it: the lines of its inputs do not
        // describe the file.
        {"the inputs' lines of a blend do not count",
         "!FORMAT=QEM_ASCII    MERGE=TRUE     FRIEDEL'S_LAW=FALSE\n! ISET=      1 MERGE=FALSE FRIEDEL'S_LAW=TRUE \n"
         "! ISET=      2 MERGE=FALSE FRIEDEL'S_LAW=TRUE \n!END_OF_HEADER\n" + row,
         true, {}, true},
        {"nor do they make a file anomalous",
         "!FORMAT=QEM_ASCII    MERGE=TRUE     FRIEDEL'S_LAW=TRUE \n! ISET=      1 MERGE=FALSE FRIEDEL'S_LAW=FALSE\n"
         "!END_OF_HEADER\n" + row,
         true, friedel_error, false},
        {"no Friedel line", "!FORMAT=QEM_ASCII\n!END_OF_HEADER\n" + row, false, {}, true},
        {"Friedel key without value", "!FORMAT=QEM_ASCII FRIEDEL'S_LAW=   \n!END_OF_HEADER\n" + row, false, format_error, false},
        {"another header line first", "!SPACE_GROUP_NUMBER=16\n!FORMAT=QEM_ASCII\n!END_OF_HEADER\n" + row, false, format_error, false},
        {"an unmerged list without header", row + row, false, format_error, false},
        {"empty file", "", false, {}, false},
        {"ends inside the header", "!FORMAT=QEM_ASCII\n!SPACE_GROUP_NUMBER=16\n", true, {}, false},
    };
    for (const auto& c : cases) {
        const read_result r = read(c.text, c.anomalous);
        // Compares the optional values themselves, so an unexpected error fails the case just as a
        // missing one does.
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.set.table.has_value(), c.table) << c.name;
        if (c.error) {
            EXPECT_NE(r.output.find(*c.error), std::string::npos) << c.name;
        }
        if (c.table) {
            EXPECT_EQ(r.set.unique, 1) << c.name;
        }
    }
    // A missing file is no failure, but warned about, as the correction step does.
    const read_result missing = read("", false, 16, 40.0f, 1009, 500, false);
    EXPECT_FALSE(missing.error);
    EXPECT_FALSE(missing.set.table);
    // The whole output is compared, so nothing besides the warning may be printed.
    EXPECT_EQ(missing.output, "\n !!! WARNING !!! EMPTY OR NON-EXISTING REFERENCE DATA SET\n\n");
}

// The table has 23 slots but room for 11 reflections, and the file offers 15.
TEST(OldDataSet, CapacityStopsTheReadingWithOneWarning)
{
    std::string text = head;
    // 1 1 1 to 1 1 15 are all different reflections within 2 A (the last has d = 3.97 A), so the
    // capacity alone limits the count.
    for (int l = 1; l <= 15; ++l) text += "     1     1 " + std::to_string(l) + "  10.0  1.0\n";
    const read_result r = read(text, false, 16, 40.0f, 23, 11);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.set.unique, 11);
    EXPECT_TRUE(r.set.truncated);
    // Reflections are kept in file order, l = 1 to 11, which makes 1 1 12 the first one left out.
    EXPECT_FALSE(r.set.table->contains(pack_key({1, 1, 12})));
    const std::string warning = " !!! WARNING !!! CANNOT HANDLE MORE THAN       11 OLD REFLECTIONS \n"
                                "                PROCESSING CONTINUED\n";
    // Must hold before the next check, which would also pass if there were no warning at all.
    ASSERT_NE(r.output.find(warning), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("WARNING", r.output.find("WARNING") + 1), std::string::npos);
}

TEST(OldDataSet, IndicesBeyondThePackingAreSkippedAndCountedOnce)
{
    // a = 3000 A in P1: h = 600 lies within 2 A but not within the key's index range.
    const std::string text = head +
                             "   600     0     0  10.0  1.0\n"
                             "   300     0     0  10.0  1.0\n"
                             "  -520     1     0  10.0  1.0\n";
    const read_result r = read(text, false, 1, 3000.0f);
    ASSERT_FALSE(r.error);
    // Only 300 0 0 can be packed. 600 0 0 (d = 5 A) and -520 1 0 (about 5.7 A) pass the resolution
    // limit and fail on h, so both go to the separate count.
    EXPECT_EQ(r.set.unique, 1);
    EXPECT_EQ(r.set.beyond_packing, 2);
    const std::string warning = " !!! WARNING !!!        2 OLD REFLECTIONS WITH INDICES BEYOND +-511 IGNORED";
    ASSERT_NE(r.output.find(warning), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("WARNING", r.output.find("WARNING") + 1), std::string::npos);
}
