// The input's geometry in the shared geometry type.
#include "control/input_geometry.hpp"

namespace qem::control {

toolkit::diffraction_parameters input_geometry(const job_parameter_set& set)
{
    toolkit::diffraction_parameters g;
    g.starting_frame = set.starting_frame;
    g.starting_angle = set.starting_angle;
    g.oscillation_range = set.oscillation_range;
    g.rotation_axis = set.rotation_axis;
    g.wavelength = set.x_ray_wavelength;
    g.incident_beam = set.incident_beam_direction;
    g.space_group_number = set.space_group_number;
    g.cell = set.unit_cell_constants;
    // The set holds the axes as the rows of a column-order matrix; the geometry one after the other.
    for (std::size_t axis = 0; axis < 3; ++axis)
        for (std::size_t k = 0; k < 3; ++k) g.cell_axes[3 * axis + k] = set.cell_axes[3 * k + axis];
    g.nx = set.nx;
    g.ny = set.ny;
    g.qx = set.qx;
    g.qy = set.qy;
    g.orgx = set.orgx;
    g.orgy = set.orgy;
    g.distance = set.detector_distance;
    g.detector_axes = set.detector_axes;
    g.segments.reserve(set.segments.size());
    for (const segment_description& s : set.segments) {
        toolkit::segment_parameters p;
        p.x1 = s.window[0];
        p.x2 = s.window[1];
        p.y1 = s.window[2];
        p.y2 = s.window[3];
        p.orgx = s.orgx;
        p.orgy = s.orgy;
        p.distance = s.distance;
        p.axes = s.axes;
        g.segments.push_back(p);
    }
    return g;
}

}  // namespace qem::control
