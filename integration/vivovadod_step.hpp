// The integration step of qem_par: plans the jobs, runs them (here as task 1 of 1, or as forked
// workers) and joins their task files into VIVOVADOD.HKL and VIVOVADOD.LP.
#pragma once

#include <cstdint>

#include "control/run_driver.hpp"
#include "jobs/job_files.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::integration {

// Runs task `task` of an integration job as the job file (or the run) describes it.
void integrate(const jobs::integrate_job& job, std::int32_t task, frames::data_plugin& plugin);

void run_vivovadod_step(control::run_context& ctx);

}  // namespace qem::integration
