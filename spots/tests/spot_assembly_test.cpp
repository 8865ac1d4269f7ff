// Spot assembly: the pixel threshold, which pixels are united into one spot, the measurement
// of the spots, and the join over task files (report, SPOT.QEM, task files, errors).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "spots/spot_assembly.hpp"
#include "spots/tests/spots_test_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/hashing.hpp"

using namespace qem::spots;
using qem::spots::testing::file_exists;
using qem::spots::testing::read_lines;
using qem::spots::testing::read_text;
using qem::spots::testing::table_set;

namespace {

struct threshold_case {
    std::int32_t maximum;
    std::int32_t threshold;
    std::int64_t used;
};

TEST(SpotAssembly, ThresholdWalksDownFromTheLargestValue)
{
    std::vector<std::int64_t> counters(qem::formats::histogram_counters, 0);
    counters[127 - 1] = 5;
    counters[50 - 1] = 10;
    counters[2 - 1] = 100;
    const threshold_case cases[] = {
        {3, 127, 5},                    // fewer allowed than the top value has: all of that value are used
        {5, 50, 15},                    // 5 does not exceed 5: the walk goes on to 50
        {14, 50, 15},   {115, 1, 115},  // all strong pixels within the maximum: the walk ends at 1
        {1000, 1, 115},
    };
    for (const threshold_case& c : cases) {
        std::int64_t used = -1;
        EXPECT_EQ(strong_pixel_threshold(counters, c.maximum, used), c.threshold) << c.maximum;
        EXPECT_EQ(used, c.used);
    }
    std::int64_t used = -1;
    EXPECT_EQ(strong_pixel_threshold(std::vector<std::int64_t>(qem::formats::histogram_counters, 0), 10, used), 1);
    EXPECT_EQ(used, 0);
}

struct placed {
    std::int32_t frame, x, y;
    std::int16_t value = 10;
};

// The classes that the collection makes of the given pixels (frames in increasing order).
std::int64_t classes_of(std::int32_t nx, std::int32_t ny, const std::vector<qem::pixels::segment_window>& segments,
                        const std::vector<placed>& pixels, std::int32_t threshold = 1)
{
    pixel_collector c(nx, ny, segments, threshold,
                      qem::toolkit::prime(2 * static_cast<std::int32_t>(pixels.size()) + 5));
    std::size_t i = 0;
    while (i < pixels.size()) {
        const std::int32_t f = pixels[i].frame;
        std::vector<qem::formats::strong_pixel_record> on_frame;
        for (; i < pixels.size() && pixels[i].frame == f; ++i)
            on_frame.push_back({(pixels[i].y - 1) * nx + pixels[i].x, pixels[i].value});
        std::sort(on_frame.begin(), on_frame.end(), [](auto& a, auto& b) { return a.index < b.index; });
        EXPECT_EQ(c.add(f, on_frame), 0);
    }
    return c.table().resolve_classes();
}

struct union_case {
    const char* what;
    std::vector<placed> pixels;
    std::int64_t classes;
};

TEST(SpotAssembly, WhichPixelsAreUnited)
{
    const std::vector<qem::pixels::segment_window> one = {{1, 10, 1, 8}};
    const union_case cases[] = {
        {"same pixel on consecutive frames", {{4, 3, 3}, {5, 3, 3}}, 1},
        {"same pixel two frames apart", {{4, 3, 3}, {6, 3, 3}}, 2},
        {"frames 0 and 1", {{0, 3, 3}, {1, 3, 3}}, 1},
        {"frame 0 alone", {{0, 1, 1}, {0, 2, 1}, {0, 10, 8}}, 2},
        {"neighbours in x", {{2, 3, 3}, {2, 4, 3}}, 1},
        {"neighbours in y", {{2, 3, 3}, {2, 3, 4}}, 1},
        {"diagonal only", {{2, 3, 3}, {2, 4, 4}}, 2},
        {"last column and first column of the next row", {{2, 10, 3}, {2, 1, 4}}, 2},
        {"a U joined at its bottom",
         {{2, 2, 2}, {2, 6, 2}, {2, 2, 3}, {2, 6, 3}, {2, 2, 4}, {2, 3, 4}, {2, 4, 4}, {2, 5, 4}, {2, 6, 4}},
         1},
        {"a U on two frames", {{2, 2, 2}, {2, 4, 2}, {3, 2, 2}, {3, 3, 2}, {3, 4, 2}}, 1},
    };
    for (const union_case& c : cases) EXPECT_EQ(classes_of(10, 8, one, c.pixels), c.classes) << c.what;

    // Neighbours across a segment boundary stay apart, in x and in y.
    const std::vector<qem::pixels::segment_window> halves = {{1, 5, 1, 8}, {6, 10, 1, 8}};
    EXPECT_EQ(classes_of(10, 8, halves, {{2, 5, 3}, {2, 6, 3}}), 2);
    const std::vector<qem::pixels::segment_window> rows = {{1, 10, 1, 4}, {1, 10, 5, 8}};
    EXPECT_EQ(classes_of(10, 8, rows, {{2, 3, 4}, {2, 3, 5}}), 2);
    // Pixels below the threshold do not bridge.
    EXPECT_EQ(classes_of(10, 8, one, {{2, 3, 3, 20}, {2, 4, 3, 5}, {2, 5, 3, 20}}, 10), 2);
}

TEST(SpotAssembly, CollectionErrors)
{
    const std::vector<qem::pixels::segment_window> one = {{1, 10, 1, 8}};
    {
        // A one-slot table is full after one pixel (in the first column of frame 0, so that no
        // union is tried).
        pixel_collector c(10, 8, one, 1, 1);
        const std::vector<qem::formats::strong_pixel_record> two = {{1, 10}, {11, 10}};
        EXPECT_EQ(c.add(0, two), 1);
    }
    {
        pixel_collector c(10, 8, one, 1, 11);
        const std::vector<qem::formats::strong_pixel_record> p = {{3, 10}};
        EXPECT_EQ(c.add(1, p), 0);
        EXPECT_EQ(c.add(1, p), 2);
        const std::vector<qem::formats::strong_pixel_record> outside = {{81, 10}};
        EXPECT_EQ(c.add(2, outside), 6);
        EXPECT_EQ(c.add(-1, p), 6);
    }
}

std::vector<measured_spot> measure(const std::vector<placed>& pixels, std::int32_t minimum, float offset)
{
    const std::int32_t nx = 10, ny = 8;
    pixel_collector c(nx, ny, std::vector<qem::pixels::segment_window>{{1, nx, 1, ny}}, 1, 101);
    std::size_t i = 0;
    while (i < pixels.size()) {
        const std::int32_t f = pixels[i].frame;
        std::vector<qem::formats::strong_pixel_record> on_frame;
        for (; i < pixels.size() && pixels[i].frame == f; ++i)
            on_frame.push_back({(pixels[i].y - 1) * nx + pixels[i].x, pixels[i].value});
        std::sort(on_frame.begin(), on_frame.end(), [](auto& a, auto& b) { return a.index < b.index; });
        EXPECT_EQ(c.add(f, on_frame), 0);
    }
    EXPECT_GE(c.table().resolve_classes(), 0);
    std::vector<measured_spot> spots;
    EXPECT_TRUE(measure_table_classes(c.table(), nx, ny, minimum, offset, spots));
    return spots;
}

TEST(SpotAssembly, SpotMeasurement)
{
    // A spot over frames 3 and 4 with weights 2:1, and a weaker one of three pixels.
    const std::vector<placed> pixels = {{3, 5, 5, 40}, {3, 6, 5, 20}, {4, 5, 5, 20}, {4, 6, 5, 10},
                                        {4, 9, 2, 10}, {4, 9, 3, 10}, {4, 9, 4, 5}};
    auto spots = measure(pixels, 1, 3.0f);
    ASSERT_EQ(spots.size(), 2u);
    EXPECT_FLOAT_EQ(spots[0].intensity, 90.0f);
    EXPECT_FLOAT_EQ(spots[0].x, (5 * 60.0f + 6 * 30.0f) / 90.0f);
    EXPECT_FLOAT_EQ(spots[0].y, 5.0f);
    EXPECT_FLOAT_EQ(spots[0].frame, (3 * 60.0f + 4 * 30.0f) / 90.0f);
    EXPECT_FLOAT_EQ(spots[1].intensity, 25.0f);
    EXPECT_FLOAT_EQ(spots[1].y, (2 * 10.0f + 3 * 10.0f + 4 * 5.0f) / 25.0f);

    // The minimum number of pixels: exactly three is enough for three, not for four.
    EXPECT_EQ(measure(pixels, 3, 3.0f).size(), 2u);
    EXPECT_EQ(measure(pixels, 4, 3.0f).size(), 1u);
    EXPECT_EQ(measure(pixels, 5, 3.0f).size(), 0u);

    // Two pixels of equal value: the first in key order is the maximum, so the centroid lies
    // 0.5 from it. An offset of exactly the limit is kept.
    const std::vector<placed> pair = {{1, 5, 5, 10}, {1, 6, 5, 10}};
    EXPECT_EQ(measure(pair, 1, 0.5f).size(), 1u);
    EXPECT_EQ(measure(pair, 1, 0.49f).size(), 0u);
}

// A SPOT task file of one subtask holding the given frames (in increasing frame number).
struct frame_pixels {
    std::int32_t frame;
    std::vector<qem::formats::strong_pixel_record> pixels;
};

void write_task_file(const std::string& name, const std::vector<frame_pixels>& frames, float cpu, float wall)
{
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    qem::formats::record_writer w(f);
    qem::formats::strong_pixel_histogram h;
    for (const auto& fp : frames)
        for (const auto& p : fp.pixels) ++h.counts[static_cast<std::size_t>(p.value - 1)];
    w.write_int32s(h.counts);
    const std::int32_t one[1] = {1};
    w.write_int32s(one);
    const std::int32_t range[2] = {1, static_cast<std::int32_t>(frames.size())};
    w.write_int32s(range);
    std::vector<unsigned char> bytes;
    for (const auto& fp : frames) {
        const std::int32_t head[2] = {fp.frame, static_cast<std::int32_t>(fp.pixels.size())};
        w.write_int32s(head);
        if (fp.pixels.empty()) continue;
        qem::formats::pack_pixels(fp.pixels, bytes);
        w.write(bytes);
    }
    const float times[2] = {cpu, wall};
    w.write_floats(times);
    ASSERT_TRUE(w.ok());
    std::fclose(f);
}

// A 3 x 3 block of pixels centred at (x, y) of frame pixels 40 wide.
std::vector<qem::formats::strong_pixel_record> block(std::int32_t x, std::int32_t y, std::int16_t value)
{
    std::vector<qem::formats::strong_pixel_record> p;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) p.push_back({(y + dy - 1) * 40 + x + dx, value});
    return p;
}

