// locate_frame_file: suffix order, waiting, the "stop" file, decompression and HDF5 conversion into the
// scratch file, names that a shell would interpret, and failures that must not leave an earlier
// frame behind.
#include "frames/frame_lookup.hpp"

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "frames/cbf_reader.hpp"
#include "frames/external_program.hpp"
#include "frames/frame_image.hpp"
#include "frames/frame_reader.hpp"
#include "frames/tests/frames_test_support.hpp"
#include "tests/support/file_size_limit.hpp"
#include "toolkit/error.hpp"

namespace qem::frames {
namespace {

using testing::environment_variable;
using testing::file_exists;
using testing::read_file;
using testing::temp_dir;
using testing::working_directory;
using testing::write_file;
using clock_type = std::chrono::steady_clock;

void compress(const std::string& program, const std::string& from, const std::string& to)
{
    const std::string full = find_program(program);
    ASSERT_FALSE(full.empty()) << program;
    ASSERT_EQ(run_program({full, "-c"}, from, to), 0) << program;
}

void make_executable(const std::string& path, const std::string& script)
{
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

class FrameLookup : public ::testing::Test {
protected:
    temp_dir dir;
    working_directory cwd{dir.path()};
    data_plugin plugin;
    std::string found = "previous";
};

TEST_F(FrameLookup, PlainFilePreferredToCompressedOnes)
{
    write_file("f.cbf", "plain");
    compress("gzip", "f.cbf", "f.cbf.gz");
    compress("xz", "f.cbf", "f.cbf.xz");
    write_file("f.cbf", "newer plain");
    EXPECT_EQ(locate_frame_file(plugin, 0, "  f.cbf  ", "scratch.tmp", found), 0);
    EXPECT_EQ(found, "f.cbf");
    EXPECT_FALSE(file_exists("scratch.tmp")) << "nothing is run for a plain file";
}

TEST_F(FrameLookup, EachSuffixIsExpandedIntoTheScratchFile)
{
    const std::string content = std::string("frame bytes \x00\x01\x02\xff", 16) + std::string(3000, 'q');
    write_file("src", content);
    struct c { std::string suffix; std::string program; };
    const std::vector<c> cases{{".gz", "gzip"}, {".Z", "gzip"}, {".z", "gzip"}, {".bz2", "bzip2"}, {".xz", "xz"}};
    for (const c& k : cases) {
        const std::string name = "frame" + k.suffix;  // the stem itself does not exist
        compress(k.program, "src", "frame" + k.suffix);
        EXPECT_EQ(locate_frame_file(plugin, 0, "frame", "scratch.tmp", found), 0) << k.suffix;
        EXPECT_EQ(found, "scratch.tmp") << k.suffix;
        EXPECT_EQ(read_file("scratch.tmp"), content) << k.suffix;
        std::filesystem::remove(name);
    }
    // A template that ends in a suffix itself is found on the first try and expanded.
    compress("gzip", "src", "given.gz");
    EXPECT_EQ(locate_frame_file(plugin, 0, "given.gz", "scratch.tmp", found), 0);
    EXPECT_EQ(found, "scratch.tmp");
    EXPECT_EQ(read_file("scratch.tmp"), content);
}

TEST_F(FrameLookup, NamesAreNeverSeenByAShell)
{
    const std::vector<std::string> names{"with blanks inside.cbf", "semi;touch pwned;.cbf", "$(touch pwned).cbf",
                                         "`touch pwned`.cbf",      "quote'\"mix.cbf",       "-starts-with-dash.cbf",
                                         "star*and?.cbf"};
    for (const std::string& name : names) {
        write_file("src", "content of " + name);
        compress("gzip", "src", name + ".gz");
        EXPECT_EQ(locate_frame_file(plugin, 0, name, "scratch ; $(x).tmp", found), 0) << name;
        EXPECT_EQ(found, "scratch ; $(x).tmp") << name;
        EXPECT_EQ(read_file(found), "content of " + name) << name;
    }
    EXPECT_FALSE(file_exists("pwned"));
}

TEST_F(FrameLookup, FrameThatAppearsDuringTheWait)
{
    std::thread writer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        write_file("late.cbf.tmp", "late");
        std::filesystem::rename("late.cbf.tmp", "late.cbf");
    });
    const auto t0 = clock_type::now();
    const std::int32_t status = locate_frame_file(plugin, 10, "late.cbf", "scratch.tmp", found);
    const double waited = seconds_since(t0);
    writer.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(found, "late.cbf");
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 5.0);
}

