// The state that the stages of the VAZADU step hand on: the working copies of the geometry,
// the crystal solution (orientation and reciprocal cell), the given cell, the spots, and the
// refinement and indexing calls on them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/geometry.hpp"
#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/refinement.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/spot_indexing.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing {

// The geometry that the refinements adjust and XPARM.QEM receives.
struct vazadu_geometry {
    // The experiment: the unit rotation axis, the incident beam wave vector S0 (1/Angstrom),
    // the detector with orthonormal axes. Its segments are kept in `segments` while the step
    // runs, where the refinements adjust them.
    toolkit::diffraction_parameters experiment;
    std::vector<toolkit::segment_geometry_record> segments;  // description and det2lab fields
    std::vector<std::string> segment_refine;                 // REFINE_SEGMENT= texts as given
    float phi0 = 0;                    // spindle angle at frame coordinate 0, degrees
    float mosaicity = 0.2f;            // reflecting-range E.S.D., degrees
    std::int32_t min_reflections_per_segment = 50;
    float pixel_angle = 0;             // angular size of one pixel (radians), from det2lab
};

// Recomputes the laboratory fields of every segment from the detector description; the
// angular pixel size, or a value <= 0 for an unusable geometry.
float update_segment_geometry(vazadu_geometry& g);

// Orientation matrix U and reciprocal cell: the laboratory reciprocal basis at spindle angle 0
// is U applied to the standard basis of the reciprocal constants.
struct crystal_solution {
    toolkit::matrix3 orientation = toolkit::identity_matrix3;
    toolkit::cell_constants reciprocal_cell{};
    std::int32_t space_group = 1;
};

// A = U B, columns a*, b*, c* (1/Angstrom).
toolkit::matrix3 reciprocal_basis(const crystal_solution& s);
// A^-1 (by cofactors, undivided at determinant 0): its rows are the direct axes a, b, c.
toolkit::inverted_matrix direct_axes(const crystal_solution& s);
// The direct axes one after the other (a, then b, then c).
toolkit::cell_basis direct_axes_rows(const toolkit::matrix3& inverse);

// Where the direct beam meets the detector (9999.9 each when it does not).
toolkit::pixel_position direct_beam(const vazadu_geometry& g);

// What the given space group and cell fix.
struct given_cell {
    std::int32_t space_group = 0;  // 0: none given
    toolkit::cell_constants cell{};
    toolkit::cell_constants reciprocal_cell{};
    toolkit::matrix3 reciprocal_basis{};  // columns a*, b*, c* of the given cell
    toolkit::matrix3 direct_axes{};       // rows a, b, c
    std::int32_t crystal_system = toolkit::crystal_system::triclinic;
    std::int32_t centring = toolkit::lattice_centring::P;
    std::vector<toolkit::rotation_record> rotations;  // the distinct proper rotations
    toolkit::matrix3 reduced_reciprocal_basis{};       // of the Buerger-reduced given cell
    // 1 the given basis vectors are used, -1 only the cell constants, 0 no space group given.
    std::int32_t origin_flag = 0;
};

// The selected spots, parallel columns. `key` holds the resolution key while the spots are
// chosen for indexing and the intensity when all spots of SPOT.QEM are read again.
struct vazadu_spots {
    std::vector<float> x, y, phi, key;
    std::vector<std::int16_t> segment, h, k, l;

    std::size_t size() const { return x.size(); }
    void clear();
    void reserve(std::size_t n);
    void push_back(float x, float y, float phi, float key, std::int16_t segment);
    void clear_indices();
};

// The refinement of the solution and the geometry over the first `count` spots with their
// indices; refined values are written back into `g` and `s`. On request the result gives the
// standard deviation of the refined cell.
toolkit::refinement_result refine_solution(std::string_view job, std::span<const std::string> segment_jobs,
                                           std::int32_t crystal_system, const toolkit::reindex_matrix& reindex,
                                           vazadu_spots& spots, std::size_t count, vazadu_geometry& g,
                                           crystal_solution& s, bool cell_deviation = false);

// Indexes the first `count` spots with the solution under the lattice centring; h, k, l of
// those spots are overwritten (0 0 0 where not indexed). With `ambiguous`, a spot that several
// reflections match is indexed too, with one of them.
toolkit::spot_indexing_result index_spots(const vazadu_geometry& g, const crystal_solution& s, std::int32_t centring,
                                          float max_error_spot, float max_error_spindle, vazadu_spots& spots,
                                          std::size_t count, bool ambiguous = false);

}  // namespace qem::indexing
