// Job files and the blocks of the forked steps.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "control/version.hpp"
#include "frames/generic_data_plugin.hpp"
#include "jobs/forked_steps.hpp"
#include "jobs/job_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

using namespace qem::control;
using namespace qem::jobs;

namespace {

// Values shared by the tests below: 90 frames of 512 by 256 pixels, two segments that split the
// frame at y = 128, two excluded ranges, one spot range and one scale factor, so each list in the
// job files has at least one entry. The golden files depend on these values.
job_parameter_set job_test_set()
{
    job_parameter_set s;
    s.name_template = qem::fixed("/data/x_?????.cbf CBF", text512);
    s.test = 1;
    s.nbx = s.nby = 3;
    s.nx = 512;
    s.ny = 256;
    s.data_range_first = 1;
    s.data_range_last = 90;
    s.exclude_data_range = {{10, 12}, {50, 50}};
    s.spot_range = {{1, 45}};
    s.segments.resize(2);
    s.segments[0].window = {1, 512, 1, 128};
    s.segments[1].window = {1, 512, 129, 256};
    s.show_image_number = 5;
    s.overload = 65000;
    s.number_of_images_in_cache = 11;
    s.refine_vivovadod = qem::fixed(" POSITION BEAM ORIENTATION", text80);
    s.beam_divergence = 0.35f;
    s.reflecting_range = 0.6f;
    s.beam_divergence_esd = 0.035f;
    s.reflecting_range_esd = 0.09f;
    s.data_range_fixed_scale_factor = {{1, 45, 1.25f}};
    return s;
}

std::string file_bytes(const std::string& path)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
    // which shows up in the test as a mismatch with the encoded bytes.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(JobFiles, GoldenBytesAndRoundTrip)
{
    const job_parameter_set s = job_test_set();
    // One job has a library and the other has none, so both forms of the library records are
    // covered.
    zuzovir_job z = make_zuzovir_job(s, std::string("/opt/lib/plugin.so"), 8, 4);
    integrate_job b = make_integrate_job(s, std::nullopt, 8, 2, 10);
    const std::string zs = encode(z, version_field()), bs = encode(b, version_field());
    // The golden files fix the layout itself. A round trip alone would not notice an item that was
    // moved in encode and in read_job_file alike.
    EXPECT_EQ(zs, file_bytes(std::string(QEM_TEST_DATA) + "/qemseek.golden"));
    EXPECT_EQ(bs, file_bytes(std::string(QEM_TEST_DATA) + "/qemband.golden"));

    qem::testing::temp_dir dir;
    const std::string zp = (dir / "qemseek.tmp").string(), bp = (dir / "qemband.tmp").string();
    ASSERT_TRUE(write_job_file(zp, zs));
    ASSERT_TRUE(write_job_file(bp, bs));
    zuzovir_job z2;
    integrate_job b2;
    ASSERT_EQ(read_job_file(zp, version_field(), z2), job_read_status::ok);
    ASSERT_EQ(read_job_file(bp, version_field(), b2), job_read_status::ok);
    // The jobs are compared by encoding them again, which covers each item that is written without
    // a comparison operator for the structs.
    EXPECT_EQ(encode(z2, version_field()), zs);
    EXPECT_EQ(encode(b2, version_field()), bs);
    EXPECT_EQ(z2.library.value_or(""), "/opt/lib/plugin.so");
    EXPECT_FALSE(b2.library.has_value());
    // Has to hold before the next line indexes the second window, whose element 2 is y1.
    ASSERT_EQ(z2.segments.size(), 2u);
    EXPECT_EQ(z2.segments[1][2], 129);
}

TEST(JobFiles, VersionCheckAndDamagedFiles)
{
    qem::testing::temp_dir dir;
    const std::string p = (dir / "qemseek.tmp").string();
    // Made without a library, so the file ends in the 12-byte record of length 0; the cut further
    // down relies on this.
    zuzovir_job z = make_zuzovir_job(job_test_set(), std::nullopt, 0, 2);
    zuzovir_job out;
    job_file_version found;
    // Trailing blanks do not matter; any other character does.
    ASSERT_TRUE(write_job_file(p, encode(z, "Jan 19, 2025")));
    // The file was written with the bare date, while version_field() is what the reader compares.
    // Both are filled with blanks to 40 characters, so they agree.
    EXPECT_EQ(read_job_file(p, version_field(), out), job_read_status::ok);
    ASSERT_TRUE(write_job_file(p, encode(z, "Jan 19, 2024")));
    EXPECT_EQ(read_job_file(p, version_field(), out, &found), job_read_status::version_mismatch);
    // The version from the file is handed out even though reading stopped there, in its full width
    // of 40 characters.
    EXPECT_EQ(found.found, qem::fixed("Jan 19, 2024", 40));
    std::string bytes = encode(z, version_field());
    // Taking 10 bytes off leaves 2 of the last record's 12, too few for its leading count. The
    // items before it are intact, so this reaches the very end of the reader.
    ASSERT_TRUE(write_job_file(p, bytes.substr(0, bytes.size() - 10)));
    EXPECT_NE(read_job_file(p, version_field(), out), job_read_status::ok);
    EXPECT_EQ(read_job_file((dir / "missing.tmp").string(), version_field(), out), job_read_status::unreadable);
}

TEST(JobFiles, CountsThatWouldSizeHugeArraysAreRefused)
{
    // Offsets in qemseek.tmp of NX, NY, the last frame of DATA_RANGE= and the three counts:
    // record 1 (the version) takes 48 bytes, record 2's data start 4 bytes later.
    constexpr std::size_t data2 = 48 + 4;
    // Offsets within record 2 follow from the 512 bytes of the name template: seven numbers of 4
    // bytes come before NX, hence 540. The counts stand at 556, 560 and 564. An item added before
    // them shifts these values.
    const struct {
        const char* what;
        std::size_t offset;
        std::int32_t value;
    } cases[] = {
        {"NX", data2 + 540, 1000000},
        {"NY", data2 + 544, 40000},
        {"NX * NY", data2 + 540, 30000},  // with NY = 30000 below: 9e8 pixels
        {"DATA_RANGE last", data2 + 552, 2147483647},
        {"EXCLUDE_DATA_RANGE count", data2 + 556, 2000000000},
        {"SPOT_RANGE count", data2 + 560, 2000000000},
        {"SEGMENT count", data2 + 564, 2000000000},
    };
    qem::testing::temp_dir dir;
    const std::string p = (dir / "qemseek.tmp").string();
    // The rest of this file behind record 2 is 100 bytes, which allows 100 / 16 = 6 pairs, far
    // below the counts put in. The segment record has 32 data bytes, enough for 2 windows.
    const std::string good = encode(make_zuzovir_job(job_test_set(), std::nullopt, 0, 2), version_field());
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so that only its own value can be the cause of the
        // refusal.
        std::string bytes = good;
        // Overwrites the value in place. The framing counts do not change, so the records still
        // parse and the refusal has to come from the bounds.
        std::memcpy(bytes.data() + c.offset, &c.value, 4);
        // NX and NY are both set to 30000, each below the limit of 32767, so only the test of the
        // product can refuse them.
        if (std::string_view(c.what) == "NX * NY") std::memcpy(bytes.data() + data2 + 544, &c.value, 4);
        ASSERT_TRUE(write_job_file(p, bytes));
        zuzovir_job out;
        EXPECT_EQ(read_job_file(p, version_field(), out), job_read_status::unreadable) << c.what;
        // The segment count is tested only after the pairs have been read, so the vector must not
        // have been sized from the damaged value by then.
        EXPECT_LE(out.segments.size(), 2u) << c.what;
    }
    // The unchanged file still reads.
    ASSERT_TRUE(write_job_file(p, good));
    zuzovir_job out;
    // Shows that the cases above failed through their changed value and not through a fault in the
    // common file.
    EXPECT_EQ(read_job_file(p, version_field(), out), job_read_status::ok);
    EXPECT_EQ(out.nx, 512);
}

