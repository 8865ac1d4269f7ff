// framesum: the summing rule, the reading rules of FRAMESUM.INP, sums of example frames against
// the oracle of CBFlib and numpy (tools/gen_framesum_oracle.py), and qem_par on the sums.
#include "frametools/framesum.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "frames/tests/frames_test_support.hpp"
#include "frametools/tests/frametools_test_support.hpp"
#include "toolkit/error.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::frametools {
namespace {

namespace fs = std::filesystem;
using namespace qem::frametools::testing;

// Tests the summing at three levels: the pixel arithmetic of add_frame and store_sum, the reading
// of FRAMESUM.INP text in process, and the built framesum program on frames in a temporary
// directory. The program tests compare the written pixels with checksums from a stored oracle,
// with the source frames, or with a sum formed in the test. The oracle comparison reads the sums
// through CBFlib, so that the project's own reader does not vouch for its own writer. Refusal and
// failure tests check the message and which files exist or stay unchanged.
TEST(framesum, marks_stay_marked_and_counts_saturate)
{
    constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();
    struct pixel_case {
        std::vector<std::int32_t> values;  // the pixel in the frames of one sum
        std::int32_t expected;
    };
    // Negative values are marks and must not enter the arithmetic: {100, -3, 100} gives -3 and not
    // 197. The true sum of {top, top, 7} is 4294967301, which does not fit into 32 bits and is
    // stored as 2147483647.
    const pixel_case cases[] = {
        {{5, 7, 0}, 12},
        {{100, -3, 100}, -3},  // a mark plus counts is no count
        {{100, 100, -3}, -3},
        {{-1, -3}, -3},        // the last mark counts
        {{-3, -1, 50}, -1},
        {{-3, -3, -3}, -3},
        {{top, top, 7}, top},  // saturated, not wrapped
        {{top, -3}, -3},
    };
    // All cases side by side as the pixels of one frame.
    const std::size_t n = std::size(cases);
    // The running sum is 64 bits wide and starts at zero; store_sum brings it down to the 32 bits
    // of a frame.
    std::vector<std::int64_t> sum(n, 0);
    // Frame f takes the f-th value of every case, so frame 0 is 5, 100, 100, -1, -3, -3, top, top.
    // The bound 3 is the length of the longest list; values beyond it would be left out without
    // notice, so it has to grow with the table.
    for (std::size_t f = 0; f < 3; ++f) {
        std::vector<std::int32_t> frame(n, 0);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i)
            if (f < cases[i].values.size()) frame[i] = cases[i].values[f], any = true;
        // A frame beyond a case's list adds 0 there: no mark, no count.
        if (any) add_frame(sum, frame);
    }
    std::vector<std::int32_t> out(n);
    store_sum(sum, out);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], cases[i].expected) << "case " << i;
}

// Runs the reader on a text as if it were the input file and returns the parsed value, whether the
// reader failed, and what it printed. A null text stands for a file that cannot be read.
read_outcome<framesum_input> read_text(const char* text)
{
    return read_captured<framesum_input>(text, [](std::FILE* f) {
        toolkit::report_sink out;
        return read_framesum_input(f, out);
    });
}

