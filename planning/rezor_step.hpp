// qem_par's REZOR step: the run's parameter values handed to rezor.
#pragma once

#include <string_view>

#include "control/run_driver.hpp"
#include "planning/rezor.hpp"

namespace qem::planning {

// The arguments of rezor from a completed parameter set, the simulation on `threads` threads.
rezor_arguments rezor_arguments_from(const control::job_parameter_set& set, std::string_view full_version,
                                     int threads = 1);

// Runs REZOR in the working directory with the values of the run.
void run_rezor_step(const control::run_context& ctx);

}  // namespace qem::planning
