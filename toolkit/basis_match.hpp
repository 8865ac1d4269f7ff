// Bases of a lattice that match a target basis: integer re-indexings of the given basis whose
// vectors superpose best on the target vectors, one per orientation class under the point
// group of the given lattice.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/space_group.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::toolkit {

// Row i holds the integer coefficients of matched vector i in terms of the given basis.
using index_matrix = std::array<std::int32_t, 9>;

struct basis_match {
    // Root-mean-square deviation per vector of the best superposition on the target,
    // divided by the cube root of the determinant of the given basis.
    float deviation = 0;
    float score = -1;  // U11 + U22 + U33 of that rotation: 1 + 2 cos(angle), 3 for none
    index_matrix index{};
    // The target basis transformed by the inverse of the index matrix (vector i is
    // sum_j (M^-1)_ij target_j): the given basis with the exact metric of the target.
    cell_basis ideal{};
};

struct basis_match_list {
    // -1 when the search is not run (capacity below 1, or the given basis has determinant
    // <= 0), otherwise the number of solutions (0 when no pair of candidates matched).
    std::int32_t count = -1;
    std::vector<basis_match> solutions;  // count entries, by increasing deviation
};

// Searches the combinations of the given basis with coefficients -3 to 3 that the lattice
// centring allows for the re-indexings that superpose on the target basis with the same
// handedness. `rotations` are the proper rotations of the given lattice's point group acting
// on the rows of the given basis: R G is an equivalent basis. For a reciprocal basis these
// are the rotations that look_up_space_group lists for its space group (indices go to h R). Of each match M
// the equivalent M R whose best rotation onto the target is nearest to the identity is kept
// (no rotations: M itself), and equal matrices are returned once. At most `capacity`
// solutions, cut at a deviation of max(3 d1, 0.01), d1 the smallest. Bases are three vectors
// one after the other; superpositions use unit weights about the origin.
basis_match_list match_bases(std::int32_t centring, std::span<const rotation_record> rotations, const cell_basis& given,
                             const cell_basis& target, std::int32_t capacity);

}  // namespace qem::toolkit