namespace {

// The directory comes first and the context last, because members are initialised in this order
// and the context is built from the set and the plugin. Tests change f.set after construction and
// expect the block to see it. They also look files up by bare name, so the temporary directory has
// to be the working directory.
struct block_fixture {
    qem::testing::temp_dir dir{true};
    job_parameter_set set = job_test_set();
    qem::frames::data_plugin plugin;
    run_context ctx{set, plugin, version_field(), full_version(), "15-Dec-2026", 8, 8};
};

}  // namespace

TEST(ForkedSteps, OneJobRunsInThisProcess)
{
    block_fixture f;
    // Replaces the fixture's range of 1 to 45; the header lines checked below must show the
    // changed value.
    f.set.spot_range = {{1, 10}};
    std::vector<std::string> log;
    zuzovir_routines r;
    r.job = [&](const zuzovir_job& job, std::int32_t p, std::int32_t task) {
        log.push_back("job " + std::to_string(p) + " " + std::to_string(task) + " of " + std::to_string(job.jobs));
    };
    r.join = [&](qem::toolkit::report_sink& rep, std::int32_t, std::int32_t jobs, const job_parameter_set&) {
        rep.line(" JOINED");
        log.push_back("join " + std::to_string(jobs));
    };
    // The launcher only leaves a mark in the log. It should not be called here, and the comparison
    // of the whole log would show it.
    run_zuzovir_block(f.ctx, r, [&](const std::vector<std::string>&) {
        log.emplace_back("fork");
        return 0;
    });
    // Fixes the order as well as the calls: the task runs first with 8 threads as number 1 of 1,
    // then the join follows.
    EXPECT_EQ(log, (std::vector<std::string>{"job 8 1 of 1", "join 1"}));
    const std::string lp = f.dir.read("ZUZOVIR.LP");
    EXPECT_NE(lp.find(" ***** ZUZOVIR ***** (VERSION Jan 19, 2025  BUILT=20250327)  15-Dec-2026\n"), std::string::npos);
    EXPECT_NE(lp.find(" number of forked ZUZOVIR tasks   1\n"), std::string::npos);
    EXPECT_NE(lp.find(" EXCLUDE_DATA_RANGE=    10    12\n EXCLUDE_DATA_RANGE=    50    50\n SPOT_RANGE=       1      10\n"),
              std::string::npos);
    // What the join writes has to come directly after the rule of 72 dashes that ends the header,
    // in the same report.
    EXPECT_NE(lp.find(" " + std::string(72, '-') + "\n\n JOINED\n"), std::string::npos);
}

