// Buerger-reduced bases: the shortest right-handed basis of the primitive lattice of a
// centred lattice, found by a search of the shortest lattice vectors.
#pragma once

#include <cstdint>

#include "toolkit/unit_cell.hpp"

namespace qem::toolkit {

struct reduced_basis {
    cell_basis basis{};        // three vectors one after the other; zeros when status is -1
    std::int32_t status = -1;  // 0, or -1
};

// Given the reciprocal basis of a cell and its lattice-centring code (space_group.hpp), the
// Buerger-reduced (shortest, right-handed) basis of the primitive direct lattice. The first
// pass finds a shortest basis of the reciprocal lattice among the points that the centring
// allows; its dual is a primitive direct basis, which the second pass reduces the same way.
// Status -1 for a centring code outside 0 to 6, a degenerate (coplanar) basis, or no
// acceptable triple among the coefficients -5 to 5.
reduced_basis reduce_basis(std::int32_t centring, const cell_basis& basis);

}  // namespace qem::toolkit
