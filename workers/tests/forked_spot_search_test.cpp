// Spot finding split into forked jobs: real worker processes started through forkqem give the
// same SPOT.QEM as one job inside qem_par, and a worker that dies makes the join fail; the
// forked steps give the same results through the launchers that sites use as locally.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "workers/tests/process_state.hpp"

namespace fs = std::filesystem;

namespace {

// A working directory with the bundled example data set and the given job lines.
void prepare(const qem::testing::temp_dir& dir, const std::string& job_lines)
{
    const fs::path example = fs::path(QEM_SOURCE_DIR) / "example";
    for (const auto& e : fs::directory_iterator(example))
        if (e.path().extension() == ".gz") fs::copy_file(e.path(), dir / e.path().filename().string());
    std::ifstream in(example / "QEM.INP");
    std::stringstream s;
    s << in.rdbuf();
    dir.write("QEM.INP", job_lines + "\n" + s.str());
}

std::string run(const qem::testing::temp_dir& dir, const std::string& program, int expected_status)
{
    auto r = qem::testing::run_program(dir.path(), program);
    EXPECT_EQ(r.status, expected_status) << r.output;
    return r.output;
}

}  // namespace

TEST(ForkedSpotSearch, ThreeWorkersWriteTheSameSpotListAsOneJob)
{
    qem::testing::temp_dir one, three;
    prepare(one, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 1");
    prepare(three, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 3");
    const std::string qem_par = qem::testing::built_program("qem_par");
    run(one, qem_par, 0);
    const std::string out = run(three, qem_par, 0);
    EXPECT_NE(out.find(" number of forked ZUZOVIR tasks   3"), std::string::npos);
    const std::string spots = one.read("SPOT.QEM");
    EXPECT_GT(spots.size(), 1000u);
    EXPECT_EQ(three.read("SPOT.QEM"), spots);
    for (const char* f : {"qemseek.tmp", "LP_01.tmp", "SPOT_01.tmp", "SPOT_03.tmp", "RUNNING_02.tmp"})
        EXPECT_FALSE(fs::exists(three / f)) << f;
}

TEST(ForkedSpotSearch, AWorkerThatDiesMakesTheJoinFail)
{
    // qem_par and forkqem beside a stand-in worker that kills itself as task 2 and runs the
    // real worker otherwise.
    qem::testing::temp_dir bin, work;
    for (const char* p : {"qem_par", "forkqem"}) fs::copy_file(qem::testing::built_program(p), bin / p);
    bin.write("qemseek_par", "#!/bin/sh\nread n\n[ \"$n\" = 2 ] && kill -9 $$\necho \"$n\" | exec '" +
                                 qem::testing::built_program("qemseek_par") + "'\n");
    chmod((bin / "qemseek_par").c_str(), 0755);
    bin.write("qemseek", bin.read("qemseek_par"));
    chmod((bin / "qemseek").c_str(), 0755);
    prepare(work, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 3");
    work.write("SPOT_02.tmp", "a stale result of an earlier run");
    const std::string out = run(work, (bin / "qem_par").string(), 1);
    const std::size_t failed = out.find(" forkqem: task 2 ended abnormally (qemseek");
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find(' ', failed + 40), 21), " killed by signal 9)\n") << out;
    EXPECT_NE(out.find(" !!! ERROR !!! forkqem ENDED WITH STATUS    1"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(work / "SPOT.QEM"));
    // The files of the tasks that ended well go too.
    for (const char* f : {"LP_01.tmp", "SPOT_01.tmp", "LP_02.tmp", "SPOT_02.tmp", "LP_03.tmp", "SPOT_03.tmp"})
        EXPECT_FALSE(fs::exists(work / f)) << f;
}

TEST(ForkedSpotSearch, TwoRunsStartedTogetherInOneDirectory)
{
    // The second run must be refused before it touches anything; the first must give what a
    // lone run gives.
    qem::testing::temp_dir lone, shared, logs;
    prepare(lone, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 3");
    prepare(shared, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 3");
    const std::string qem_par = qem::testing::built_program("qem_par");
    run(lone, qem_par, 0);
    const std::string log = logs.path().string(), here = shared.path().string();
    std::string script;
    for (const char* n : {"1", "2"})
        script += "(cd '" + here + "' && '" + qem_par + "' > '" + log + "/out" + n + "' 2>&1; echo $? > '" + log + "/st" +
                  n + "') &\n";
    logs.write("both.sh", script + "wait\n");
    ASSERT_EQ(std::system(("/bin/sh '" + log + "/both.sh'").c_str()), 0);
    const std::string s1 = logs.read("st1"), s2 = logs.read("st2");
    ASSERT_TRUE((s1 == "0\n" && s2 == "1\n") || (s1 == "1\n" && s2 == "0\n")) << s1 << s2;
    const std::string refused = logs.read(s1 == "1\n" ? "out1" : "out2");
    EXPECT_NE(refused.find(" !!! ERROR !!! ANOTHER RUN OF QEM IS USING THIS DIRECTORY:"), std::string::npos) << refused;
    for (const char* f : {"SPOT.QEM", "BKGINIT.cbf", "GAIN.cbf", "X-CORRECTIONS.cbf"})
        EXPECT_EQ(shared.read(f), lone.read(f)) << f;
}

using qem::testing::parent_of;
using qem::testing::process_gone;

TEST(ForkedSpotSearch, WorkersEndWithAKilledRunAndARerunGoesThrough)
{
    // qem_par and forkqem beside stand-in workers that note their process and then wait long.
    qem::testing::temp_dir bin, work;
    for (const char* p : {"qem_par", "forkqem"}) fs::copy_file(qem::testing::built_program(p), bin / p);
    for (const char* w : {"qemseek", "qemseek_par"}) {
        bin.write(w, "#!/bin/sh\nread n\necho $$ > \"worker_$n.pid\"\nexec sleep 120\n");
        chmod((bin / w).c_str(), 0755);
    }
    prepare(work, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 3");
    const std::string qem_par = (bin / "qem_par").string(), log = (work / "run.log").string();
    const pid_t started = ::fork();
    ASSERT_GE(started, 0);
    if (started == 0) {
        if (::chdir(work.path().c_str()) != 0 || !std::freopen(log.c_str(), "w", stdout)) ::_exit(127);
        ::execl(qem_par.c_str(), qem_par.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<pid_t> workers;
    for (int i = 0; i < 1200 && workers.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        workers.clear();
        for (int n = 1; n <= 3; ++n) {
            std::ifstream f(work / ("worker_" + std::to_string(n) + ".pid"));
            pid_t pid = 0;
            if (f >> pid && pid > 0) workers.push_back(pid);
        }
    }
    ASSERT_EQ(workers.size(), 3u) << work.read("run.log");
    const pid_t forkqem = parent_of(workers[0]);
    ASSERT_GT(forkqem, 1);
    ::kill(started, SIGKILL);
    ::waitpid(started, nullptr, 0);

    std::vector<pid_t> all = workers;
    all.push_back(forkqem);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = std::all_of(all.begin(), all.end(), process_gone);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ended) << "forkqem or a worker outlived the run by five seconds";
    for (pid_t p : all)
        if (!process_gone(p)) ::kill(p, SIGKILL);  // this test's own processes

    // A rerun at once, with the real workers, has the directory to itself.
    const std::string out = run(work, qem::testing::built_program("qem_par"), 0);
    EXPECT_GT(work.read("SPOT.QEM").size(), 1000u) << out;
    for (const char* f : {"qemseek.tmp", "LP_01.tmp", "SPOT_01.tmp", "SPOT_03.tmp"}) EXPECT_FALSE(fs::exists(work / f)) << f;
}

TEST(ForkedSteps, EveryLauncherGivesTheResultsOfTheLocalForks)
{
    // The two forked steps with three jobs each, through stand-ins for the launchers that sites
    // use (each frames the workers' output its own way), and with qem_par as the first process
    // of a PID namespace, as in a container. Each must end as the local forks do. The steps
    // before them are run once, and every run starts from their files.
    const std::string qem_par = qem::testing::built_program("qem_par");
    qem::testing::temp_dir before, local;
    prepare(before, "JOB= RIRERA INIT ZUZOVIR VAZADU ZARUZO");
    run(before, qem_par, 0);
    const std::string steps = "JOB= ZUZOVIR VIVOVADOD\nMAXIMUM_NUMBER_OF_JOBS= 3";
    const auto start_from_before = [&](const qem::testing::temp_dir& dir, const std::string& lines) {
        for (const auto& e : fs::directory_iterator(before.path()))
            if (e.path().extension() != ".gz" && e.path().filename() != "QEM.INP")
                fs::copy_file(e.path(), dir / e.path().filename().string());
        prepare(dir, lines);
    };
    start_from_before(local, steps);
    const auto reference = qem::testing::run_program(local.path(), "/usr/bin/env", "QEM_FORK_MODE=local '" + qem_par + "'");
    ASSERT_EQ(reference.status, 0) << reference.output;
    ASSERT_NE(reference.output.find(" number of forked VIVOVADOD tasks   3"), std::string::npos) << reference.output;
    ASSERT_GT(local.read("SPOT.QEM").size(), 1000u);
    ASSERT_GT(local.read("VIVOVADOD.HKL").size(), 1000u);
    struct row {
        const char* name;
        const char* program;  // the stand-in launcher, or none
        std::string script;
        const char* mode;     // QEM_FORK_MODE=
        const char* nodes;    // CLUSTER_NODES=
    };
    const std::string remote = "sh -c \"$5\"";
    const row rows[] = {
        {"srun --label", "srun",
         "dir=.\nfor a; do case \"$a\" in --chdir=*) dir=${a#--chdir=};; esac; w=$a; done\ncd \"$dir\" || exit 1\n"
         "\"$w\" | sed -u 's/^/0: /'",
         "slurm", ""},
        {"ssh with a terminal", "ssh", "read n\nprintf '%s\\r\\n' \"$n\"\necho \"$n\" | " + remote + " | sed -u 's/$/\\r/'",
         "ssh", "localhost"},
        {"ssh that says the connection closed", "ssh", remote + "; rc=$?\necho \"Connection to $4 closed.\"\nexit $rc",
         "ssh", "localhost"},
        {"a launcher whose last bytes come after it", "ssh",
         "out=$(mktemp)\n" + remote + " > \"$out\"; rc=$?\nhead -n -1 \"$out\"\n(sleep 0.3; tail -n 1 \"$out\"; rm -f \"$out\") &\n"
         "exit $rc",
         "ssh", "localhost"},
        {"qem_par as the first process of a container", nullptr, "", "local", ""},
    };
    for (const row& c : rows) {
        qem::testing::temp_dir work, tools;
        start_from_before(work, steps + (*c.nodes ? std::string("\nCLUSTER_NODES= ") + c.nodes : std::string()));
        std::string command = "'" + qem_par + "'";
        if (c.program) {
            tools.write(c.program, "#!/bin/sh\n" + c.script + "\n");
            chmod((tools / c.program).c_str(), 0755);
        } else {
            if (std::system("unshare -Urpf --mount-proc true >/dev/null 2>&1") != 0) {
                std::printf("no PID namespace to be had here (unshare -Urpf): row \"%s\" left out\n", c.name);
                continue;
            }
            command = "unshare -Urpf --mount-proc sh -c \"exec " + command + "\"";
        }
        const auto r = qem::testing::run_program(
            work.path(), "/usr/bin/env",
            "PATH='" + tools.path().string() + "':\"$PATH\" QEM_FORK_MODE=" + c.mode + " " + command);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(" number of forked VIVOVADOD tasks   3"), std::string::npos) << c.name << "\n" << r.output;
        EXPECT_EQ(r.output.find(" forkqem:"), std::string::npos) << c.name << "\n" << r.output;
        for (const char* f : {"SPOT.QEM", "VIVOVADOD.HKL"}) EXPECT_EQ(work.read(f), local.read(f)) << c.name << ": " << f;
    }
}
