// The geometry of the experiment that the completed input describes, in the one geometry type
// that the steps share.
#pragma once

#include "control/job_parameter_set.hpp"
#include "toolkit/diffraction_parameters.hpp"

namespace qem::control {

// The values of a completed set: rotation, beam, the crystal as given (space group 0 or less
// and zero cell constants when not given), the detector and its segments. The incident beam is
// the direction as given, not yet scaled to 1/wavelength.
toolkit::diffraction_parameters input_geometry(const job_parameter_set& set);

}  // namespace qem::control