TEST(framesum, input_file)
{
    // DATA_RANGE= occurs twice with different values to show which one is kept. NX= and NY= share
    // its first line, one with and one without a blank before the value, and both stay in force
    // when the range is replaced.
    const auto r = read_text("! a comment line\n"
                                     "\n"
                                     "NAME_TEMPLATE_OF_DATA_FRAMES= img_????.cbf CBF ! the frames\n"
                                     " DATA_RANGE= 1 25  NX=100 NY= 50\n"
                                     "NAME_TEMPLATE_OF_OUTPUT_FRAMES= sum_??.cbf\n"
                                     "NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME= 10\n"
                                     "DATA_RANGE= 3 30\n");
    ASSERT_FALSE(r.failed) << r.console;
    EXPECT_EQ(r.value.data_template, "img_????.cbf");
    // The format is padded with blanks to ten characters, so a comparison with plain "CBF" would
    // fail.
    EXPECT_EQ(r.value.format, "CBF       ");
    EXPECT_EQ(r.value.output_template, "sum_??.cbf");
    EXPECT_EQ(r.value.first, 3);  // the last occurrence counts
    EXPECT_EQ(r.value.last, 30);
    EXPECT_EQ(r.value.nx, 100);
    EXPECT_EQ(r.value.ny, 50);
    EXPECT_EQ(r.value.per_output, 10);
    EXPECT_FALSE(r.value.library);
    // The lines are echoed up to their comment; blank ones are skipped.
    EXPECT_EQ(r.console, " NAME_TEMPLATE_OF_DATA_FRAMES= img_????.cbf CBF\n"
                         "  DATA_RANGE= 1 25  NX=100 NY= 50\n"
                         " NAME_TEMPLATE_OF_OUTPUT_FRAMES= sum_??.cbf\n"
                         " NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME= 10\n"
                         " DATA_RANGE= 3 30\n");

    const auto lib = read_text("NAME_TEMPLATE_OF_DATA_FRAMES= x_??????.h5 CBF LIB= /opt/plugin.so\nDATA_RANGE=1 2\n");
    ASSERT_FALSE(lib.failed) << lib.console;
    EXPECT_EQ(lib.value.library.value_or(""), "/opt/plugin.so");
    // Naming a library overrides the format: the line says CBF, and GENERIC is stored.
    EXPECT_EQ(lib.value.format, "GENERIC   ");

    struct bad {
        const char* text;
        const char* message;
    };
    const char* const keyword = "  !!! ERROR !!! ILLEGAL KEYWORD OR PARAMETER VALUE\n";
    const char* const range = "  !!! ERROR !!! ILLEGAL OR MISSING \"DATA_RANGE=\"\n";
    // The cases with the keyword message hold a line that is wrong in itself. The others hold good
    // lines that make no usable job together: no range, no template, or no complete sum. The range
    // 1 10 has ten frames, so 11 per output gives 10 / 11 = 0 sums; 2147483647 tries the same at
    // the limit of a 32-bit int.
    const bad cases[] = {
        {"DATA_RANGE= 1 10 SECONDS= 5\n", keyword},  // an "=" of no keyword
        {"DATA_RANGE= 0 10\n", keyword},
        {"DATA_RANGE= 10 1\n", keyword},
        {"DATA_RANGE= 10\n", keyword},
        {"NX= 12.5\n", keyword},
        {"NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME= 0\n", keyword},
        {"NAME_TEMPLATE_OF_DATA_FRAMES= x\n", keyword},
        {"NAME_TEMPLATE_OF_OUTPUT_FRAMES=\n", keyword},
        {"LIB=\n", keyword},
        {"NAME_TEMPLATE_OF_DATA_FRAMES= img_????.cbf\n", range},
        {"DATA_RANGE= 1 10\n", "  !!! ERROR !!! ILLEGAL FRAME-NAME TEMPLATE\n"},
        // No complete sum: nothing would be written.
        {"NAME_TEMPLATE_OF_DATA_FRAMES= img_????.cbf\nDATA_RANGE= 1 10\n"
         "NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME= 2147483647\n",
         "  !!! ERROR !!! DATA_RANGE= HOLDS FEWER FRAMES THAN NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME=\n"},
        {"NAME_TEMPLATE_OF_DATA_FRAMES= img_????.cbf\nDATA_RANGE= 1 10\n"
         "NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME= 11\n",
         "  !!! ERROR !!! DATA_RANGE= HOLDS FEWER FRAMES THAN NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME=\n"},
    };
    for (const bad& c : cases) {
        const auto b = read_text(c.text);
        EXPECT_TRUE(b.failed) << c.text;
        const std::string console = b.console;
        // Only the end is compared, because echoed lines may come before the message. The size is
        // tested first, since the unsigned subtraction would wrap for a console text shorter than
        // the message.
        EXPECT_TRUE(console.size() >= std::string(c.message).size() &&
                    console.substr(console.size() - std::string(c.message).size()) == c.message)
            << c.text << console;
    }
    // No line was read, so here the whole console text is the message.
    const auto missing = read_text(nullptr);
    EXPECT_TRUE(missing.failed);
    EXPECT_EQ(missing.console, "  !!! ERROR !!! CANNOT READ FRAMESUM.INP\n");
}

