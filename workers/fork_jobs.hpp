// Starting the worker processes of a forked step: J workers in the working directory, each
// handed its task number on standard input, locally, on named cluster nodes through ssh, or as
// job steps of a Slurm allocation (a filesystem shared by all nodes is assumed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/fork_environment.hpp"

namespace qem::workers {

struct fork_request {
    int jobs = 1;
    int processors = 1;
    std::string worker;               // one of qemseek, qemseek_par, qemband, qemband_par
    std::vector<std::string> nodes;   // empty: all workers on this machine
    control::fork_mode mode = control::fork_mode::ssh;  // local and slurm ignore the nodes
    // How long a task's output is still read after its launcher has ended, for what processes
    // that the launcher left behind (a pipe stage that adds labels, say) still write. The pipe
    // is read to its end; only a process that keeps it open longer is no longer waited for.
    // Also how long the launchers are waited for once every task is done: one that has carried
    // its task's done line back and still runs then is ended.
    int output_wait_ms = 10000;
};

// Parses the command line "jobs processors worker [node ...]"; false with `error` set when
// any part is not acceptable.
bool parse_fork_request(const std::vector<std::string>& args, fork_request& request, std::string& error);

// The worker's full name: beside `program_dir` first, else on an absolute PATH entry.
std::string locate_worker(const std::string& worker, const std::string& program_dir);

// The argument vector that starts task `task` (1-based): the worker itself; ssh to the task's
// node (tasks are dealt to the nodes in turn) with the working directory; or, in Slurm mode, a
// job step of one task with the planned processors in the working directory, which srun places
// on the nodes of the allocation. The first element names the program to start, found on PATH
// for ssh and srun.
std::vector<std::string> worker_command(const fork_request& request, const std::string& worker_path,
                                        const std::string& working_dir, int task);

// The line that a worker writes on its standard output as its last act, when its work is
// done. It reaches forkqem through the launcher's own standard output (ssh and srun carry it
// back), so the judgement of a task never depends on what this node sees of files that
// another node has written or removed.
std::string task_done_line(int task);

// Whether `line` (one line of a task's output as its launcher carried it back, without its
// line feed) is the done line of task `task`. The launcher's framing does not matter: blanks
// and carriage returns at its end (a terminal's CR LF), and before it a label of one word and
// a colon, such as "0: " from srun --label or "node7: ". Anything else before it, or the done
// line of another task, is not.
bool is_task_done_line(std::string_view line, int task);

// Starts all tasks, waits for all of them and returns the number that failed: a task fails
// when it ends with another status than 0 or by a signal, and also when its work is not done,
// its done line nowhere in its output, whatever status it ended with (a launcher such as srun
// can end with 0 after a job step was cancelled or killed). Its output is read to its end
// before it is judged (see output_wait_ms), and lines that a launcher adds before or after the
// done line do not matter. Once every task is done or has ended, a launcher that still runs
// output_wait_ms later is asked to end (SIGTERM, then SIGKILL a second later or output_wait_ms
// when shorter, to its own process number only) and its task, being done, counts as such, with a line that says so;
// what the launcher left behind is no longer read. Everything else that the tasks write on
// their standard output is passed on to this process's, in whole lines, a CR before the line
// feed removed. The message of a failed task names its node and how its launcher ended. When
// this process is asked to end (SIGTERM, SIGINT, SIGHUP: the run that started it has ended, say), it
// starts no further task, passes SIGTERM on to every task still running and returns once all
// of them have ended, so no worker outlives the launcher.
int run_workers(const fork_request& request, const std::string& worker_path, const std::string& working_dir);

// Writes `text` on the pipe `fd` to a task's standard input. A task whose launcher has already
// ended (ssh ends at once when it cannot reach its node) has left no reader: the write fails
// and false is returned, and the SIGPIPE of that write does not end this process; how the task
// ended is judged from its status.
bool write_to_task(int fd, const std::string& text);

// Ties this process to the one that started it: when the parent ends, however it ends, this
// process receives `signal`. False when the parent has already ended, before the tie was made
// or before this process started: it was then handed to process 1 (init, or the first process
// of its PID namespace). A parent that is itself process 1 (qem_par run as the first process of
// a container) is told from that by the variable jobs::launcher_pid_variable, in which a
// launcher records its process number for the children it starts itself.
bool follow_parent(int signal);

// The line on standard output with which `program` refuses to run when follow_parent fails.
std::string parent_gone_line(const std::string& program);

// A text quoted for a POSIX shell (the remote side of ssh).
std::string shell_quote(const std::string& s);

}  // namespace qem::workers
