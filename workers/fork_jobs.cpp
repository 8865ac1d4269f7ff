// The launcher of forked jobs.
#include "workers/fork_jobs.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frames/external_program.hpp"
#include "jobs/forked_steps.hpp"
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

namespace {

// The process number that this process's launcher recorded for it; 0 when none is recorded.
pid_t recorded_launcher()
{
    const char* v = std::getenv(jobs::launcher_pid_variable);
    if (!v) return 0;
    int pid = 0;
    const char* end = v + std::strlen(v);
    const auto r = std::from_chars(v, end, pid);
    return r.ec == std::errc() && r.ptr == end && pid > 0 ? pid : 0;
}

}  // namespace

bool follow_parent(int signal)
{
    const pid_t parent = ::getppid();
    // Started after its parent had gone: handed to process 1, it would never hear of the run's
    // end. Process 1 may also be the launcher itself, when that is the first process of a PID
    // namespace; such a launcher says so.
    if (parent == 1 && recorded_launcher() != 1) return false;
    if (::prctl(PR_SET_PDEATHSIG, signal) != 0) return true;  // no such tie on this system
    // The parent may have ended before the tie was made; then it never fires.
    return ::getppid() == parent;
}

std::string parent_gone_line(const std::string& program)
{
    return " " + program + ": not run, the process that started it has already ended";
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

std::string task_done_line(int task)
{
    std::string line = " TASK ";
    toolkit::put_i(line, task, 2, 2);
    return line + " DONE";
}

bool is_task_done_line(std::string_view line, int task)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    const std::string done = task_done_line(task).substr(1);  // "TASK nn DONE"
    if (line.size() < done.size() || line.substr(line.size() - done.size()) != done) return false;
    line.remove_suffix(done.size());
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty()) return true;
    // A launcher's label: one word and a colon.
    if (line.back() != ':') return false;
    line.remove_suffix(1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    return is_host_name(line);
}

