// The INIT step on small synthetic data sets: gain and background recovered from frames of
// dark current plus gain times Poisson counts with module gaps, identical tables for any number
// of threads, the report, the division of the frames, and the errors.
#include "detector/init.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "control/run_driver.hpp"
#include "detector/init_step.hpp"
#include "detector/tests/init_test_support.hpp"
#include "formats/correction_grid.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace qem::detector {
namespace {

using init_testing::capture_stdout;
using init_testing::file_text;
using init_testing::frame_name;
using init_testing::has_line;
using init_testing::lines_of;
using init_testing::poisson_frame;
using init_testing::read_table;
using init_testing::small_run;
using init_testing::write_cbf;
using init_testing::write_corrections;

// Checks the two steps that share out the frames: process_count turns the thread setting and the
// number of frames into a number of processes, and divide_positions cuts 1 .. n into that many
// consecutive ranges. The ranges hold positions in the list of used frames, not frame numbers,
// which is why the exclusions are tested separately below.
TEST(InitDivision, FramesAmongProcesses)
{
    struct division_case {
        std::int32_t n, threads;
        std::vector<std::pair<int, int>> ranges;
    };
    // The remainder goes to the first ranges, one frame each: 10 frames for 4 processes give 3, 3,
    // 2, 2, and 100 for 8 give four ranges of 13 and then four of 12. More threads than frames
    // give one process per frame (3 frames, T = 16: three ranges), and T = 0 counts as one
    // process.
    const division_case cases[] = {
        {10, 4, {{1, 3}, {4, 6}, {7, 8}, {9, 10}}},
        {8, 4, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}},
        {7, 3, {{1, 3}, {4, 5}, {6, 7}}},
        {3, 16, {{1, 1}, {2, 2}, {3, 3}}},
        {5, 1, {{1, 5}}},
        {1, 8, {{1, 1}}},
        {9, 0, {{1, 9}}},
        {100, 8, {{1, 13}, {14, 26}, {27, 39}, {40, 52}, {53, 64}, {65, 76}, {77, 88}, {89, 100}}},
    };
    for (const auto& c : cases) {
        const std::int32_t p = process_count(c.threads, static_cast<std::size_t>(c.n));
        const auto r = divide_positions(c.n, p);
        std::vector<std::pair<int, int>> got;
        for (const auto& x : r) got.emplace_back(x.first, x.last);
        EXPECT_EQ(got, c.ranges) << c.n << " frames, T = " << c.threads;
    }
    // Both ends of an excluded pair belong to the exclusion: {3, 4} drops two frames of ten, and
    // {1, 1} drops exactly one. A pair may touch the start of the range, so {1, 1} with {4, 9}
    // leaves 2, 3 and 10.
    const std::vector<control::frame_pair> excl = {{3, 4}};
    EXPECT_EQ(background_frame_numbers(1, 10, excl), (std::vector<std::int32_t>{1, 2, 5, 6, 7, 8, 9, 10}));
    const std::vector<control::frame_pair> two = {{1, 1}, {4, 9}};
    EXPECT_EQ(background_frame_numbers(1, 10, two), (std::vector<std::int32_t>{2, 3, 10}));
    // The process number is padded with zeros to four digits.
    EXPECT_EQ(scratch_name(1), "SCRATCH_0001.tmp");
    EXPECT_EQ(scratch_name(12), "SCRATCH_0012.tmp");
}

