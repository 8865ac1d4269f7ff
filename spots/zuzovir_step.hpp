// The spot-finding step of qem_par: plans the jobs, runs them (here as task 1 of 1, or as
// forked workers) and joins their results into SPOT.QEM and ZUZOVIR.LP.
#pragma once

#include "control/run_driver.hpp"

namespace qem::spots {

void run_zuzovir_step(control::run_context& ctx);

}  // namespace qem::spots
