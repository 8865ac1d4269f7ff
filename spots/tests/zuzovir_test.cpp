// The spot-finding job routine: which frames each task and subtask scans, the task files it
// leaves, its handling of unreadable frames, and its errors; and that the split into tasks and
// threads does not change SPOT.QEM.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "frames/cbf_reader.hpp"
#include "frames/cbf_writer.hpp"
#include "spots/spot_assembly.hpp"
#include "spots/tests/spots_test_support.hpp"
#include "spots/zuzovir.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/error.hpp"

using namespace qem::spots;
using qem::control::frame_pair;
using qem::jobs::zuzovir_job;
using qem::spots::testing::file_exists;
using qem::spots::testing::planted_spot;
using qem::spots::testing::read_lines;
using qem::spots::testing::read_text;
using qem::spots::testing::render_frame;
using qem::spots::testing::table_set;

namespace {

// The list comes out ascending and clipped to the data range, whatever the order of the spot
// ranges. Here {0, 1} stands last yet gives frame 1 at the front, frame 0 and frames 21 to 25 fall
// outside 1..20, and the exclusions take out 5, 6 and 18.
TEST(ZuzovirPlan, FrameList)
{
    zuzovir_job job;
    job.data_range_first = 1;
    job.data_range_last = 20;
    job.spot_range = {{3, 8}, {15, 25}, {0, 1}};
    job.exclude_data_range = {{5, 6}, {18, 18}};
    EXPECT_EQ(spot_frame_list(job), (std::vector<std::int32_t>{1, 3, 4, 7, 8, 15, 16, 17, 19, 20}));
}

// One way of dividing m frames into at most n blocks, with the block sizes expected in order. Both
// the task split and the subtask split are checked with it, and they treat the remainder
// differently.
struct block_case {
    std::int32_t m, n;
    std::vector<std::int32_t> counts;
};

TEST(ZuzovirPlan, TaskAndSubtaskBlocks)
{
    // Tasks get exactly n blocks, with the larger ones at the end: 10 frames over 3 tasks give 3,
    // 3, 4. With fewer frames than tasks the empty blocks come first, so 2 frames over 3 tasks
    // leave task 1 with nothing.
    const block_case tasks[] = {
        {10, 3, {3, 3, 4}}, {10, 1, {10}}, {2, 3, {0, 1, 1}}, {0, 2, {0, 0}}, {9, 3, {3, 3, 3}}};
    for (const block_case& c : tasks) {
        const auto b = task_blocks(c.m, c.n);
        ASSERT_EQ(b.size(), c.counts.size());
        // The start of each block is a zero-based offset that must equal the sum of the counts
        // before it. Together with the final sum of m this proves that the blocks neither overlap
        // nor leave a gap.
        std::int32_t next = 0;
        for (std::size_t i = 0; i < b.size(); ++i) {
            EXPECT_EQ(b[i].count, c.counts[i]) << c.m << " frames, " << c.n << " tasks";
            EXPECT_EQ(b[i].first, next);
            next += b[i].count;
        }
        EXPECT_EQ(next, c.m);
    }
    // Subtasks put the larger blocks first, 10 over 4 giving 3, 3, 2, 2, and empty blocks are
    // dropped instead of returned: 3 frames over 8 threads give three blocks. The number of blocks
    // is therefore checked through the collected counts and not against n.
    const block_case subtasks[] = {
        {10, 4, {3, 3, 2, 2}}, {10, 1, {10}}, {3, 8, {1, 1, 1}}, {7, 7, {1, 1, 1, 1, 1, 1, 1}}};
    for (const block_case& c : subtasks) {
        std::vector<std::int32_t> counts;
        std::int32_t next = 0;
        for (const auto& b : subtask_blocks(c.m, c.n)) {
            counts.push_back(b.count);
            EXPECT_EQ(b.first, next);
            next += b.count;
        }
        EXPECT_EQ(counts, c.counts);
    }
}

// Size of the synthetic detector. Tables, frames, job and join parameters all take it from here,
// because a table or frame of another size is refused by the job, as tests below show.
constexpr std::int32_t nx = 64, ny = 48;

// Each entry is x, y, z and photons, with the default widths. Frame f covers z from f - 1 to f, so
// z = 2.5 is the middle of frame 3. The centres lie between z = 1.4 and 5.5, inside the six frames
// of the default data set, and the last spot is deliberately much weaker than the others.
std::vector<planted_spot> planted()
{
    return {{20.3, 15.7, 2.5, 3000},
            {40.0, 30.2, 3.1, 5000},
            {50.5, 10.5, 5.5, 2000},
            {12.0, 40.0, 1.4, 4000},
            {31.0, 24.0, 4.0, 800}};
}

// Frames f_00001.cbf .. f_00006.cbf, background 5, and the tables for them.
void write_data_set(std::int32_t frames = 6)
{
    // The background table is stored times 1000, so 5000 means 5 counts per pixel and agrees with
    // the mean of 5.0 given to render_frame below. Changing one of the two without the other would
    // shift which pixels count as strong.
    table_set t(nx, ny, 0, 1.0, 5000);
    t.write();
    for (std::int32_t f = 1; f <= frames; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "f_%05d.cbf", f);
        // A failed assertion here returns from this helper but not from the test that called it,
        // which then goes on with an incomplete data set.
        ASSERT_EQ(qem::frames::write_cbf_frame(name, {}, render_frame(nx, ny, f, 5.0, planted()), nx, ny), 0);
    }
}

