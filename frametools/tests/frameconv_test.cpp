// frameconv: the input line, conversion of plain, compressed, SMV and HDF5 frames pixel for
// pixel, the refusal of an output that is the input, and file names that no shell may see.
#include "frametools/frameconv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "frametools/tests/frametools_test_support.hpp"
#include "toolkit/error.hpp"

namespace qem::frametools {
namespace {

namespace fs = std::filesystem;
using namespace qem::frametools::testing;

// Checks the line parser in process and the built frameconv program from outside. The first test
// hands literal lines to the parser; the others share a fixture that puts one example CBF frame
// into a temporary directory, keeps its decoded pixels as the reference and runs the program there
// with one line of input. Results are judged by exit status, printed text and decoded output
// pixels. The refusal tests also look at the files on disk after the run, since the message alone
// would not show that they were left as they were.
TEST(frameconv, input_line)
{
    // Either error is null and both names are set, or error is set and the other expectations are
    // null and never compared.
    struct line_case {
        const char* line;
        const char* input;
        const char* output;
        const char* library;  // null: no LIB=
        const char* error;    // the message, null when the line is accepted
    };
    // LIB= may stand before, between or after the two names, and blanks may separate it from its
    // value. It does not count as a name: "LIB=/p/lib.so a.cbf" has an input but no output, and is
    // refused like a line with one word.
    const line_case cases[] = {
        {"frame_0001.img out.cbf", "frame_0001.img", "out.cbf", nullptr, nullptr},
        {"  a.cbf   b.cbf  c.cbf", "a.cbf", "b.cbf", nullptr, nullptr},  // the third word is ignored
        {"a.cbf b.cbf ! c.cbf", "a.cbf", "b.cbf", nullptr, nullptr},
        {"LIB=/p/lib.so data_000001.h5 out.cbf", "data_000001.h5", "out.cbf", "/p/lib.so", nullptr},
        {"data_000001.h5 LIB= /p/lib.so out.cbf", "data_000001.h5", "out.cbf", "/p/lib.so", nullptr},
        {"data_000001.h5 out.cbf LIB=/p/lib.so", "data_000001.h5", "out.cbf", "/p/lib.so", nullptr},
        {"frame_0001.img", nullptr, nullptr, nullptr, "  !!! ERROR !!! Input file not specified\n"},
        {"", nullptr, nullptr, nullptr, "  !!! ERROR !!! Input file not specified\n"},
        {"a.cbf ! b.cbf", nullptr, nullptr, nullptr, "  !!! ERROR !!! Input file not specified\n"},
        {"a.cbf b.cbf LIB=", nullptr, nullptr, nullptr, "  !!! ERROR !!! Unknown input file format\n"},
        {"LIB=/p/lib.so a.cbf", nullptr, nullptr, nullptr, "  !!! ERROR !!! Input file not specified\n"},
    };
    for (const line_case& c : cases) {
        ::testing::internal::CaptureStdout();
        // Records only that the parser threw; the message itself is taken from the captured
        // standard output.
        std::string error;
        frameconv_request r;
        try {
            r = parse_frameconv_line(c.line);
        } catch (const fatal_error& e) {
            EXPECT_EQ(e.exit_code(), 1);
            error = "failed";
        }
        // Text still in the stdio buffer has to reach the captured descriptor before the capture
        // ends.
        std::fflush(stdout);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // When the parser throws, r keeps its default values, so there is nothing to compare in
        // it.
        if (c.error) {
            EXPECT_EQ(out, c.error) << c.line;
            EXPECT_EQ(error, "failed") << c.line;
            continue;
        }
        EXPECT_EQ(error, "") << c.line;
        EXPECT_EQ(r.input, c.input) << c.line;
        EXPECT_EQ(r.output, c.output) << c.line;
        // Presence is compared on its own, so a missing library fails here and is not dereferenced
        // below.
        EXPECT_EQ(r.library.has_value(), c.library != nullptr) << c.line;
        if (c.library && r.library) {
            EXPECT_EQ(*r.library, c.library) << c.line;
        }
    }
}

// Holds src.cbf and its decoded image. gtest builds a new fixture object for each test, so every
// test starts from its own dir and may delete or rename files in it.
class frameconv_run : public ::testing::Test {
protected:
    void SetUp() override
    {
        example_frame(dir.path(), 1, "src.cbf");
        source = read_frame(dir / "src.cbf", source_header);
        ASSERT_EQ(source_header.nx, 512);
        // An empty reference would equal an empty output and let the pixel comparisons pass; a
        // fatal failure here keeps the test body from running.
        ASSERT_FALSE(source.empty());
    }
    // Runs the program in the fixture's directory unless another one is given. The names in the
    // line are relative to that directory.
    qem::testing::run_result convert(const std::string& line, const fs::path& where = {})
    {
        return run_program(where.empty() ? dir.path() : where, built_program("frameconv"), "", line + "\n");
    }
    // The output as the system reads it back, and that it is a CBF frame.
    frames::frame_image output(const fs::path& path)
    {
        frames::frame_header h;
        frames::frame_image image = read_frame(path, h);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(h.nx, source_header.nx);
        EXPECT_EQ(h.ny, source_header.ny);
        return image;
    }
    temp_dir dir;
    frames::frame_header source_header;
    frames::frame_image source;
};

TEST_F(frameconv_run, plain_and_compressed_frames_convert_pixel_for_pixel)
{
    struct compression {
        const char* suffix;
        const char* command;  // compresses src.cbf to standard output
    };
    // The .Z file holds gzip data under that suffix, so the case is about finding the name and not
    // about another compression format. With the empty suffix both names tried below are "in".
    const compression cases[] = {
        {"", "cat src.cbf"},
        {".gz", "gzip -c src.cbf"},
        {".Z", "gzip -c src.cbf"},
        {".bz2", "bzip2 -c src.cbf"},
        {".xz", "xz -c src.cbf"},
    };
    for (const compression& c : cases) {
        const std::string name = std::string("in") + c.suffix;
        ASSERT_EQ(run_program(dir.path(), "sh", "-c '" + std::string(c.command) + " > " + name + "'").status, 0);
        // Found under the name given and under the name without the suffix.
        for (const std::string& given : {name, std::string("in")}) {
            // Without this, a run that writes nothing would pass on the output of the run before.
            fs::remove(dir / "out.cbf");
            const auto r = convert(given + " out.cbf");
            EXPECT_EQ(r.status, 0) << given << ": " << r.output;
            EXPECT_EQ(r.output, "") << given;
            EXPECT_EQ(output(dir / "out.cbf"), source) << given;
            const std::string text = dir.read("out.cbf");
            EXPECT_EQ(text.find("Pixel_size"), std::string::npos) << "no header lines of the source";
        }
        // A file left here would also answer to the bare name "in" in the next case and hide a
        // failure there.
        fs::remove(dir / name);
    }
}

TEST_F(frameconv_run, smv_frame)
{
    fs::copy_file(fs::path(QEM_SOURCE_DIR) / "frames/tests/data/smv_le16_50x30.img", dir / "f.img");
    frames::frame_header h;
    const frames::frame_image smv = read_frame(dir / "f.img", h);
    ASSERT_EQ(h.nx, 50);
    ASSERT_EQ(run_program(dir.path(), "gzip", "-k f.img").status, 0);
    // gzip -k kept the plain file; with it moved away, f.img can only be met by f.img.gz.
    fs::rename(dir / "f.img", dir / "g.img");
    const auto r = convert("f.img out.cbf");  // found as f.img.gz
    ASSERT_EQ(r.status, 0) << r.output;
    // Read directly and not through output(), which expects the size of src.cbf.
    frames::frame_header oh;
    EXPECT_EQ(read_frame(dir / "out.cbf", oh), smv);
    EXPECT_EQ(oh.nx, 50);
    EXPECT_EQ(oh.ny, 30);
}

TEST_F(frameconv_run, hdf5_frame_by_converter_and_by_plugin)
{
    fs::create_directories(dir / "h5");
    example_frame(dir.path(), 2, "src2.cbf");
    const auto w = run_program(dir.path(), "/usr/bin/python3",
                               "'" + std::string(QEM_SOURCE_DIR) + "/tools/write_hdf5_data_set.py' h5/x_ src.cbf src2.cbf");
    ASSERT_EQ(w.status, 0) << w.output;
    frames::frame_header h2;
    const frames::frame_image source2 = read_frame(dir / "src2.cbf", h2);
    // The writer masks the pixels negative in the first frame; they read as untrusted.
    frames::frame_image expected = source2;
    // The mask comes from frame 1 although frame 2 is converted: a pixel of -1 in the first and 40
    // in the second is expected as untrusted_pixel, while 12 and 40 give 40. Both frames must have
    // the same size for the shared index.
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (source[i] < 0) expected[i] = frames::untrusted_pixel;

    environment_variable path("PATH", path_with_programs());
    // No LIB= here, so the frame is read without the plugin; the run after it names the plugin and
    // must give the same pixels.
    const auto r = convert("h5/x_000002.h5 out.cbf");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(output(dir / "out.cbf"), expected);

    const auto p = convert("h5/x_000002.h5 LIB=" + built_program("libqem_h5plugin.so") + " plug.cbf");
    ASSERT_EQ(p.status, 0) << p.output;
    EXPECT_EQ(output(dir / "plug.cbf"), expected);

    // The data set's master file is never the output.
    const std::string master = dir.read("h5/x_master.h5");
    // The two names differ as text, yet the refusal is that of a single file.
    const auto m = convert("h5/x_000001.h5 h5/x_master.h5");
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.output, "  !!! ERROR !!! Input and output file are the same file\n");
    EXPECT_EQ(dir.read("h5/x_master.h5"), master);
}

TEST_F(frameconv_run, output_that_is_the_input_is_refused)
{
    ASSERT_EQ(run_program(dir.path(), "gzip", "-c src.cbf > z.cbf.gz").status, 0);
    fs::create_hard_link(dir / "src.cbf", dir / "hard.cbf");
    fs::create_symlink("src.cbf", dir / "soft.cbf");
    // Bytes and not pixels, so that a rewrite holding the same image under another header would
    // also show.
    const std::string before = dir.read("src.cbf"), zipped = dir.read("z.cbf.gz");
    // The comparison has to be by file and not by spelling: a path with "./", a hard link, and a
    // symbolic link on either side all lead to src.cbf. There is no z.cbf on disk, so as an input
    // it means z.cbf.gz, which is also the output of that line.
    for (const char* line : {"src.cbf src.cbf", "src.cbf ./src.cbf", "src.cbf hard.cbf", "soft.cbf src.cbf",
                             "src.cbf soft.cbf", "z.cbf z.cbf.gz", "z.cbf.gz ./z.cbf.gz"}) {
        const auto r = convert(line);
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.output, "  !!! ERROR !!! Input and output file are the same file\n") << line;
        EXPECT_EQ(dir.read("src.cbf"), before) << line;
        EXPECT_EQ(dir.read("z.cbf.gz"), zipped) << line;
    }
}

