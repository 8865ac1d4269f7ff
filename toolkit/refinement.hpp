// The geometry refinement engine: adjusts rotation axis, incident beam, crystal orientation,
// reciprocal cell, detector origin and distance, and the position and orientation of single
// detector segments so that indexed reflections are predicted where they were observed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/refinement_model.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::toolkit {

// The fixed inputs of a refinement.
struct refinement_settings {
    std::int32_t iteration_limit = 50;            // per cycle
    std::int32_t min_segment_observations = 0;    // for refining a segment
    std::int32_t crystal_system = 0;              // selects the cell constraints
    float qx = 0, qy = 0;                         // mm per pixel
    reindex_matrix reidx = identity_reindex;
    float sigma = 0;      // standard deviation of the Gaussian rotation profile, degrees
    float phi0 = 0;       // spindle angle at frame coordinate 0, degrees (the observations' scale)
    float delta_phi = 0;  // oscillation range per frame, degrees
    // The frames recorded (frame k covers phi0 + (k - 1) delta_phi .. phi0 + k delta_phi): an
    // observed rotation profile is cut at the ends of the sweep, and so is the predicted one.
    // No bound when last_frame < first_frame.
    std::int32_t first_frame = 0, last_frame = -1;
    bool cell_deviation = false;      // whether the result gives the cell's standard deviation
    bool distance_deviation = false;  // and the distance's
};

// The refined geometry, read and written back (a group only when the job text names it).
struct refinement_geometry {
    // Of the experiment: AXIS the rotation axis (written back as a unit vector), BEAM the
    // incident beam S0 (1/Angstrom), POSITION the detector origin (pixels) and distance (mm);
    // the detector axes are read only. The segments come separately, as records.
    diffraction_parameters experiment;
    matrix3 orientation{};             // ORIENTATION; U with recip = U * standard_basis(reciprocal_cell)
    cell_constants reciprocal_cell{};  // CELL; a*, b*, c* (1/Angstrom), alpha*, beta*, gamma* (degrees)
};

struct refinement_result {
    // The number of observations used (> 0) on success; 0 too few observations or an
    // iteration limit below 1; -1 bad detector input or a singular reindexing; -2 a zero
    // rotation axis or a non-positive oscillation range; -3 an invalid cell or a refined basis
    // that cannot be constrained; -4 a zero beam.
    std::int32_t status = -1;
    std::vector<std::array<float, 3>> segment_rms;  // per segment: x, y (pixels), spindle (degrees)
    std::vector<std::int32_t> segment_count;        // observations used per segment
    float shift = 0;         // size of the last step from the kept state
    float rms_position = 0;  // pixels
    float rms_phi = 0;       // degrees
    // On request, the largest standard deviation of a refined cell parameter, as a relative
    // strain of the reciprocal basis (1: a direction the observations do not determine).
    float cell_deviation = 0;
    // On request, of a global refinement of POSITION: the distance's standard deviation (mm),
    // its correlations with the other refined parameters (the cell's above all) included; 0
    // when the distance is not refined.
    float distance_sd = 0;
};

// Refines the groups named in the job text (AXIS, BEAM, ORIENTATION, CELL, POSITION, SEGMENT,
// each preceded by a blank); in segment mode each segment's own text names POSITION and
// ORIENTATION. `segments` gives eds, orgxs, orgys and fs of every segment; those of refined
// segments are written back (its derived det2lab fields are not touched). Missing segment
// texts count as blank.
refinement_result refine(std::string_view job, std::span<const std::string> segment_jobs,
                         const refinement_settings& settings, const refinement_observations& observations,
                         refinement_geometry& geometry, std::span<segment_geometry_record> segments);

// The same with the job text already an 80-character blank-filled text.
refinement_result refine_with_padded_job(std::string_view job, std::span<const std::string> segment_jobs,
                                         const refinement_settings& settings,
                                         const refinement_observations& observations, refinement_geometry& geometry,
                                         std::span<segment_geometry_record> segments);

}  // namespace qem::toolkit
