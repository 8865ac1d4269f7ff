// Completion of the input values after the whole of QEM.INP has been read: the checks that
// need the whole file, the defaults that follow rules, and the derived values.
#pragma once

#include "control/job_parameter_set.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::control {

inline constexpr std::string_view all_steps = " RIRERA INIT ZUZOVIR VAZADU ZARUZO REZOR VIVOVADOD VODIDAZ";

// Throws fatal_error with the message lines on an input error.
void complete_input(job_parameter_set& set, frames::data_plugin& plugin);

}  // namespace qem::control
