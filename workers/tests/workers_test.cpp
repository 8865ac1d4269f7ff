// The worker main programs and the forkqem launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control/version.hpp"
#include "frames/generic_data_plugin.hpp"
#include "jobs/job_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "workers/tests/process_state.hpp"
#include "toolkit/error.hpp"
#include "workers/fork_jobs.hpp"
#include "workers/worker_main.hpp"

using namespace qem::workers;

namespace {


qem::jobs::zuzovir_job sample_job()
{
    qem::jobs::zuzovir_job j;
    j.name_template = qem::fixed("x_???.cbf", 512);
    j.jobs = 3;
    j.maximum_number_of_processors = 2;
    j.segments = {{1, 100, 1, 100}};
    return j;
}

}  // namespace

TEST(SpotWorker, RunsItsTaskWithTheJobFileValues)
{
    qem::testing::temp_dir dir(true);
    ASSERT_TRUE(
        qem::jobs::write_job_file("qemseek.tmp", qem::jobs::encode(sample_job(), qem::control::version_field())));
    std::istringstream in("2\n");
    qem::frames::data_plugin plugin;
    std::int32_t task = 0, threads = 0, jobs = 0;
    int status = run_spot_worker(in, [&](const qem::jobs::zuzovir_job& j, std::int32_t t, std::int32_t n) {
        task = n;
        threads = t;
        jobs = j.jobs;
    }, plugin);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(task, 2);
    EXPECT_EQ(jobs, 3);
    EXPECT_LE(threads, 2);
    EXPECT_TRUE(std::filesystem::exists("qemseek.tmp"));  // the worker never deletes the job file
}

TEST(SpotWorker, SaysItsWorkIsDoneOnlyWhenItIsAndAsItsLastLine)
{
    qem::testing::temp_dir dir(true);
    ASSERT_TRUE(
        qem::jobs::write_job_file("qemseek.tmp", qem::jobs::encode(sample_job(), qem::control::version_field())));
    qem::frames::data_plugin plugin;
    EXPECT_EQ(task_done_line(2), " TASK 02 DONE");
    auto fails = [](const qem::jobs::zuzovir_job&, std::int32_t, std::int32_t) { throw qem::fatal_error("no frames"); };
    std::istringstream in1("2\n");
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(run_spot_worker(in1, fails, plugin), qem::fatal_error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("DONE"), std::string::npos);
    std::istringstream in2("2\n");
    ::testing::internal::CaptureStdout();
    const int status = run_spot_worker(
        in2, [](const qem::jobs::zuzovir_job&, std::int32_t, std::int32_t) { std::printf(" a line of the task\n"); },
        plugin);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " a line of the task\n TASK 02 DONE\n");
    EXPECT_EQ(status, 0);
}

TEST(SpotWorker, RefusesAJobFileOfAnotherVersionOrNone)
{
    qem::testing::temp_dir dir(true);
    bool ran = false;
    auto routine = [&](const qem::jobs::zuzovir_job&, std::int32_t, std::int32_t) { ran = true; };
    qem::frames::data_plugin plugin;
    std::istringstream in1("1\n");
    EXPECT_EQ(run_spot_worker(in1, routine, plugin), 1);  // no job file
    ASSERT_TRUE(qem::jobs::write_job_file("qemseek.tmp", qem::jobs::encode(sample_job(), "Jan 19, 2024")));
    std::istringstream in2("1\n");
    EXPECT_EQ(run_spot_worker(in2, routine, plugin), 1);
    std::istringstream in3("");
    EXPECT_EQ(run_spot_worker(in3, routine, plugin), 1);  // no task number
    EXPECT_FALSE(ran);
}

TEST(SpotWorker, AJobFileWithAbsurdSizesEndsWithTheReadErrorNotAnAbort)
{
    qem::testing::temp_dir dir;
    qem::jobs::zuzovir_job job = sample_job();
    job.nx = 20000;  // 20000 x 20000 pixels: gigabytes per frame buffer
    job.ny = 20000;
    const std::string path = (dir / "qemseek.tmp").string();
    ASSERT_TRUE(qem::jobs::write_job_file(path, qem::jobs::encode(job, qem::control::version_field())));
    for (const char* worker : {"qemseek", "qemseek_par"}) {
        const auto r = qem::testing::run_program(dir.path(), qem::testing::built_program(worker), "", "1\n");
        EXPECT_EQ(r.status, 1) << worker;
        EXPECT_EQ(r.output, " !!! ERROR !!! CANNOT OPEN OR READ \"qemseek.tmp\"\n") << worker;
    }
}