TEST(ForkedSteps, SeveralJobsGoThroughForkqemWithAFreshJobFile)
{
    block_fixture f;
    f.set.maximum_number_of_jobs = 3;
    f.set.cluster_nodes = qem::fixed(" n1 n2", node_list_length);
    f.set.cluster_node_count = 2;
    // Left over before the block starts. It must be gone by the time the launcher runs, or the
    // join could take it for a result of this run.
    f.dir.write("SPOT_02.tmp", "stale result of an earlier run");
    std::vector<std::string> argv_seen;
    bool job_file_present = false;
    zuzovir_job seen;
    zuzovir_routines r;
    r.job = [](const zuzovir_job&, std::int32_t, std::int32_t) { FAIL() << "no job runs in qem_par"; };
    r.join = [](qem::toolkit::report_sink&, std::int32_t, std::int32_t, const job_parameter_set&) {};
    run_zuzovir_block(f.ctx, r, [&](const std::vector<std::string>& argv) {
        argv_seen = argv;
        // The job file is read inside the launcher, as a worker would do it, because the block has
        // removed it by the time it returns.
        job_file_present = read_job_file("qemseek.tmp", version_field(), seen) == job_read_status::ok;
        EXPECT_FALSE(std::filesystem::exists("SPOT_02.tmp"));
        return 0;
    });
    // Jobs, threads per job and worker name, followed by one argument for each node of the
    // blank-separated list.
    EXPECT_EQ(argv_seen, (std::vector<std::string>{"forkqem", "3", "8", "qemseek_par", "n1", "n2"}));
    EXPECT_TRUE(job_file_present);
    EXPECT_EQ(seen.jobs, 3);
    EXPECT_EQ(seen.maximum_number_of_processors, 8);  // the planned threads per job
    EXPECT_FALSE(std::filesystem::exists("qemseek.tmp"));
}