join_parameters small_detector()
{
    join_parameters p;
    p.maximum_strong_pixels = 1000;
    p.minimum_pixels = 6;
    p.maximum_centroid_offset = 3.0f;
    p.nx = 40;
    p.ny = 30;
    p.segments = {{1, 40, 1, 30}};
    return p;
}

// Runs the join and returns its exit status (0 when it returned).
int run_join(std::int32_t jobs, const join_parameters& p)
{
    qem::toolkit::report_sink report("ZUZOVIR.LP");
    try {
        join_spot_tasks(report, qem::toolkit::wall_clock_ms(), jobs, p);
    } catch (const qem::fatal_error& e) {
        EXPECT_TRUE(e.reported());
        return e.exit_code();
    }
    return 0;
}

TEST(SpotJoin, JoinsTasksAndDeletesTheirFilesAtTheEnd)
{
    qem::testing::temp_dir dir(true);
    table_set(40, 30).write();
    dir.write("LP_01.tmp", " line of task 1   \n");
    dir.write("LP_02.tmp", " line of task 2\n");
    // Task 1 holds a spot on frames 3 and 4 and one on frame 9; task 2 ran without frames.
    write_task_file("SPOT_01.tmp", {{3, block(20, 15, 40)}, {4, block(20, 15, 20)}, {9, block(10, 10, 30)}}, 1.5f,
                    2.5f);
    dir.write("SPOT_02.tmp", "");
    ASSERT_EQ(run_join(2, small_detector()), 0);

    const auto lines = read_lines("SPOT.QEM");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], " 20.00 15.00 2.83 540. ");
    EXPECT_EQ(lines[1], " 10.00 10.00 8.50 270. ");
    const std::string report = read_text("ZUZOVIR.LP");
    EXPECT_NE(report.find(" line of task 1\n line of task 2\n"), std::string::npos);
    EXPECT_NE(report.find(" NUMBER OF STRONG PIXELS EXTRACTED FROM IMAGES          27\n"
                          " NUMBER OF EQUIVALENCE CLASSES (<0: ERROR)               2\n"),
              std::string::npos);
    EXPECT_NE(report.find(" NUMBER OF SPOTS CONTAINING SUFFICIENT PIXELS            2\n"
                          " OMITTED WEAK SPOTS (INTENSITY<0.1*MEDIAN)               0\n"
                          " NUMBER OF DIFFRACTION SPOTS SAVED (SPOT.QEM)            2\n"),
              std::string::npos);
    EXPECT_NE(report.find(" TASK     cpu time (sec)    elapsed wall-clock time (sec)\n"
                          "   1           1.5                     2.5\n"
                          "   2           0.0                     0.0\n"),
              std::string::npos);
    for (const char* f : {"LP_01.tmp", "LP_02.tmp", "SPOT_01.tmp", "SPOT_02.tmp"}) EXPECT_FALSE(file_exists(f)) << f;
}