// The NAME= text holds the template and a format word. Blanks around both are dropped, and the
// word must have 2 to 10 characters; the accepted word comes back padded with blanks to 10, so
// "CB" becomes two letters and eight blanks. A missing word, or a text of blanks alone, is
// refused.
TEST(InitDivision, TemplateAndFormatWord)
{
    struct split_case {
        const char* text;
        bool ok;
        const char* name_template;
        const char* format;
    };
    const split_case cases[] = {
        {"  img_????.cbf   CBF  ", true, "img_????.cbf", "CBF       "},
        {"img_????.cbf CB", true, "img_????.cbf", "CB        "},
        {"img_????.cbf ABCDEFGHIJ", true, "img_????.cbf", "ABCDEFGHIJ"},
        {"img_????.cbf X", false, "", ""},
        {"img_????.cbf ABCDEFGHIJK", false, "", ""},
        {"img_????.cbf", false, "", ""},
        {"img_????.cbf   ", false, "", ""},
        {"     ", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string t, f;
        EXPECT_EQ(split_name_template(c.text, t, f), c.ok) << c.text;
        // The outputs are compared for accepted texts only; what they hold after a refusal is left
        // open.
        if (!c.ok) continue;
        EXPECT_EQ(t, c.name_template) << c.text;
        EXPECT_EQ(f, c.format) << c.text;
    }
}

// One run of `init` in a fresh working directory.
struct init_run {
    int status = 0;  // exit status of a fatal error, 0 after a normal end
    bool reported = false;
    std::string out, report;
    // Keyed by file name and kept as whole text, so that two runs can be compared byte by byte. A
    // table that was not written has no entry, and at() on it throws.
    std::map<std::string, std::string> files;  // the tables written
    std::vector<std::string> left;             // every file left in the directory
};

// Runs init once and returns what it left behind as plain values, because the directory lasts only
// as long as this call. Callers that want to parse a table write its text into a new directory and
// read it there. The prepare function must run after the directory is entered, since it creates
// its frames and corrections under relative names.
init_run run_init(const init_arguments& args, const std::function<void()>& prepare)
{
    testing::temp_dir dir(true);
    prepare();
    frames::data_plugin plugin;
    init_run r;
    // The exception is caught inside the captured function, so the text printed before a fatal
    // error still ends up in r.out. Exceptions of other types pass through and fail the test.
    r.out = capture_stdout([&] {
        try {
            init(args, plugin);
        } catch (const fatal_error& e) {
            r.status = e.exit_code();
            r.reported = e.reported();
        }
    });
    r.report = file_text("INIT.LP");
    // The check for a regular file matters in the error cases, where a directory named GAIN.cbf or
    // BKGINIT.cbf stands in the way: it must not count as a table.
    for (const char* name : {"BLANK.cbf", "GAIN.cbf", "BKGINIT.cbf"})
        if (std::filesystem::is_regular_file(name)) r.files[name] = file_text(name);
    // The listing includes the input frames and the correction tables, so tests look for
    // particular names in it rather than for an exact set.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        r.left.push_back(e.path().filename().string());
    return r;
}

// The report without the lines that differ between runs: date, times, processors.
std::vector<std::string> stable_lines(const std::string& text)
{
    std::vector<std::string> out;
    for (const auto& l : lines_of(text)) {
        // The process lines go too, as their number and their ranges follow from the thread count.
        // Whatever remains has to be equal between runs on the same frames, including the
        // per-frame table.
        if (l.starts_with(" ***** INIT") || l.starts_with(" cpu time") || l.starts_with(" elapsed wall") ||
            l.starts_with(" MAXIMUM_NUMBER_OF_PROCESSORS=") || l.starts_with(" PROCESS #"))
            continue;
        out.push_back(l);
    }
    return out;
}

// A detector of 163 x 150 pixels (the last grid column and row represent no pixel) with a module
// gap of columns 80 .. 84 marked -1 and rows 70 .. 72 marked -2; frames of dark current 20 plus
// gain 2 times Poisson counts of mean 50.
constexpr int nx = 163, ny = 150;
constexpr int gap_x1 = 80, gap_x2 = 84, gap_y1 = 70, gap_y2 = 72;
// A trusted pixel therefore averages 20 + 2 * 50 = 120 in the frames. With the dark current taken
// off, the background is 100, stored as 100000, and the gain is stored as 2000.
constexpr double true_gain = 2.0, true_mu = 50.0;
constexpr int dark = 20;

bool in_gap(int x, int y) { return (x >= gap_x1 && x <= gap_x2) || (y >= gap_y1 && y <= gap_y2); }
// Meant for gap pixels only: outside the gap columns it returns -2 without looking at y. Where a
// gap column crosses a gap row, the column's -1 wins.
int gap_mark(int x) { return x >= gap_x1 && x <= gap_x2 ? -1 : -2; }

// Also writes the correction tables, so one call prepares a complete input. The seed depends on
// the frame number alone: frame 4 has the same pixels whether it is written as part of 1 .. 6 or
// of 2 .. 4. The comparisons between runs rest on this.
void write_background_frames(int first, int last)
{
    write_corrections(nx, ny);
    for (int f = first; f <= last; ++f) {
        auto fr = poisson_frame(nx, ny, dark, true_gain, true_mu, 1000u + static_cast<unsigned>(f), in_gap);
        for (int y = 1; y <= ny; ++y)
            for (int x = 1; x <= nx; ++x)
                if (in_gap(x, y)) fr[pixel_index(x, y, nx)] = gap_mark(x);
        // The marks go in after the random counts and before the file is written, so every frame
        // carries the gaps, whichever one the mask is taken from.
        write_cbf(frame_name(f), fr, nx, ny);
    }
}

init_arguments recovery_run(int threads)
{
    init_arguments a = small_run(nx, ny, 1, 6);
    a.threads = threads;
    // The offset has to equal the dark current put into the frames; a difference would shift the
    // background that the tests expect.
    a.offset = static_cast<float>(dark);
    a.r2 = 1.5f;  // no corner lost to the trusted region
    return a;
}

// Distance of a pixel from the module gaps.
int gap_distance(int x, int y)
{
    // Each term is 0 inside its own gap and otherwise the number of steps to its nearer edge. The
    // smaller one counts: pixel (79, 120) is 1 from the columns and 48 from the rows, so the
    // result is 1. Pixels of either gap give 0.
    const int dx = x < gap_x1 ? gap_x1 - x : (x > gap_x2 ? x - gap_x2 : 0);
    const int dy = y < gap_y1 ? gap_y1 - y : (y > gap_y2 ? y - gap_y2 : 0);
    return std::min(dx, dy);
}

// Distance from the gaps and from the edges of the detector.
int clear_distance(int x, int y) { return std::min({gap_distance(x, y), x - 1, nx - x, y - 1, ny - y}); }

// Follows known numbers through the whole step: the frames are made with gain 2 and background
// 100, and the tables must give both back within the noise. Each table is checked value by value
// with a wide tolerance and by its mean with a narrow one, so that a small systematic shift hidden
// in the scatter is still found.
TEST(InitStep, RecoversGainAndBackgroundAndMarksTheGaps)
{
    const init_run r = run_init(recovery_run(4), [] { write_background_frames(1, 6); });
    ASSERT_EQ(r.status, 0) << r.out;
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);

    // BKGINIT.cbf: NX x NY, the FACTOR= line, -3 in the gaps and margins, g * mu (times 1000)
    // away from the gaps within the statistical error (about 0.8 % per point after six frames).
    testing::temp_dir dir(true);
    // The run's own directory is gone by now, so the tables are written again from their text for
    // read_table.
    for (const auto& [name, text] : r.files) dir.write(name, text);
    const auto bkg = read_table("BKGINIT.cbf");
    ASSERT_EQ(bkg.status, 0);
    ASSERT_EQ(bkg.header.nx, nx);
    ASSERT_EQ(bkg.header.ny, ny);
    EXPECT_NE(r.files.at("BKGINIT.cbf").find("\n FACTOR=   0.10000E+04\r\n"), std::string::npos);
    EXPECT_NE(r.files.at("GAIN.cbf").find("\n FACTOR=   0.10000E+04\r\n"), std::string::npos);
    const double expected_bkg = 1000.0 * true_gain * true_mu;
    double sum = 0;
    int n = 0, trusted = 0;
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const std::int32_t v = bkg.values[pixel_index(x, y, nx)];
            // The margins differ in width: three pixels at the low edges (1 .. 3) but four at the
            // high ones, x from 160 to 163 and y from 147 to 150. The exact value is required
            // here, so a mask that is one pixel too wide or too narrow fails on one side or the
            // other.
            if (in_gap(x, y) || x <= 3 || x >= nx - 3 || y <= 3 || y >= ny - 3 || x == 1 || y == 1) {
                EXPECT_EQ(v, -3) << x << "," << y;
                continue;
            }
            // Counted before the pixels near the gaps are skipped, because the total is compared
            // with the number of trusted pixels in the report, which includes them.
            ++trusted;
            ASSERT_GE(v, 0) << x << "," << y;
            if (gap_distance(x, y) <= 20) continue;
            // The single value may be off by 4 %, that is 4000 in 100000, about five times the
            // statistical error of a point. The mean over thousands of pixels is held to 0.5 %, or
            // 500.
            EXPECT_NEAR(v, expected_bkg, 0.04 * expected_bkg) << x << "," << y;
            sum += v;
            ++n;
        }
    // Guards the checks above: if the selection became nearly empty, the mean would prove little.
    ASSERT_GT(n, 8000);
    EXPECT_NEAR(sum / n, expected_bkg, 0.005 * expected_bkg);
    EXPECT_TRUE(has_line(lines_of(r.report), init_testing::fixed_i(" NUMBER OF TRUSTED DETECTOR PIXELS ", trusted, 8)));

    // GAIN.cbf: W x H, -3 at the points that no trusted pixel uses; a point whose representative
    // pixel lies in a gap or a margin keeps a gain for the trusted pixels of its block. Away from
    // the gaps and the edges the gain is g within the statistical error (about 2 % per point).
    // Next to the right edge, where the last grid column represents no pixel, the gain is not
    // pulled down by that column.
    const auto gain = read_table("GAIN.cbf");
    ASSERT_EQ(gain.header.nx, g.width);
    ASSERT_EQ(gain.header.ny, g.height);
    // States the geometry the edge check depends on: 41 columns, the last with its representative
    // pixel at x = 4 * 40 + 4 = 164, one beyond the 163 columns of the detector. A change of nx
    // that lets the last column hit a pixel would leave the edge check without its purpose.
    ASSERT_EQ(4 * (g.width - 1) + 4, nx + 1);
    double gsum = 0;
    int gn = 0, edge = 0;
    for (int r2 = 0; r2 < g.height; ++r2)
        for (int c = 0; c < g.width; ++c) {
            // Points beyond the detector are moved to its last pixel for the distance tests:
            // column 40 gives 164, taken as 163, and row 37 gives 152, taken as 150.
            const int x = std::min(4 * c + 4, nx), y = std::min(4 * r2 + 4, ny);
            const std::int32_t v = gain.values[static_cast<std::size_t>(r2) * g.width + c];
            // Scans the pixels that take their gain from this point, using the background table as
            // the mask. Only -3 means untrusted here; a pixel stored as -2 has no background value
            // but still counts as a user of the point.
            bool used = false;
            for (int yy = g.first_y(r2); yy <= g.last_y(r2); ++yy)
                for (int xx = g.first_x(c); xx <= g.last_x(c); ++xx) used = used || bkg.values[pixel_index(xx, yy, nx)] != -3;
            if (!used) {
                EXPECT_EQ(v, -3) << c << "," << r2;
                continue;
            }
            EXPECT_GT(v, 0) << c << "," << r2;
            // Covers x from 147 on, which the check below leaves out because it demands a distance
            // of 20 from the edges. The tolerance is wider, 10 % or 200 in 2000. Points near the
            // top and bottom edges and near the gaps are skipped, so that the right edge alone is
            // tested.
            if (x >= nx - 16 && gap_distance(x, y) > 20 && y > 20 && y < ny - 20) {
                EXPECT_NEAR(v, 1000 * true_gain, 0.1 * 1000 * true_gain) << "edge " << c << "," << r2;
                ++edge;
            }
            if (clear_distance(x, y) < 20) continue;
            EXPECT_NEAR(v, 1000 * true_gain, 0.08 * 1000 * true_gain) << c << "," << r2;
            gsum += v;
            ++gn;
        }
    ASSERT_GT(gn, 300);
    ASSERT_GT(edge, 30);
    EXPECT_NEAR(gsum / gn, 1000 * true_gain, 0.02 * 1000 * true_gain);

    // BLANK.cbf: the constant OFFSET=.
    const auto blank = read_table("BLANK.cbf");
    // The table has one value for each grid point, not one per pixel, and is stored without the
    // factor 1000: 20 stays 20.
    EXPECT_EQ(blank.values, std::vector<std::int32_t>(g.size(), dark));

    // The scratch files of the processes are gone.
    for (const auto& f : r.left) EXPECT_FALSE(f.starts_with("SCRATCH_")) << f;
}