// A join or a single task that fails takes the task files with it.
TEST(ForkedSteps, FailedJoinOrTaskRemovesTheTaskFiles)
{
    // Both ways of running are tried: in the first round the task runs in this process, in the
    // second the launcher stands in for the workers. In both it is the join that fails.
    for (const bool several : {false, true}) {
        block_fixture f;
        f.set.maximum_number_of_jobs = several ? 2 : 1;
        f.set.data_range_last = 100;
        f.set.delphi = 5.0f;
        f.set.oscillation_range = 0.5f;
        // Writes the files of two tasks in either round; the check at the end looks only at those
        // of task 1, which belongs to the step in both.
        const auto leave_files = [&] {
            for (const char* t : {"LP_01.tmp", "LP_02.tmp", "bin1_01.tmp", "bin1_02.tmp", "bin2_01.tmp", "bin2_02.tmp"})
                f.dir.write(t, "task file");
        };
        integrate_routines r;
        r.job = [&](const integrate_job&, std::int32_t) { leave_files(); };
        r.join = [&](qem::toolkit::report_sink& rep, std::int32_t, const std::string&, std::int32_t, std::int32_t,
                     std::int32_t, const job_parameter_set&) { rep.fatal("CANNOT WRITE \"VIVOVADOD.HKL\""); };
        // The error must still reach the caller after the files have been removed.
        EXPECT_THROW(run_integrate_block(f.ctx, r,
                                         [&](const std::vector<std::string>&) {
                                             leave_files();
                                             return 0;
                                         }),
                     qem::fatal_error);
        for (const char* t : {"LP_01.tmp", "bin1_01.tmp", "bin2_01.tmp"})
            EXPECT_FALSE(std::filesystem::exists(t)) << t << (several ? " (two jobs)" : " (one job)");
    }
}

TEST(ForkedSteps, FailedForkEndsTheStepWhateverTaskFilesExist)
{
    block_fixture f;
    f.set.maximum_number_of_jobs = 2;
    f.set.data_range_last = 100;
    f.set.delphi = 5.0f;
    f.set.oscillation_range = 0.5f;
    integrate_routines r;
    r.job = [](const integrate_job&, std::int32_t) {};
    bool joined = false;
    r.join = [&](qem::toolkit::report_sink&, std::int32_t, const std::string&, std::int32_t, std::int32_t,
                 std::int32_t, const job_parameter_set&) { joined = true; };
    // Every task leaves its files, as a task cancelled after it wrote them does.
    try {
        // All files of both tasks are there and look complete, so only the launcher's status of 3
        // can tell the block that the step failed.
        run_integrate_block(f.ctx, r, [&](const std::vector<std::string>& argv) {
            EXPECT_EQ(argv[3], "qemband_par");
            for (const char* t : {"LP_01.tmp", "LP_02.tmp", "bin1_01.tmp", "bin1_02.tmp", "bin2_01.tmp", "bin2_02.tmp"})
                f.dir.write(t, "task file");
            return 3;
        });
        // Reached only if no exception came. It records a failure and lets the checks below run as
        // well.
        ADD_FAILURE() << "the step ended normally";
    } catch (const qem::fatal_error& e) {
        // The step ends with exit code 1 and does not pass on the launcher's 3, which appears in
        // the report instead. reported() tells the caller that the message has already been
        // written.
        EXPECT_EQ(e.exit_code(), 1);
        EXPECT_TRUE(e.reported());
    }
    EXPECT_FALSE(joined);
    // The job file goes after a failed launch too, not only after a good one.
    EXPECT_FALSE(std::filesystem::exists("qemband.tmp"));
    // The task files go with the failed step.
    for (const char* t : {"LP_01.tmp", "LP_02.tmp", "bin1_01.tmp", "bin1_02.tmp", "bin2_01.tmp", "bin2_02.tmp"})
        EXPECT_FALSE(std::filesystem::exists(t)) << t;
    const std::string lp = f.dir.read("VIVOVADOD.LP");
    EXPECT_NE(lp.find(" !!! ERROR !!! forkqem ENDED WITH STATUS    3"), std::string::npos);
    EXPECT_NE(lp.find(" number of forked VIVOVADOD tasks   2\n"), std::string::npos);
    // The set has a spot range of 1 to 45, but it has no part in integration, so its header must
    // leave it out.
    EXPECT_EQ(lp.find("SPOT_RANGE"), std::string::npos);
    // None of them is left for the next run to mistake for its own.
    for (const char* t : {"LP_01.tmp", "LP_02.tmp", "bin1_01.tmp", "bin1_02.tmp", "bin2_01.tmp", "bin2_02.tmp"})
        EXPECT_FALSE(std::filesystem::exists(t)) << t;
}