// The oracle of tools/gen_framesum_oracle.py: per output frame its checksums and sample pixels.
struct oracle_frame {
    std::int32_t nx = 0, ny = 0;
    // The plain sum stays the same when pixels change places; the two weighted sums depend on the
    // position and show it. negative counts the pixels below zero.
    std::int64_t sum = 0, wsum1 = 0, wsum2 = 0, negative = 0, max = 0;
    std::map<std::size_t, std::int32_t> pixels;
};

// A "frame" line gives the output number, size and checksums, a "pixel" line the output number,
// index and value; lines of another kind are skipped. Either kind creates the entry of its number
// when needed, so their order does not matter. A file that cannot be opened gives an empty map,
// which the caller has to check for.
std::map<int, oracle_frame> read_oracle()
{
    std::map<int, oracle_frame> frames;
    std::ifstream in(std::string(QEM_TEST_DATA) + "/framesum_example.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        int number = 0;
        s >> kind >> number;
        if (kind == "frame") {
            oracle_frame& f = frames[number];
            s >> f.nx >> f.ny >> f.sum >> f.wsum1 >> f.wsum2 >> f.negative >> f.max;
        } else if (kind == "pixel") {
            std::size_t i = 0;
            std::int32_t v = 0;
            s >> i >> v;
            frames[number].pixels[i] = v;
        }
    }
    return frames;
}

// Recomputes the checksums from the written file; the formulas must stay those behind the stored
// numbers. A fatal assertion leaves only this function, and the calling test goes on with its next
// step.
void expect_oracle(const std::string& path, const oracle_frame& want)
{
    // The summed frame as CBFlib reads it.
    const frames::testing::cbflib_image got = frames::testing::cbflib_read(path);
    ASSERT_EQ(got.status, 0) << path;
    ASSERT_EQ(got.nx, std::size_t(want.nx));
    ASSERT_EQ(got.ny, std::size_t(want.ny));
    oracle_frame f;
    // Starting from 0 would give a wrong maximum for an image with negative pixels only.
    f.max = std::numeric_limits<std::int64_t>::min();
    for (std::size_t k = 0; k < got.pixels.size(); ++k) {
        const std::int64_t v = got.pixels[k];
        f.sum += v;
        f.wsum1 += v * std::int64_t(k + 1);
        // The second weight jumps between neighbours where the first grows by one: pixel 8 has
        // weight 63353, and pixel 9 has 71271 - 65537 + 1 = 5735. Errors that cancel under one
        // weighting are unlikely to cancel under both.
        f.wsum2 += v * std::int64_t((k * 7919) % 65537 + 1);
        f.negative += v < 0;
        f.max = std::max(f.max, v);
    }
    EXPECT_EQ(f.sum, want.sum) << path;
    EXPECT_EQ(f.wsum1, want.wsum1) << path;
    EXPECT_EQ(f.wsum2, want.wsum2) << path;
    EXPECT_EQ(f.negative, want.negative) << path;
    EXPECT_EQ(f.max, want.max) << path;
    // The sizes were found equal above, so an index from the oracle lies inside the image. The
    // first wrong pixel ends the loop, which keeps a failure report short.
    for (const auto& [i, v] : want.pixels) ASSERT_EQ(got.pixels[i], v) << path << " pixel " << i;
}

