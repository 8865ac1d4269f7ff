// Three reciprocal basis vectors that index the difference-vector clusters with nearly
// integral indices: the best lattice plane, the best third vector out of it, a weighted fit
// of all three, and the reduced basis of the lattice they span.
#pragma once

#include <cstdint>
#include <span>

#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing {

struct cluster_basis {
    toolkit::cell_basis basis{};  // three reciprocal vectors (1/Angstrom), one after the other
    // 3: found and reduced; 2: only a lattice plane (fewer than three clusters or no third
    // vector); 1: no acceptable pair of clusters; 0: sep <= 0 or fewer than two clusters;
    // -1: singular plane fit; -2: parallel plane vectors; -3: nearly singular final fit
    // or no reduced basis. The basis holds what the last completed stage wrote.
    std::int32_t irank = 0;
};

struct reduced_pair_lengths {
    float a2 = 0, b2 = 0;  // squared lengths of the returned vectors, a2 <= b2 after convergence
};

// Gauss reduction of two vectors in place, at most 20 steps: the pair is ordered so that
// |a| <= |b|; while |a.b| > 0.501 |a|^2, b becomes a - b (a + b when a.b < 0). The result
// spans the same two-dimensional lattice, the shorter vector first.
reduced_pair_lengths reduce_pair(toolkit::vec3& a, toolkit::vec3& b);

// The basis of the clusters (1/Angstrom) with their frequencies: imax bounds the indices, tol
// their deviation from integers, and sep (1/Angstrom) is the smallest vector length that may
// span a lattice plane; half of it is the half-thickness of a plane.
cluster_basis reduce(std::int32_t imax, float tol, float sep, std::span<const toolkit::vec3> clusters,
                     std::span<const float> frequencies);

}  // namespace qem::indexing
