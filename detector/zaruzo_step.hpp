// qem_par's ZARUZO step: the run's parameter values handed to zaruzo.
#pragma once

#include <string_view>

#include "control/run_driver.hpp"
#include "detector/zaruzo.hpp"

namespace qem::detector {

// The arguments of zaruzo from a completed parameter set.
zaruzo_arguments zaruzo_arguments_from(const control::job_parameter_set& set, std::string_view full_version);

// Runs ZARUZO in the working directory with the values of the run.
void run_zaruzo_step(const control::run_context& ctx);

}  // namespace qem::detector
