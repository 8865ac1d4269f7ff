// The magnitudes that no experiment reaches, and the first value of a geometry beyond them:
// what every reader of a geometry (QEM.INP, the geometry files, the reflection file headers)
// refuses before any arithmetic is done with it.
#pragma once

#include <string>

#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::toolkit {

// The magnitudes beyond which no experiment lies. Values of zero or below where a step tests
// them itself (wavelength, pixel size, oscillation range, cell and detector that must not be
// degenerate) are left to that step and its own message.
struct physical_limits {
    static constexpr double cell_length = 10000;      // Angstrom: cell constants a, b, c and axis lengths
    static constexpr double min_wavelength = 0.001;   // Angstrom (electrons of 3 MeV: 0.0036)
    static constexpr double max_wavelength = 100;
    static constexpr double min_pixel_size = 0.0001;  // mm
    static constexpr double max_pixel_size = 100;
    static constexpr double distance = 100000;        // mm: detector and segment distances
    static constexpr double origin = 1000000;         // pixels: detector and segment origins
    static constexpr double angle = 1000000;          // degrees: the starting angle
    static constexpr double oscillation_range = 360;  // degrees per frame
    static constexpr double component = 1000000;      // a component of a direction or of S0
};

// The first value of `p` that is NaN, infinite or outside `physical_limits`, named in the
// terms of the geometry files and QEM.INP ("X-RAY_WAVELENGTH= 1e-05 (OUTSIDE 0.001...100)");
// empty when every value is physical. Zero and negative wavelengths and pixel sizes are left
// for the caller to judge.
std::string physical_problem(const diffraction_parameters& p);

// The same for cell constants alone: a length above the cell-length limit or an angle outside
// 0...180 ("UNIT_CELL_CONSTANTS= 1e+30 (ABOVE 10000)"); lengths of zero or below are left to
// the caller.
std::string cell_problem(const cell_constants& cell);

}  // namespace qem::toolkit
