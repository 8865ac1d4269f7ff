// The crystal orientation of the correction step: the starting orientation from the chosen cell
// and axes, the cell axes from a refined cell and orientation, and the PSI angle of observations
// whose indices changed with the reindexing.
#pragma once

#include <array>
#include <cstdint>

#include "scaling/observation_lists.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::correction {

// The reciprocal basis of three vectors (one after the other) by cross products over their
// triple product; the products stay undivided when the triple product is 0. Applied to
// direct axes it gives the reciprocal axes, and back.
toolkit::cell_basis reciprocal_basis(const toolkit::cell_basis& axes);

// U applied to the standard basis of reciprocal constants: a*, b*, c* one after the other.
toolkit::cell_basis oriented_reciprocal_basis(const toolkit::matrix3& u, const toolkit::cell_constants& reciprocal_cell);

// The reciprocal axes a*, b*, c* one after the other in the laboratory frame at spindle angle 0:
// U applied to the standard basis of the reciprocal constants of `cell`. Empty when the cell is
// unusable.
struct laboratory_basis {
    toolkit::cell_basis vectors{};
    bool usable = false;
};
laboratory_basis laboratory_reciprocal_basis(const toolkit::cell_constants& cell, const toolkit::matrix3& u);

struct starting_orientation {
    toolkit::matrix3 u = toolkit::identity_matrix3;  // column order
    std::int32_t status = 0;  // 0, or the error code of the superposition (U then undefined)
};

// The rotation U that carries the standard reciprocal basis of `cell` onto the reciprocal basis
// of `axes` (a, b, c one after the other, laboratory frame). The cell must be usable.
starting_orientation orient_crystal(const toolkit::cell_constants& cell, const toolkit::cell_basis& axes);

// The cell axes a, b, c (one after the other) of a usable cell in orientation U.
toolkit::cell_basis refined_cell_axes(const toolkit::cell_constants& cell, const toolkit::matrix3& u);

// What the PSI recomputation needs of the geometry.
struct psi_geometry {
    toolkit::vec3 rotation_axis{};
    toolkit::vec3 incident_beam{};  // any length; used with length 1/wavelength
    float wavelength = 0;           // Angstrom
    toolkit::cell_basis reciprocal{};  // a*, b*, c* one after the other, laboratory frame
    toolkit::cell_basis axes{};        // a, b, c one after the other, laboratory frame
    float phi0 = 0;                    // spindle angle at frame coordinate 0, degrees
    float oscillation_range = 0;       // degrees per frame
};

// Recomputes PSI of observations first .. first + count - 1 from their (reindexed) indices and
// calculated frame coordinates; an observation without a diffraction position keeps its PSI.
// Returns the number of those; -1 when the axis and the beam give no frame or the beam has
// no length (nothing changed).
std::int32_t recompute_psi(const psi_geometry& g, scaling::observation_arrays& obs, std::int32_t first,
                           std::int32_t count);

}  // namespace qem::correction
