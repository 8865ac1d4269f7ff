// The refinement of the diffraction geometry from the strong spots of all images together, its
// section of the step report, and GXPARM.QEM with the accepted result.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "correction/observation_loading.hpp"
#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::correction {

inline constexpr std::string_view refined_geometry_name = "GXPARM.QEM";

struct global_refinement_setup {
    std::string_view version;            // written, trimmed, into line 1 of the geometry file
    float max_position_error = 0;        // pixels: indexing limit and acceptance limit
    float max_angle_error = 0;           // degrees: indexing limit
    float mosaicity = 0;                 // degrees
    std::string_view refine;             // REFINE(VODIDAZ)= words, each after a blank
    std::span<const std::string> segment_refine;  // REFINE_SEGMENT= words of each segment
    std::int32_t min_segment_reflections = 0;
    std::string geometry_path = std::string(refined_geometry_name);
};

// The geometry refined in place: the experiment (with its space group, cell constants and
// cell axes, and the segments) and the orientation U (column order) that carries the standard
// reciprocal basis of the cell into the laboratory frame at spindle angle 0.
struct global_geometry {
    toolkit::diffraction_parameters experiment;
    toolkit::matrix3 orientation = toolkit::identity_matrix3;
};

struct global_refinement_outcome {
    // Observations used by the last run (> 0); 0 too few; below 0 an engine error or an
    // invalid refined cell.
    std::int32_t status = 0;
    bool accepted = false;   // converged and fits: the refined geometry is kept and written
    bool moved_too_far = false;  // converged and fits, but the detector moved too far: not accepted
    bool restored = false;   // the starting geometry was put back
    bool written = false;    // the geometry file was written
    toolkit::cell_constants cell_esd{-1, -1, -1, -1, -1, -1};
    float shift = 0;
    float rms_position = 0;  // pixels
    float rms_phi = 0;       // degrees
};

// Normalises the starting geometry (beam to length 1/wavelength, orthonormal detector frame,
// unit rotation axis), refines it from `list` (whose indices are rewritten by the re-indexing
// between the runs) and reports. A refinement that fails, yields an invalid cell or is not
// accepted (not converged, a fit worse than the spot-position limit, or a detector origin or
// distance moved farther than the start allows) leaves the normalised starting geometry (and
// indices) in place. An older geometry
// file is removed first. An unusable starting geometry ends the step (fatal_error).
global_refinement_outcome run_global_refinement(toolkit::report_sink& report, const global_refinement_setup& setup,
                                                std::span<refinement_entry> list, global_geometry& geometry);

// Removes a geometry file of an earlier run, so that none stands beside this run's report
// unless this run refined it.
void remove_refined_geometry(const std::string& path = std::string(refined_geometry_name));

}  // namespace qem::correction