TEST_F(frameconv_run, output_that_is_no_regular_file_is_refused)
{
    ASSERT_EQ(run_program(dir.path(), "gzip", "-c src.cbf > z.cbf.gz").status, 0);
    // Opening a FIFO for writing waits for a reader, so a program that opened its output before
    // looking at its kind would hang here. One that renamed a finished file over it would fail the
    // is_fifo check below.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir / "sub");
    // A device can be made by root only.
    const bool device = ::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    std::vector<std::string> lines{"src.cbf pipe", "z.cbf pipe", "src.cbf sub"};
    // Without the right to make a device, the FIFO and the directory are still tested.
    if (device) lines.insert(lines.end(), {"src.cbf null", "z.cbf.gz null"});
    for (const std::string& line : lines) {
        const auto r = convert(line);
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.output, "  !!! ERROR !!! Output file is not a regular file\n") << line;
        EXPECT_TRUE(fs::is_fifo(dir / "pipe")) << line;
        EXPECT_TRUE(fs::is_directory(dir / "sub")) << line;
        if (device) {
            EXPECT_TRUE(fs::is_character_file(dir / "null")) << line;
        }
    }
}

TEST_F(frameconv_run, failures_and_their_messages)
{
    dir.write("text.cbf", "this is no frame\n");
    struct failure {
        const char* line;
        const char* message;
    };
    // A missing file and a missing second name share one message, while a file that exists but
    // holds no frame gets the format message. In the last line the input is good and the directory
    // of the output does not exist.
    const failure cases[] = {
        {"missing.cbf out.cbf", "  !!! ERROR !!! Input file not specified\n"},
        {"src.cbf", "  !!! ERROR !!! Input file not specified\n"},
        {"text.cbf out.cbf", "  !!! ERROR !!! Unknown input file format\n"},
        {"src.cbf nodir/out.cbf", "  !!! ERROR !!! Cannot write tempfile\n"},
    };
    for (const failure& c : cases) {
        const auto r = convert(c.line);
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_EQ(r.output, c.message) << c.line;
    }
    EXPECT_FALSE(fs::exists(dir / "out.cbf"));
    // With a file named stop in the working directory, a line that would otherwise convert ends
    // with the message for a missing input.
    dir.write("stop", "");
    const auto s = convert("src.cbf out.cbf");
    EXPECT_EQ(s.output, "  !!! ERROR !!! Input file not specified\n");
    EXPECT_FALSE(fs::exists(dir / "out.cbf"));
}

