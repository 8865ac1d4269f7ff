// qem_par's RIRERA step: the run's parameter values handed to rirera.
#pragma once

#include "control/run_driver.hpp"
#include "detector/rirera.hpp"

namespace qem::detector {

// The arguments of rirera from a completed parameter set.
rirera_arguments rirera_arguments_from(const control::job_parameter_set& set, std::string_view full_version);

// Runs RIRERA in the working directory with the values of the run.
void run_rirera_step(const control::run_context& ctx);

}  // namespace qem::detector