// With one process as the reference, six frames are split into 2, 2, 2 for T = 3, into 2, 2, 1, 1
// for T = 4 and into single frames for T = 6. The tables must agree to the last byte, so a sum
// whose rounding depends on the grouping would show up here.
TEST(InitStep, SameTablesForAnyNumberOfThreads)
{
    const init_run one = run_init(recovery_run(1), [] { write_background_frames(1, 6); });
    ASSERT_EQ(one.status, 0) << one.out;
    // All three tables have to exist in the reference run; the loop below goes through its files
    // and would otherwise compare fewer without notice.
    ASSERT_EQ(one.files.size(), 3u);
    for (int threads : {3, 4, 6}) {
        const init_run many = run_init(recovery_run(threads), [] { write_background_frames(1, 6); });
        ASSERT_EQ(many.status, 0) << many.out;
        for (const auto& [name, text] : one.files) EXPECT_EQ(many.files.at(name), text) << name << " T = " << threads;
        EXPECT_EQ(stable_lines(many.report), stable_lines(one.report)) << "T = " << threads;
    }
}

TEST(InitStep, ReportLayout)
{
    // BACKGROUND_RANGE= 1 10 without frames 3 and 4, T = 4: four processes of two frames.
    init_arguments a = small_run(40, 40, 1, 10);
    a.threads = 4;
    a.exclusions = {{3, 4}};
    a.r1 = 0.0f;
    a.r2 = 1.5f;
    a.seconds = 0;
    a.minimum_valid_pixel_value = 1;
    // The fractions show how coordinates are printed, as whole numbers: 200.6 as 201, and in the
    // quadrilateral below 1.5 as 2, 2.4 as 2 and -2.5 as -3, halves going away from zero.
    a.ellipses = {{100.0f, 200.6f, 300.0f, 400.0f}};
    a.rectangles = {{1.0f, 2.0f, 3.0f, 4.0f}};
    a.quadrilaterals = {{1.5f, 2.4f, -2.5f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f}};
    // Differs on purpose from the gain 1.0 of the frames written below, so a table of 2500 can
    // only come from this setting and not from an estimate.
    a.gain = 2.5f;
    const init_run r = run_init(a, [] {
        write_corrections(40, 40);
        for (int f = 1; f <= 10; ++f) write_cbf(frame_name(f), poisson_frame(40, 40, 0, 1.0, 30.0, 77u + f), 40, 40);
    });
    ASSERT_EQ(r.status, 0) << r.out;
    const auto lines = lines_of(r.report);
    const std::vector<std::string> head = {
        "",
        "",  // the banner, compared below
        "",
        " INPUT PARAMETER VALUES",
        " ----------------------",
        " NAME=bkg_????.cbf CBF",
        " BACKGROUND_RANGE=       1      10",
        " MAXIMUM_NUMBER_OF_PROCESSORS=   4",
        " SECONDS=     0",
        " MINIMUM_VALID_PIXEL_VALUE=       1",
        " NBX=    3 NBY=    3",
        " TRUSTED_REGION=    0.00    1.50",
        " EXCLUDE_DATA_RANGE=     3     4",
        " UNTRUSTED_ELLIPSE=   100.   201.     300.   400.   (X1,X2, Y1,Y2)",
        " UNTRUSTED_RECTANGLE=      1.     2.       3.     4.   (X1,X2, Y1,Y2)",
        " UNTRUSTED_QUADRILATERAL=     2     2      -3     4       5     6       7     8   (4 XY-pairs)",
        " PROCESS #  1 COVERS THE IMAGE RANGE        1 ...       2",
        " PROCESS #  2 COVERS THE IMAGE RANGE        5 ...       6",
        " PROCESS #  3 COVERS THE IMAGE RANGE        7 ...       8",
        " PROCESS #  4 COVERS THE IMAGE RANGE        9 ...      10",
    };
    ASSERT_GT(lines.size(), head.size());
    // The banner is left out because it ends in the date of the run. Its fixed part is checked
    // afterwards by its beginning, and the rest by length: 58 characters followed by 11 for the
    // date.
    for (std::size_t i = 0; i < head.size(); ++i)
        if (i != 1) {
            EXPECT_EQ(lines[i], head[i]) << i;
        }
    EXPECT_TRUE(lines[1].starts_with(" ***** INIT ***** (VERSION Jan 19, 2025  BUILT=20250327)  ")) << lines[1];
    EXPECT_EQ(lines[1].size(), 58u + 11u);

    // The gain and background section, the per-frame table (running numbers, not frame
    // numbers), the constant gain table and the closing times.
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    const auto section = at(" LOOK-UP TABLES FOR GAIN & BACKGROUND DETERMINED FROM DATA IMAGES      1     10");
    ASSERT_LT(section, static_cast<long>(lines.size()));
    EXPECT_EQ(lines[section + 1], " The tables are saved as files GAIN.cbf & BKGINIT.cbf");
    const auto table = at("  FRAME#     SCALE     BACKGND       GAIN     #PIXEL  ");
    ASSERT_LT(table, static_cast<long>(lines.size()));
    // Eight rows for the eight frames that remain of ten: row 3 belongs to frame 5. A row has 52
    // characters, 8 for the number, three times 12 for scale, background and gain, and 8 for the
    // pixel count, which therefore starts at column 44.
    for (int i = 1; i <= 8; ++i) {
        const std::string& l = lines[table + 1 + i];
        EXPECT_EQ(l.size(), 52u) << l;
        EXPECT_EQ(std::stoi(l.substr(1, 7)), i) << l;
        EXPECT_GT(std::stoi(l.substr(44)), 0) << l;
    }
    EXPECT_TRUE(has_line(lines, " GAIN LOOK-UP TABLE \"GAIN.cbf\" is defined by user."));
    EXPECT_TRUE(has_line(lines, " The TABLE is set to 1000 times a GIVEN CONSTANT          2.500"));
    EXPECT_TRUE(has_line(lines, " and sampled at    10 X    10 equidistent points"));
    EXPECT_TRUE(has_line(lines, " NUMBER OF GAIN VALUES IN TABLE                             100"));
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(" cpu time used           "));
    EXPECT_TRUE(lines.back().starts_with(" elapsed wall-clock time "));
    testing::temp_dir dir(true);
    dir.write("GAIN.cbf", r.files.at("GAIN.cbf"));
    // 40 x 40 pixels give 10 x 10 points, each holding 1000 * 2.5 = 2500.
    EXPECT_EQ(read_table("GAIN.cbf").values, std::vector<std::int32_t>(100, 2500));

    // Standard output repeats the report but for the legend and the per-frame table.
    const auto out = lines_of(r.out);
    EXPECT_TRUE(has_line(out, " PROCESS #  4 COVERS THE IMAGE RANGE        9 ...      10"));
    EXPECT_FALSE(has_line(out, " *** DEFINITION OF SYMBOLS ***"));
    EXPECT_TRUE(has_line(out, " The tables are saved as files GAIN.cbf & BKGINIT.cbf"));
}