TEST(SpotJoin, MaximumOfStrongPixelsKeepsTheStrongestValues)
{
    qem::testing::temp_dir dir(true);
    table_set(40, 30).write();
    dir.write("LP_01.tmp", "");
    // Nine pixels of 40 and nine of 20 on one frame, touching: with room for 8 the value 40
    // already exceeds it, so only the pixels of 40 form the spot.
    auto strong = block(20, 15, 40), weak = block(23, 15, 20);
    std::vector<qem::formats::strong_pixel_record> all = strong;
    all.insert(all.end(), weak.begin(), weak.end());
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.index < b.index; });
    write_task_file("SPOT_01.tmp", {{1, all}}, 0.0f, 0.0f);
    join_parameters p = small_detector();
    p.maximum_strong_pixels = 8;
    ASSERT_EQ(run_join(1, p), 0);
    EXPECT_EQ(read_lines("SPOT.QEM"), std::vector<std::string>{" 20.00 15.00 0.50 360. "});
}

// Tasks put together in another order than the tasks write them (later frames first, a frame
// split over two tasks) go through the pixel table as before: a pixel is united with the
// neighbours that came before it in the files, so a frame that arrives after the next one is
// not joined to it. A pixel met twice is refused.
TEST(SpotJoin, TaskFilesOutOfKeyOrder)
{
    const auto join_with = [](const std::vector<std::vector<frame_pixels>>& tasks, std::int32_t threads) {
        qem::testing::temp_dir dir(true);
        table_set(40, 30).write();
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            dir.write(qem::formats::task_file("LP_", static_cast<std::int32_t>(t + 1)), "");
            write_task_file(qem::formats::task_file("SPOT_", static_cast<std::int32_t>(t + 1)), tasks[t], 0, 0);
        }
        join_parameters p = small_detector();
        p.threads = threads;
        qem::toolkit::report_sink report("ZUZOVIR.LP");
        try {
            join_spot_tasks(report, qem::toolkit::wall_clock_ms(), static_cast<std::int32_t>(tasks.size()), p);
        } catch (const qem::fatal_error& e) {
            return std::pair(e.exit_code(), std::string(e.what()));
        }
        return std::pair(0, read_text("SPOT.QEM"));
    };
    // Frame 3: a block of 40 at (20, 15) touching one of 30 at (20, 18); frame 4: a block of
    // 20 at (20, 15); frame 9: a block of 30 at (10, 10).
    const auto upper = block(20, 15, 40), lower = block(20, 18, 30);
    auto both = upper;
    both.insert(both.end(), lower.begin(), lower.end());
    std::sort(both.begin(), both.end(), [](auto& a, auto& b) { return a.index < b.index; });
    const frame_pixels f3{3, both}, f4{4, block(20, 15, 20)}, f9{9, block(10, 10, 30)};
    const std::string one_spot = " 20.00 16.00 2.72 810. \n 10.00 10.00 8.50 270. \n";
    struct order_case {
        std::vector<std::vector<frame_pixels>> tasks;
        std::string spots;
    };
    const order_case cases[] = {
        {{{f3, f4, f9}}, one_spot},
        {{{f9}, {f3, f4}}, one_spot},
        {{{{3, upper}, f4, f9}, {{3, lower}}}, one_spot},
        // Frame 4 before frame 3: the two frames stay apart.
        {{{f4, f9}, {f3}}, " 20.00 16.29 2.50 630. \n 10.00 10.00 8.50 270. \n 20.00 15.00 3.50 180. \n"},
        // The lower block before the upper one on the same frame: they stay apart (and the
        // sort by intensity leaves the two spots of 270 in this order).
        {{{{3, lower}}, {{3, upper}, f4, f9}},
         " 20.00 15.00 2.83 540. \n 10.00 10.00 8.50 270. \n 20.00 18.00 2.50 270. \n"},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c)
        for (std::int32_t threads : {1, 3})
            EXPECT_EQ(join_with(cases[c].tasks, threads), std::pair(0, cases[c].spots)) << c;

    EXPECT_EQ(join_with({{{3, upper}, f4}, {{3, block(20, 15, 10)}}}, 2),
              std::pair(1, std::string(" !!! ERROR !!! PROGRAMMING ERROR #2 IN \"JOINZUZOVIR\"")));
}

