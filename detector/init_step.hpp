// The INIT step as the run driver calls it: the job parameters that INIT uses, handed to `init`.
#pragma once

#include "control/run_driver.hpp"
#include "detector/init.hpp"

namespace qem::detector {

// INIT's arguments from the completed job parameters and the run constants.
init_arguments init_arguments_of(const control::run_context& ctx);

// Runs the INIT step; throws fatal_error (already reported) on a fatal error.
void run_init_step(const control::run_context& ctx);

}  // namespace qem::detector