// An input that turns out to be no frame, plain or compressed, leaves a good earlier output as
// it was, and no scratch file beside it.
TEST_F(frameconv_run, failed_run_keeps_the_earlier_output)
{
    ASSERT_EQ(convert("src.cbf out.cbf").status, 0);
    const std::string earlier = dir.read("out.cbf");
    dir.write("text.cbf", "this is no frame\n");
    // These zeros unpack without error, so the failure can only be noticed in the unpacked data.
    ASSERT_EQ(run_program(dir.path(), "sh", "-c 'head -c 100000 /dev/zero | gzip -c > zeros.cbf.gz'").status, 0);
    ASSERT_EQ(run_program(dir.path(), "sh", "-c 'gzip -c text.cbf > text2.cbf.gz'").status, 0);
    // The inputs are a compressed file by its full name, a compressed file by its name without
    // suffix, and a plain file.
    for (const char* line : {"zeros.cbf.gz out.cbf", "text2.cbf out.cbf", "text.cbf out.cbf"}) {
        const auto r = convert(line);
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.output, "  !!! ERROR !!! Unknown input file format\n") << line;
        EXPECT_EQ(dir.read("out.cbf"), earlier) << line;
        // Counting the entries finds a leftover file whatever its name is.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 5u) << line;  // src, out, text, and the two compressed inputs
    }
}

