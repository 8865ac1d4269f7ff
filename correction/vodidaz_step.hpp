// qem_par's VODIDAZ step.
#pragma once

#include "control/run_driver.hpp"

namespace qem::correction {

void run_vodidaz_step(const control::run_context& ctx);

}  // namespace qem::correction