TEST(SpotWorker, ThreadCount)
{
    EXPECT_EQ(spot_worker_threads(0, 8, true), 8);
    EXPECT_EQ(spot_worker_threads(4, 8, true), 4);
    EXPECT_EQ(spot_worker_threads(0, 200, true), 99);
    EXPECT_EQ(spot_worker_threads(16, 8, true), 8);
    EXPECT_EQ(spot_worker_threads(4, 8, false), 1);
}

TEST(Forkqem, RequestsAreChecked)
{
    fork_request r;
    std::string err;
    EXPECT_TRUE(parse_fork_request({"3", "8", "qemseek_par", "n1", "n2.x"}, r, err));
    EXPECT_EQ(r.jobs, 3);
    EXPECT_EQ(r.nodes.size(), 2u);
    EXPECT_FALSE(parse_fork_request({"0", "8", "qemseek"}, r, err));
    EXPECT_FALSE(parse_fork_request({"3", "8", "/bin/sh"}, r, err));
    EXPECT_FALSE(parse_fork_request({"3", "8", "qemband", "-oProxyCommand=x"}, r, err));
    EXPECT_FALSE(parse_fork_request({"3", "8", "qemband", "a;b"}, r, err));
}

TEST(Forkqem, RemoteCommandsQuoteTheDirectory)
{
    fork_request r;
    r.jobs = 3;
    r.worker = "qemseek";
    r.nodes = {"n1", "n2"};
    auto c = worker_command(r, "/opt/qem/bin/qemseek", "/data/it's here", 3);
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[4], "n1");  // tasks are dealt to the nodes in turn
    EXPECT_EQ(c[5], "cd '/data/it'\\''s here' && exec '/opt/qem/bin/qemseek'");
    // Forced local runs ignore the nodes; Slurm places one-task job steps itself.
    r.mode = qem::control::fork_mode::local;
    EXPECT_EQ(worker_command(r, "/w", "/d", 1), std::vector<std::string>{"/w"});
    r.mode = qem::control::fork_mode::slurm;
    r.processors = 4;
    EXPECT_EQ(worker_command(r, "/opt/qem/bin/qemseek", "/data/it's here", 2),
              (std::vector<std::string>{"srun", "--ntasks=1", "--nodes=1", "--cpus-per-task=4", "--chdir=/data/it's here",
                                        "--kill-on-bad-exit=1", "--quiet", "--", "/opt/qem/bin/qemseek"}));
    r.mode = qem::control::fork_mode::ssh;
    r.nodes.clear();
    EXPECT_EQ(worker_command(r, "/w", "/d", 1), std::vector<std::string>{"/w"});
}

TEST(Forkqem, StartsEveryTaskWithItsNumberAndReportsFailures)
{
    qem::testing::temp_dir dir(true);
    // A stand-in worker that records its task number and writes a line; task 2 fails, task 3
    // ends with status 0 before its work is done, task 4 has a line written after its done line
    // (as a launcher may add one), the others finish as a worker does.
    const std::string worker = (dir / "qemseek").string();
    dir.write("qemseek", "#!/bin/sh\nread n\necho \"task $n\" > \"task_$n.txt\"\necho \" output of task $n\"\n"
                         "[ \"$n\" = 2 ] && exit 1\n[ \"$n\" = 3 ] && exit 0\nprintf ' TASK %02d DONE\\n' \"$n\"\n"
                         "[ \"$n\" = 4 ] && echo ' after'\nexit 0\n");
    chmod(worker.c_str(), 0755);
    fork_request r;
    r.jobs = 5;
    r.worker = "qemseek";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_workers(r, worker, dir.path().string()), 2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(dir.read("task_" + std::to_string(n) + ".txt"), "task " + std::to_string(n) + "\n");
        EXPECT_NE(out.find(" output of task " + std::to_string(n) + "\n"), std::string::npos) << out;
    }
    // The done lines are no part of the output; what follows one is.
    for (int n : {1, 4, 5}) EXPECT_EQ(out.find(task_done_line(n)), std::string::npos) << out;
    EXPECT_NE(out.find(" output of task 4\n after\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" forkqem: task 2 ended abnormally (qemseek exit status 1)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" forkqem: task 3 ended before its work was done (qemseek exit status 0)\n"), std::string::npos)
        << out;
    for (int n : {1, 4, 5}) EXPECT_EQ(out.find(" forkqem: task " + std::to_string(n) + " "), std::string::npos) << out;
    EXPECT_EQ(locate_worker("qemseek", dir.path().string()), worker);
}

