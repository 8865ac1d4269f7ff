// The values of a geometry file that contradict those the input gives: a file left by
// another data set, or made with another detector or beam.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/diffraction_parameters.hpp"

namespace qem::formats {

// The input's values; a value that is not positive was not given and is not compared.
struct given_geometry {
    std::int32_t nx = 0, ny = 0;
    float qx = 0, qy = 0;
    float wavelength = 0;
    float distance = 0;           // compared by its magnitude
    float orgx = 0, orgy = 0;     // compared only with `with_origin`, when both are given
};

// The values of the run's input parameters (the job parameter set of the run control, which
// this subsystem does not see).
template <class Input>
given_geometry given_geometry_of(const Input& set)
{
    given_geometry g;
    g.nx = set.nx;
    g.ny = set.ny;
    g.qx = set.qx;
    g.qy = set.qy;
    g.wavelength = set.x_ray_wavelength;
    g.distance = set.detector_distance;
    g.orgx = set.orgx;
    g.orgy = set.orgy;
    return g;
}

// A pixel size or wavelength that differs by more than this fraction is another detector or beam.
inline constexpr float detector_tolerance = 0.01f;
// The refinement of a good run moves a distance given 6 to 10 % wrong back to the right one;
// a file whose distance lies farther from the input's was not refined from it.
inline constexpr float distance_tolerance = 0.15f;
// An origin this far (pixels) from the given one was not refined from it either.
inline constexpr float origin_tolerance = 20.0f;

// One report line per contradicted value, each naming the keyword, the file's value and the
// input's; none when the file fits the input.
std::vector<std::string> geometry_contradictions(const toolkit::diffraction_parameters& file,
                                                 const given_geometry& given, bool with_origin);

}  // namespace qem::formats