// Background frames 1 .. 6 of the recovery detector with `hot` pixels reading 40000 on every frame.
void write_frames_with_hot_pixels(const std::vector<std::pair<int, int>>& hot)
{
    // The same frames as in the clean run are written first and then changed at the given pixels
    // only, so any difference between the two runs is due to the hot pixels.
    write_background_frames(1, 6);
    for (int f = 1; f <= 6; ++f) {
        auto fr = read_table(frame_name(f)).values;
        for (const auto& [x, y] : hot) fr[pixel_index(x, y, nx)] = 40000;
        write_cbf(frame_name(f), fr, nx, ny);
    }
}

// The pixels (x, y) of a table that are -3.
std::set<std::pair<int, int>> untrusted_in(const std::vector<std::int32_t>& t, int width, int height)
{
    // Collects coordinates counted from 1, for the pixel table as well as for the coarser gain
    // grid, where they are grid column and row. Pixels without a value (-2) are not included.
    std::set<std::pair<int, int>> s;
    for (int y = 1; y <= height; ++y)
        for (int x = 1; x <= width; ++x)
            if (t[static_cast<std::size_t>(y - 1) * width + (x - 1)] == -3) s.insert({x, y});
    return s;
}

TEST(InitStep, HotPixelsAreUntrustedAndReported)
{
    // One hot pixel is the representative pixel of a gain point (x and y multiples of 4), one
    // lies beside the gap. The clean frames name no hot pixels.
    const std::vector<std::pair<int, int>> hot = {{40, 40}, {101, 33}, {79, 120}};
    const std::string warning =
        " !!! WARNING !!! 3 HOT PIXELS ARE UNTRUSTED: THEY STAND FAR ABOVE THEIR NEIGHBOURS ON MOST BACKGROUND FRAMES";
    const init_run clean = run_init(recovery_run(1), [] { write_background_frames(1, 6); });
    ASSERT_EQ(clean.status, 0) << clean.out;
    EXPECT_EQ(clean.out.find("HOT PIXEL"), std::string::npos) << clean.out;
    EXPECT_EQ(clean.report.find("HOT PIXEL"), std::string::npos);

    const init_run one = run_init(recovery_run(1), [&] { write_frames_with_hot_pixels(hot); });
    ASSERT_EQ(one.status, 0) << one.out;
    const auto out = lines_of(one.out), lines = lines_of(one.report);
    EXPECT_TRUE(has_line(out, warning)) << one.out;
    EXPECT_TRUE(has_line(lines, warning));
    // The positions, in the report only, in the order of the pixels in the frame.
    const auto head = std::find(lines.begin(), lines.end(), " HOT PIXEL       X       Y  FRAMES (OF      6)");
    ASSERT_NE(head, lines.end());
    // The rows come sorted by y and then by x: 33, 40, 120. The list in this test starts with (40,
    // 40), so output in the order of that list would fail.
    const std::vector<std::string> listed(head + 1, head + 4);
    EXPECT_EQ(listed, (std::vector<std::string>{"               101      33       6", "                40      40       6",
                                                "                79     120       6"}));
    for (const std::string& l : listed) EXPECT_FALSE(has_line(out, l)) << l;

    // BKGINIT.cbf untrusts the hot pixels and nothing else besides the clean run's; GAIN.cbf is
    // untrusted where the clean run's is, the other pixels of a hot pixel's block keeping their
    // gain also where the hot pixel is the representative one.
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    // The expected sets are taken from the clean run rather than written out. The background must
    // gain exactly the three hot pixels, while the gain set must stay as it was, since the other
    // pixels that use the point still need its value.
    std::set<std::pair<int, int>> bkg_expected, gain_expected;
    {
        // The inner scope closes this directory before the next one is opened. The tables of both
        // runs have the same names and must not mix.
        testing::temp_dir dir(true);
        for (const auto& [name, text] : clean.files) dir.write(name, text);
        bkg_expected = untrusted_in(read_table("BKGINIT.cbf").values, nx, ny);
        gain_expected = untrusted_in(read_table("GAIN.cbf").values, g.width, g.height);
    }
    for (const auto& p : hot) bkg_expected.insert(p);
    testing::temp_dir dir(true);
    for (const auto& [name, text] : one.files) dir.write(name, text);
    EXPECT_EQ(untrusted_in(read_table("BKGINIT.cbf").values, nx, ny), bkg_expected);
    EXPECT_EQ(untrusted_in(read_table("GAIN.cbf").values, g.width, g.height), gain_expected);
    // Returns -1 if the line is absent. Were it absent from both reports, the comparison below
    // would be -1 against -4 and still fail.
    auto used = [](const std::string& report) {
        for (const auto& l : lines_of(report))
            if (l.starts_with(" NUMBER OF PIXELS USED FOR DATA COLLECTION")) return std::stoll(l.substr(48));
        return -1LL;
    };
    EXPECT_EQ(used(one.report), used(clean.report) - 3);

    // The same for any number of threads.
    const init_run four = run_init(recovery_run(4), [&] { write_frames_with_hot_pixels(hot); });
    ASSERT_EQ(four.status, 0) << four.out;
    for (const auto& [name, text] : one.files) EXPECT_EQ(four.files.at(name), text) << name;
    EXPECT_EQ(stable_lines(four.report), stable_lines(one.report));
}