TEST(Forkqem, TheDoneLineCountsInTheFramingOfALauncherButNowhereElse)
{
    struct {
        const char* line;
        int task;
        bool done;
    } const cases[] = {
        {" TASK 03 DONE", 3, true},
        {" TASK 03 DONE\r", 3, true},             // a terminal's CR LF (ssh -tt)
        {" TASK 03 DONE \r\r", 3, true},
        {"0:  TASK 03 DONE", 3, true},            // srun --label
        {" 12:  TASK 03 DONE\r", 3, true},        // its label for many tasks, on a terminal
        {"node-7.cluster: TASK 03 DONE", 3, true},  // a host name as the label
        {"TASK 03 DONE", 3, true},
        {" TASK 99 DONE", 99, true},
        {" TASK 02 DONE", 3, false},              // another task's
        {" TASK 13 DONE", 3, false},
        {" TASK 3 DONE", 3, false},
        {"0:  TASK 01 DONE", 3, false},
        {"echo ' TASK 03 DONE'", 3, false},       // within another line
        {"the worker said TASK 03 DONE", 3, false},
        {"0: said TASK 03 DONE", 3, false},
        {"a b: TASK 03 DONE", 3, false},
        {"-o: TASK 03 DONE", 3, false},
        {": TASK 03 DONE", 3, false},
        {"x TASK 03 DONE", 3, false},
        {"x; TASK 03 DONE", 3, false},
        {" TASK 03 DONE.", 3, false},
        {" TASK 03 DONE 1", 3, false},
        {" TASK 03 DONEX", 3, false},
        {" TASK 03 DON", 3, false},
        {"", 3, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_task_done_line(c.line, c.task), c.done) << '"' << c.line << '"';
}

// Puts a directory first on PATH for the life of the scope.
class path_prefix {
public:
    explicit path_prefix(const std::filesystem::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
    }
    ~path_prefix() { ::setenv("PATH", old_.c_str(), 1); }
    path_prefix(const path_prefix&) = delete;
    path_prefix& operator=(const path_prefix&) = delete;

private:
    std::string old_;
};

TEST(Forkqem, AJobStepThatEndsWithoutItsWorkDoneFailsWhateverSrunSays)
{
    // srun ends with status 0 when it gives up waiting for a cancelled step, and then the step
    // may have been killed anywhere in its work. The stand-in srun does that for task 2: its
    // worker hangs, is killed, and srun ends with 0; the other steps run their workers.
    qem::testing::temp_dir dir(true), tools;
    tools.write("srun", "#!/bin/sh\nfor a; do w=$a; done\nread n\nif [ \"$n\" = 2 ]; then echo 2 | \"$w\" & "
                        "kill -9 $!\necho 'srun: error: Timed out waiting for job step to complete' >&2; exit 0; fi\n"
                        "echo \"$n\" | exec \"$w\"\n");
    chmod((tools / "srun").c_str(), 0755);
    const std::string worker = (dir / "qemseek").string();
    dir.write("qemseek", "#!/bin/sh\nread n\n[ \"$n\" = 2 ] && exec sleep 60\nprintf ' TASK %02d DONE\\n' \"$n\"\n");
    chmod(worker.c_str(), 0755);
    const path_prefix on_path(tools.path());
    fork_request r;
    r.jobs = 3;
    r.worker = "qemseek";
    r.mode = qem::control::fork_mode::slurm;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_workers(r, worker, dir.path().string()), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, " forkqem: task 2 ended before its work was done (srun exit status 0)\n");
}