// The baseline job: frames 1 to 6, one segment over the whole detector, and `jobs` as the number
// of tasks the frames are divided among. The box of 3 by 3 and the cuts 2.0 and 3.0 are repeated
// as literals in expected_pixels() and must be changed there too.
zuzovir_job small_job(std::int32_t jobs = 1)
{
    zuzovir_job job;
    job.name_template = qem::fixed("f_?????.cbf", qem::control::text512);
    job.minimum_valid_pixel_value = 0;
    job.nbx = job.nby = 3;
    job.background_pixel = 2.0f;
    job.signal_pixel = 3.0f;
    job.nx = nx;
    job.ny = ny;
    job.data_range_first = 1;
    job.data_range_last = 6;
    job.spot_range = {{1, 6}};
    job.segments = {{1, nx, 1, ny}};
    job.jobs = jobs;
    return job;
}

// The content of a SPOT task file.
struct task_content {
    std::vector<std::int32_t> histogram;
    std::int32_t subtasks = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
    std::vector<std::int32_t> frames;
    std::vector<std::vector<qem::formats::strong_pixel_record>> pixels;
    float times[2] = {-1, -1};
};

// Reads a task file record by record in its fixed order: histogram, number of subtasks, then for
// each subtask its range and its frames, and last the two times. The function returns a value, so
// it can use only non-fatal expectations; when the file cannot be opened it returns empty content
// with times of -1.
task_content read_task(const std::string& name)
{
    task_content c;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return c;
    qem::formats::record_reader r(f);
    c.histogram.resize(qem::formats::histogram_counters);
    EXPECT_EQ(r.read_int32s(c.histogram), qem::formats::record_status::ok);
    EXPECT_EQ(r.read_int32s(std::span<std::int32_t>(&c.subtasks, 1)), qem::formats::record_status::ok);
    std::vector<unsigned char> bytes;
    for (std::int32_t s = 0; s < c.subtasks; ++s) {
        std::int32_t range[2];
        EXPECT_EQ(r.read_int32s(range), qem::formats::record_status::ok);
        c.ranges.emplace_back(range[0], range[1]);
        // The range is inclusive at both ends and decides how many frame headers follow: {3, 4}
        // means two, {5, 5} one.
        for (std::int32_t p = range[0]; p <= range[1]; ++p) {
            std::int32_t head[2];
            EXPECT_EQ(r.read_int32s(head), qem::formats::record_status::ok);
            c.frames.push_back(head[0]);
            // An entry is added for a frame without strong pixels too, so that pixels[i] stays
            // paired with frames[i].
            c.pixels.emplace_back();
            // A frame with a count of zero has no pixel record. Reading one regardless would
            // swallow the header of the next frame and put all later reads out of step.
            if (head[1] > 0) {
                EXPECT_EQ(r.read(bytes), qem::formats::record_status::ok);
                qem::formats::unpack_pixels(bytes, c.pixels.back());
                EXPECT_EQ(c.pixels.back().size(), static_cast<std::size_t>(head[1]));
            }
        }
    }
    EXPECT_EQ(r.read_floats(c.times), qem::formats::record_status::ok);
    std::vector<unsigned char> more;
    // The times must be the last record; anything after them would mean that the layout read above
    // is not the one written.
    EXPECT_EQ(r.read(more), qem::formats::record_status::end_of_file);
    std::fclose(f);
    return c;
}

