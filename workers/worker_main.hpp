// The main programs of the spot-finding and integration workers: task number from standard
// input, the job file checked against this program's own version, then the step's job routine
// as task n of J.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>

#include "jobs/job_files.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::workers {

using spot_job_routine = std::function<void(const jobs::zuzovir_job& job, std::int32_t threads, std::int32_t task)>;
using integrate_job_routine = std::function<void(const jobs::integrate_job& job, std::int32_t task)>;

// The spot-finding worker's thread count: the processors of this machine (at most 99), limited
// by the job file's processor limit when that is positive; 1 in the single-threaded build.
std::int32_t spot_worker_threads(std::int32_t processor_limit, std::int32_t processors, bool threaded);

// Each returns the exit status of the worker; fatal errors of the routine propagate.
int run_spot_worker(std::istream& in, const spot_job_routine& routine, frames::data_plugin& plugin);
int run_integrate_worker(std::istream& in, const integrate_job_routine& routine, frames::data_plugin& plugin);

}  // namespace qem::workers