TEST(Forkqem, RemoteTasksAreJudgedByTheirOwnOutputAndAFailedOneNamesItsNode)
{
    // A stand-in ssh runs the remote command through a shell, as sshd does, but for the node
    // "down", whose sshd refuses. The directory and the worker carry the characters that a
    // shell would take for its own. The worker notes where it ran and leaves nothing else in
    // the directory: that a task is done is known from its output alone.
    qem::testing::temp_dir top(true), tools;
    const std::filesystem::path dir = top / "it's $(touch pwned); `touch pwned2` \"x\"\nline";
    std::filesystem::create_directory(dir);
    tools.write("ssh", "#!/bin/sh\n[ \"$1 $2 $3 $4\" = \"-o BatchMode=yes -- down\" ] && "
                       "{ echo 'ssh: connect to host down port 22: Connection refused' >&2; exit 255; }\n"
                       "exec sh -c \"$5\"\n");
    chmod((tools / "ssh").c_str(), 0755);
    const std::string worker = (dir / "qemband").string();
    {
        std::ofstream w(worker);
        w << "#!/bin/sh\nread n\npwd > \"where_$n.txt\"\nprintf ' TASK %02d DONE\\n' \"$n\"\n";
    }
    chmod(worker.c_str(), 0755);
    const path_prefix on_path(tools.path());
    fork_request r;
    r.jobs = 5;
    r.worker = "qemband";
    r.nodes = {"n1", "down", "n3"};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_workers(r, worker, dir.string()), 2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, " forkqem: task 2 on node down ended abnormally (ssh exit status 255)\n"
                   " forkqem: task 5 on node down ended abnormally (ssh exit status 255)\n");
    for (int n : {1, 3, 4}) {
        std::ifstream where(dir / ("where_" + std::to_string(n) + ".txt"));
        std::string line;
        std::getline(where, line, '\0');
        EXPECT_EQ(line, dir.string() + "\n") << n;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 4);
    for (const char* f : {"pwned", "pwned2"}) {
        EXPECT_FALSE(std::filesystem::exists(top / f)) << f;
        EXPECT_FALSE(std::filesystem::exists(dir / f)) << f;
    }
}

namespace {

// Ends the processes that the stand-in launchers below leave behind and note in the directory.
void end_noted_processes(const qem::testing::temp_dir& dir)
{
    std::ifstream in(dir / "left_behind.pid");
    for (pid_t pid = 0; in >> pid;)
        if (pid > 1) ::kill(pid, SIGKILL);
}

}  // namespace

TEST(Forkqem, TasksAreJudgedAlikeWhateverTheLauncherAddsToTheirOutput)
{
    // Stand-in launchers, each framing the output of a stand-in worker as a launcher that sites
    // use does; $w is the worker for srun, "$5" the remote command for ssh. The worker writes a
    // line and its done line, as a worker does. Each row runs three tasks.
    struct row {
        const char* name;
        qem::control::fork_mode mode;
        std::string launcher;
        int failed;
        std::vector<std::string> in_output;  // lines passed on, each ended by a line feed
        int wait_ms = 10000;                 // fork_request::output_wait_ms
    };
    const std::string ssh_worker = "sh -c \"$5\"";
    const row rows[] = {
        {"srun --label", qem::control::fork_mode::slurm, "\"$w\" | sed -u 's/^/0: /'", 0, {"0:  output of task 2"}},
        {"ssh -tt (terminal: input echoed, CR LF)", qem::control::fork_mode::ssh,
         "read n\nprintf '%s\\r\\n' \"$n\"\necho \"$n\" | " + ssh_worker + " | sed -u 's/$/\\r/'", 0,
         {"2", " output of task 2"}},
        {"ssh with a line after the task's", qem::control::fork_mode::ssh,
         ssh_worker + "; rc=$?\necho \"Connection to $4 closed.\"\nexit $rc", 0,
         {" output of task 2", "Connection to n1 closed."}},
        {"a launcher whose last bytes arrive after it ended", qem::control::fork_mode::ssh,
         "out=$(mktemp)\n" + ssh_worker + " > \"$out\"; rc=$?\n(sleep 0.3; cat \"$out\"; rm -f \"$out\") &\nexit $rc",
         0, {" output of task 2"}},
        {"a process left behind holds the output open", qem::control::fork_mode::ssh,
         ssh_worker + "; rc=$?\nsleep 30 &\necho $! >> left_behind.pid\nexit $rc", 0, {" output of task 2"}, 300},
        // A task that did not finish stays failed, whatever look-alike lines its launcher writes.
        {"a cancelled step with look-alike lines", qem::control::fork_mode::slurm,
         "read n\nprintf '0: the worker wrote TASK %02d DONE\\n' \"$n\"\nprintf '0:  TASK %02d DONE\\n' $((n % 3 + 1))\n"
         "printf 'x TASK %02d DONE\\r\\n' \"$n\"\nprintf ' TASK %02d DON' \"$n\"\nexit 0",
         3, {"0:  TASK 01 DONE"}},
        {"a node whose worker never finishes, output held open", qem::control::fork_mode::ssh,
         "read n\necho \"started $n\"\nsleep 30 &\necho $! >> left_behind.pid\nexit 0", 3, {"started 2"}, 300},
    };
    qem::testing::temp_dir dir(true), tools;
    const std::string worker = (dir / "qemband").string();
    dir.write("qemband", "#!/bin/sh\nread n\necho \" output of task $n\"\nprintf ' TASK %02d DONE\\n' \"$n\"\n");
    chmod(worker.c_str(), 0755);
    const path_prefix on_path(tools.path());
    for (const row& c : rows) {
        const char* program = c.mode == qem::control::fork_mode::slurm ? "srun" : "ssh";
        tools.write(program, "#!/bin/sh\nfor a; do w=$a; done\n" + c.launcher + "\n");
        chmod((tools / program).c_str(), 0755);
        fork_request r;
        r.jobs = 3;
        r.worker = "qemband";
        r.mode = c.mode;
        r.nodes = {"n1"};
        r.output_wait_ms = c.wait_ms;
        const auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(run_workers(r, worker, dir.path().string()), c.failed) << c.name;
        const std::string out = ::testing::internal::GetCapturedStdout();
        const auto took = std::chrono::steady_clock::now() - start;
        end_noted_processes(dir);
        std::remove("left_behind.pid");
        EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
        for (const std::string& line : c.in_output)
            EXPECT_NE(out.find(line + "\n"), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find('\r'), std::string::npos) << c.name << "\n" << out;
        const std::string on_node = c.mode == qem::control::fork_mode::ssh ? " on node n1" : "";
        for (int n = 1; n <= 3; ++n) {
            const std::string failure = " forkqem: task " + std::to_string(n) + on_node +
                                        " ended before its work was done (" + program + " exit status 0)\n";
            EXPECT_EQ(out.find(failure) != std::string::npos, c.failed > 0) << c.name << "\n" << out;
            if (c.failed == 0) {
                EXPECT_EQ(out.find(task_done_line(n)), std::string::npos) << c.name << "\n" << out;
            }
        }
    }
}