namespace {

void pass_on(std::string_view text)
{
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

// A task's standard output, passed on in whole lines but for its done line, which is no part of
// the output: the task is done when it stands anywhere in the output.
class task_output {
public:
    explicit task_output(int task) : task_(task) {}

    void take(const char* data, std::size_t size)
    {
        pending_.append(data, size);
        std::size_t from = 0;
        for (std::size_t end; (end = pending_.find('\n', from)) != std::string::npos; from = end + 1) {
            line(std::string_view(pending_.data() + from, end - from), true);
            continued_ = false;
        }
        pending_.erase(0, from);
        // A line without end is passed on in pieces; what follows is no line of its own.
        if (pending_.size() > longest_line) {
            pass_on(pending_);
            pending_.clear();
            continued_ = true;
        }
        std::fflush(stdout);
    }

    // Whether the done line has come, in the lines read so far.
    bool done() const { return done_; }

    // The output has ended; true when the done line stood in it.
    bool finish()
    {
        if (!pending_.empty()) line(pending_, false);
        pending_.clear();
        std::fflush(stdout);
        return done_;
    }

private:
    static constexpr std::size_t longest_line = 65536;

    void line(std::string_view text, bool ended)
    {
        if (!continued_ && is_task_done_line(text, task_)) {
            done_ = true;
            return;
        }
        if (ended && !text.empty() && text.back() == '\r') text.remove_suffix(1);
        pass_on(text);
        if (ended) pass_on("\n");
    }

    int task_;
    std::string pending_;
    bool continued_ = false;
    bool done_ = false;
};

// A started task: its process, the reading end of its standard output, and how it went.
struct started_task {
    pid_t pid = -1;
    int task = 0;
    std::string node;      // empty when the launcher chose it (srun) or none (local)
    std::string launcher;  // the program started: ssh, srun or the worker
    int output = -1;
    task_output lines;
    bool ended = false;
    int status = 0;
    std::chrono::steady_clock::time_point ended_at;
    // A launcher that had not ended a bounded time after every task was done is ended here:
    // when it was asked to (SIGTERM) and whether it had to be killed.
    bool ended_here = false;
    bool killed_here = false;
    std::chrono::steady_clock::time_point end_sent_at;
    started_task(pid_t p, int t, std::string n, std::string l, int out)
        : pid(p), task(t), node(std::move(n)), launcher(std::move(l)), output(out), lines(t)
    {
    }
};

// Reads what stands in a task's output, at most `reads` blocks, so that one task that writes
// without pause cannot hold up the others; false when the output has ended or cannot be read.
bool read_output(started_task& t, int reads)
{
    char buffer[8192];
    for (int i = 0; i < reads; ++i) {
        const ssize_t n = ::read(t.output, buffer, sizeof buffer);
        if (n > 0) {
            t.lines.take(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
    return true;
}

void close_output(started_task& t)
{
    if (t.output >= 0) ::close(t.output);
    t.output = -1;
}

// Ends the launchers that are still there `wait_for_launchers` after the moment `settled` at
// which every task was done or had ended: a launcher that has carried its task's done line back
// and then never ends would hold up the step for good. Each is asked to end and, should it not
// have ended a second later (or `wait_for_launchers` later, when that is shorter), killed; only
// the launchers' own process numbers are signalled, never their children's. Returns the next
// moment at which this must be looked at again.
std::chrono::steady_clock::time_point end_lingering_launchers(std::vector<started_task>& tasks,
                                                              std::chrono::steady_clock::time_point settled,
                                                              std::chrono::milliseconds wait_for_launchers,
                                                              std::chrono::steady_clock::time_point now)
{
    auto next = std::chrono::steady_clock::time_point::max();
    const auto kill_grace = std::min(wait_for_launchers, std::chrono::milliseconds(1000));
    for (started_task& t : tasks) {
        if (t.ended) continue;
        if (!t.ended_here) {
            if (now < settled + wait_for_launchers) {
                next = std::min(next, settled + wait_for_launchers);
                continue;
            }
            ::kill(t.pid, SIGTERM);
            t.ended_here = true;
            t.end_sent_at = now;
        }
        if (!t.killed_here) {
            if (now < t.end_sent_at + kill_grace) {
                next = std::min(next, t.end_sent_at + kill_grace);
                continue;
            }
            ::kill(t.pid, SIGKILL);
            t.killed_here = true;
        }
    }
    return next;
}

// How long the output of a task whose launcher has ended is still waited for.
std::chrono::milliseconds output_wait(const started_task& t, std::chrono::milliseconds wait_for_output)
{
    return end_requested || t.ended_here ? std::chrono::milliseconds(0) : wait_for_output;
}

// Passes on the tasks' output until every task has ended and its output is read to its end.
// Once a task's launcher has ended, its output is still read until its end, but no longer than
// `wait_for_output`: a process that the launcher left behind may hold the pipe open for good.
// Once every task is done (or has ended), its launchers are waited for no longer than that
// either; a launcher ended here leaves its output unwaited for. After an end request nothing
// is waited for beyond the launchers' end.
void follow_tasks(std::vector<started_task>& tasks, std::chrono::milliseconds wait_for_output)
{
    using clock = std::chrono::steady_clock;
    constexpr auto poll_step = std::chrono::milliseconds(100);
    std::optional<clock::time_point> settled;  // when every task was done or had ended
    for (;;) {
        const clock::time_point now = clock::now();
        bool all_ended = true, all_settled = true;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            started_task& t = tasks[i];
            if (!t.ended) {
                int status = 0;
                const pid_t r = ::waitpid(t.pid, &status, WNOHANG);
                if (r == t.pid || (r < 0 && errno == ECHILD)) {
                    t.ended = true;
                    t.status = r == t.pid ? status : 0;
                    t.ended_at = now;
                    running[i] = 0;
                }
            }
            if (t.ended && t.output >= 0 && now - t.ended_at >= output_wait(t, wait_for_output)) {
                read_output(t, 4096);
                close_output(t);
            }
            if (!t.ended || t.output >= 0) all_ended = false;
            if (!t.ended && !t.lines.done()) all_settled = false;
        }
        if (all_ended) return;
        auto wait = poll_step;
        const auto until = [&](clock::time_point then) {
            wait = std::min(
                wait, std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(then - now)));
        };
        if (all_settled && !settled) settled = now;
        if (settled) {
            const clock::time_point next = end_lingering_launchers(tasks, *settled, wait_for_output, now);
            if (next != clock::time_point::max()) until(next);
        }
        std::vector<pollfd> fds;
        std::vector<std::size_t> owner;
        for (std::size_t i = 0; i < tasks.size(); ++i)
            if (tasks[i].output >= 0) {
                fds.push_back({tasks[i].output, POLLIN, 0});
                owner.push_back(i);
                if (tasks[i].ended) until(tasks[i].ended_at + output_wait(tasks[i], wait_for_output));
            }
        const int wait_ms = static_cast<int>(wait.count());
        if (fds.empty()) {
            ::poll(nullptr, 0, wait_ms);
            continue;
        }
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
        for (std::size_t k = 0; k < fds.size(); ++k)
            if (fds[k].revents != 0 && !read_output(tasks[owner[k]], 16)) close_output(tasks[owner[k]]);
    }
}

std::string launcher_end(const started_task& t)
{
    if (WIFSIGNALED(t.status)) return t.launcher + " killed by signal " + std::to_string(WTERMSIG(t.status));
    return t.launcher + " exit status " + std::to_string(WIFEXITED(t.status) ? WEXITSTATUS(t.status) : -1);
}

// The environments of the tasks. A worker started here directly learns this process's number
// as its launcher's (see follow_parent); under ssh or srun the number means nothing, so the
// variable is left out there, as is the one that this process was handed itself.
class task_environments {
public:
    task_environments()
    {
        const std::string prefix = std::string(jobs::launcher_pid_variable) + "=";
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) remote_.push_back(*e);
        own_ = prefix + std::to_string(::getpid());
        local_ = remote_;
        local_.push_back(own_.data());
        local_.push_back(nullptr);
        remote_.push_back(nullptr);
    }
    char* const* local() const { return local_.data(); }
    char* const* remote() const { return remote_.data(); }

private:
    std::string own_;
    std::vector<char*> local_, remote_;
};

std::string task_name(int task, const std::string& node)
{
    return "task " + std::to_string(task) + (node.empty() ? std::string() : " on node " + node);
}

}  // namespace

bool write_to_task(int fd, const std::string& text)
{
    sigset_t pipe_signal, before, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    // A SIGPIPE already waiting is somebody else's and stays.
    sigpending(&pending);
    const bool waiting = sigismember(&pending, SIGPIPE) == 1;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    const int error = errno;
    if (done < text.size() && error == EPIPE && !waiting) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return done == text.size();
}

int run_workers(const fork_request& r, const std::string& worker_path, const std::string& working_dir)
{
    std::vector<started_task> tasks;
    tasks.reserve(static_cast<std::size_t>(r.jobs));
    int failed = 0;
    const end_request_scope scope;
    const task_environments environments;
    int task = 1;
    for (; task <= r.jobs && !end_requested; ++task) {
        std::vector<std::string> cmd = worker_command(r, worker_path, working_dir, task);
        const bool remote = cmd[0] == "ssh";
        const std::string node = remote ? cmd[4] : std::string();
        const bool direct = cmd[0] == worker_path;
        const std::string launcher = direct ? std::filesystem::path(worker_path).filename().string() : cmd[0];
        if (!direct) {
            const std::string found = frames::find_program(cmd[0]);
            if (found.empty()) {
                toolkit::console_line(" forkqem: " + cmd[0] + " not found for " + task_name(task, node));
                ++failed;
                continue;
            }
            cmd[0] = found;
        }
        // The task's standard input carries its number; its standard output comes back here.
        // Neither pipe may reach another task.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ++failed;
            continue;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            ++failed;
            continue;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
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
        std::fflush(stdout);
        int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(),
                             direct ? environments.local() : environments.remote());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            toolkit::console_line(" forkqem: cannot start " + task_name(task, node));
            ++failed;
            continue;
        }
        ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
        // The task number is the first value on the worker's standard input.
        write_to_task(in[1], std::to_string(task) + "\n");
        ::close(in[1]);
        tasks.emplace_back(pid, task, node, launcher, out[0]);
        running[running_count] = pid;
        running_count = running_count + 1;
        // A request that came while this task started did not reach it.
        if (end_requested) ::kill(pid, SIGTERM);
    }
    failed += r.jobs - (task - 1);  // the tasks never started after an end request
    follow_tasks(tasks, std::chrono::milliseconds(std::max(0, r.output_wait_ms)));
    for (started_task& t : tasks) {
        const bool done = t.lines.finish();
        const std::string name = " forkqem: " + task_name(t.task, t.node);
        // Its launcher was ended here, after the task was done: how it ended is no judgement of
        // the task.
        if (t.ended_here && done) {
            char bound[32];
            std::snprintf(bound, sizeof bound, "%g", r.output_wait_ms / 1000.0);
            toolkit::console_line(name + " was done, but " + t.launcher + " had not ended " + bound +
                                  " s after every task was done; it was ended");
            continue;
        }
        if (!WIFEXITED(t.status) || WEXITSTATUS(t.status) != 0) {
            toolkit::console_line(name + " ended abnormally (" + launcher_end(t) + ")");
            ++failed;
        } else if (!done) {
            toolkit::console_line(name + " ended before its work was done (" + launcher_end(t) + ")");
            ++failed;
        }
    }
    std::fflush(stdout);
    return failed;
}

}  // namespace qem::workers
