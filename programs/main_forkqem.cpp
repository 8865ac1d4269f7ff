// forkqem: starts the workers of a forked step and waits for all of them.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "workers/fork_jobs.hpp"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    qem::workers::fork_request request;
    std::string error;
    if (!qem::workers::parse_fork_request(args, request, error)) {
        std::printf(" forkqem: %s\n", error.c_str());
        return 2;
    }
    std::error_code ec;
    std::string dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
    std::string worker = qem::workers::locate_worker(request.worker, ec ? std::string() : dir);
    if (worker.empty()) {
        std::printf(" forkqem: cannot find %s beside forkqem or on PATH\n", request.worker.c_str());
        return 1;
    }
    std::string cwd = std::filesystem::current_path(ec).string();
    return qem::workers::run_workers(request, worker, cwd) == 0 ? 0 : 1;
}
