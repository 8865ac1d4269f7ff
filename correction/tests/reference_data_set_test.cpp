// The reference data set reader: the forms told apart by line 1, the Friedel merge, the ends of
// the data, the resolution window, the report lines, the fatal errors and data set 2 of
// VODIDAZ.tmp as the later stages read it back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "correction/observation_records.hpp"
#include "correction/reference_data_set.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"
#include "toolkit/unit_cell.hpp"

namespace {

using namespace qem::correction;
using qem::toolkit::cell_constants;

// Runs the reference reader on small texts and compares what it appends, reports and throws with
// hand-worked expectations. A test fills a reader_input, and run_reader writes its files, puts a
// finished data set 1 into the records, calls the reader behind it and gathers the outcome in a
// reference_run. The expected report comes from summary or empty_warning, and the appended records
// go through expect_data_set_2. This cell is the default of the runs and also the one dstar2 uses,
// so window limits computed here fit the reader's own values.
const cell_constants orthorhombic = {50, 60, 70, 90, 90, 90};

// d*^2 of (h, k, l) as the reflection reader computes the window of the new data: the standard_basis
// basis of the invert_cell reciprocal cell, summed in double precision.
double dstar2(int h, int k, int l)
{
    // The basis holds three vectors of x, y, z one after the other, so b[i], b[3 + i] and b[6 + i]
    // are the same component of each. With a = 50, (2, 0, 0) gives (2/50)^2 = 0.0016. The window
    // test compares at the exact edge, so another formula that rounds differently could move a
    // reflection across it.
    const qem::toolkit::cell_basis b = qem::toolkit::standard_basis(qem::toolkit::invert_cell(orthorhombic).cell);
    double s = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const double x = double(h) * b[i] + double(k) * b[3 + i] + double(l) * b[6 + i];
        s += x * x;
    }
    return s;
}

struct reflection {
    int h, k, l;
    float i, sigma;
};

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// `text` padded with blanks so that its last character stands in column `column`.
std::string ending_in_column(const std::string& text, std::size_t column)
{
    // The blanks go in before the last word, so the count of numbers stays the same and just the
    // last one moves. "1 2 3 100 5" has 11 characters, so column 75 puts 64 more blanks before the
    // 5. Text without a blank moves as a whole, since npos + 1 is 0. The text must not be longer
    // than `column`, or the unsigned difference wraps round.
    const std::size_t split = text.rfind(' ') + 1;
    return text.substr(0, split) + blanks(column - text.size()) + text.substr(split);
}

// `appended` stays at -1 when the reader throws, which tells a failed run from one that returned
// 0.
struct reference_run {
    std::int32_t appended = -1;
    std::vector<std::string> report;
    std::vector<correct_observation_record> data_set_2;  // the records behind data set 1
    std::vector<std::string> error;                      // the lines of a fatal error
    int exit_code = 0;
};

// The default window is wide enough to pass the small indices used here. Designated initialisers
// must name the fields in this order.
struct reader_input {
    std::vector<std::pair<std::string, std::string>> files;
    std::string reference = "ref.hkl";
    double dstar2_min = 0, dstar2_max = 1e9;
    cell_constants cell = orthorhombic;
};

// Runs the reader in a fresh working directory holding the files, behind a data set 1 of one
// reflection, and reads VODIDAZ.LP back.
reference_run run_reader(const reader_input& in)
{
    qem::testing::temp_dir dir(true);
    for (const auto& [name, text] : in.files) dir.write(name, text);
    correct_observation_record first;
    // The unusual zcal marks this record, so that the check after the run can tell that data set 1
    // was left alone.
    first.h = 1, first.segment = 1, first.iobs = 5, first.sigma = 1, first.zcal = 3.5f;
    reference_run r;
    observation_records records;
    {
        // The sink lives in this inner block so that it is destroyed before the report is read
        // back. Its bare file name resolves to the temporary directory because that is the working
        // directory.
        qem::toolkit::report_sink report("VODIDAZ.LP");
        records.push_back(first);
        // The reader is called with data set 1 already closed. Data set 2 therefore starts at
        // index 2 of the records.
        records.push_back(correct_observation_record::end_record());
        try {
            r.appended = read_reference_data_set(report, records, qem::fixed(in.reference, 512), in.cell, in.dstar2_min,
                                                 in.dstar2_max);
        } catch (const qem::fatal_error& e) {
            // The error must already stand in the report when it is thrown; the tests of fatal
            // errors compare both.
            EXPECT_TRUE(e.reported());
            r.error = e.lines();
            r.exit_code = e.exit_code();
        }
    }
    std::istringstream lp(dir.read("VODIDAZ.LP"));
    for (std::string l; std::getline(lp, l);) r.report.push_back(l);
    if (records.size() >= 2) {
        EXPECT_EQ(records[0].zcal, 3.5f);
        EXPECT_TRUE(records[1].is_end());
        r.data_set_2.assign(records.begin() + 2, records.end());
    }
    return r;
}

