// Reindexing matrices: twelve integers that give new indices in old ones, with their
// determinant, inverse and composition, and the cell the new indices describe.
#pragma once

#include <array>
#include <cstdint>

#include "toolkit/unit_cell.hpp"

namespace qem::toolkit {

// Rows (R11, R12, R13, T1), (R21, ...), (R31, ...) in input order: h' = R11 h + R12 k + R13 l + T1
// and so on, in integers.
using reindex_matrix = std::array<std::int32_t, 12>;
inline constexpr reindex_matrix identity_reindex = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// Element (row, column) of the matrix, column 3 the translation, widened so that products of
// two entries do not overflow.
inline constexpr std::int64_t reindex_entry(const reindex_matrix& m, int row, int column)
{
    return m[static_cast<std::size_t>(4 * row + column)];
}

// Whether the matrix adds a constant to an index.
inline constexpr bool has_index_offset(const reindex_matrix& m) { return m[3] != 0 || m[7] != 0 || m[11] != 0; }

// The determinant of the 3x3 part, exact for any 32-bit entries and held to the 64-bit range
// beyond it. Only +1 and -1 keep one observation per reflection; other values put the data on
// a part of the lattice.
std::int64_t reindex_determinant(const reindex_matrix& m);

// M h + t in 64 bits.
std::array<std::int64_t, 3> reindexed(const reindex_matrix& m, const std::array<std::int64_t, 3>& h);

// The inverse of a matrix whose determinant is +1 or -1, translations included.
reindex_matrix inverse_reindexing(const reindex_matrix& m);

// The product A M (first M, then A), translations included.
reindex_matrix compose_reindexing(const reindex_matrix& a, const reindex_matrix& m);

// The cell in which the indices h' = M h describe the lattice of `cell`: the basis vectors
// a' = m1 a + m2 b + m3 c and so on. A cell without positive axes, or new axes of which one
// has no length or two are parallel, gives `cell` back.
cell_constants reindexed_cell(const cell_constants& cell, const reindex_matrix& m);

}  // namespace qem::toolkit