TEST(InitStep, ABrokenDetectorListsOnlyTheFirstHundredHotPixels)
{
    std::vector<std::pair<int, int>> hot;
    // Positions five pixels apart, so none has another hot pixel beside it, and none lies in or
    // directly beside a gap. Each row yields 27 of its 29 positions, x = 80 and 85 being left out,
    // so 150 pixels are reached in the sixth row, y = 35.
    for (int y = 10; y <= 140 && hot.size() < 150; y += 5)
        for (int x = 10; x <= 150 && hot.size() < 150; x += 5)
            if (!in_gap(x, y) && !in_gap(x - 1, y) && !in_gap(x + 1, y) && y != gap_y1 - 1 && y != gap_y2 + 1)
                hot.push_back({x, y});
    ASSERT_EQ(hot.size(), 150u);
    const init_run r = run_init(recovery_run(2), [&] { write_frames_with_hot_pixels(hot); });
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" !!! WARNING !!! 150 HOT PIXELS ARE UNTRUSTED:"), std::string::npos) << r.out;
    const auto lines = lines_of(r.report);
    const auto head = std::find(lines.begin(), lines.end(), " HOT PIXEL       X       Y  FRAMES (OF      6)");
    // The heading is followed by 100 positions and one closing line, so index 101 must exist. The
    // closing line counts the rest: 150 - 100 = 50.
    ASSERT_LT(head + 101, lines.end());
    for (int i = 1; i <= 100; ++i) EXPECT_EQ(head[i].size(), 34u) << head[i];
    EXPECT_EQ(head[101], " ... AND       50 MORE HOT PIXELS, NOT LISTED");
}

