// The systematic absences of a given space group against the merged intensities: a lattice
// centring that the data show and the group lacks, or a screw axis whose extinguished
// reflections are strong, and the protein space group of the same point group that fits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "toolkit/unit_cell.hpp"

namespace qem::correction {

// One unique reflection in the setting of the group: indices, 1/d^2, merged I and sigma.
struct merged_intensity {
    std::array<std::int32_t, 3> hkl{};
    float ss = 0;
    float i = 0, sigma = 0;
};

// The warning lines (each " !!! WARNING !!! ..." first) for the group `space_group` with the
// cell `cell`; empty when the data agree with its absences or cannot tell.
std::vector<std::string> absence_contradictions(std::int32_t space_group, const toolkit::cell_constants& cell,
                                                std::span<const merged_intensity> data);

}  // namespace qem::correction
