// The launcher of forked jobs.
#include "workers/fork_jobs.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frames/external_program.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

extern char** environ;

namespace qem::workers {

namespace {

// The tasks that run, for the handler of the end request: a signal handler can reach nothing
// else. A slot holds 0 once its task has been reaped, so its number is never signalled again.
volatile std::sig_atomic_t end_requested = 0;
pid_t running[99];
volatile std::sig_atomic_t running_count = 0;

void pass_end_on(int)
{
    end_requested = 1;
    for (std::sig_atomic_t i = 0; i < running_count; ++i)
        if (running[i] > 0) ::kill(running[i], SIGTERM);
}

// Handles the end requests for the life of run_workers and restores the earlier handlers.
class end_request_scope {
public:
    end_request_scope()
    {
        end_requested = 0;
        running_count = 0;
        struct sigaction a = {};
        a.sa_handler = pass_end_on;
        sigemptyset(&a.sa_mask);
        for (int i = 0; i < 3; ++i) ::sigaction(signals_[i], &a, &previous_[i]);
    }
    ~end_request_scope()
    {
        for (int i = 0; i < 3; ++i) ::sigaction(signals_[i], &previous_[i], nullptr);
        running_count = 0;
    }
    end_request_scope(const end_request_scope&) = delete;
    end_request_scope& operator=(const end_request_scope&) = delete;

private:
    const int signals_[3] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction previous_[3];
};

bool parse_count(const std::string& s, int& v)
{
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 1 && v <= 99;
}

}  // namespace

bool parse_fork_request(const std::vector<std::string>& args, fork_request& r, std::string& error)
{
    if (args.size() < 3) {
        error = "usage: forkqem jobs processors worker [node ...]";
        return false;
    }
    if (!parse_count(args[0], r.jobs) || !parse_count(args[1], r.processors)) {
        error = "the numbers of jobs and processors must lie in 1..99";
        return false;
    }
    r.worker = args[2];
    if (r.worker != "qemseek" && r.worker != "qemseek_par" && r.worker != "qemband" && r.worker != "qemband_par") {
        error = "unknown worker " + r.worker;
        return false;
    }
    r.nodes.assign(args.begin() + 3, args.end());
    for (const auto& n : r.nodes)
        if (!is_host_name(n)) {
            error = "not a host name: " + n;
            return false;
        }
    return true;
}

std::string locate_worker(const std::string& worker, const std::string& program_dir)
{
    if (!program_dir.empty()) {
        std::string p = program_dir + "/" + worker;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return frames::find_program(worker);
}

bool follow_parent(int signal)
{
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, signal) != 0) return true;  // no such tie on this system
    // The parent may have ended before the tie was made; then it never fires.
    return ::getppid() == parent;
}

std::string shell_quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::vector<std::string> worker_command(const fork_request& r, const std::string& worker_path,
                                        const std::string& working_dir, int task)
{
    if (r.mode == control::fork_mode::slurm)
        return {"srun", "--ntasks=1", "--nodes=1", "--cpus-per-task=" + std::to_string(r.processors),
                "--chdir=" + working_dir, "--kill-on-bad-exit=1", "--quiet", "--", worker_path};
    if (r.nodes.empty() || r.mode == control::fork_mode::local) return {worker_path};
    const std::string& node = r.nodes[static_cast<std::size_t>(task - 1) % r.nodes.size()];
    return {"ssh", "-o", "BatchMode=yes", "--", node,
            "cd " + shell_quote(working_dir) + " && exec " + shell_quote(worker_path)};
}

std::string unfinished_task_file(int task)
{
    std::string name = "RUNNING_";
    toolkit::put_i(name, task, 2, 2);
    return name + ".tmp";
}

bool mark_task_finished(int task)
{
    return std::remove(unfinished_task_file(task).c_str()) == 0 || errno == ENOENT;
}

int run_workers(const fork_request& r, const std::string& worker_path, const std::string& working_dir)
{
    struct started {
        pid_t pid;
        int task;
    };
    std::vector<started> children;
    int failed = 0;
    const end_request_scope scope;
    int task = 1;
    for (; task <= r.jobs && !end_requested; ++task) {
        std::vector<std::string> cmd = worker_command(r, worker_path, working_dir, task);
        if (cmd[0] != worker_path) {
            const std::string launcher = frames::find_program(cmd[0]);
            if (launcher.empty()) {
                toolkit::console_line(" forkqem: " + cmd[0] + " not found for task " + std::to_string(task));
                ++failed;
                continue;
            }
            cmd[0] = launcher;
        }
        // Only the task's own worker can remove it, when its work is done.
        const std::string unfinished = working_dir + "/" + unfinished_task_file(task);
        const int marker = toolkit::create_fresh(unfinished);
        if (marker < 0) {
            toolkit::console_line(" forkqem: cannot write " + unfinished + " for task " + std::to_string(task));
            ++failed;
            continue;
        }
        close(marker);
        int fds[2];
        if (pipe(fds) != 0) {
            std::remove(unfinished.c_str());
            ++failed;
            continue;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        std::vector<char*> argv;
        for (auto& a : cmd) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The tasks start with the default handling of the end requests.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        if (rc != 0) {
            close(fds[1]);
            std::remove(unfinished.c_str());
            toolkit::console_line(" forkqem: cannot start task " + std::to_string(task));
            ++failed;
            continue;
        }
        // The task number is the first value on the worker's standard input.
        std::string n = std::to_string(task) + "\n";
        ssize_t w = write(fds[1], n.data(), n.size());
        (void)w;
        close(fds[1]);
        children.push_back({pid, task});
        running[running_count] = pid;
        running_count = running_count + 1;
        // A request that came while this task started did not reach it.
        if (end_requested) ::kill(pid, SIGTERM);
    }
    failed += r.jobs - (task - 1);  // the tasks never started after an end request
    for (std::size_t i = 0; i < children.size(); ++i) {
        const started& c = children[i];
        int status = 0;
        while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        running[i] = 0;
        const std::string unfinished = working_dir + "/" + unfinished_task_file(c.task);
        const bool finished = ::access(unfinished.c_str(), F_OK) != 0 && errno == ENOENT;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            toolkit::console_line(" forkqem: task " + std::to_string(c.task) + " ended abnormally");
            ++failed;
        } else if (!finished) {
            toolkit::console_line(" forkqem: task " + std::to_string(c.task) + " ended before its work was done");
            ++failed;
        }
        std::remove(unfinished.c_str());
    }
    std::fflush(stdout);
    return failed;
}

}  // namespace qem::workers
