// The values of a geometry file that contradict those the input gives: a file left by
// another data set, or made with another detector or beam.
#pragma once

#include <string>
#include <vector>

#include "toolkit/diffraction_parameters.hpp"

namespace qem::formats {

// A pixel size or wavelength that differs by more than this fraction is another detector or beam.
inline constexpr float detector_tolerance = 0.01f;
// The refinement of a good run moves a distance given 6 to 10 % wrong back to the right one;
// a file whose distance lies farther from the input's was not refined from it.
inline constexpr float distance_tolerance = 0.15f;
// An origin this far (pixels) from the given one was not refined from it either.
inline constexpr float origin_tolerance = 20.0f;

// One report line per contradicted value, each naming the keyword, the file's value and the
// input's; none when the file fits the input. Of `given` (the experiment as the input describes
// it) only the detector size, pixel size, wavelength, distance (by its magnitude) and, with
// `with_origin`, the origin are compared, and a value that is not positive was not given and is
// not compared.
std::vector<std::string> geometry_contradictions(const toolkit::diffraction_parameters& file,
                                                 const toolkit::diffraction_parameters& given, bool with_origin);

}  // namespace qem::formats