TEST(InitStep, UnreadableFramesAndTheFirstReadableOneForTheMask)
{
    // Frame 1 is missing and frame 3 belongs to another detector: both get #PIXEL -1; the mask
    // takes the detector's gap marks from frame 2.
    init_arguments a = recovery_run(2);
    a.background_last = 4;
    const init_run r = run_init(a, [] {
        write_background_frames(2, 4);
        std::filesystem::remove(frame_name(1));
        write_cbf(frame_name(3), std::vector<std::int32_t>(50 * 50, 100), 50, 50);
    });
    ASSERT_EQ(r.status, 0) << r.out;
    const auto lines = lines_of(r.report);
    EXPECT_TRUE(has_line(lines, " !!! WARNING !!! CANNOT READ bkg_0001.cbf - TRUSTED PIXELS ARE TAKEN FROM bkg_0002.cbf"));
    // Nothing is excluded in this run, so the running numbers 1 and 3 are the frame numbers too.
    // An unreadable frame keeps its row, with zeros and a pixel count of -1, and the run still
    // ends normally.
    EXPECT_TRUE(has_line(lines, "       1  0.0000E+00  0.0000E+00  0.0000E+00      -1"));
    EXPECT_TRUE(has_line(lines, "       3  0.0000E+00  0.0000E+00  0.0000E+00      -1"));
    testing::temp_dir dir(true);
    dir.write("BKGINIT.cbf", r.files.at("BKGINIT.cbf"));
    const auto bkg = read_table("BKGINIT.cbf");
    // Stays five pixels inside the edges to avoid the margins. The comparison works both ways:
    // every gap pixel must be -3, and no other pixel here may be.
    for (int y = 5; y <= ny - 5; ++y)
        for (int x = 5; x <= nx - 5; ++x)
            EXPECT_EQ(bkg.values[pixel_index(x, y, nx)] == -3, in_gap(x, y)) << x << "," << y;
}