// Stands alone for a file that cannot be read, and follows the summary when a readable file yields
// no reflection.
const std::vector<std::string> empty_warning = {"", "", " !!! WARNING !!! EMPTY OR NON-EXISTING REFERENCE DATA SET",
                                                ""};

// The count is right-aligned in 8 columns, so 3 is written after seven blanks. `type` must come
// padded to ten characters, as in "NORMAL    ", because the lines are compared whole.
std::vector<std::string> summary(int accepted, const std::string& type)
{
    std::ostringstream count;
    count.width(8);
    count << accepted;
    std::vector<std::string> lines = {"", count.str() + " REFLECTIONS ACCEPTED FROM REFERENCE DATA SET",
                                      "         TYPE OF FILE=" + type, ""};
    if (accepted == 0) lines.insert(lines.end(), empty_warning.begin(), empty_warning.end());
    return lines;
}

// Data set 2 holds exactly `expected` as reference records, then its end record.
void expect_data_set_2(const reference_run& r, const std::vector<reflection>& expected, const std::string& what)
{
    // The extra record is the end record. A failed ASSERT leaves this helper at once, before the
    // loop could index past the end, but the calling test goes on.
    ASSERT_EQ(r.data_set_2.size(), expected.size() + 1) << what;
    for (std::size_t n = 0; n < expected.size(); ++n) {
        const correct_observation_record& got = r.data_set_2[n];
        const reflection& want = expected[n];
        EXPECT_EQ(got.h, want.h) << what << " record " << n;
        EXPECT_EQ(got.k, want.k) << what << " record " << n;
        EXPECT_EQ(got.l, want.l) << what << " record " << n;
        // Merged values go through divisions and a square root, so a few units of rounding in the
        // last place are allowed.
        EXPECT_FLOAT_EQ(got.iobs, want.i) << what << " record " << n;
        EXPECT_FLOAT_EQ(got.sigma, want.sigma) << what << " record " << n;
        // Segment 0 and zeros in the remaining floats are what sets a reference record apart from
        // an observation of the new data.
        EXPECT_EQ(got.segment, 0) << what;
        for (float v : {got.xcal, got.ycal, got.zcal, got.rlp, got.peak, got.corr, got.psi, got.xobs, got.yobs, got.zobs})
            EXPECT_EQ(v, 0.0f) << what << " record " << n;
    }
    const correct_observation_record& end = r.data_set_2.back();
    EXPECT_TRUE(end.is_end()) << what;
    EXPECT_EQ(end.sigma, -1.0f) << what;
}

