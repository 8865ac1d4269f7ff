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
    // The frames integrated (DATA_RANGE=): the rotation profiles of the spots are predicted
    // as recorded, cut at the ends of the sweep. No bound when last < first.
    std::int32_t first_frame = 0, last_frame = -1;
    // The space-group determination found the data contradicting the user's group. That alone
    // refuses nothing; a refinement that is refused for its fit says that the group may be the
    // cause.
    bool setting_contradicted = false;
    // How closely the integration's batch geometries predicted the spots (pixels; below 0
    // unknown). A refinement over all images that fits them several times worse names a beam
    // or crystal that moved during the sweep.
    float integration_spot_error = -1;
    std::string geometry_path = std::string(refined_geometry_name);
};

// The geometry refined in place: the experiment (with its space group, cell constants and
// cell axes, and the segments) and the orientation U (column order) that carries the standard
// reciprocal basis of the cell into the laboratory frame at spindle angle 0.
struct global_geometry {
    toolkit::diffraction_parameters experiment;
    toolkit::matrix3 orientation = toolkit::identity_matrix3;
};

// What a refinement is judged against: a geometry with the indices that it gives the
// reflections of the refinement list (the same observations, entry by entry). The step passes
// the integration's own geometry, the cell, axes and indices of VIVOVADOD.HKL under no
// constraint of the chosen space group.
struct reference_geometry {
    global_geometry geometry;
    std::span<const refinement_entry> list;
};

struct global_refinement_outcome {
    // Observations used by the last run (> 0); 0 too few; below 0 an engine error or an
    // invalid refined cell.
    std::int32_t status = 0;
    bool accepted = false;   // converged, fits and describes the data: kept and written
    // Converged within the spot-position limit but not accepted: it fits the reflections far
    // worse than the reference geometry does.
    bool worse_than_reference = false;
    bool moved_far = false;  // accepted, with a warning: the detector moved far from the start
    // Warned of: the spots fit the refinement over all images several times worse than the
    // integration's batches, as when the beam or the crystal moved during the sweep.
    bool moved_during_sweep = false;
    // The spots did not determine the distance: the given one was kept and the rest refined
    // with it. The distance they gave and its standard deviation (mm), else 0.
    bool distance_kept = false;
    float undetermined_distance = 0, undetermined_distance_sd = 0;
    bool restored = false;   // the starting geometry was put back
    bool written = false;    // the geometry file was written
    toolkit::cell_constants cell_esd{-1, -1, -1, -1, -1, -1};
    float shift = 0;
    float rms_position = 0;  // pixels
    float rms_phi = 0;       // degrees
    // The reference geometry's standard deviations on the same reflections, when the fit was
    // judged against them (else -1).
    float reference_rms_position = -1;
    float reference_rms_phi = -1;
};

// Normalises the starting geometry (beam to length 1/wavelength, orthonormal detector frame,
// unit rotation axis), refines it from `list` (whose indices are rewritten by the re-indexing
// between the runs) and reports. The refinement is judged by its fit, not by how far it moved
// the detector: it is accepted when it converged, fits within the spot-position limit and fits
// the reflections not far worse than `reference` does (the starting geometry with the list's
// own indices when none is given); a large move of an accepted refinement is only warned
// about. A refinement that fails, yields an invalid cell or is not accepted leaves the
// normalised starting geometry (and indices) in place and writes no geometry file, so that one
// of an earlier run stays as it is. An unusable starting geometry ends the step (fatal_error).
global_refinement_outcome run_global_refinement(toolkit::report_sink& report, const global_refinement_setup& setup,
                                                std::span<refinement_entry> list, global_geometry& geometry,
                                                const reference_geometry* reference = nullptr);

}  // namespace qem::correction
