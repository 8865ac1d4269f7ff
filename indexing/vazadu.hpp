// The VAZADU step: from the spot list SPOT.QEM to the lattice, the orientation and the refined
// geometry of the experiment, written as XPARM.QEM together with SPOT.QEM carrying the indices
// of every spot, with the report VAZADU.LP.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing {

struct resolution_limits {
    float first = 0, second = 0;  // Angstrom
};

struct frame_range {
    std::int32_t first = 0, last = 0;
};

// The values of the run that the step uses.
struct vazadu_arguments {
    std::string version;  // version text with "  BUILT=" and the build date (40 characters)
    // The experiment as the input gives it: the detector and its segments, rotation, beam,
    // and the space group and cell when they are given (space group 0 or less: unknown).
    toolkit::diffraction_parameters geometry;
    std::vector<std::string> segment_refine;  // REFINE_SEGMENT= of each segment (80 characters)
    std::int32_t min_reflections_per_segment = 50;
    float reflecting_range_esd = 0;  // degrees; 0 or less: the default
    float trusted_inner = 0, trusted_outer = 1.05f;
    std::array<float, 2> include_resolution{20, 0};  // low, high limit (Angstrom); high 0: none
    std::vector<resolution_limits> exclude_resolution;
    std::vector<frame_range> spot_ranges;
    std::string name_template;     // 512 characters
    std::string refine;            // REFINE(VAZADU)= (80 characters)
    std::array<std::int32_t, 3> index_origin{};
    float min_fraction_indexed = 0.5f;
    float max_error_spot = 3;      // pixels
    float max_error_spindle = 2;   // degrees
    float index_error = 0.05f;
    std::int32_t index_magnitude = 8;
    float index_quality = 0.8f;
    float merge_tree = 0.2f;
    float rgrid = -1;
    float sepmin = 7;
    float cluster_radius = 3.5f;
    // Whether QEM.INP gives SEPMIN= and CLUSTER_RADIUS=; a default may be lowered to the
    // spacing of the rows of spots.
    bool sepmin_given = false, cluster_radius_given = false;
    float max_cell_axis_error = 0.03f;
    float max_cell_angle_error = 2;  // degrees
};

// Runs the step in the working directory. Returns when the solution is accepted; every error,
// including a rejected solution, is written to VAZADU.LP and standard output and thrown as a
// reported qem::fatal_error. XPARM.QEM and the indexed SPOT.QEM are written (each complete or
// not at all) only once every spot has been indexed with the final solution; a rejected
// solution leaves both behind so that processing can go on by hand.
void vazadu(const vazadu_arguments& args);

}  // namespace qem::indexing
