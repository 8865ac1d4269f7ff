// The report section of the correction factors of one factor type and, on request, one CBF
// image per data set that shows its factors on their grid.
#pragma once

#include <cstdint>
#include <span>

#include "scaling/scaling_problem.hpp"

namespace qem::scaling {

// Writes to *problem.report the title of `type` and, per selected group, the summary of its fit
// (`chi2` and `dof` per selected group, `cycles`). With problem.save_images, for every data set
// of the group also its grid ranges and usable count, and its image in the working directory:
// DECAY, MODPIX or ABSORP followed by ".cbf" when the data set is named VIVOVADOD.HKL and only
// one group is selected, else by "_", the data set number (from 1, at least three digits) and
// ".cbf". Pixels are nint(min(1000 f, 32767)). An image that cannot be written gives a warning
// naming it; more than 97 surface points stop with " !!! ERROR !!! ARRAY OUT OF BOUNDS
// SUBROUTINE \"LPCORFAC\"". `factors` are the type's factors in the layout of make_type_table.
void write_factor_images(const scaling_problem& problem, factor_type type, std::span<const float> factors,
                         std::span<const float> chi2, std::span<const float> dof, std::int32_t cycles);

}  // namespace qem::scaling
