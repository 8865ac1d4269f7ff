// Miller indices of observed spots for a given geometry, orientation and reciprocal cell:
// a spot is indexed when exactly one of the lattice points around its reciprocal-space
// position is predicted within the limits of its detector position and spindle angle.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::toolkit {

// What index_spot_list needs besides the spots and the detector segments.
struct spot_indexing_setup {
    // The experiment: the unit rotation axis, the incident beam S0 (|S0| = 1/wavelength), the
    // oscillation range per frame (degrees, > 0) and the detector as det2lab takes it; the
    // segments come separately.
    diffraction_parameters experiment;
    float phi0 = 0;  // spindle angle at which frame 1 starts, degrees
    // Column order; the reciprocal axes at spindle angle 0 are U applied to the standard_basis basis
    // of the reciprocal cell constants.
    matrix3 orientation = identity_matrix3;
    cell_constants reciprocal_cell{};  // a*, b*, c* (1/Angstrom), alpha*, beta*, gamma* (degrees)
    std::int32_t centring = 0;         // lattice-centring code; extinguished points are never offered
    float mosaicity = 0;               // standard deviation of the reflecting range, degrees
    float max_position_error = 0;      // pixels, applied to x and to y
    float max_angle_error = 0;         // degrees
    // A spot that several lattice points match is left unindexed; where this is set it takes
    // the last of them instead, for a caller that asks only whether the lattice explains it.
    bool index_ambiguous = false;
};

// The observed spots, parallel columns of equal length: corrected detector position
// (pixels), spindle angle at the centroid (degrees) and segment number (1 to NSEG).
struct spot_columns {
    std::span<const float> x, y, phi;
    std::span<const std::int16_t> segment;
};

// Written per spot; 0 0 0 for a spot left unindexed.
struct index_columns {
    std::span<std::int16_t> h, k, l;
};

struct spot_indexing_result {
    // The number of indexed spots; -1 the detector description is unusable, -3 the
    // reciprocal basis is left-handed or singular, -4 the goniostat frame is degenerate,
    // the beam is zero or delta_phi <= 0.
    std::int32_t status = 0;
    std::array<float, 3> rms{};     // x, y (pixels), phi (degrees) of the indexed spots; 0 unless 2 or more
    std::int32_t overlapped = 0;    // spots matched by more than one lattice point
    std::int32_t unmatched = 0;     // spots matched by no lattice point
};

// The distinct lattice points from the floor and the ceiling of each fractional index, h
// outermost (floor first), then k, then l, without those the centring extinguishes: up to
// eight, fewer where an index is a whole number (it is offered once). None when an index
// does not fit 16 bits.
struct lattice_candidate_set {
    std::array<miller_index, 8> points{};
    int count = 0;
};
lattice_candidate_set lattice_candidates(const std::array<float, 3>& fractional, std::int32_t centring);

// Indexes every spot whose segment lies in 1 .. segments.size(); others are skipped and
// counted nowhere. The segments carry their description (pixel window, eds, orgxs, orgys,
// fs); their derived fields are recomputed here. The columns of `spots` and `indices` must
// be at least as long as spots.x.
spot_indexing_result index_spot_list(const spot_indexing_setup& setup,
                                     std::span<const segment_geometry_record> segments, const spot_columns& spots,
                                     const index_columns& indices);

}  // namespace qem::toolkit