// Each case changes either the arguments or the files of a run that would otherwise succeed, and
// expects exit status 1 with the given closing lines. Errors in the arguments are found before
// INIT.LP is opened and appear on standard output alone; the later ones must end the report as
// well.
TEST(InitStep, FatalErrors)
{
    struct error_case {
        const char* what;
        std::function<void(init_arguments&)> change;
        std::function<void()> prepare;
        std::vector<std::string> messages;  // the last lines on standard output
        bool in_report;
    };
    auto frames = [] { write_background_frames(1, 3); };
    // In the case with too few question marks, frame 10000 needs five digits where the template
    // offers four. The exclusions {1, 2} and {3, 6} reach beyond the range 1 .. 3 and together
    // leave no frame of it.
    const error_case cases[] = {
        {"no format word", [](init_arguments& a) { a.name_template = fixed("bkg_????.cbf", 512); }, frames,
         {" !!! ERROR !!! ILLEGAL IMAGE-NAME CONSTRUCT"}, false},
        {"format word of one character", [](init_arguments& a) { a.name_template = fixed("bkg_????.cbf C", 512); },
         frames, {" !!! ERROR !!! ILLEGAL IMAGE-NAME CONSTRUCT"}, false},
        {"format word of 11 characters",
         [](init_arguments& a) { a.name_template = fixed("bkg_????.cbf ABCDEFGHIJK", 512); }, frames,
         {" !!! ERROR !!! ILLEGAL IMAGE-NAME CONSTRUCT"}, false},
        {"template without ?", [](init_arguments& a) { a.name_template = fixed("bkg.cbf CBF", 512); }, frames,
         {" !!! ERROR !!! ILLEGAL IMAGE-NAME CONSTRUCT"}, false},
        {"too few ? for the frame number", [](init_arguments& a) { a.background_first = 10000; a.background_last = 10001; },
         frames, {" !!! ERROR !!! ILLEGAL IMAGE-NAME CONSTRUCT"}, false},
        {"last before first", [](init_arguments& a) { a.background_first = 3; a.background_last = 2; }, frames,
         {" !!! ERROR !!! NO IMAGES SPECIFIED FOR THE INIT step"}, false},
        {"range from frame 0", [](init_arguments& a) { a.background_first = 0; a.background_last = 5; }, frames,
         {" !!! ERROR !!! NO IMAGES SPECIFIED FOR THE INIT step"}, false},
        {"every frame excluded", [](init_arguments& a) { a.exclusions = {{1, 2}, {3, 6}}; }, frames,
         {" !!! ERROR !!! NO IMAGES SPECIFIED FOR THE INIT step"}, false},
        {"no X table", [](init_arguments&) {}, [&] { frames(); std::filesystem::remove("X-CORRECTIONS.cbf"); },
         {" !!! ERROR !!! CANNOT READ \"X,Y-CORRECTIONS.cbf\""}, true},
        {"Y table of another detector", [](init_arguments&) {},
         [&] { frames(); write_cbf("Y-CORRECTIONS.cbf", std::vector<std::int32_t>(4, 0), 2, 2); },
         {" !!! ERROR !!! CANNOT READ \"X,Y-CORRECTIONS.cbf\""}, true},
        {"no background frame can be read", [](init_arguments&) {},
         [] { write_corrections(nx, ny); std::ofstream(frame_name(2)) << "not a frame"; },
         {" !!! ERROR !!! CANNOT READ ANY IMAGE OF BACKGROUND_RANGE="}, true},
        {"no frame gives an estimate", [](init_arguments&) {},
         [] {
             // The corrections are written here as well, so that the estimate is the only thing
             // that can fail.
             write_corrections(nx, ny);
             // Every pixel below the dark current: no box has a positive sum.
             for (int f = 1; f <= 3; ++f) write_cbf(frame_name(f), std::vector<std::int32_t>(nx * ny, 5), nx, ny);
         },
         {" !!! ERROR !!! NO BACKGROUND IMAGE GAVE AN ESTIMATE OF GAIN AND BACKGROUND",
          " !!! ERROR !!! CANNOT DETERMINE CORRECTION TABLES"},
         true},
        {"GAIN.cbf cannot be written", [](init_arguments&) {},
         [&] { frames(); std::filesystem::create_directory("GAIN.cbf"); },
         {" !!! ERROR !!! CANNOT WRITE GAIN.cbf", " !!! ERROR !!! CANNOT DETERMINE CORRECTION TABLES"}, true},
        {"BKGINIT.cbf cannot be written", [](init_arguments&) {},
         [&] { frames(); std::filesystem::create_directory("BKGINIT.cbf"); },
         {" !!! ERROR !!! CANNOT WRITE BKGINIT.cbf", " !!! ERROR !!! CANNOT DETERMINE CORRECTION TABLES"}, true},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so the change made by one does not reach the next.
        init_arguments a = small_run(nx, ny, 1, 3);
        a.offset = static_cast<float>(dark);
        c.change(a);
        const init_run r = run_init(a, c.prepare);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_TRUE(r.reported) << c.what;
        const auto out = lines_of(r.out);
        ASSERT_GE(out.size(), c.messages.size()) << c.what;
        // Only the last lines are compared, as the text before them depends on how far the run
        // came. The size check above keeps the start of this range inside the output.
        EXPECT_EQ(std::vector<std::string>(out.end() - static_cast<long>(c.messages.size()), out.end()), c.messages)
            << c.what;
        const auto rep = lines_of(r.report);
        if (c.in_report) {
            ASSERT_GE(rep.size(), c.messages.size()) << c.what;
            EXPECT_EQ(std::vector<std::string>(rep.end() - static_cast<long>(c.messages.size()), rep.end()), c.messages)
                << c.what;
        } else {
            EXPECT_TRUE(rep.empty()) << c.what << ": INIT.LP is not opened yet";
        }
        // The directory in the way of a table is no file; BKGINIT.cbf, written first, stays
        // where GAIN.cbf cannot be written.
        EXPECT_EQ(r.files.count("BKGINIT.cbf") + r.files.count("GAIN.cbf"),
                  std::string(c.what) == "GAIN.cbf cannot be written" ? 1u : 0u)
            << c.what;
    }
}