TEST(Forkqem, ALauncherThatOutlivesItsDoneTaskIsEndedABoundedTimeAfterEveryTaskIsDone)
{
    // Stand-in ssh launchers that carry their task's output and done line back themselves and
    // note their own process number; then most of them never end. Two tasks per row, with a
    // bound of 200 ms in place of 10 s.
    struct row {
        const char* name;
        std::string after_done;  // what the launcher does after its done line
        std::vector<int> ended;  // the tasks whose launcher must be ended by forkqem
        int failed = 0;
        int at_least_ms = 0;  // the launchers are waited for until every task is done
    };
    const row rows[] = {
        {"never ends", "exec sleep 30", {1, 2}},
        {"waits for a child that holds the output open", "sleep 30 &\necho $! >> left_behind.pid\nwait", {1, 2}},
        {"ignores SIGTERM", "trap '' TERM\nsleep 30 &\necho $! >> left_behind.pid\nwait", {1, 2}},
        {"task 2 done later: task 1's waited for", "[ \"$n\" = 2 ] && exit 0\nexec sleep 30", {1}, 0, 700},
        {"task 2 fails: task 1's launcher is ended all the same", "exec sleep 30", {1}, 1},
        {"ends on its own within the bound", "sleep 0.05\nexit 0", {}},
    };
    qem::testing::temp_dir dir(true), tools;
    const path_prefix on_path(tools.path());
    for (const row& c : rows) {
        // Task 2 of the row "done later" writes its done line after 500 ms; in the row "fails"
        // it ends with status 1 before its work is done.
        const bool later = c.at_least_ms > 0;
        tools.write("ssh", std::string("#!/bin/sh\nread n\necho $$ >> launchers.pid\necho \" output of task $n\"\n") +
                               (c.failed ? "[ \"$n\" = 2 ] && exit 1\n" : "") +
                               (later ? "[ \"$n\" = 2 ] && sleep 0.5\n" : "") + "printf ' TASK %02d DONE\\n' \"$n\"\n" +
                               c.after_done + "\n");
        chmod((tools / "ssh").c_str(), 0755);
        fork_request r;
        r.jobs = 2;
        r.worker = "qemband";
        r.nodes = {"n1"};
        r.output_wait_ms = 200;
        const auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(run_workers(r, "/bin/false", dir.path().string()), c.failed) << c.name;
        const std::string out = ::testing::internal::GetCapturedStdout();
        const auto took = std::chrono::steady_clock::now() - start;
        end_noted_processes(dir);
        std::remove("left_behind.pid");
        EXPECT_LT(took, std::chrono::seconds(4)) << c.name;
        EXPECT_GE(took, std::chrono::milliseconds(c.at_least_ms)) << c.name;
        // No launcher is left, not even as a zombie.
        std::ifstream pids(dir / "launchers.pid");
        int launchers = 0;
        for (pid_t pid = 0; pids >> pid; ++launchers) {
            char state = 0;
            pid_t parent = 0;
            EXPECT_FALSE(qem::testing::process_state(pid, state, parent)) << c.name << ": " << state;
        }
        std::remove("launchers.pid");
        EXPECT_EQ(launchers, 2) << c.name;
        for (int n = 1; n <= 2; ++n) {
            EXPECT_NE(out.find(" output of task " + std::to_string(n) + "\n"), std::string::npos) << c.name << "\n"
                                                                                                  << out;
            const std::string note = " forkqem: task " + std::to_string(n) +
                                     " on node n1 was done, but ssh had not ended 0.2 s after every task was done; "
                                     "it was ended\n";
            const bool ended = std::find(c.ended.begin(), c.ended.end(), n) != c.ended.end();
            EXPECT_EQ(out.find(note) != std::string::npos, ended) << c.name << "\n" << out;
        }
        EXPECT_EQ(out.find(" ended abnormally") != std::string::npos, c.failed > 0) << c.name << "\n" << out;
    }
}

