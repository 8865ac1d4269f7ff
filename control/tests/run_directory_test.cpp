// The working directory of a run: its lock, the writability probe, the leftover "stop" file and
// the temporaries of killed runs; and what qem_par does with planted links, a second run in
// the same directory, input that is not a regular file and step names that name no step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "control/run_directory.hpp"
#include "frames/cbf_writer.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/temp_dir.hpp"

using namespace qem::control;

namespace {

using qem::testing::ended_process_id;
using qem::testing::outside_target;

std::set<std::string> listing(const std::filesystem::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    names.erase(".stdin");  // written and removed by the test's program runner
    return names;
}

}  // namespace

TEST(RunDirectory, OneRunHoldsTheLockAndALinkCannotStandInForTheLockFile)
{
    {
        qem::testing::temp_dir dir(true);
        run_directory_lock first, second;
        EXPECT_EQ(first.acquire(), run_directory_lock::outcome::held);
        EXPECT_EQ(second.acquire(), run_directory_lock::outcome::busy);
    }
    {
        // Released with the holder; a later run takes it again.
        qem::testing::temp_dir dir(true);
        { run_directory_lock first; ASSERT_EQ(first.acquire(), run_directory_lock::outcome::held); }
        run_directory_lock again;
        EXPECT_EQ(again.acquire(), run_directory_lock::outcome::held);
    }
    {
        qem::testing::temp_dir dir(true);
        outside_target target;
        std::filesystem::create_symlink(target.path, dir / std::string(run_lock_name));
        run_directory_lock lock;
        EXPECT_EQ(lock.acquire(), run_directory_lock::outcome::unwritable);
        EXPECT_TRUE(target.intact());
    }
    {
        qem::testing::temp_dir dir(true);
        ASSERT_EQ(mkfifo(std::string(run_lock_name).c_str(), 0600), 0);
        run_directory_lock lock;
        EXPECT_EQ(lock.acquire(), run_directory_lock::outcome::unwritable);
    }
}

TEST(RunDirectory, ProbeAndStopRemovalLeaveLinkTargetsAlone)
{
    qem::testing::temp_dir dir(true);
    outside_target target;
    std::filesystem::create_symlink(target.path, dir / "stop");
    EXPECT_TRUE(directory_writable());
    EXPECT_TRUE(target.intact());
    EXPECT_TRUE(remove_leftover_stop());
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "stop"));
    EXPECT_TRUE(target.intact());
    EXPECT_TRUE(listing(dir.path()).empty());  // the probe leaves nothing behind

    std::filesystem::create_directory(dir / "stop");
    EXPECT_FALSE(remove_leftover_stop());
}

TEST(RunDirectory, StaleTemporariesOfTheRunsOutputsOnly)
{
    EXPECT_TRUE(is_run_output("SPOT.QEM"));
    EXPECT_TRUE(is_run_output("X-CORRECTIONS.cbf"));
    EXPECT_TRUE(is_run_output("SPOT_07.tmp"));
    EXPECT_FALSE(is_run_output("SPOT_7.tmp"));
    EXPECT_FALSE(is_run_output("x_00001.cbf"));  // a frame, perhaps being written by the beamline
    EXPECT_FALSE(is_run_output("QEM.INP"));

    qem::testing::temp_dir dir(true);
    const std::string ended = std::to_string(ended_process_id());
    const std::string living = std::to_string(static_cast<long>(getppid()));
    dir.write("SPOT.QEM.part" + ended, "");
    dir.write("SPOT_02.tmp.part" + ended, "");
    dir.write("XPARM.QEM.part" + living, "");  // its writer still runs
    dir.write("x_00001.cbf.part" + ended, "");
    EXPECT_EQ(remove_stale_temporaries(), 2);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"XPARM.QEM.part" + living, "x_00001.cbf.part" + ended}));
}

namespace {

const std::string qem_par() { return qem::testing::built_program("qem_par"); }

const std::string directory_error = " !!! ERROR !!! QEM cannot write to this directory.";

}  // namespace

TEST(QemProgramHardening, PlantedLinksKeepTheirTargets)
{
    // "stop" and the temporaries of every output are links to a file outside; the run
    // ends at the missing input, after the probe and the clean-up.
    qem::testing::temp_dir dir;
    outside_target target;
    std::filesystem::create_symlink(target.path, dir / "stop");
    std::filesystem::create_symlink(target.path, dir / ("SPOT.QEM.part" + std::to_string(ended_process_id())));
    const auto r = qem::testing::run_program(dir.path(), qem_par());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("CANNOT OPEN OR READ QEM.INP"), std::string::npos) << r.output;
    EXPECT_TRUE(target.intact());
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{std::string(run_lock_name)});
}

