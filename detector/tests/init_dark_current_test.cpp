// The dark-current table: block medians, the copied last column and row, the statistics, and
// `blank` with and without a usable dark frame.
#include "detector/dark_current.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "detector/tests/init_test_support.hpp"
#include "formats/correction_grid.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::detector {
namespace {

using init_testing::capture_stdout;
using init_testing::file_text;
using init_testing::has_line;
using init_testing::lines_of;
using init_testing::read_table;
using init_testing::write_cbf;

// Each case fills one block of an otherwise uniform frame and reads back that block's table entry.
// With an even number of valid values the lower of the two middle ones is taken: 1 .. 16 gives 8,
// not 9, and 7 with 9 gives 7. A block with a single valid value is expected to give 0, just like
// a block with none.
TEST(InitDarkCurrent, BlockLevelIsTheLowerMedianOfValidValues)
{
    struct block_case {
        const char* what;
        std::vector<std::int32_t> values;  // the 16 pixels of the block, -1 where missing
        std::int32_t level;
    };
    std::vector<std::int32_t> desc16(16), desc15(16, -1);
    std::iota(desc16.rbegin(), desc16.rend(), 1);          // 16 .. 1
    std::iota(desc15.rbegin() + 1, desc15.rend(), 1);      // 15 .. 1 and one -1
    // The two values of `two` are stored larger first, so the expected 7 cannot come from taking
    // the first valid pixel.
    std::vector<std::int32_t> two(16, -1), one(16, -1), gap(16, -1), zeros(16, 0);
    two[3] = 9;
    two[12] = 7;
    one[5] = 5;
    const block_case cases[] = {
        {"16 values 1 .. 16", desc16, 8}, {"15 values 1 .. 15", desc15, 8}, {"7 and 9", two, 7},
        {"one value", one, 0},            {"a module gap", gap, 0},        {"zeros", zeros, 0},
    };
    // 18 x 18 pixels: 5 x 5 points, blocks of points (0 .. 3, 0 .. 3); the case sits in point (1, 2).
    const int nx = 18, ny = 18;
    for (const auto& c : cases) {
        std::vector<std::int32_t> frame(nx * ny, 20);
        // Pixel coordinates count from 1 and the blocks start at pixel 2, so point (1, 2) covers x
        // = 6 .. 9 and y = 10 .. 13. Its table entry is 2 * 5 + 1 = 11.
        for (int i = 0; i < 16; ++i) frame[pixel_index(6 + i % 4, 10 + i / 4, nx)] = c.values[i];
        dark_current_statistics stats;
        const auto t = dark_current_from_frame(frame, nx, ny, stats);
        EXPECT_EQ(t[2 * 5 + 1], c.level) << c.what;
        EXPECT_EQ(t[0], 20) << c.what;
        // A block that has no level above 0 does not count in the statistics.
        EXPECT_EQ(stats.points, c.level > 0 ? 16 : 15) << c.what;
    }
}

// The frame has pixels beyond the last full block: x = 22, 23 and y = 30, 31. They carry the
// opposite level of the chequer, so a table that measured these partial blocks instead of copying
// the neighbouring point would fail the comparisons.
TEST(InitDarkCurrent, LastColumnAndRowRepeatAndStatistics)
{
    // 23 x 31 pixels: W = 6, H = 8. Block levels alternate 10 and 30 in a chequer.
    const int nx = 23, ny = 31;
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    ASSERT_EQ(g.width, 6);
    ASSERT_EQ(g.height, 8);
    std::vector<std::int32_t> frame(nx * ny, -1);
    // Column 1 and row 1 lie before the first block and keep the -1 of a missing pixel.
    for (int y = 2; y <= ny; ++y)
        for (int x = 2; x <= nx; ++x) frame[pixel_index(x, y, nx)] = (((x - 2) / 4 + (y - 2) / 4) % 2) ? 30 : 10;
    dark_current_statistics stats;
    const auto t = dark_current_from_frame(frame, nx, ny, stats);
    for (int r = 0; r < g.height; ++r) EXPECT_EQ(t[r * 6 + 5], t[r * 6 + 4]) << r;
    for (int c = 0; c < g.width; ++c) EXPECT_EQ(t[7 * 6 + c], t[6 * 6 + c]) << c;
    EXPECT_EQ(t[0], 10);
    EXPECT_EQ(t[1], 30);
    EXPECT_EQ(stats.points, 5 * 7);  // the copies do not count
    // Of the 35 blocks, 18 hold 10 and 17 hold 30, because the chequer starts and ends with 10.
    // The mean is 690 / 35, about 19.71.
    EXPECT_NEAR(stats.mean, (18 * 10 + 17 * 30) / 35.0, 1e-12);
    const double m = stats.mean;
    // The deviation divides by the number of points, not by one less: sqrt(488.57 - 388.65) is
    // about 10.00.
    EXPECT_NEAR(stats.deviation, std::sqrt((18 * 100 + 17 * 900) / 35.0 - m * m), 1e-9);
}

// The format comes back padded with blanks to 10 characters. A word of 1 or 11 characters is
// dropped and leaves the field blank, while one of exactly 10 is kept whole.
TEST(InitDarkCurrent, SplitsFileAndFormatName)
{
    const auto a = split_dark_image("  dark.cbf   SMV   ");
    EXPECT_EQ(a.file, "dark.cbf");
    EXPECT_EQ(a.format, "SMV       ");
    EXPECT_EQ(split_dark_image("dark.cbf X").format, std::string(10, ' '));
    EXPECT_EQ(split_dark_image("dark.cbf ABCDEFGHIJK").format, std::string(10, ' '));
    EXPECT_EQ(split_dark_image("dark.cbf ABCDEFGHIJ").format, "ABCDEFGHIJ");
    EXPECT_EQ(split_dark_image("dark.cbf").format, std::string(10, ' '));
}

// Runs `blank` in a fresh directory and returns INIT.LP, standard output and the table file.
struct blank_run {
    std::string report, out;
    // `table` is what `blank` returns and `file` is what is read back from BLANK.cbf, so a test
    // can compare the two.
    std::vector<std::int32_t> table, file;
};

blank_run run_blank(const std::function<void()>& prepare, float offset, const std::string& dark, int nx = 18,
                    int ny = 18)
{
    // The directory has to exist before `prepare` runs, since the callbacks write dark.cbf under a
    // relative name, and it has to stay in scope until both output files have been read.
    testing::temp_dir dir(true);
    prepare();
    frames::data_plugin plugin;
    blank_run r;
    r.out = capture_stdout([&] {
        // The sink lives only inside the lambda, so it is destroyed before INIT.LP is read below.
        toolkit::report_sink report("INIT.LP");
        r.table = blank(report, plugin, nx, ny, 0, offset, "SCRATCH_0001.tmp", fixed(dark, 512));
    });
    r.report = file_text("INIT.LP");
    r.file = read_table("BLANK.cbf").values;
    return r;
}

// The level follows directly after the equals sign, right-justified in 8 columns.
const char* const constant_line = " LOOK-UP TABLE \"BLANK.cbf\" FOR DARK CURRENT IS SET CONSTANT TO   OFFSET=";

TEST(InitDarkCurrent, ConstantTableFromOffset)
{
    struct offset_case {
        float offset;
        std::int32_t level;
    };
    // Halves round away from zero: 39.5 gives 40 and -2.5 gives -3. The negative case tells this
    // apart from rounding to the nearest even number, which would give -2.
    for (const offset_case c : {offset_case{0.0f, 0}, offset_case{39.5f, 40}, offset_case{-2.5f, -3}}) {
        const blank_run r = run_blank([] {}, c.offset, "");
        EXPECT_EQ(r.table, std::vector<std::int32_t>(25, c.level));
        EXPECT_EQ(r.file, r.table);
        std::string expected = constant_line;
        toolkit::put_i(expected, c.level, 8);
        EXPECT_EQ(r.report, "\n" + expected + "\n") << "only the constant line without a dark frame";
        EXPECT_EQ(r.out, r.report);
    }
}

TEST(InitDarkCurrent, FallsBackToTheOffsetWhenTheDarkFrameIsNotUsable)
{
    const std::string header = " DETERMINATION OF THE DARK CURRENT LOOK-UP TABLE \"BLANK.cbf\"";
    struct fallback_case {
        const char* what;
        std::function<void()> prepare;
        std::string warning;  // empty: no warning
    };
    // The first three cases cannot use the file and warn. The frame of zeros is read without a
    // warning, but no block has a level above 0, so the offset is used there too.
    const fallback_case cases[] = {
        {"missing file", [] {}, " !!! WARNING !!! CANNOT READ DARK_CURRENT_IMAGE= dark.cbf"},
        {"not a frame", [] { std::ofstream("dark.cbf") << "no frame"; },
         " !!! WARNING !!! CANNOT READ DARK_CURRENT_IMAGE= dark.cbf"},
        {"another detector size", [] { write_cbf("dark.cbf", std::vector<std::int32_t>(18 * 20, 9), 18, 20); },
         " !!! WARNING !!! CANNOT READ DARK_CURRENT_IMAGE= dark.cbf (ITS SIZE IS NOT NX= BY NY=)"},
        {"a frame of zeros", [] { write_cbf("dark.cbf", std::vector<std::int32_t>(18 * 18, 0), 18, 18); }, ""},
    };
    for (const auto& c : cases) {
        // The offset 3 differs from the pixel values 9 and 0 of the frames, so a table of 3 can
        // only stem from the offset.
        const blank_run r = run_blank(c.prepare, 3.0f, "dark.cbf");
        const auto lines = lines_of(r.report);
        // Five heading lines, an empty line and the constant line make 7, and a warning adds one
        // more. The check also guards the iterator `begin() + 5` below.
        ASSERT_GE(lines.size(), 7u) << c.what;
        EXPECT_EQ(lines[2], header) << c.what;
        EXPECT_EQ(lines[3], " " + std::string(59, '-')) << c.what;
        std::vector<std::string> tail(lines.begin() + 5, lines.end());
        std::vector<std::string> expected;
        if (!c.warning.empty()) expected.push_back(c.warning);
        expected.push_back("");
        expected.push_back(std::string(constant_line) + "       3");
        EXPECT_EQ(tail, expected) << c.what;
        EXPECT_EQ(r.file, std::vector<std::int32_t>(25, 3)) << c.what;
    }
}

TEST(InitDarkCurrent, TableFromADarkFrame)
{
    // Block levels 10 and 30 in a chequer: 16 block points, mean 20, deviation 10, 64 % of 25.
    const int nx = 18, ny = 18;
    std::vector<std::int32_t> frame(nx * ny, 0);
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x)
            frame[pixel_index(x, y, nx)] = x >= 2 && y >= 2 && (((x - 2) / 4 + (y - 2) / 4) % 2) ? 30 : 10;
    // A name without a format and one with the unusable format X both leave the format field
    // blank, yet the report must still name CBF.
    for (const char* dark : {"dark.cbf CBF", "dark.cbf", "dark.cbf X"}) {
        const blank_run r = run_blank([&] { write_cbf("dark.cbf", frame, nx, ny); }, 3.0f, dark);
        const auto lines = lines_of(r.report);
        // Exactly 9 lines also means that no constant line follows the statistics.
        ASSERT_EQ(lines.size(), 9u) << dark;
        EXPECT_EQ(lines[5], " FILE NAME OF MEASURED NON-XRAY BACKGROUND IMAGE dark.cbf");
        EXPECT_EQ(lines[6], " FILE TYPE OF NON-XRAY BACKGROUND IMAGE CBF       ");
        EXPECT_EQ(lines[7], " MEAN VALUE AND STANDARD DEVIATION OF BACKGROUND      20.00     10.00");
        EXPECT_EQ(lines[8], " DETERMINED FROM     64.0% OF DETECTOR PIXELS");
        EXPECT_EQ(r.out, r.report);
        ASSERT_EQ(r.file.size(), 25u);
        EXPECT_EQ(r.file, r.table);
        EXPECT_EQ(r.file[0], 10);
        EXPECT_EQ(r.file[1], 30);
        EXPECT_EQ(r.file[4], r.file[3]);
        // Entry 24 is the corner of the 5 x 5 table and repeats entry 19 above it, which is itself
        // a copy from column 3.
        EXPECT_EQ(r.file[24], r.file[19]);
    }
}

TEST(InitDarkCurrent, UnwritableTableIsAReportedFatalError)
{
    testing::temp_dir dir(true);
    // A directory that already has the table's name keeps the file from being written. With an
    // empty dark name and offset 0, the run needs no input frame.
    std::filesystem::create_directory("BLANK.cbf");
    frames::data_plugin plugin;
    int status = 0;
    bool reported = false;
    const std::string out = capture_stdout([&] {
        toolkit::report_sink report("INIT.LP");
        // The exception is caught inside the lambda, so the capture finishes normally and `out`
        // receives the text printed before the throw.
        try {
            blank(report, plugin, 18, 18, 0, 0.0f, "SCRATCH_0001.tmp", fixed("", 512));
        } catch (const fatal_error& e) {
            status = e.exit_code();
            reported = e.reported();
        }
    });
    // The starting values 0 and false make these checks fail if nothing is thrown.
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(has_line(lines_of(out), " !!! ERROR !!! CANNOT WRITE \"BLANK.cbf\""));
    EXPECT_TRUE(has_line(lines_of(file_text("INIT.LP")), " !!! ERROR !!! CANNOT WRITE \"BLANK.cbf\""));
}

}  // namespace
}  // namespace qem::detector