TEST_F(FrameLookup, GivesUpAfterTheWait)
{
    auto t0 = clock_type::now();
    EXPECT_EQ(locate_frame_file(plugin, 0, "never.cbf", "scratch.tmp", found), -1);
    EXPECT_LT(seconds_since(t0), 0.5) << "no wait means a single pass";
    EXPECT_TRUE(found.empty());
    t0 = clock_type::now();
    EXPECT_EQ(locate_frame_file(plugin, 2, "never.cbf", "scratch.tmp", found), -1);
    const double waited = seconds_since(t0);
    EXPECT_GE(waited, 1.9);  // three passes, two sleeps
    EXPECT_LT(waited, 3.5);
    EXPECT_EQ(locate_frame_file(plugin, 0, "    ", "scratch.tmp", found), -1);
}

TEST_F(FrameLookup, AFifoOrADeviceIsNoFrame)
{
    // A FIFO under a frame's name would block the reader for ever: the lookup passes it over,
    // within the wait, and the CBF reader refuses it at once as well.
    ASSERT_EQ(::mkfifo("fifo.cbf", 0600), 0);
    ::symlink("/dev/zero", "zero.cbf");
    for (const char* name : {"fifo.cbf", "zero.cbf"}) {
        const auto t0 = clock_type::now();
        EXPECT_EQ(locate_frame_file(plugin, 1, name, "scratch.tmp", found), -1) << name;
        EXPECT_LT(seconds_since(t0), 3.0) << name;
        std::vector<std::int32_t> image(16);
        frame_header header;
        EXPECT_EQ(read_cbf_frame(0, name, image, header), frame_status::unreadable) << name;
    }
}

TEST_F(FrameLookup, StopFileEndsEveryLookup)
{
    write_file("there.cbf", "x");
    write_file("stop", "");
    EXPECT_EQ(locate_frame_file(plugin, 0, "there.cbf", "scratch.tmp", found), -1);
    EXPECT_EQ(locate_frame_file(plugin, 0, "data_000001.h5", "scratch.tmp", found), -1);
    std::filesystem::remove("stop");

    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        write_file("stop", "");
    });
    const auto t0 = clock_type::now();
    const std::int32_t status = locate_frame_file(plugin, 60, "never.cbf", "scratch.tmp", found);
    const double waited = seconds_since(t0);
    stopper.join();
    EXPECT_EQ(status, -1);
    EXPECT_LT(waited, 5.0);
}