TEST(Forkqem, AfterAnEndRequestTheOutputOfEndedTasksIsNotWaitedFor)
{
    // The worker leaves a process behind that holds its output open, asks the launcher (this
    // process) to end, and waits: the end request ends it, and run_workers returns at once.
    qem::testing::temp_dir dir(true);
    const std::string worker = (dir / "qemseek").string();
    dir.write("qemseek", "#!/bin/sh\nread n\nsleep 30 &\necho $! >> left_behind.pid\nkill -TERM $PPID\nexec sleep 30\n");
    chmod(worker.c_str(), 0755);
    fork_request r;
    r.jobs = 1;
    r.worker = "qemseek";
    r.mode = qem::control::fork_mode::local;
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_workers(r, worker, dir.path().string()), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const auto took = std::chrono::steady_clock::now() - start;
    end_noted_processes(dir);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(out, " forkqem: task 1 ended abnormally (qemseek killed by signal 15)\n");
}

TEST(Forkqem, OnlyTheWorkersStartedHereLearnItsProcessNumber)
{
    // The number that this process was handed by its own launcher goes to no task; a worker
    // started here directly gets this process's, one started through ssh none.
    qem::testing::temp_dir dir(true), tools;
    tools.write("ssh", "#!/bin/sh\nexec sh -c \"$5\"\n");
    chmod((tools / "ssh").c_str(), 0755);
    const std::string worker = (dir / "qemseek").string();
    dir.write("qemseek", "#!/bin/sh\nread n\necho \"${QEM_LAUNCHER_PID-none}\" > \"launcher_$n.txt\"\n"
                         "printf ' TASK %02d DONE\\n' \"$n\"\n");
    chmod(worker.c_str(), 0755);
    const path_prefix on_path(tools.path());
    ::setenv("QEM_LAUNCHER_PID", "1", 1);
    fork_request r;
    r.jobs = 2;
    r.worker = "qemseek";
    r.mode = qem::control::fork_mode::local;
    EXPECT_EQ(run_workers(r, worker, dir.path().string()), 0);
    EXPECT_EQ(dir.read("launcher_2.txt"), std::to_string(::getpid()) + "\n");
    r.mode = qem::control::fork_mode::ssh;
    r.nodes = {"n1"};
    EXPECT_EQ(run_workers(r, worker, dir.path().string()), 0);
    ::unsetenv("QEM_LAUNCHER_PID");
    EXPECT_EQ(dir.read("launcher_2.txt"), "none\n");
}

