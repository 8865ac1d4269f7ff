// The geometry of a synthetic data set, derived once from its settings: crystal axes, beam,
// goniostat and the detector segments in the laboratory frame.
//
// Conventions (those of the processing programs): pixels are numbered from 1 and pixel (x, y) is
// centred at coordinate (x, y); the laboratory vector from the crystal to detector position
// (x, y) of a segment is  org + (x - SEGMENT_ORGX)*QX*sx + (y - SEGMENT_ORGY)*QY*sy
// + SEGMENT_DISTANCE*sn  with org = (-ORGX*QX)*ex + (-ORGY*QY)*ey + DETECTOR_DISTANCE*en and the
// segment axes sx, sy, sn given in the detector frame (ex, ey, en); without segments this is
// (x - ORGX)*QX*ex + (y - ORGY)*QY*ey + DETECTOR_DISTANCE*en. The spindle turns right-handed
// about the rotation axis as the angle grows; frame f covers the angles STARTING_ANGLE +
// (f - STARTING_FRAME)*osc to that plus osc, over which the frame coordinate z runs from f - 1
// to f.
#pragma once

#include <array>
#include <vector>

#include "tests/generator/simulation_options.hpp"
#include "tests/generator/space_group_rules.hpp"
#include "tests/generator/vector3.hpp"

namespace qem::generator {

struct detector_segment {
    int x1 = 1, x2 = 1, y1 = 1, y2 = 1;  // inclusive pixel window
    // As written to QEM.INP: the segment axes in the detector frame and its offsets.
    vec3 axis_x{1, 0, 0}, axis_y{0, 1, 0};
    double orgxs = 0, orgys = 0, fs = 0;
    // Derived: the unit axes in the laboratory frame and the laboratory vector (mm) of segment
    // coordinate (0, 0), so that position (x, y) is origin + x*QX*sx + y*QY*sy.
    vec3 sx{}, sy{}, sn{};
    vec3 origin{};
};

struct experiment {
    simulation_options options;
    const space_group_rules* group = nullptr;
    std::array<double, 6> cell{};  // of the axes, as given or derived
    mat3 axes0;                    // columns a, b, c (Angstrom), laboratory frame, spindle angle 0
    vec3 s0{};                     // incident beam wave vector, |s0| = 1/wavelength
    vec3 m{};                      // unit rotation axis
    vec3 ex{}, ey{}, en{};         // detector axes
    vec3 drift_axis{};             // unit
    vec3 polarization_normal{};    // unit, perpendicular to the beam
    std::vector<detector_segment> segments;
    double d_min = 0;              // resolution limit of the reflections generated
    int saturation = 0;
    std::vector<unsigned char> gap_mask;  // 1 for pixels in module gaps, x fastest

    // Cell axes (columns) at spindle angle phi (degrees), drift included.
    mat3 axes_at(double phi) const;
    // The drift rotation reached at spindle angle phi (identity without drift).
    mat3 drift_at(double phi) const;
    // Number (0-based) of the segment whose window holds pixel (x, y), or -1.
    int segment_of(int x, int y) const;
    // True for a pixel in a gap between modules.
    bool in_gap(int x, int y) const;
    // Laboratory vector (mm) of position (x, y) on segment `seg`.
    vec3 lab(int seg, double x, double y) const
    {
        const detector_segment& s = segments[static_cast<std::size_t>(seg)];
        return s.origin + (x * options.qx) * s.sx + (y * options.qy) * s.sy;
    }
    // Where the ray along `direction` from the crystal meets the plane of segment `seg`;
    // false when it runs away from the plane or parallel to it.
    bool project(int seg, const vec3& direction, double& x, double& y) const;
    // Spindle angle (degrees) at frame coordinate z, and back.
    double angle_of(double z) const;
    double frame_coordinate(double phi) const;
};

// Derives and checks the geometry; inconsistent or impossible settings are fatal errors.
experiment make_experiment(const simulation_options& o);

// Cell constants of three axes.
std::array<double, 6> cell_of_axes(const vec3& a, const vec3& b, const vec3& c);

// The axes of a cell in the standard setting: a along x, b in the x-y plane.
mat3 standard_axes(const std::array<double, 6>& cell);

// Reciprocal axes a*, b*, c* (columns) of the direct axes (columns).
mat3 reciprocal_axes(const mat3& direct);

}  // namespace qem::generator
