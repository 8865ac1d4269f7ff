// Completion of the input values after the whole of QEM.INP has been read: the checks that
// need the whole file, the first frame's header, the defaults that follow rules, and the
// derived values (absorption, orthonormal axes, the constrained cell, refinement lists).
#pragma once

#include "control/job_parameter_set.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::control {

inline constexpr std::string_view all_steps = " RIRERA INIT ZUZOVIR VAZADU ZARUZO REZOR VIVOVADOD VODIDAZ";

// Absorption coefficients of air and of a silicon sensor at wavelength `lambda` (Angstrom):
// polynomials in the inverse photon energy; 0 for a non-positive wavelength.
float air_absorption(float lambda);
float silicon(float lambda);

// Orthonormalises detector or segment axes in place (x axis, y axis, normal): Y keeps its
// direction, X becomes the direction in the X-Y plane perpendicular to Y. False when degenerate.
bool orthonormalise_axes(axes3& axes);

// Throws fatal_error with the message lines on an input error.
void complete_input(job_parameter_set& set, frames::data_plugin& plugin);

}  // namespace qem::control
