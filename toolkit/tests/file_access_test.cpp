// Outputs created afresh through planted links, inputs that are not regular files, and the
// removal of temporaries that killed processes left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/planted_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/report_sink.hpp"

using namespace qem::toolkit;

namespace {

using qem::testing::ended_process_id;

// A link to a file outside the directory, planted under `link`.
struct planted_link : qem::testing::outside_target {
    // The base class is constructed first, so its path is ready when the link is made.
    // create_symlink throws if the name is already taken, so the link has to be planted before the
    // output is opened.
    explicit planted_link(const std::filesystem::path& link) { std::filesystem::create_symlink(path, link); }
};

// Runs `open` on a FIFO and returns how long it took. A helper opens the FIFO's writing end
// within three seconds, which ends an open that waits for a writer, so the test cannot hang.
template <class F>
double seconds_to_refuse_fifo(const std::string& fifo, F open)
{
    // Shared with the helper thread by reference, so it must stay alive until the join below.
    std::atomic<bool> done{false};
    std::thread release([fifo, &done] {
        for (int i = 0; i < 30 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Opening the writing end releases a reader blocked in open. Without O_NONBLOCK this call
        // would itself block when the tested open has already returned and no reader is left, and
        // the join would never finish; with it, the call fails at once.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    open();
    // Taken before the join, so the helper's remaining sleep of up to 100 ms is not counted.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    release.join();
    return elapsed;
}

}  // namespace

TEST(FileAccess, OutputsNeverWriteThroughAPlantedLink)
{
    qem::testing::temp_dir dir;
    // The plain helper, the report file and the temporary of a renamed output.
    {
        planted_link link(dir / "SCRATCH.tmp");
        std::FILE* f = open_fresh((dir / "SCRATCH.tmp").string(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("scratch", f);
        std::fclose(f);
        // Two things are checked: the file outside is untouched, and the name inside the directory
        // now stands for a plain file holding the new data. The link was replaced, not followed.
        EXPECT_TRUE(link.intact());
        EXPECT_FALSE(std::filesystem::is_symlink(dir / "SCRATCH.tmp"));
        EXPECT_EQ(dir.read("SCRATCH.tmp"), "scratch");
    }
    {
        planted_link link(dir / "STEP.LP");
        {
            // The inner block ends the sink's lifetime before the file is read back.
            report_sink report((dir / "STEP.LP").string());
            report.line(" a report line");
        }
        EXPECT_TRUE(link.intact());
        EXPECT_EQ(dir.read("STEP.LP"), " a report line\n");
    }
    {
        const std::string path = (dir / "SPOT.QEM").string();
        // Here the link lies under the temporary name, not the final one, since that is the file
        // created first. It must be in place before out is constructed.
        planted_link link(temporary_name(path));
        atomic_output_file out(path);
        ASSERT_TRUE(out.ok());
        ASSERT_TRUE(out.write("spots\n"));
        ASSERT_TRUE(out.commit());
        EXPECT_TRUE(link.intact());
        EXPECT_EQ(dir.read("SPOT.QEM"), "spots\n");
    }
    // A directory under the name is not removed and makes the creation fail.
    std::filesystem::create_directory(dir / "taken");
    // Creation reports failure by a negative value, and the directory must survive the attempt.
    EXPECT_LT(create_fresh((dir / "taken").string()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
}

TEST(FileAccess, InputsMustBeRegularFilesOfBoundedSize)
{
    qem::testing::temp_dir dir;
    const std::string fifo = (dir / "frame.cbf").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = 0;
    // The limit of 2 s lies below the helper's 3 s: an open that waits for a writer is released
    // only after about 3 s and fails here, while one that refuses the FIFO returns at once.
    EXPECT_LT(seconds_to_refuse_fifo(fifo, [&] { fd = open_regular(fifo); }), 2.0);
    EXPECT_LT(fd, 0);
    // Reached with a valid descriptor only if the expectation above failed, since EXPECT_LT does
    // not end the test.
    if (fd >= 0) ::close(fd);

    // A sentinel: the three refused reads below must leave the caller's string as it was.
    std::string data = "unchanged";
    // A character device that never reaches an end of file, so reading until the end would not
    // stop.
    EXPECT_FALSE(read_regular_file("/dev/zero", 1 << 20, data));
    EXPECT_FALSE(read_regular_file(dir.path().string(), 1 << 20, data));
    dir.write("small.txt", std::string(100, 'x'));
    // The limit is inclusive: a file of 100 bytes is refused at 99 and read at 100.
    EXPECT_FALSE(read_regular_file((dir / "small.txt").string(), 99, data));
    EXPECT_EQ(data, "unchanged");
    ASSERT_TRUE(read_regular_file((dir / "small.txt").string(), 100, data));
    EXPECT_EQ(data, std::string(100, 'x'));
    // A link to a regular file is read like the file.
    std::filesystem::create_symlink(dir / "small.txt", dir / "link.txt");
    EXPECT_TRUE(read_regular_file((dir / "link.txt").string(), 100, data));
}

TEST(FileAccess, StaleTemporariesOfEndedProcessesAreRemoved)
{
    // base and pid are compared only for names that count as temporaries. The name is split at the
    // last ".part", so "a.part1.part77" gives "a.part1" and 77; the part before it must not be
    // empty, and what follows must be digits and nothing else.
    struct {
        const char* name;
        bool temporary;
        const char* base;
        long pid;
    } names[] = {
        {"SPOT.QEM.part123", true, "SPOT.QEM", 123},
        {"SPOT.QEM.part", false, "", 0},
        {"SPOT.QEM.part12a", false, "", 0},
        {".part5", false, "", 0},
        {"a.part1.part77", true, "a.part1", 77},
    };
    for (const auto& n : names) {
        std::string_view base;
        long pid = 0;
        EXPECT_EQ(is_temporary_name(n.name, &base, &pid), n.temporary) << n.name;
        if (n.temporary) {
            EXPECT_EQ(base, n.base);
            EXPECT_EQ(pid, n.pid);
        }
    }

    qem::testing::temp_dir dir;
    // One process id that has ended and one that is certainly alive, this test's own.
    const std::string ended = std::to_string(ended_process_id());
    const std::string own = std::to_string(static_cast<long>(getpid()));
    // Of the four entries only the first meets all conditions. The second belongs to a living
    // process, the third has a base name the callback rejects, and the fourth is accepted by the
    // callback but is a directory.
    dir.write("SPOT.QEM.part" + ended, "left by a killed run");
    dir.write("XPARM.QEM.part" + own, "this process's own");
    dir.write("frame.cbf.part" + ended, "not ours to remove");
    std::filesystem::create_directory(dir / ("GAIN.cbf.part" + ended));
    const int removed = remove_stale_temporaries(dir.path().string(), [](std::string_view base, long) {
        return base == "SPOT.QEM" || base == "XPARM.QEM" || base == "GAIN.cbf";
    });
    // The count covers files actually removed, not the names that matched.
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / ("SPOT.QEM.part" + ended)));
    EXPECT_TRUE(std::filesystem::exists(dir / ("XPARM.QEM.part" + own)));
    EXPECT_TRUE(std::filesystem::exists(dir / ("frame.cbf.part" + ended)));
    EXPECT_TRUE(std::filesystem::is_directory(dir / ("GAIN.cbf.part" + ended)));
}

TEST(FileAccess, OutputsMayReplaceOnlyRegularFilesThatAreNoInputs)
{
    // Relative names such as "pipe" and "sub" below are resolved against the working directory,
    // which therefore has to be this directory.
    qem::testing::temp_dir dir(true);
    dir.write("QEM_ASCII.HKL", "data");
    dir.write("EXPORT.INP", "input");
    // A hard link has a name and path of its own, so comparing path text cannot show that it is
    // the same file.
    std::filesystem::create_hard_link(dir / "QEM_ASCII.HKL", dir / "linked.hkl");
    std::filesystem::create_symlink(dir / "EXPORT.INP", dir / "alias.inp");
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    // EXPORT.LP is never created here, so its clash has to be found from the name, with no
    // existing file to compare.
    const std::vector<std::string> inputs{"QEM_ASCII.HKL", "EXPORT.INP", "EXPORT.LP"};
    struct {
        // The offending output is the last of its list in each conflicting case. other names what
        // it collides with: the input as spelled in inputs, or the earlier output when two outputs
        // meet. It is empty when the output itself is of the wrong kind.
        std::vector<std::string> outputs;
        std::optional<output_conflict::kind> expected;
        const char* other;
    } cases[] = {
        {{"out.hkl", "F2MTZ.INP"}, std::nullopt, ""},
        {{"QEM_ASCII.HKL"}, output_conflict::kind::same_file, "QEM_ASCII.HKL"},
        {{"./sub/../QEM_ASCII.HKL"}, output_conflict::kind::same_file, "QEM_ASCII.HKL"},
        {{(dir / "EXPORT.INP").string()}, output_conflict::kind::same_file, "EXPORT.INP"},
        {{"linked.hkl"}, output_conflict::kind::same_file, "QEM_ASCII.HKL"},        // a hard link
        {{"alias.inp"}, output_conflict::kind::same_file, "EXPORT.INP"},            // a symbolic link
        {{"EXPORT.LP"}, output_conflict::kind::same_file, "EXPORT.LP"},             // the report, not yet there
        {{"a.hkl", "sub/../a.hkl"}, output_conflict::kind::same_file, "a.hkl"},    // two outputs, one name
        {{"/dev/null"}, output_conflict::kind::not_a_regular_file, ""},
        {{"pipe"}, output_conflict::kind::not_a_regular_file, ""},
        {{"sub"}, output_conflict::kind::not_a_regular_file, ""},
    };
    for (const auto& c : cases) {
        const std::optional<output_conflict> r = check_outputs(c.outputs, inputs);
        // An assertion, not an expectation, because r and c.expected are both dereferenced below.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.outputs.back();
        if (!r) continue;
        EXPECT_EQ(r->what, *c.expected) << c.outputs.back();
        EXPECT_EQ(r->output, c.outputs.back());
        EXPECT_EQ(r->other, c.other) << c.outputs.back();
    }
    EXPECT_EQ(conflict_text({output_conflict::kind::same_file, "A.HKL", "B.INP"}),
              "OUTPUT FILE A.HKL IS THE SAME FILE AS B.INP");
    EXPECT_EQ(conflict_text({output_conflict::kind::not_a_regular_file, "/dev/null", ""}),
              "OUTPUT FILE /dev/null IS NOT A REGULAR FILE");
}