TEST(Forkqem, ATaskNumberForALauncherThatHasAlreadyEndedIsNoSignal)
{
    // ssh to a node that refuses ends before it reads its standard input; the launcher must
    // learn that from the task's status, not die of the write. The real case is a race
    // (RemoteTasksAreJudged... above loses it now and then), so it is made certain here.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    EXPECT_FALSE(write_to_task(p[1], "2\n"));
    ::close(p[1]);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

    // With a reader the number arrives whole.
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_TRUE(write_to_task(p[1], "12\n"));
    ::close(p[1]);
    char got[8] = {};
    EXPECT_EQ(::read(p[0], got, sizeof got), 3);
    EXPECT_STREQ(got, "12\n");
    ::close(p[0]);
}

using qem::testing::parent_of;

TEST(Forkqem, AWorkerWhoseLauncherHadGoneBeforeItStartedEndsAtOnceSayingWhy)
{
    // follow_parent in a process whose parent ended before it asked.
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        const pid_t original = ::getpid();
        if (::fork() == 0) {
            for (int i = 0; i < 500 && ::getppid() == original; ++i) ::usleep(10000);
            const char r = ::getppid() != 1 ? 's' : follow_parent(SIGKILL) ? 'y' : 'n';
            ssize_t w = ::write(result[1], &r, 1);
            ::_exit(w == 1 ? 0 : 1);
        }
        ::_exit(0);
    }
    ::close(result[1]);
    ::waitpid(launcher, nullptr, 0);
    char r = 0;
    ASSERT_EQ(::read(result[0], &r, 1), 1);
    ::close(result[0]);
    if (r == 's') GTEST_SKIP() << "orphans are taken by a subreaper here, not by init";
    EXPECT_EQ(r, 'n');

    // The worker itself, started by a shell that has already ended, with a job file that it
    // would otherwise refuse with another message.
    qem::testing::temp_dir dir;
    dir.write("qemseek.tmp", "not a job file");
    dir.write("in.txt", "1\n");
    const std::string script = "cd '" + dir.path().string() + "' && sh -c 'echo $$ > pid.txt; sleep 0.3; exec \"$0\" "
                               "< in.txt > out.txt 2>&1' '" + qem::testing::built_program("qemseek") + "' &";
    ASSERT_EQ(std::system(script.c_str()), 0);
    pid_t worker = 0;
    for (int i = 0; i < 200 && worker == 0; ++i) {
        ::usleep(10000);
        std::ifstream(dir / "pid.txt") >> worker;
    }
    ASSERT_GT(worker, 0);
    pid_t parent = -1;
    for (int i = 0; i < 2000 && (parent = parent_of(worker)) != 0; ++i) {
        if (parent != 1) ADD_FAILURE() << "taken by " << parent;
        ::usleep(10000);
    }
    EXPECT_EQ(parent, 0) << "the worker still runs";
    EXPECT_EQ(dir.read("out.txt"), parent_gone_line("qemseek") + "\n");
}

TEST(Forkqem, UnderTheFirstProcessOfAPidNamespaceItRunsOnlyWhenThatIsItsLauncher)
{
    // qem_par run as the first process of a container is process 1, and so is the process that
    // an orphan is handed to there. forkqem is started as a child of process 1 of a namespace of
    // its own; with numbers it refuses, so that only the refusal tells whether it went on.
    if (std::system("unshare -Urpf --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no PID namespace to be had here (unshare -Urpf --mount-proc)";
    const std::string runs = " forkqem: the numbers of jobs and processors must lie in 1..99\nstatus 2\n",
                      refused = parent_gone_line("forkqem") + "\nstatus 1\n";
    struct {
        const char* launcher;  // QEM_LAUNCHER_PID= as forkqem finds it
        const std::string& output;
    } const cases[] = {
        {"1", runs},  // qem_par is process 1 and says so
        {"", refused},  // nobody says so: an orphan
        {"2", refused},  // the launcher that said so is another, gone: its child was handed on
    };
    qem::testing::temp_dir dir;
    for (const auto& c : cases) {
        const std::string set = *c.launcher ? std::string("QEM_LAUNCHER_PID=") + c.launcher : std::string();
        const auto r = qem::testing::run_program(
            dir.path(), "/usr/bin/unshare",
            "-Urpf --mount-proc sh -c \"env -u QEM_LAUNCHER_PID " + set + " '" + qem::testing::built_program("forkqem") +
                "' 0 1 qemseek 2>/dev/null; echo status \\$?\"");
        EXPECT_EQ(r.output, c.output) << c.launcher;
    }
}