TEST(QemProgramHardening, ASecondRunInTheDirectoryIsRefusedAndTouchesNothing)
{
    qem::testing::temp_dir dir;
    dir.write("QEM.INP", "JOB= INIT\n");
    dir.write("stop", "");  // a running run would remove it; a refused one must not
    const int fd = ::open((dir / std::string(run_lock_name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // as a run in progress holds it
    const auto before = listing(dir.path());
    const auto r = qem::testing::run_program(dir.path(), qem_par());
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(" !!! ERROR !!! ANOTHER RUN OF QEM IS USING THIS DIRECTORY:"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(std::filesystem::canonical(dir.path()).string()), std::string::npos) << r.output;
    EXPECT_EQ(listing(dir.path()), before);
}

TEST(QemProgramHardening, AnOutputNameThatHoldsNoRegularFileEndsTheRunBeforeAnyStep)
{
    qem::testing::temp_dir dir;
    dir.write("QEM.INP", "JOB= INIT\n");
    ASSERT_EQ(mkfifo((dir / "SPOT.QEM").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "XPARM.QEM");
    const auto r = qem::testing::run_program(dir.path(), qem_par());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(" !!! ERROR !!! OUTPUT FILE SPOT.QEM IS NOT A REGULAR FILE"), std::string::npos) << r.output;
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "SPOT.QEM"));
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"QEM.INP", "SPOT.QEM", "XPARM.QEM", std::string(run_lock_name)}));
}

TEST(QemProgramHardening, InputThatIsNoRegularFileEndsTheRunAtOnce)
{
    for (const bool fifo : {true, false}) {
        qem::testing::temp_dir dir;
        if (fifo)
            ASSERT_EQ(mkfifo((dir / "QEM.INP").c_str(), 0600), 0);
        else
            std::filesystem::create_symlink("/dev/zero", dir / "QEM.INP");
        // A helper opens the FIFO for writing after a while, so a reader that waits for a
        // writer ends too; the run must not have waited for it.
        std::atomic<bool> done{false};
        std::thread release([&dir, &done] {
            for (int i = 0; i < 40 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int fd = ::open((dir / "QEM.INP").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        });
        const auto start = std::chrono::steady_clock::now();
        const auto r = qem::testing::run_program(dir.path(), "/usr/bin/timeout", "20 '" + qem_par() + "'");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done = true;
        release.join();
        EXPECT_EQ(r.status, 1) << (fifo ? "FIFO" : "/dev/zero");
        EXPECT_NE(r.output.find("CANNOT OPEN OR READ QEM.INP"), std::string::npos) << r.output;
        EXPECT_LT(seconds, 3.0) << (fifo ? "FIFO" : "/dev/zero");
    }
}

TEST(QemProgramHardening, AStepNameThatNamesNoStepWritesNothing)
{
    // A complete input with its frame: were the word dropped, the steps would run and write.
    const std::string input =
        "NAME_TEMPLATE_OF_DATA_FRAMES= x_?????.cbf DATA_RANGE= 1 1 OSCILLATION_RANGE= 0.1\n"
        "OVERLOAD= 65000 X-RAY_WAVELENGTH= 1.0 QX= 0.1 QY= 0.1\n"
        "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n";
    std::vector<std::int32_t> image(32 * 16, 1);
    for (const char* job : {"JOB= FOO", "JOB= init", "JOB= INIT FOO ZUZOVIR"}) {
        qem::testing::temp_dir dir;
        dir.write("QEM.INP", std::string(job) + "\n" + input);
        ASSERT_EQ(qem::frames::write_cbf_frame((dir / "x_00001.cbf").string(), {}, image, 32, 16), 0);
        const auto r = qem::testing::run_program(dir.path(), qem_par());
        EXPECT_EQ(r.status, 1) << job;
        EXPECT_NE(r.output.find(" !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE"), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("UNKNOWN STEP NAME: "), std::string::npos) << r.output;
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"QEM.INP", "x_00001.cbf", std::string(run_lock_name)}))
            << job;
    }
}