class FrameConversion : public FrameLookup {
protected:
    temp_dir bin;  // holds the stand-in converter, on an absolute PATH entry
    std::string log = bin.file("calls.log");
    environment_variable path{"PATH", bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")};

    // A stand-in for H5ToQem that records its arguments, one per line, then runs `action`.
    void converter(const std::string& action)
    {
        make_executable(bin.file("H5ToQem"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log + "'\n" + action + "\n");
    }
};

TEST_F(FrameConversion, HdfFrameIsConvertedWithMasterNumberAndScratch)
{
    converter("printf 'frame %s' \"$2\" > \"$3\"");
    EXPECT_EQ(locate_frame_file(plugin, 0, " run 1;$(x)_000042.h5 ", "conv.tmp", found), 0);
    EXPECT_EQ(found, "conv.tmp");
    EXPECT_EQ(read_file("conv.tmp"), "frame 000042");
    EXPECT_EQ(read_file(log), "run 1;$(x)_master.h5\n000042\nconv.tmp\n") << "the master file need not exist";
}

TEST_F(FrameConversion, NothingRunsWhileAPluginIsSet)
{
    converter("printf 'frame' > \"$3\"");
    plugin.library = "libplugin.so";
    write_file("src", "abc");
    compress("gzip", "src", "c.cbf.gz");
    EXPECT_EQ(locate_frame_file(plugin, 0, "c.cbf", "scratch.tmp", found), 0);
    EXPECT_EQ(found, "c.cbf.gz");
    EXPECT_EQ(locate_frame_file(plugin, 0, "data_000007.h5", "scratch.tmp", found), 0);
    EXPECT_EQ(found, "data_000007.h5");
    EXPECT_FALSE(file_exists("scratch.tmp"));
    EXPECT_FALSE(file_exists(log));
}

TEST_F(FrameConversion, FailedConversionNeverLeavesTheEarlierFrame)
{
    struct c { std::string name; std::string action; };
    const std::vector<c> cases{
        {"exits with an error", "printf 'half a frame' > \"$3\"; exit 3"},
        {"writes nothing", "exit 0"},
        {"dies by a signal", "printf 'half' > \"$3\"; kill -9 $$"},
    };
    for (const c& k : cases) {
        converter(k.action);
        write_file("scratch.tmp", "the previous frame");
        found = "previous";
        EXPECT_EQ(locate_frame_file(plugin, 0, "d_000001.h5", "scratch.tmp", found), -1) << k.name;
        EXPECT_TRUE(found.empty()) << k.name;
        EXPECT_FALSE(file_exists("scratch.tmp")) << k.name;
    }
    // No converter on PATH: the frame is unreadable, and the scratch file is gone too.
    std::filesystem::remove(bin.file("H5ToQem"));
    write_file("scratch.tmp", "the previous frame");
    EXPECT_EQ(locate_frame_file(plugin, 0, "d_000001.h5", "scratch.tmp", found), -1);
    EXPECT_FALSE(file_exists("scratch.tmp"));
}

TEST_F(FrameConversion, OnlyAPrefixSixDigitsAndH5AreConverted)
{
    converter("printf 'frame' > \"$3\"");
    // Other names ending in ".h5" are plain names: looked for, and never converted.
    for (const char* name : {"x.h5", "d_00001a.h5", "d_master.h5", "d_0000001.h5x"}) {
        EXPECT_EQ(locate_frame_file(plugin, 0, name, "scratch.tmp", found), -1) << name << " does not exist";
        write_file(name, "an HDF5 file of no frame format");
        EXPECT_EQ(locate_frame_file(plugin, 0, name, "scratch.tmp", found), 0) << name;
        EXPECT_EQ(found, name);
        std::vector<std::int32_t> image(16);
        frame_header h;
        std::string format(10, ' ');
        EXPECT_LT(read_any_frame(plugin, 0, found, image, format, h), 0) << name;
        EXPECT_EQ(format, std::string(10, ' ')) << name << " is of no known format";
    }
    EXPECT_FALSE(file_exists(log));
    // A prefix may be empty: the master is then "master.h5".
    EXPECT_EQ(locate_frame_file(plugin, 0, "000003.h5", "scratch.tmp", found), 0);
    EXPECT_EQ(read_file(log), "master.h5\n000003\nscratch.tmp\n");
}

TEST_F(FrameLookup, FailedDecompressionNeverLeavesTheEarlierFrame)
{
    write_file("bad.cbf.xz", "this is not xz data");
    write_file("bad.cbf.bz2", "");  // only the first suffix found counts
    write_file("scratch.tmp", "the previous frame");
    EXPECT_EQ(locate_frame_file(plugin, 0, "bad.cbf", "scratch.tmp", found), -1);
    EXPECT_FALSE(file_exists("scratch.tmp"));

    write_file("src", std::string(10000, 'z'));
    compress("gzip", "src", "cut.cbf.gz");
    const std::string gz = read_file("cut.cbf.gz");
    write_file("cut.cbf.gz", gz.substr(0, gz.size() / 2));
    write_file("scratch.tmp", "the previous frame");
    EXPECT_EQ(locate_frame_file(plugin, 0, "cut.cbf", "scratch.tmp", found), -1);
    EXPECT_FALSE(file_exists("scratch.tmp"));

    // The scratch file must not be the compressed file itself.
    compress("gzip", "src", "self.gz");
    EXPECT_EQ(locate_frame_file(plugin, 0, "self.gz", "self.gz", found), -1);
    EXPECT_TRUE(file_exists("self.gz"));
}

// A compressed frame that cannot be unpacked for lack of space is no missing frame: the lookup
// ends with an error that names the frame and the scratch file, and leaves no partial frame.
TEST_F(FrameLookup, FrameThatCannotBeUnpackedOnAFullDiskIsAnError)
{
    write_file("f.cbf", std::string(200000, 'x'));
    for (const char* program : {"gzip", "bzip2", "xz"}) {
        const std::string suffix = std::string(program) == "gzip" ? ".gz" : std::string(program) == "bzip2" ? ".bz2" : ".xz";
        SCOPED_TRACE(program);
        compress(program, "f.cbf", "g.cbf" + suffix);
        std::vector<std::string> lines;
        {
            qem::testing::file_size_limit full(50000);
            try {
                locate_frame_file(plugin, 0, "g.cbf", "scratch.tmp", found);
                ADD_FAILURE() << "no error";
            } catch (const fatal_error& e) {
                lines = e.lines();
            }
        }
        EXPECT_EQ(lines, (std::vector<std::string>{" !!! ERROR !!! CANNOT UNPACK IMAGE g.cbf" + suffix,
                                                   "               CANNOT WRITE scratch.tmp - FILE SIZE LIMIT EXCEEDED"}));
        EXPECT_FALSE(file_exists("scratch.tmp"));
        // With room enough the same frame is unpacked whole.
        EXPECT_EQ(locate_frame_file(plugin, 0, "g.cbf", "scratch.tmp", found), 0);
        EXPECT_EQ(read_file("scratch.tmp"), std::string(200000, 'x'));
        std::filesystem::remove("g.cbf" + suffix);
    }
}

TEST_F(FrameLookup, ProgramsAreFoundOnAbsolutePathEntriesOnly)
{
    // A decoy gunzip in a relative PATH entry would run whatever lies in the working directory.
    std::filesystem::create_directory("relbin");
    make_executable("relbin/gunzip", "#!/bin/sh\ntouch decoy_ran\ncat\n");
    environment_variable path("PATH", "relbin:.:");
    write_file("src", "abc");
    write_file("r.cbf.gz", "abc");
    EXPECT_EQ(find_program("gunzip"), "");
    EXPECT_EQ(locate_frame_file(plugin, 0, "r.cbf", "scratch.tmp", found), -1);
    EXPECT_FALSE(file_exists("decoy_ran"));
    EXPECT_FALSE(file_exists("scratch.tmp"));
}

// A compressed frame whose decompressor is not on PATH, or cannot be started, is there all the
// same: the lookup fails, but names the program, not the frame, as what is missing.
TEST_F(FrameLookup, DecompressorThatCannotStartIsNamed)
{
    write_file("f.cbf", "plain");
    compress("gzip", "f.cbf", "a.cbf.gz");
    compress("bzip2", "f.cbf", "b.cbf.bz2");
    compress("xz", "f.cbf", "c.cbf.xz");
    std::filesystem::remove("f.cbf");
    const std::string bin = dir.file("bin");
    std::filesystem::create_directory(bin);
    struct missing_case {
        const char* frame;
        const char* file;
        const char* program;
    };
    const missing_case cases[] = {{"a.cbf", "a.cbf.gz", "gunzip"}, {"b.cbf", "b.cbf.bz2", "bunzip2"}, {"c.cbf", "c.cbf.xz", "unxz"}};
    for (const missing_case& c : cases) {
        SCOPED_TRACE(c.frame);
        environment_variable path("PATH", bin);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(locate_frame_file(plugin, 0, c.frame, "scratch.tmp", found), -1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string(" !!! WARNING !!! CANNOT START ") + c.program + " (NOT FOUND ON PATH) TO READ " + c.file + "\n");
        EXPECT_FALSE(file_exists("scratch.tmp"));
    }

    // A gunzip that is found but cannot be executed (no interpreter line, no machine code).
    make_executable(bin + "/gunzip", "not a program\n");
    environment_variable path("PATH", bin);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(locate_frame_file(plugin, 0, "a.cbf", "scratch.tmp", found), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " !!! WARNING !!! CANNOT START " + bin + "/gunzip TO READ a.cbf.gz\n");
    EXPECT_EQ(run_program({bin + "/gunzip"}, "", ""), program_not_started);
}

}  // namespace
}  // namespace qem::frames
