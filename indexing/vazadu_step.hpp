// qem_par's VAZADU step: the run's parameter values handed to vazadu.
#pragma once

#include <string_view>

#include "control/run_driver.hpp"
#include "indexing/vazadu.hpp"

namespace qem::indexing {

// The arguments of vazadu from a completed parameter set.
vazadu_arguments vazadu_arguments_from(const control::job_parameter_set& set, std::string_view full_version);

// Runs VAZADU in the working directory with the values of the run (the driver sets the thread
// count around the call).
void run_vazadu_step(control::run_context& ctx);

}  // namespace qem::indexing