TEST_F(frameconv_run, hostile_names_reach_no_shell)
{
    // A directory whose name holds blanks and shell syntax, and names with ";", "$( )" and "`".
    const fs::path work = dir / "a b; $(touch dir_pwned)";
    fs::create_directories(work);
    // Blanks separate the words of the input line, so the names carry ${IFS} instead, which a
    // shell would expand to a blank: "touch${IFS}pwned1" would run as "touch pwned1" and leave a
    // file to be found below.
    const std::string names[] = {"x;touch${IFS}pwned1;.cbf", "$(touch${IFS}pwned2).cbf", "`touch${IFS}pwned3`.cbf"};
    for (const std::string& name : names) {
        fs::copy_file(dir / "src.cbf", work / name);
        // The quotes keep the name literal in the test's own command, and "--" ends the options.
        // gzip leaves only the compressed file, so the conversion has to unpack it under this
        // name.
        ASSERT_EQ(run_program(work, "gzip", "-f -- '" + name + "'").status, 0) << name;
        const std::string out = "o;touch${IFS}pwned4;$(touch${IFS}pwned5).cbf";
        const auto r = convert(name + " " + out, work);
        EXPECT_EQ(r.status, 0) << name << ": " << r.output;
        EXPECT_EQ(output(work / out), source) << name;
        fs::remove(work / out);
    }
    // A planted command would create its file relative to its working directory, which could be
    // either of the two.
    for (const fs::path& d : {dir.path(), work})
        for (const char* planted : {"pwned1", "pwned2", "pwned3", "pwned4", "pwned5", "dir_pwned"})
            EXPECT_FALSE(fs::exists(d / planted)) << (d / planted);
}

}  // namespace
}  // namespace qem::frametools
