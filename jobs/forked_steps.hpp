// The blocks of the two steps that can be split into forked jobs (spot finding and
// integration): planning, the report header, one job in this process or several workers
// started through forkqem, and the join.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/run_driver.hpp"
#include "jobs/job_files.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::jobs {

using control::run_context;

// The environment variable in which a launcher (qem_par for forkqem, forkqem for the workers it
// starts on this machine) records its process number for its children: a child whose parent
// is process 1 knows from it that this is its launcher (the first process of a container) and
// not init, to which an orphan is handed.
inline constexpr const char* launcher_pid_variable = "QEM_LAUNCHER_PID";

// Runs the job launcher's command line (argv[0] is "forkqem"); returns its exit status.
using fork_launcher = std::function<int(const std::vector<std::string>& argv)>;

// The launcher of the product: forkqem beside this program or on an absolute PATH entry,
// started with an argument vector (no shell).
fork_launcher default_fork_launcher();

struct zuzovir_routines {
    // Runs task `task` of `job.jobs` with `processors` threads.
    std::function<void(const zuzovir_job& job, std::int32_t processors, std::int32_t task)> job;
    std::function<void(toolkit::report_sink& report, std::int32_t start_time, std::int32_t jobs,
                       const job_parameter_set& set)>
        join;
};

struct integrate_routines {
    std::function<void(const integrate_job& job, std::int32_t task)> job;
    std::function<void(toolkit::report_sink& report, std::int32_t start_time, const std::string& full_version,
                       std::int32_t frames, std::int32_t total_batches, std::int32_t jobs,
                       const job_parameter_set& set)>
        join;
};

void run_zuzovir_block(run_context& ctx, const zuzovir_routines& routines, const fork_launcher& launch);
void run_integrate_block(run_context& ctx, const integrate_routines& routines, const fork_launcher& launch);

// The report header lines that the driver writes for the forked steps.
std::vector<std::string> zuzovir_header(const run_context& ctx, std::int32_t jobs);
std::vector<std::string> integrate_header(const run_context& ctx, std::int32_t jobs);

// The command line of forkqem: jobs, processors per job, worker, node names.
std::vector<std::string> fork_command(std::int32_t jobs, std::int32_t processors, const std::string& worker,
                                      const job_parameter_set& set);

}  // namespace qem::jobs