// The strong pixels of one frame as the classification gives them directly, in the order of
// the class map.
std::vector<qem::formats::strong_pixel_record> expected_pixels(std::int32_t f,
                                                               const std::vector<qem::pixels::segment_window>& seg)
{
    // render_frame seeds its generator from the frame number, so this call reproduces exactly the
    // image that write_data_set stored for frame f, and the result can be compared pixel by pixel.
    std::vector<std::int32_t> image = render_frame(nx, ny, f, 5.0, planted());
    table_set t(nx, ny, 0, 1.0, 5000);
    // The classification takes the gain as a plain factor, whereas the stored table holds it times
    // 1000; 1.0 here corresponds to the 1000 in GAIN.cbf.
    const std::vector<float> gain(t.gain.size(), 1.0f);
    std::vector<std::int8_t> cls(image.size());
    qem::pixels::classify_pixels(3, 3, seg, nx, ny, image, t.blank, t.bkginit, gain, 2.0f, 3.0f, cls);
    std::vector<qem::formats::strong_pixel_record> p;
    // Classes of 2 and above are the strong pixels. The stored index counts from 1 along the rows,
    // so the pixel at column 1 of row 2 is number 65 on this detector of 64 columns.
    for (std::size_t k = 0; k < cls.size(); ++k)
        if (cls[k] >= 2) p.push_back({static_cast<std::int32_t>(k + 1), cls[k]});
    return p;
}

// With one segment, and with two side by side, whose strong pixels interleave row by row.
TEST(ZuzovirJob, TaskFilesHoldEveryStrongPixel)
{
    // The split detector has columns 1 to 32 in one segment and 33 to 64 in the other. The records
    // must still follow the rows across both segments, and not list the whole first segment before
    // the second.
    for (const std::vector<qem::pixels::segment_window>& segments :
         {std::vector<qem::pixels::segment_window>{{1, nx, 1, ny}},
          std::vector<qem::pixels::segment_window>{{1, nx / 2, 1, ny}, {nx / 2 + 1, nx, 1, ny}}}) {
        SCOPED_TRACE(::testing::Message() << segments.size() << " segments");
        qem::testing::temp_dir dir(true);
        write_data_set();
        zuzovir_job job = small_job();
        job.segments = segments;
        // Four threads for six frames give subtasks of 2, 2, 1 and 1 frames, which explains the
        // ranges {1, 2}, {3, 4}, {5, 5} and {6, 6} expected below.
        zuzovir(job, 4, 1);

        const task_content c = read_task("SPOT_01.tmp");
        EXPECT_EQ(c.subtasks, 4);
        EXPECT_EQ(c.ranges, (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 2}, {3, 4}, {5, 5}, {6, 6}}));
        EXPECT_EQ(c.frames, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
        std::vector<std::int32_t> histogram(qem::formats::histogram_counters, 0);
        std::size_t total = 0;
        for (std::size_t i = 0; i < c.pixels.size(); ++i) {
            const auto want = expected_pixels(c.frames[i], segments);
            ASSERT_EQ(c.pixels[i].size(), want.size()) << "frame " << c.frames[i];
            for (std::size_t k = 0; k < want.size(); ++k) {
                EXPECT_EQ(c.pixels[i][k].index, want[k].index);
                EXPECT_EQ(c.pixels[i][k].value, want[k].value);
                // Class v is counted at position v - 1, so pixels of class 2 go to the second
                // counter. The tally covers all frames of the task, as the file has a single
                // histogram in front of its subtasks.
                ++histogram[static_cast<std::size_t>(want[k].value - 1)];
            }
            total += want.size();
        }
        // Guards against an empty comparison: if neither side found strong pixels, the checks
        // above would pass without testing anything.
        EXPECT_GT(total, 50u);
        EXPECT_EQ(c.histogram, histogram);
        // The times start at -1 in task_content, so a value of zero or more shows that the record
        // was really read.
        EXPECT_GE(c.times[0], 0.0f);

        const std::string lp = read_text("LP_01.tmp");
        EXPECT_NE(lp.find(" Task # 1 scans a subset of       6 images in the range      1 ...     6\n"),
                  std::string::npos);
        EXPECT_NE(lp.find(" RESULTS FOR FORKED ZUZOVIR TASK # 1\n"), std::string::npos);
        EXPECT_NE(lp.find(" PROCESS #  1 scans     2  images in the range       1 ...      2\n"), std::string::npos);
        EXPECT_NE(lp.find(" PROCESS #  4 scans     1  images in the range       6 ...      6\n"), std::string::npos);
        EXPECT_NE(lp.find(" FRAME #      NBKG     NSTRONG   I/O-FLAG\n"), std::string::npos);
        // The report lines of the frames, in frame order across the subtasks.
        std::vector<std::int32_t> reported;
        // A frame's report line is recognised by its shape: 38 characters of blanks, digits and
        // minus signs, in columns of 8, 10, 12 and 8 for the frame number, the two counts and the
        // I/O flag. The first 8 characters therefore give the frame number.
        for (const std::string& l : read_lines("LP_01.tmp"))
            if (l.size() == 38 && l.find_first_not_of(" -0123456789") == std::string::npos)
                reported.push_back(std::stoi(l.substr(0, 8)));
        EXPECT_EQ(reported, c.frames);
        // These names carry the task number followed by the subtask number, so LP_0104.tmp belongs
        // to subtask 4 of task 1. Once their content has been gathered into LP_01.tmp and
        // SPOT_01.tmp they must be gone.
        for (const char* f : {"LP_0101.tmp", "SPOT_0101.tmp", "SCRATCH_0101.tmp", "LP_0104.tmp", "SPOT_0104.tmp"})
            EXPECT_FALSE(file_exists(f)) << f;
    }
}