// Starts without frames: each test puts in the ones it needs, under names that fit its templates,
// and then calls run() once or several times in the same directory.
class framesum_run : public ::testing::Test {
protected:
    // The example frames 1..frames, gzip-compressed as the example holds them.
    void copy_example(int frames)
    {
        for (int k = 1; k <= frames; ++k) {
            char name[32];
            // Number 7 gives frame_00007.cbf.gz, 18 characters, which fits the buffer with its
            // closing null.
            std::snprintf(name, sizeof name, "frame_%05d.cbf.gz", k);
            fs::copy_file(fs::path(QEM_SOURCE_DIR) / "example" / name, dir / name);
        }
    }
    // Replaces the FRAMESUM.INP of an earlier run in the same test, while frames and outputs of
    // that run stay in the directory.
    qem::testing::run_result run(const std::string& input)
    {
        dir.write("FRAMESUM.INP", input);
        return run_program(dir.path(), built_program("framesum"));
    }
    temp_dir dir;
};

TEST_F(framesum_run, sums_of_ten_equal_the_oracle_and_qem_par_reads_them)
{
    copy_example(25);
    dir.write("tmp.keep", "");
    // The template has no .gz although the files on disk do, so each frame must be found under its
    // compressed name. 25 frames at 10 per output make 25 / 10 = 2 sums, with five frames left
    // over.
    const auto r = run("NAME_TEMPLATE_OF_DATA_FRAMES= frame_?????.cbf\n"
                       "NAME_TEMPLATE_OF_OUTPUT_FRAMES= sum_??.cbf\n"
                       "DATA_RANGE= 1 25\n"
                       "NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME= 10\n");
    ASSERT_EQ(r.status, 0) << r.output;
    // Frames 21-25 are read but make no output frame; output frames are numbered 1, 2.
    EXPECT_NE(r.output.find(" ***** FRAMESUM ***** (VERSION Jan 19, 2025  BUILT=20250327)  "), std::string::npos);
    EXPECT_NE(r.output.find("\n Merge Images and Convert to CBF-Format\n\n Input parameters from file FRAMESUM.INP\n\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("\n   0 frame_00001.cbf\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n   0 frame_00025.cbf\n"), std::string::npos);
    // The order matters here: a sum is written right after its tenth frame and before the eleventh
    // is read.
    EXPECT_NE(r.output.find("\n   0 frame_00010.cbf\n   0 sum_01.cbf\n   0 frame_00011.cbf\n"), std::string::npos);
    EXPECT_NE(r.output.find("\n   0 sum_02.cbf\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "sum_03.cbf"));
    EXPECT_FALSE(fs::exists(dir / "tmp")) << "the scratch file it created is deleted";

    const std::map<int, oracle_frame> oracle = read_oracle();
    // Guards the two at() calls, which would throw for a missing entry.
    ASSERT_EQ(oracle.size(), 2u);
    expect_oracle((dir / "sum_01.cbf").string(), oracle.at(1));
    expect_oracle((dir / "sum_02.cbf").string(), oracle.at(2));

    // qem_par reads the sums as frames of 5 degrees, with distortion tables of warpmap.
    dir.write("WARPMAP.INP", "NX=512 NY=512 EPS=1.0\n");
    // Must run before qem_par, because the QEM.INP written below names the tables. NX and NY are
    // the size of the summed frames.
    ASSERT_EQ(run_program(dir.path(), built_program("warpmap")).status, 0);
    std::ifstream example(fs::path(QEM_SOURCE_DIR) / "example/QEM.INP");
    std::ostringstream qem;
    qem << "JOB= RIRERA INIT\n";
    std::string line;
    while (std::getline(example, line)) {
        // rfind with position 0 matches only at the start of the line, so a keyword behind a blank
        // or further along is copied unchanged. The ranges shrink to the two sums, and the
        // oscillation range of a frame has to cover the ten frames added into it.
        if (line.rfind("NAME_TEMPLATE_OF_DATA_FRAMES=", 0) == 0) line = "NAME_TEMPLATE_OF_DATA_FRAMES= sum_??.cbf CBF";
        if (line.rfind("DATA_RANGE=", 0) == 0) line = "DATA_RANGE= 1 2";
        if (line.rfind("BACKGROUND_RANGE=", 0) == 0) line = "BACKGROUND_RANGE= 1 2";
        if (line.rfind("SPOT_RANGE=", 0) == 0) line = "SPOT_RANGE= 1 2";
        if (line.rfind("OSCILLATION_RANGE=", 0) == 0) line = "OSCILLATION_RANGE= 5.0";
        qem << line << "\n";
    }
    qem << "X-GEO_CORR= X-warpmap.cbf\nY-GEO_CORR= Y-warpmap.cbf\n";
    dir.write("QEM.INP", qem.str());
    const auto q = run_program(dir.path(), built_program("qem_par"));
    ASSERT_EQ(q.status, 0) << q.output;
    EXPECT_TRUE(fs::exists(dir / "BKGINIT.cbf")) << q.output;
    EXPECT_TRUE(fs::exists(dir / "GAIN.cbf"));
    const std::string init = dir.read("INIT.LP");
    EXPECT_NE(init.find(" NAME=sum_??.cbf CBF"), std::string::npos) << init;
    // Both summed frames were read: a positive number of sampling points on each.
    for (const char* frame : {"\n       1  ", "\n       2  "}) {
        // The pattern begins with the line break, so the frame number is matched only at the start
        // of a row, and at + 1 below is the first character of that row.
        const std::size_t at = init.find(frame);
        ASSERT_NE(at, std::string::npos) << frame << init;
        const std::string row = init.substr(at + 1, init.find('\n', at + 1) - at - 1);
        // The last word of the row is the number of points. The row must not end in a blank, since
        // stol throws on an empty text.
        EXPECT_GT(std::stol(row.substr(row.find_last_of(' ') + 1)), 0) << row;
    }
    // RIRERA took the tables of warpmap.
    EXPECT_NE(dir.read("RIRERA.LP").find(" X-GEO_CORR= X-warpmap.cbf"), std::string::npos);
    // The exit status was tested above; the reports are searched as well, so that an error noted
    // only there is not missed.
    EXPECT_EQ(init.find("!!! ERROR"), std::string::npos) << init;
    EXPECT_EQ(dir.read("RIRERA.LP").find("!!! ERROR"), std::string::npos);
}

TEST_F(framesum_run, plain_frames_keep_a_scratch_file_it_did_not_create)
{
    for (int k = 1; k <= 3; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "f_%d.cbf", k);
        example_frame(dir.path(), k, name);
    }
    // In the test before, tmp had to be gone after the run. Here the same name exists beforehand,
    // and its contents must survive.
    dir.write("tmp", "the user's own file");
    // The number of frames per output is not given, so each frame makes its own output, numbered
    // like the frame.
    const auto r = run("NAME_TEMPLATE_OF_DATA_FRAMES= f_?.cbf CBF NX= 512 NY= 512\n"
                       "NAME_TEMPLATE_OF_OUTPUT_FRAMES= s_?.cbf\nDATA_RANGE= 1 3\n");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(dir.read("tmp"), "the user's own file");
    // One frame per output: the frame itself, in the system's CBF layout, same numbering.
    for (int k = 1; k <= 3; ++k) {
        frames::frame_header a, b;
        // The headers a and b are only filled in by the reader; the comparison is between the
        // pixels.
        EXPECT_EQ(read_frame(dir / ("s_" + std::to_string(k) + ".cbf"), a),
                  read_frame(dir / ("f_" + std::to_string(k) + ".cbf"), b))
            << k;
    }
}

TEST_F(framesum_run, hdf5_data_set_by_converter_and_by_plugin)
{
    fs::create_directories(dir / "h5");
    example_frame(dir.path(), 1, "a.cbf");
    example_frame(dir.path(), 2, "b.cbf");
    const auto w = run_program(dir.path(), "/usr/bin/python3",
                               "'" + std::string(QEM_SOURCE_DIR) + "/tools/write_hdf5_data_set.py' h5/x_ a.cbf b.cbf");
    ASSERT_EQ(w.status, 0) << w.output;
    frames::frame_header h;
    const frames::frame_image a = read_frame(dir / "a.cbf", h), b = read_frame(dir / "b.cbf", h);
    // The data set marks the pixels negative in its first frame; they stay marked in the sum.
    frames::frame_image expected(a.size());
    // A pixel of -1 and 40 is expected as untrusted_pixel, one of 12 and 40 as 52. The formula
    // holds only if no pixel is negative in the second frame alone, since a mark would then win
    // over the sum.
    for (std::size_t i = 0; i < a.size(); ++i) expected[i] = a[i] < 0 ? frames::untrusted_pixel : a[i] + b[i];

    environment_variable path("PATH", path_with_programs());
    const std::string common = "NAME_TEMPLATE_OF_DATA_FRAMES= h5/x_??????.h5\nDATA_RANGE= 1 2\n"
                               "NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME= 2\n";
    // The two runs write under different names, so the second cannot hide a fault of the first,
    // and both results are compared at the end.
    const auto converted = run(common + "NAME_TEMPLATE_OF_OUTPUT_FRAMES= c_?.cbf\n");
    ASSERT_EQ(converted.status, 0) << converted.output;
    EXPECT_FALSE(fs::exists(dir / "tmp"));
    const auto plugin = run(common + "NAME_TEMPLATE_OF_OUTPUT_FRAMES= p_?.cbf\nLIB= " +
                            built_program("libqem_h5plugin.so") + "\n");
    ASSERT_EQ(plugin.status, 0) << plugin.output;
    for (const char* out : {"c_1.cbf", "p_1.cbf"}) EXPECT_EQ(read_frame(dir / out, h), expected) << out;
}

TEST_F(framesum_run, failures)
{
    example_frame(dir.path(), 1, "f_1.cbf");
    example_frame(dir.path(), 2, "f_2.cbf");
    dir.write("f_3.cbf", "no frame");
    struct failure {
        const char* input;
        const char* tail;  // the end of the output
        bool written;      // sum_1.cbf was written before the error
    };
    // In the first case two good frames are written before f_3.cbf fails, and finished outputs
    // stay. The second begins at frame 2, and a single-frame output keeps its frame's number, so
    // no s_1.cbf is expected. A frame that cannot be read or has the wrong size shows -3, an
    // output that cannot be written -1. In the last case the number 10 has two digits for a single
    // "?".
    const failure cases[] = {
        {"NAME_TEMPLATE_OF_DATA_FRAMES= f_?.cbf\nNAME_TEMPLATE_OF_OUTPUT_FRAMES= s_?.cbf\nDATA_RANGE= 1 3\n",
         "   0 s_2.cbf\n  -3 f_3.cbf\n !!! ERROR !!! CANNOT READ FILE\n", true},
        {"NAME_TEMPLATE_OF_DATA_FRAMES= f_?.cbf\nNAME_TEMPLATE_OF_OUTPUT_FRAMES= s_?.cbf\nDATA_RANGE= 2 4\n",
         "  -3 f_3.cbf\n !!! ERROR !!! CANNOT READ FILE\n", false},
        // A frame whose size is not that of the sum is not summed.
        {"NAME_TEMPLATE_OF_DATA_FRAMES= f_?.cbf CBF\nNX= 512 NY= 256\nNAME_TEMPLATE_OF_OUTPUT_FRAMES= s_?.cbf\n"
         "DATA_RANGE= 1 2\n",
         "  -3 f_1.cbf\n !!! ERROR !!! CANNOT READ FILE\n", false},
        {"NAME_TEMPLATE_OF_DATA_FRAMES= f_?.cbf\nNAME_TEMPLATE_OF_OUTPUT_FRAMES= nodir/s_?.cbf\nDATA_RANGE= 1 1\n",
         "  -1 nodir/s_1.cbf\n !!! ERROR !!! CANNOT WRITE OUTPUT FILE\n", false},
        {"NAME_TEMPLATE_OF_DATA_FRAMES= f_?.cbf\nNAME_TEMPLATE_OF_OUTPUT_FRAMES= s_?.cbf\nDATA_RANGE= 10 11\n",
         "  !!! ERROR !!! ILLEGAL FRAME-NAME TEMPLATE\n", false},
    };
    for (const failure& c : cases) {
        // Only s_1.cbf is checked for presence, so only this one must not be left over from the
        // case before.
        fs::remove(dir / "s_1.cbf");
        const auto r = run(c.input);
        EXPECT_EQ(r.status, 1) << c.input;
        const std::string tail = c.tail;
        EXPECT_TRUE(r.output.size() >= tail.size() && r.output.substr(r.output.size() - tail.size()) == tail)
            << c.input << r.output;
        EXPECT_EQ(fs::exists(dir / "s_1.cbf"), c.written) << c.input;
    }
}

// Output frames may replace no data frame, under whatever spelling of its name, and nothing but
// a regular file; the refusal comes before any frame is written.
TEST_F(framesum_run, outputs_that_would_replace_data_frames_or_devices_are_refused)
{
    copy_example(3);
    // The frames are unpacked so that their names on disk are those the templates produce; with
    // the .gz files alone, an output frame_00001.cbf would be a new name.
    ASSERT_EQ(run_program(dir.path(), "gunzip", "frame_00001.cbf.gz frame_00002.cbf.gz frame_00003.cbf.gz").status, 0);
    std::vector<std::string> frames;
    for (int k = 1; k <= 3; ++k) frames.push_back(dir.read("frame_0000" + std::to_string(k) + ".cbf"));
    // Named so that the template pipe_?.cbf meets it at its first output.
    ASSERT_EQ(::mkfifo((dir / "pipe_1.cbf").c_str(), 0600), 0);
    struct refused {
        const char* output_template;
        int per_output;
        const char* message;
    };
    const refused cases[] = {
        {"frame_?????.cbf", 1, "OUTPUT FILE frame_00001.cbf IS THE SAME FILE AS frame_00001.cbf"},
        {"./frame_?????.cbf", 3, "OUTPUT FILE ./frame_00001.cbf IS THE SAME FILE AS frame_00001.cbf"},
        // Another template whose names meet those of the data frames.
        {"frame_0????.cbf", 1, "OUTPUT FILE frame_00001.cbf IS THE SAME FILE AS frame_00001.cbf"},
        {"pipe_?.cbf", 1, "OUTPUT FILE pipe_1.cbf IS NOT A REGULAR FILE"},
    };
    for (const refused& c : cases) {
        const auto r = run("NAME_TEMPLATE_OF_DATA_FRAMES= frame_?????.cbf\nNAME_TEMPLATE_OF_OUTPUT_FRAMES= " +
                           std::string(c.output_template) + "\nDATA_RANGE= 1 3\n" +
                           "NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME= " + std::to_string(c.per_output) + "\n");
        EXPECT_EQ(r.status, 1) << c.output_template << "\n" << r.output;
        EXPECT_NE(r.output.find("!!! ERROR !!! " + std::string(c.message) + "\n"), std::string::npos)
            << c.output_template << "\n" << r.output;
        EXPECT_EQ(r.output.find("   0 frame_00001.cbf"), std::string::npos) << "no frame is read first";
        // All three frames are compared, because with one frame per output each of them has an
        // output of its own name.
        for (int k = 1; k <= 3; ++k) EXPECT_EQ(dir.read("frame_0000" + std::to_string(k) + ".cbf"), frames[k - 1]);
        EXPECT_TRUE(fs::is_fifo(dir / "pipe_1.cbf"));
    }
    // Outputs of their own names are written.
    const auto r = run("NAME_TEMPLATE_OF_DATA_FRAMES= frame_?????.cbf\nNAME_TEMPLATE_OF_OUTPUT_FRAMES= frame_?????.sum\n"
                       "DATA_RANGE= 1 3\n");
    EXPECT_EQ(r.status, 0) << r.output;
    // The last number of the range shows that the run went through to its end. Only the suffix
    // differs from the data template, so a similar name alone is no ground for refusal.
    EXPECT_TRUE(fs::is_regular_file(dir / "frame_00003.sum"));
}

}  // namespace
}  // namespace qem::frametools