std::string fixture(const std::string& name)
{
    // If the fixture cannot be opened, the text is empty and the reader reports a blank type, so
    // the case fails and is not passed over.
    std::ifstream in(std::string(QEM_TEST_DATA) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReferenceDataSet, FormsAndTheirData)
{
    struct form_case {
        const char* what;
        std::string text;
        std::string type;
        std::vector<reflection> accepted;
    };
    // Weights are 1/sigma^2: sigmas 3 and 4 give 1/9 + 1/16 = 25/144, hence a merged sigma of 12/5
    // = 2.4. The intensities 30 and 40 merge to (30/9 + 40/16) * 144/25 = 33.6.
    const float merged_sigma = static_cast<float>(1 / std::sqrt(1 / 9.0 + 1 / 16.0));
    // In an ANOMAL line a parity whose sigma is not positive drops out of the mean: 50 with sigma
    // -1 leaves 100 and 2 unchanged, and a line with two such parities yields no record. Equal
    // sigmas of 1 give the plain mean, 150, and 1/sqrt(2). Reflections placed behind an end mark
    // show that nothing after it is read.
    const form_case cases[] = {
        {"NORMAL: blanks and commas, SIGMA <= 0 skipped, the 16-bit bounds, h = 10000 ends",
         "1 2 3 100.0 5.0\n-2,0,1,50,2.5E0\n  0 0 1 10 -1\n0 0 2 10 0\n-32768 32767 0 7 1\n10000 0 0 0 0\n3 3 3 1 1\n",
         "NORMAL    ",
         {{1, 2, 3, 100, 5}, {-2, 0, 1, 50, 2.5f}, {-32768, 32767, 0, 7, 1}}},
        {"NORMAL: further values ignored, !END_OF_DATA ends, carriage returns dropped",
         "1 2 3 100 5\r\n4 5 6 7 8 9 10\r\n!END_OF_DATA\r\n7 7 7 1 1\r\n", "NORMAL    ",
         {{1, 2, 3, 100, 5}, {4, 5, 6, 7, 8}}},
        {"ANOMAL: the Friedel parities merged over positive SIGMA",
         "1 2 3 100 2 50 -1\n2 0 1 100 1 200 1\n1 1 1 5 -1 6 0\n4 0 0 30 3 40 4\n10000 0 0 0 0 0 0\n5 5 5 1 1 1 1\n",
         "ANOMAL    ",
         {{1, 2, 3, 100, 2},
          {2, 0, 1, 150, 0.70710677f},
          {4, 0, 0, static_cast<float>((30 / 9.0 + 40 / 16.0) / (1 / 9.0 + 1 / 16.0)), merged_sigma}}},
        {"NORMAL: a line read whole, its last value in column 300",
         "1 2 3 100 5\n" + ending_in_column("2 0 0 8 2", 300) + "\n", "NORMAL    ", {{1, 2, 3, 100, 5}, {2, 0, 0, 8, 2}}},
        {"QEM_ASCII: twelve items a record, rejected records skipped", fixture("reference_data_set_qem_ascii.hkl"),
         "QEM_ASCII ", {{0, 0, 2, 1234, 45.6f}, {-3, 1, 5, 87.5f, 6.25f}, {12, 0, -1, 2.5e5f, 1100}}},
        {"QEM_ASCII: h = 10000 is a reflection, the data end at !END_OF_DATA",
         "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE \n!END_OF_HEADER\n10000 0 0 9 3 1 1 1 1 1 1 1\n"
         "1 1 1 2 1\n!END_OF_DATA\n2 2 2 1 1\n",
         "QEM_ASCII ", {{10000, 0, 0, 9, 3}, {1, 1, 1, 2, 1}}},
        {"QEM_ASCII: no !END_OF_HEADER, no data", "!FORMAT=QEM_ASCII\n1 1 1 2 1\n", "QEM_ASCII ", {}},
        // Line 1 decides the form by its count of numbers; columns 71 to 80 only break a tie.
        {"five numbers reaching column 75: NORMAL", ending_in_column("1 2 3 100 5", 75) + "\n2 0 0 8 2\n",
         "NORMAL    ", {{1, 2, 3, 100, 5}, {2, 0, 0, 8, 2}}},
        {"seven numbers within column 70: ANOMAL", "1 2 3 100 2 200 2\n", "ANOMAL    ",
         {{1, 2, 3, 150, static_cast<float>(std::sqrt(2.0))}}},
        {"eight numbers reaching column 80: ANOMAL by the columns", ending_in_column("1 2 3 100 2 200 2 9", 80) + "\n",
         "ANOMAL    ", {{1, 2, 3, 150, static_cast<float>(std::sqrt(2.0))}}},
        {"six numbers reaching column 70: NORMAL by the columns",
         ending_in_column("1 2 3 100 5 0.01", 70) + "\n1 2 4 100 5 0.01 7 7\n",
         "NORMAL    ", {{1, 2, 3, 100, 5}, {1, 2, 4, 100, 5}}},
        {"six numbers, columns 71 to 80 blank, more beyond: NORMAL",
         ending_in_column("1 2 3 100 5 0.01", 84) + "\n", "NORMAL    ", {{1, 2, 3, 100, 5}}},
    };
    for (const form_case& c : cases) {
        const reference_run r = run_reader({.files = {{"ref.hkl", c.text}}});
        // error.back() is evaluated just when the assertion fails, when the vector is not empty.
        ASSERT_TRUE(r.error.empty()) << c.what << ": " << r.error.back();
        // The returned number includes the end record.
        EXPECT_EQ(r.appended, static_cast<std::int32_t>(c.accepted.size() + 1)) << c.what;
        expect_data_set_2(r, c.accepted, c.what);
        EXPECT_EQ(r.report, summary(static_cast<int>(c.accepted.size()), c.type)) << c.what;
    }
}

TEST(ReferenceDataSet, OnlyTheFirstWordNamesTheFile)
{
    // A file named by the second word exists and holds another reflection, so opening the wrong
    // one would show in the data.
    const reference_run r = run_reader({.files = {{"ref.hkl", "1 2 3 100 5\n"}, {"more", "4 5 6 7 8\n"}},
                                        .reference = "  ref.hkl more words"});
    expect_data_set_2(r, {{1, 2, 3, 100, 5}}, "first word");
}

TEST(ReferenceDataSet, ResolutionWindowOfTheNewDataIsInclusive)
{
    // d*^2 rises from (1, 0, 0) to (5, 0, 0).
    const std::string text = "1 0 0 10 1\n2 0 0 20 1\n3 0 0 30 1\n4 0 0 40 1\n5 0 0 50 1\n";
    // The limits are 4/2500 = 0.0016 and 16/2500 = 0.0064, exactly the values of (2, 0, 0) and (4,
    // 0, 0), which must both be kept.
    const double low = dstar2(2, 0, 0), high = dstar2(4, 0, 0);
    const reference_run at_edges = run_reader({.files = {{"ref.hkl", text}}, .dstar2_min = low, .dstar2_max = high});
    expect_data_set_2(at_edges, {{2, 0, 0, 20, 1}, {3, 0, 0, 30, 1}, {4, 0, 0, 40, 1}}, "window at the edges");
    // Moving each limit inwards by a single double is enough to drop both edge reflections.
    const reference_run inside = run_reader({.files = {{"ref.hkl", text}},
                                             .dstar2_min = std::nextafter(low, 1.0),
                                             .dstar2_max = std::nextafter(high, 0.0)});
    expect_data_set_2(inside, {{3, 0, 0, 30, 1}}, "window just inside the edges");
}

TEST(ReferenceDataSet, EmptyMissingAndUnnamedReferences)
{
    struct absent_case {
        const char* what;
        reader_input in;
        std::int32_t appended;
        bool end_record;
        std::vector<std::string> report;
    };
    // A file that opens gets an end record even when nothing is accepted, so 1 is returned; a
    // missing file or a directory leaves the records untouched and returns 0. A blank name does
    // the same without a warning, although ref.hkl exists there. In the second case one reflection
    // has sigma 0 and the other lies at 25/2500 = 0.01, above the limit 0.0064.
    const absent_case cases[] = {
        {"an empty file", {.files = {{"ref.hkl", ""}}}, 1, true, summary(0, blanks(10))},
        {"no usable reflection", {.files = {{"ref.hkl", "1 0 0 10 0\n5 0 0 50 1\n"}}, .dstar2_max = dstar2(4, 0, 0)},
         1, true, summary(0, "NORMAL    ")},
        {"a missing file", {}, 0, false, empty_warning},
        {"a directory", {.files = {}, .reference = "."}, 0, false, empty_warning},
        {"a blank value", {.files = {{"ref.hkl", "1 2 3 4 5\n"}}, .reference = ""}, 0, false, {}},
    };
    for (const absent_case& c : cases) {
        const reference_run r = run_reader(c.in);
        ASSERT_TRUE(r.error.empty()) << c.what;
        EXPECT_EQ(r.appended, c.appended) << c.what;
        if (c.end_record)
            expect_data_set_2(r, {}, c.what);
        else
            EXPECT_TRUE(r.data_set_2.empty()) << c.what;
        EXPECT_EQ(r.report, c.report) << c.what;
    }
}

TEST(ReferenceDataSet, UnreadableLinesEndTheStep)
{
    struct unreadable_case {
        const char* what;
        std::string text;
    };
    const unreadable_case cases[] = {
        {"too few values", "1 2 3 100 5\n1 2 3 100\n"},
        {"a word among the values", "1 2 3 100 5\n1 2 x 100 5\n"},
        {"a real index", "1 2 3 100 5\n1.5 2 3 100 5\n"},
        {"an index above 16 bits", "1 2 3 100 5\n32768 2 3 100 5\n"},
        {"an index below 16 bits", "1 2 3 100 5\n1 2 -32769 100 5\n"},
        {"a blank line", "1 2 3 100 5\n\n2 2 3 100 5\n"},
        {"an ANOMAL line of five values", "1 2 3 100 2 200 2\n1 2 3 100 2\n"},
        {"a title whose columns 71 to 80 are not blank", ending_in_column("REFERENCE DATA", 72) + "\n1 2 3 4 5\n"},
        {"a short QEM_ASCII record", "!FORMAT=QEM_ASCII\n!END_OF_HEADER\n1 2 3 4\n"},
    };
    for (const unreadable_case& c : cases) {
        const reference_run r = run_reader({.files = {{"ref.hkl", c.text}}});
        const std::vector<std::string> error = {"", " !!! ERROR !!! CANNOT READ FILE  ref.hkl"};
        EXPECT_EQ(r.error, error) << c.what;
        EXPECT_EQ(r.exit_code, 1) << c.what;
        // The report holds nothing but the error: no summary of the reflections read before the
        // bad line.
        EXPECT_EQ(r.report, error) << c.what;
    }
}

// Intensities that are no measurement are unusable records of the file, skipped and named in
// a warning; a number beyond the range of reals (1e400) makes its line unreadable. Neither
// ends the run on a floating-point trap.
TEST(ReferenceDataSet, AbsurdValuesAreUnusableRecordsOfTheFile)
{
    qem::toolkit::set_processing_fp_mode();
    // These values fit a float, but their squares or inverse squares do not: 1e30 squared is 1e60,
    // far above the limit near 3.4e38. Three of the five lines are unusable for that reason.
    const std::string text = "1 2 3 100 5\n1 2 4 1e30 5\n1 2 5 100 1e-30\n1 2 6 100 1e30\n2 2 2 50 2\n";
    const reference_run r = run_reader({.files = {{"ref.hkl", text}}});
    ASSERT_TRUE(r.error.empty());
    expect_data_set_2(r, {{1, 2, 3, 100, 5}, {2, 2, 2, 50, 2}}, "absurd intensities");
    std::vector<std::string> report = summary(2, "NORMAL    ");
    report.insert(report.end(), {" !!! WARNING !!! 3 UNUSABLE RECORDS OF ref.hkl (IGNORED)", ""});
    EXPECT_EQ(r.report, report);

    // 1e400 exceeds even a double, so the line counts as unreadable and ends the step where 1e30
    // was just skipped.
    const reference_run beyond = run_reader({.files = {{"ref.hkl", "1 2 3 100 5\n1 2 4 1e400 5\n"}}});
    EXPECT_EQ(beyond.error, (std::vector<std::string>{"", " !!! ERROR !!! CANNOT READ FILE  ref.hkl"}));
}

TEST(ReferenceDataSet, ARejectedCellEndsTheStep)
{
    struct failure_case {
        const char* what;
        reader_input in;
        std::string error;
    };
    // With gamma = 0 the a and b axes are parallel and the cell has no volume.
    const cell_constants flat = {50, 60, 70, 90, 90, 0};
    // The second case names no reference at all: the cell is checked before the blank name could
    // end the call quietly.
    const failure_case cases[] = {
        {"a rejected cell, with a reference",
         {.files = {{"ref.hkl", "1 2 3 4 5\n"}}, .cell = flat},
         " !!! ERROR !!! UNIT CELL VOLUME MUST BE POSITIVE"},
        {"a rejected cell, without one",
         {.files = {}, .reference = "", .cell = flat},
         " !!! ERROR !!! UNIT CELL VOLUME MUST BE POSITIVE"},
    };
    for (const failure_case& c : cases) {
        const reference_run r = run_reader(c.in);
        EXPECT_EQ(r.error, std::vector<std::string>{c.error}) << c.what;
        EXPECT_EQ(r.exit_code, 1) << c.what;
        ASSERT_FALSE(r.report.empty()) << c.what;
        EXPECT_EQ(r.report.back(), c.error) << c.what;
    }
}

}  // namespace