struct join_failure {
    const char* what;
    std::function<void(qem::testing::temp_dir&)> prepare;
    std::string message;
    std::vector<const char*> kept;  // task files that must still be there
};

// A failed join keeps the task files for a look, and leaves no SPOT.QEM of an earlier run that
// the indexing step could take for this run's.
TEST(SpotJoin, FailuresKeepTheTaskFilesAndLeaveNoSpotList)
{
    const join_failure cases[] = {
        {"missing SPOT file",
         [](qem::testing::temp_dir& d) {
             d.write("LP_01.tmp", "x\n");
             d.write("LP_02.tmp", "y\n");
             write_task_file("SPOT_01.tmp", {{3, block(20, 15, 40)}}, 0, 0);
         },
         " !!! ERROR !!! CANNOT OPEN OR READ FILE SPOT_02.tmp" + std::string(39, ' ') +
             "\n               Presumably, the independent jobs supposed to have been started\n",
         {"LP_01.tmp", "LP_02.tmp", "SPOT_01.tmp"}},
        {"missing LP file",
         [](qem::testing::temp_dir& d) {
             d.write("LP_01.tmp", "x\n");
             write_task_file("SPOT_01.tmp", {{3, block(20, 15, 40)}}, 0, 0);
             write_task_file("SPOT_02.tmp", {{3, block(10, 10, 40)}}, 0, 0);
         },
         " !!! ERROR !!! CANNOT OPEN OR READ FILE LP_02.tmp",
         {"LP_01.tmp", "SPOT_01.tmp", "SPOT_02.tmp"}},
        {"truncated SPOT file",
         [](qem::testing::temp_dir& d) {
             d.write("LP_01.tmp", "x\n");
             d.write("LP_02.tmp", "y\n");
             write_task_file("SPOT_01.tmp", {{3, block(20, 15, 40)}}, 0, 0);
             write_task_file("SPOT_02.tmp", {{3, block(10, 10, 40)}}, 0, 0);
             std::filesystem::resize_file("SPOT_02.tmp", std::filesystem::file_size("SPOT_02.tmp") - 5);
         },
         " !!! ERROR !!! CANNOT OPEN OR READ FILE SPOT_02.tmp",
         {"LP_01.tmp", "SPOT_02.tmp"}},
        {"no strong pixel",
         [](qem::testing::temp_dir& d) {
             d.write("LP_01.tmp", "x\n");
             d.write("LP_02.tmp", "y\n");
             write_task_file("SPOT_01.tmp", {{3, {}}}, 0, 0);
             d.write("SPOT_02.tmp", "");
         },
         " NUMBER OF EQUIVALENCE CLASSES (<0: ERROR)               0\n"
         " !!! ERROR !!! INSUFFICIENT NUMBER OF SPOTS.\n",
         {"LP_01.tmp", "SPOT_01.tmp", "SPOT_02.tmp"}},
        {"no correction tables",
         [](qem::testing::temp_dir& d) {
             d.write("LP_01.tmp", "x\n");
             d.write("LP_02.tmp", "y\n");
             write_task_file("SPOT_01.tmp", {{3, block(20, 15, 40)}}, 0, 0);
             d.write("SPOT_02.tmp", "");
             std::filesystem::remove("X-CORRECTIONS.cbf");
         },
         " !!! ERROR !!! CANNOT READ \"X,Y-CORRECTIONS.cbf\"\n",
         {"LP_02.tmp", "SPOT_01.tmp"}},
    };
    for (const join_failure& c : cases) {
        SCOPED_TRACE(c.what);
        qem::testing::temp_dir dir(true);
        table_set(40, 30).write();
        dir.write("SPOT.QEM", " 12.00 13.00 4.00 100. \n");
        c.prepare(dir);
        EXPECT_EQ(run_join(2, small_detector()), 1);
        EXPECT_NE(read_text("ZUZOVIR.LP").find(c.message), std::string::npos) << read_text("ZUZOVIR.LP");
        for (const char* f : c.kept) EXPECT_TRUE(file_exists(f)) << f;
        EXPECT_FALSE(file_exists("SPOT.QEM"));
    }
}

}  // namespace