TEST(ForkedSteps, AFailedSpotSearchTakesTheFilesOfItsTasksSubtasksWithIt)
{
    // A task cut short leaves the files of its subtasks (one per thread, 8 here); a failed step
    // removes those of its two tasks, and nothing of other names.
    const char* of_the_step[] = {"LP_01.tmp",     "SPOT_02.tmp", "LP_0101.tmp",     "SPOT_0101.tmp",
                                 "SPOT_0208.tmp", "LP_0205.tmp", "SCRATCH_0103.tmp"};
    // Each name is just outside the step: task 3 of two, subtask 9 of eight, a file of the
    // integration step, and task 0. They guard against removal by a pattern that is too wide.
    const char* of_others[] = {"LP_0301.tmp", "SPOT_0109.tmp", "SPOT_03.tmp", "bin1_01.tmp", "SCRATCH_0001.tmp"};
    // The failing run and the good one use the same files, so the status alone makes the
    // difference. Each round has its own fixture and with it a new directory.
    for (const int status : {1, 0}) {
        block_fixture f;
        f.set.maximum_number_of_jobs = 2;
        f.set.cluster_nodes = qem::fixed(" n1 n2", node_list_length);
        f.set.cluster_node_count = 2;
        zuzovir_routines r;
        r.job = [](const zuzovir_job&, std::int32_t, std::int32_t) { FAIL() << "no job runs in qem_par"; };
        bool joined = false;
        r.join = [&](qem::toolkit::report_sink&, std::int32_t, std::int32_t, const job_parameter_set&) {
            joined = true;
        };
        const auto launch = [&](const std::vector<std::string>& argv) {
            // The expected names rest on two tasks, so the planned number of jobs is checked
            // first.
            EXPECT_EQ(argv[1], "2");
            // Written during the launch and not before it, since the block removes leftovers of
            // earlier runs before it starts the launcher.
            for (const char* t : of_the_step) f.dir.write(t, "");
            for (const char* t : of_others) f.dir.write(t, "");
            return status;
        };
        if (status != 0) {
            EXPECT_THROW(run_zuzovir_block(f.ctx, r, launch), qem::fatal_error);
        } else {
            run_zuzovir_block(f.ctx, r, launch);
        }
        // The join runs only after status 0; after a failure it must not see the incomplete files.
        EXPECT_EQ(joined, status == 0);
        // After a step that went well they are the join's to take: the block removes none.
        for (const char* t : of_the_step) EXPECT_EQ(std::filesystem::exists(t), status == 0) << t << " " << status;
        // Files of other names stay in both rounds, after the failure as well as after the good
        // run.
        for (const char* t : of_others) EXPECT_TRUE(std::filesystem::exists(t)) << t << " " << status;
    }
}