TEST(ZuzovirJob, PlantedLinksUnderTaskAndScratchNamesKeepTheirTargets)
{
    qem::testing::temp_dir dir(true);
    qem::testing::outside_target target;
    write_data_set();
    // Names the job writes under while it runs: the final task files, the temporary name of the
    // spot file, the files of both subtasks, and the partial control image, whose name holds the
    // process number. That last one matches because the job runs inside this test process.
    const std::vector<std::string> names = {
        "LP_01.tmp",   "SPOT_01.tmp",   qem::toolkit::temporary_name("SPOT_01.tmp"),
        "LP_0101.tmp", "SPOT_0101.tmp", "SCRATCH_0101.tmp",
        "LP_0102.tmp", "SPOT_0102.tmp", "SHOW_SPOT.cbf.part" + std::to_string(getpid())};
    for (const std::string& n : names) std::filesystem::create_symlink(target.path, n);
    zuzovir_job job = small_job();
    // Asks for the control image, so that the link under its partial name is put to the test as
    // well.
    job.show_image_number = 3;
    zuzovir(job, 2, 1);
    // Output must replace a link found under its name and not be written through it; the file the
    // links point to has to keep its content.
    EXPECT_TRUE(target.intact());
    const task_content c = read_task("SPOT_01.tmp");
    EXPECT_EQ(c.frames, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(std::filesystem::is_symlink("LP_01.tmp"));
    EXPECT_TRUE(file_exists("SHOW_SPOT.cbf"));
}

TEST(ZuzovirJob, UnreadableFramesAreReportedAndSkipped)
{
    qem::testing::temp_dir dir(true);
    write_data_set();
    std::filesystem::remove("f_00002.cbf");
    // A frame of another size must not be scanned from the previous frame's buffer.
    ASSERT_EQ(qem::frames::write_cbf_frame("f_00004.cbf", {}, std::vector<std::int32_t>(32 * 48, 7), 32, 48), 0);
    // Frame 4 is smaller than the detector and frame 5 larger, so both directions of a size
    // mismatch are covered. Both are reported with flag -3, while the removed frame 2 gives -1.
    ASSERT_EQ(qem::frames::write_cbf_frame("f_00005.cbf", {}, std::vector<std::int32_t>(80 * 48, 7), 80, 48), 0);
    // One thread keeps the six frames in a single subtask, so the bad frames really do follow good
    // ones in the same scan.
    zuzovir(small_job(), 1, 1);

    const task_content c = read_task("SPOT_01.tmp");
    // An unreadable frame keeps its place in the task file with a count of zero. Frames 3 and 6,
    // which each come straight after a bad frame, must still yield their full set of pixels.
    ASSERT_EQ(c.pixels.size(), 6u);
    EXPECT_TRUE(c.pixels[1].empty());
    EXPECT_TRUE(c.pixels[3].empty());
    EXPECT_TRUE(c.pixels[4].empty());
    EXPECT_EQ(c.pixels[2].size(), expected_pixels(3, {{1, nx, 1, ny}}).size());
    EXPECT_EQ(c.pixels[5].size(), expected_pixels(6, {{1, nx, 1, ny}}).size());
    const std::string lp = read_text("LP_01.tmp");
    EXPECT_NE(
        lp.find("\n !!! ERROR !!! CANNOT READ IMAGE f_00002.cbf\n               I/O-FLAG  =   -1\n"
                "               DOES FILE EXIST AND HAS \"READ\" ACCESS ?\n\n       2         0           0      -1\n"),
        std::string::npos);
    EXPECT_NE(lp.find("\n       4         0           0      -3\n"), std::string::npos);
    EXPECT_NE(lp.find("\n       5         0           0      -3\n"), std::string::npos);
}

// The job on a disk that takes at most `limit` bytes a file; ends the process with status 0
// when the job ran through, 1 with the message on standard error after a fatal error.
[[noreturn]] void scan_on_full_disk(rlim_t limit, std::int32_t processors)
{
    {
        // The inner block ends the limit before the normal exit. On a fatal error the process
        // leaves from inside the handler, where _Exit runs no destructors and need not flush the
        // streams, hence the explicit flush before it.
        qem::testing::file_size_limit full(limit);
        try {
            zuzovir(small_job(), processors, 1);
        } catch (const qem::fatal_error& e) {
            for (const std::string& l : e.lines()) std::fprintf(stderr, "%s\n", l.c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
    std::_Exit(0);
}

// A full disk while the subtasks write their reports and spot files, on one thread and on
// several: the job ends with the message of the file that could not be written, as a fatal
// error; an exception must never leave the threads of the scan (that would abort the program).
TEST(ZuzovirJobDeathTest, FullDiskEndsTheJobWithTheMessage)
{
    // The threadsafe style starts the test program anew for each death test instead of continuing
    // in a bare fork, which matters because the statement under test starts threads. The new
    // process runs the test from its beginning up to the statement concerned, so it prepares its
    // own directory and data set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::int32_t processors : {1, 4})
        for (const rlim_t limit : {300, 400, 500, 700}) {
            SCOPED_TRACE(::testing::Message() << processors << " processors, " << limit << " bytes a file");
            qem::testing::temp_dir dir(true);
            // The data set is written before the limit applies, so that only the job's own output
            // can hit it.
            write_data_set();
            // Both a run to the end, with status 0, and an abort by an escaped exception would
            // miss the expected exit code of 1.
            EXPECT_EXIT(scan_on_full_disk(limit, processors), ::testing::ExitedWithCode(1),
                        "!!! ERROR !!! CANNOT WRITE ");
        }
}

TEST(ZuzovirJob, BlankFrameNameEndsTheSubtaskScan)
{
    qem::testing::temp_dir dir(true);
    table_set(nx, ny, 0, 1.0, 5000).write();
    // Frames 97, 98 and 99 hold the images of series frames 1, 2 and 3, since f - 96 is what gets
    // rendered. Spots are planted there, so frame 99 must show strong pixels.
    for (std::int32_t f = 97; f <= 99; ++f)
        ASSERT_EQ(qem::frames::write_cbf_frame("f_" + std::to_string(f) + ".cbf", {},
                                               render_frame(nx, ny, f - 96, 5.0, planted()), nx, ny),
                  0);
    zuzovir_job job = small_job();
    // Two question marks leave room for numbers up to 99. Frames 100 and 101 have no name: they
    // stay in the task file with no pixels, but get neither a report line nor an error message,
    // unlike a frame whose file is missing.
    job.name_template = qem::fixed("f_??.cbf", qem::control::text512);
    job.data_range_first = 97;
    job.data_range_last = 101;
    job.spot_range = {{90, 110}};
    zuzovir(job, 1, 1);
    const task_content c = read_task("SPOT_01.tmp");
    EXPECT_EQ(c.frames, (std::vector<std::int32_t>{97, 98, 99, 100, 101}));
    EXPECT_FALSE(c.pixels[2].empty());
    EXPECT_TRUE(c.pixels[3].empty());
    EXPECT_TRUE(c.pixels[4].empty());
    const std::string lp = read_text("LP_01.tmp");
    EXPECT_NE(lp.find("\n      99 "), std::string::npos);
    EXPECT_EQ(lp.find("\n     100 "), std::string::npos);
    EXPECT_EQ(lp.find("!!! ERROR"), std::string::npos);
}

TEST(ZuzovirJob, ControlImageShowsUntrustedAndStrongPixels)
{
    qem::testing::temp_dir dir(true);
    write_data_set();
    // An untrusted pixel in the background table, and a long second template word that is
    // not taken as a format name.
    table_set t(nx, ny, 0, 1.0, 5000);
    // Position 100 counts from zero and is column 37 of row 2. The control image must show it as
    // -3, whatever the frame holds there.
    t.bkginit[100] = -1;
    t.write();
    zuzovir_job job = small_job();
    job.name_template = qem::fixed("f_?????.cbf NOTAFORMAT", qem::control::text512);
    job.show_image_number = 3;
    zuzovir(job, 2, 1);
    std::vector<std::int32_t> show(nx * ny);
    qem::frames::frame_header h;
    ASSERT_EQ(qem::frames::read_cbf_frame(0, "SHOW_SPOT.cbf", show, h), 0);
    std::vector<std::int32_t> frame = render_frame(nx, ny, 3, 5.0, planted());
    frame[100] = -3;
    const task_content c = read_task("SPOT_01.tmp");
    ASSERT_FALSE(c.pixels[2].empty());
    // Strong pixels appear as -1 in the control image, and the remaining pixels keep their
    // measured counts, so the whole image can be compared. The stored index counts from 1, hence
    // the subtraction.
    for (const auto& p : c.pixels[2]) frame[static_cast<std::size_t>(p.index - 1)] = -1;
    EXPECT_EQ(show, frame);
}

TEST(ZuzovirJob, APixelUntrustedInTheBackgroundTableIsNeverStrong)
{
    // A pixel reading 50000 on every frame is strong on every frame, until the background
    // table untrusts it (as INIT untrusts a hot pixel); its neighbours are strong on none.
    const std::size_t hot = 30 * nx + 5;  // (6, 31), away from the planted spots
    for (const bool untrusted : {false, true}) {
        qem::testing::temp_dir dir(true);
        table_set t(nx, ny, 0, 1.0, 5000);
        if (untrusted) t.bkginit[hot] = -3;
        t.write();
        for (std::int32_t f = 1; f <= 6; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "f_%05d.cbf", f);
            std::vector<std::int32_t> frame = render_frame(nx, ny, f, 5.0, planted());
            frame[hot] = 50000;
            ASSERT_EQ(qem::frames::write_cbf_frame(name, {}, frame, nx, ny), 0);
        }
        zuzovir(small_job(), 2, 1);
        const task_content c = read_task("SPOT_01.tmp");
        ASSERT_EQ(c.pixels.size(), 6u);
        int at_hot = 0, beside = 0;
        for (const auto& frame : c.pixels)
            for (const auto& p : frame) {
                const std::size_t k = static_cast<std::size_t>(p.index - 1);
                // Row and column differences are taken as signed numbers, because the unsigned
                // difference for a neighbour to the left or above would wrap round to a huge value
                // instead of -1.
                const long dx = static_cast<long>(k % nx) - static_cast<long>(hot % nx);
                const long dy = static_cast<long>(k / nx) - static_cast<long>(hot / nx);
                at_hot += k == hot;
                beside += k != hot && std::labs(dx) <= 1 && std::labs(dy) <= 1;
            }
        // A trusted hot pixel is found once on each of the six frames. The eight pixels around it
        // must stay out in both runs, so its high count must not make them strong.
        EXPECT_EQ(at_hot, untrusted ? 0 : 6) << (untrusted ? "untrusted" : "trusted");
        EXPECT_EQ(beside, 0) << (untrusted ? "untrusted" : "trusted");
    }
}

struct refused_case {
    std::int32_t processors, task, jobs;
    const char* message;
};

// These calls are refused before any output is opened, unlike the errors of the next test, which
// leave a report behind.
TEST(ZuzovirJob, RefusedCallsWriteNoTaskFiles)
{
    // Task 2 of 1 is out of range, and task 100 is refused even when the job has 100 tasks. Zero
    // jobs is reported as missing images and not as a bad task number, although task 1 exceeds it.
    const refused_case cases[] = {
        {0, 1, 1, " !!! ERROR !!! ILLEGAL NUMBER OF PROCESSORS"},
        {1, 0, 1, " !!! ERROR !!! ILLEGAL TASK NUMBER"},
        {1, 2, 1, " !!! ERROR !!! ILLEGAL TASK NUMBER"},
        {1, 100, 100, " !!! ERROR !!! ILLEGAL TASK NUMBER"},
        {1, 1, 0, " !!! ERROR !!! SPECIFIED DATA IMAGES UNAVAILABLE"},
    };
    for (const refused_case& c : cases) {
        qem::testing::temp_dir dir(true);
        write_data_set(1);
        try {
            zuzovir(small_job(c.jobs), c.processors, c.task);
            ADD_FAILURE() << "no error for task " << c.task;
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.exit_code(), 1);
            EXPECT_EQ(e.lines().front(), c.message);
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().extension(), ".cbf") << entry.path();
    }
}

// A fault introduced after the data set has been written: `change` may alter the job or damage a
// table on disk, and `message` is what must follow the error mark in the report.
struct early_failure {
    const char* what;
    std::function<void(zuzovir_job&)> change;
    const char* message;
};

TEST(ZuzovirJob, EarlyErrorsLeaveTheReportAndAnEmptySpotFile)
{
    // The data range case sets the first frame to 7 while the last stays 6, which leaves an empty
    // range. A table of the wrong size is reported with the same message as one that cannot be
    // read.
    const early_failure cases[] = {
        {"blank template", [](zuzovir_job& j) { j.name_template = qem::fixed("", 512); },
         "ILLEGAL IMAGE-NAME CONSTRUCT"},
        {"data range", [](zuzovir_job& j) { j.data_range_first = 7; }, "SPECIFIED DATA IMAGES UNAVAILABLE"},
        {"gain missing", [](zuzovir_job&) { std::filesystem::remove("GAIN.cbf"); }, "CANNOT READ GAIN.cbf"},
        {"blank of another size",
         [](zuzovir_job&) {
             ASSERT_EQ(qem::frames::write_cbf_frame("BLANK.cbf", {}, std::vector<std::int32_t>(16 * 13, 0), 16, 13), 0);
         },
         "CANNOT READ BLANK.cbf"},
        {"background of another size",
         [](zuzovir_job&) {
             ASSERT_EQ(qem::frames::write_cbf_frame("BKGINIT.cbf", {}, std::vector<std::int32_t>(nx * 47, 0), nx, 47),
                       0);
         },
         "CANNOT READ BKGINIT.cbf"},
    };
    for (const early_failure& c : cases) {
        SCOPED_TRACE(c.what);
        qem::testing::temp_dir dir(true);
        write_data_set(2);
        zuzovir_job job = small_job();
        c.change(job);
        EXPECT_THROW(zuzovir(job, 2, 1), qem::fatal_error);
        EXPECT_NE(read_text("LP_01.tmp").find(std::string(" !!! ERROR !!! ") + c.message), std::string::npos);
        // Existence is checked separately because read_text also returns an empty string for a
        // file that is not there.
        EXPECT_TRUE(file_exists("SPOT_01.tmp"));
        EXPECT_EQ(read_text("SPOT_01.tmp"), "");
    }
}

// Frames that exist but lie outside DATA_RANGE= (or are all excluded) leave nothing to scan;
// the message says which of the two it is.
TEST(ZuzovirJob, SpotRangesOutsideTheDataRangeAreNamed)
{
    const std::string unavailable = " !!! ERROR !!! SPECIFIED DATA IMAGES UNAVAILABLE";
    struct {
        const char* what;
        std::vector<frame_pair> spot_range, exclude;
        std::vector<std::string> message;
    } cases[] = {
        {"after the data range", {{7, 9}}, {},
         {unavailable, "               NO FRAME OF SPOT_RANGE= LIES WITHIN DATA_RANGE=      1      6",
          "               SPOT_RANGE=      7      9",
          "               GIVE SPOT_RANGE= WITHIN DATA_RANGE= (OR WIDEN DATA_RANGE=)."}},
        {"two ranges, both outside", {{7, 8}, {9, 9}}, {},
         {unavailable, "               NO FRAME OF SPOT_RANGE= LIES WITHIN DATA_RANGE=      1      6",
          "               SPOT_RANGE=      7      8", "               SPOT_RANGE=      9      9",
          "               GIVE SPOT_RANGE= WITHIN DATA_RANGE= (OR WIDEN DATA_RANGE=)."}},
        {"all excluded", {{2, 3}}, {{1, 4}},
         {unavailable, "               EVERY FRAME OF SPOT_RANGE= WITHIN DATA_RANGE=      1      6",
          "               IS EXCLUDED BY EXCLUDE_DATA_RANGE=."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qem::testing::temp_dir dir(true);
        // Nine frames are written so that 7, 8 and 9 do exist on disk; the refusal can then come
        // only from the ranges and not from absent files.
        write_data_set(9);
        zuzovir_job job = small_job();
        job.spot_range = c.spot_range;
        job.exclude_data_range = c.exclude;
        try {
            zuzovir(job, 1, 1);
            ADD_FAILURE() << "no error";
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.exit_code(), 1);
            // The lines are compared as a whole, so an additional or misplaced line fails too.
            // With two ranges outside, each is named on a line of its own.
            EXPECT_EQ(e.lines(), c.message);
        }
        const std::string report = read_text("LP_01.tmp");
        for (const std::string& l : c.message) EXPECT_NE(report.find(l + "\n"), std::string::npos) << l;
        EXPECT_EQ(read_text("SPOT_01.tmp"), "");
    }
}

// Size and segment must agree with small_job(), since the pixel numbers in the task files have a
// meaning only for that detector width.
join_parameters join_for_small_job()
{
    join_parameters p;
    p.maximum_strong_pixels = 1500000;
    p.minimum_pixels = 4;
    p.maximum_centroid_offset = 3.0f;
    p.nx = nx;
    p.ny = ny;
    p.segments = {{1, nx, 1, ny}};
    return p;
}

// Joins the files of tasks 1 to `jobs`, which must all have been scanned beforehand, and returns
// the spot list. The report is closed before returning, as callers read ZUZOVIR.LP next.
std::string join_spot_file(std::int32_t jobs, std::int32_t threads = 1)
{
    qem::toolkit::report_sink report("ZUZOVIR.LP");
    join_parameters p = join_for_small_job();
    p.threads = threads;
    join_spot_tasks(report, 0, jobs, p);
    report.close();
    return read_text("SPOT.QEM");
}

// The report from the task's scan up to the times at its end.
std::string report_without_times(const std::string& path)
{
    // The times differ from run to run and are cut off. If either marker is missing the result is
    // empty: a missing start is the largest possible position and fails the first comparison, a
    // missing end is caught by the second.
    const std::string r = read_text(path);
    const std::size_t from = r.find(" *** DEFINITION OF SYMBOLS ***"), to = r.find(" total cpu time used");
    return from < to && to != std::string::npos ? r.substr(from, to - from) : std::string();
}

TEST(ZuzovirJob, SplitIntoTasksAndThreadsGivesTheSameSpotList)
{
    qem::testing::temp_dir dir(true);
    write_data_set();
    // One task on one thread is the reference for all later runs. Each further scan and join
    // overwrites the files of the one before, so the results to compare are kept in strings.
    zuzovir(small_job(), 1, 1);
    const std::string one = join_spot_file(1);
    // Of the five planted spots at least four must be found; the weak one may be lost. Without
    // this, empty lists would count as equal.
    EXPECT_GE(std::count(one.begin(), one.end(), '\n'), 4);

    const std::string one_report = report_without_times("ZUZOVIR.LP");
    // Makes sure the extracted part is not empty, as two reports without the markers would
    // otherwise compare equal.
    EXPECT_NE(one_report.find(" NUMBER OF DIFFRACTION SPOTS SAVED"), std::string::npos);

    // The scan and the join on several threads: the same spot list and report.
    for (std::int32_t threads : {2, 6, 8}) {
        zuzovir(small_job(), threads, 1);
        EXPECT_EQ(join_spot_file(1, threads), one) << threads;
        EXPECT_EQ(report_without_times("ZUZOVIR.LP"), one_report) << threads;
    }

    // Three tasks take two frames each, and all three must have run before the join.
    for (std::int32_t n = 1; n <= 3; ++n) zuzovir(small_job(3), 2, n);
    EXPECT_EQ(join_spot_file(3), one);

    // More tasks than frames: the first tasks have no frame, fail, and leave an empty SPOT
    // file that the join accepts.
    zuzovir_job few = small_job(8);
    // Six frames over eight tasks give blocks of 0, 0, 1, 1, 1, 1, 1 and 1, so tasks 1 and 2 are
    // the ones that must fail.
    for (std::int32_t n = 1; n <= 8; ++n) {
        if (n <= 2)
            EXPECT_THROW(zuzovir(few, 3, n), qem::fatal_error);
        else
            zuzovir(few, 3, n);
    }
    EXPECT_EQ(join_spot_file(8), one);
    // The errors of the two tasks without frames must be carried over into the joined report, even
    // though the spot list is complete.
    const std::string report = read_text("ZUZOVIR.LP");
    EXPECT_NE(report.find(" !!! ERROR !!! SPECIFIED DATA IMAGES UNAVAILABLE"), std::string::npos);
}

}  // namespace
