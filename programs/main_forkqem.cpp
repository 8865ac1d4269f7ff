// forkqem: starts the workers of a forked step and waits for all of them.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "toolkit/report_sink.hpp"
#include "workers/fork_jobs.hpp"

int main(int argc, char** argv)
{
    // The workers go when the run that started them goes: its end is passed on to them.
    if (!qem::workers::follow_parent(SIGTERM)) {
        qem::toolkit::console_line(qem::workers::parent_gone_line("forkqem"));
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    qem::workers::fork_request request;
    std::string error;
    if (!qem::workers::parse_fork_request(args, request, error)) {
        qem::toolkit::console_line(" forkqem: " + error);
        return 2;
    }
    const qem::control::fork_environment env = qem::control::current_fork_environment();
    if (!env.error.empty()) {
        qem::toolkit::console_line(" forkqem: " + env.error);
        return 2;
    }
    request.mode = env.mode;
    std::error_code ec;
    std::string dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
    std::string worker = qem::workers::locate_worker(request.worker, ec ? std::string() : dir);
    if (worker.empty()) {
        qem::toolkit::console_line(" forkqem: cannot find " + request.worker + " beside forkqem or on PATH");
        return 1;
    }
    std::string cwd = std::filesystem::current_path(ec).string();
    return qem::workers::run_workers(request, worker, cwd) == 0 ? 0 : 1;
}