// Goes through the entry used by the job control: first the translation of the parameters into
// init arguments, which needs no files, then a complete run. The exclusion of frame 2 leaves
// frames 1 and 3.
TEST(InitStep, StepEntryTakesTheJobParameters)
{
    control::job_parameter_set set;
    set.name_template = fixed("bkg_????.cbf CBF", control::text512);
    set.background_range_first = 1;
    set.background_range_last = 3;
    set.nx = nx;
    set.ny = ny;
    set.nbx = 3;
    set.nby = 3;
    set.offset = static_cast<float>(dark);
    set.trusted_region = {0.0f, 1.2f};
    set.exclude_data_range = {{2, 2}};
    control::segment_description seg;
    seg.window = {1, nx, 1, ny};
    set.segments = {seg};
    frames::data_plugin plugin;
    control::run_context ctx{set, plugin, fixed("Jan 19, 2025", 40), fixed("Jan 19, 2025  BUILT=20250327", 40),
                             "19-Jan-2025", 8, 3};
    const init_arguments a = init_arguments_of(ctx);
    EXPECT_EQ(a.threads, 3);
    EXPECT_EQ(a.r2, 1.2f);
    EXPECT_EQ(a.segments, (std::vector<segment_window>{{1, nx, 1, ny}}));

    testing::temp_dir dir(true);
    write_background_frames(1, 3);
    const std::string out = capture_stdout([&] { run_init_step(ctx); });
    const auto lines = lines_of(file_text("INIT.LP"));
    // Three threads were given, but two frames remain, so the report shows 2. The second process
    // covers position 2 of the list, which is frame 3.
    EXPECT_TRUE(has_line(lines, " MAXIMUM_NUMBER_OF_PROCESSORS=   2"));
    EXPECT_TRUE(has_line(lines, " TRUSTED_REGION=    0.00    1.20"));
    EXPECT_TRUE(has_line(lines, " PROCESS #  2 COVERS THE IMAGE RANGE        3 ...       3"));
    EXPECT_TRUE(std::filesystem::exists("BKGINIT.cbf"));
    EXPECT_TRUE(std::filesystem::exists("GAIN.cbf"));
}

}  // namespace
}  // namespace qem::detector
