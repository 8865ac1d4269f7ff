// Local indexing by subtrees: every vector is linked to the one whose index difference is most
// nearly integral (a minimum spanning tree), indices are summed along the links, and the tree
// is cut where a link is poor, so that each subtree is one consistent indexing. On the
// difference-vector clusters, subtrees shifted by a non-integral offset reveal lattice vectors
// that a basis missed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "indexing/basis_reduction.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing {

struct subtree_indexing {
    // The number of subtrees m; -1: fewer than 2 or more than 32767 items, or a basis with
    // determinant <= 0; -2: no next item found; -3: an item without parent; -4: a subtree
    // number out of range. The lists are filled only for m >= 1.
    std::int32_t count = 0;
    std::vector<std::int16_t> order;               // subtree numbers 1..m by decreasing population
    std::vector<std::int16_t> population;          // of subtree s at [s - 1]
    std::vector<std::int16_t> subtree;             // per item, 1..m
    std::vector<std::array<std::int16_t, 3>> hkl;  // per item
};

// Local indices of the items (1/Angstrom) in the reciprocal basis. A link's weight is the
// index weight of the fractional index difference, with per-axis factors
// min(|b_c| / min |b|, index_magnitude): along a longer reciprocal axis a smaller difference is
// allowed. A link whose weight does not exceed index_quality starts a new subtree. The root is
// the last item; each subtree is finally shifted by the nearest integers of its mean absolute
// fractional index offset, so the largest carries absolute indices as far as the basis allows.
subtree_indexing index_subtrees(float index_error, std::int32_t index_magnitude, float index_quality,
                                const toolkit::cell_basis& basis, std::span<const toolkit::vec3> items);

// What the merging of the cluster subtrees found: both a subtree left unmerged (its offset
// from the largest is shorter than sep) and a basis replaced by one built from the offsets that
// still leaves clusters apart cast doubt on the basis, which then may span only part of the
// lattice or a lattice of its own making.
struct subtree_merge {
    std::int32_t unmerged = 0;   // rank of the last subtree left unmerged (0: none)
    bool augmented = false;      // the basis was replaced
    bool complete = false;       // by one that adds only the large subtrees' origins and joins them
    float shortest_offset = 0;   // of the large subtrees beyond the first, 1/Angstrom; 0: none
};

inline bool basis_in_doubt(const subtree_merge& m) { return m.unmerged > 0 || (m.augmented && !m.complete); }

// Indexes the clusters locally and, where large subtrees are shifted against the largest by a
// non-integral offset longer than sep, adds those offsets to a list from which best_reduced_basis picks
// a new basis; `basis` is replaced only when it does, and the clusters are indexed again with
// the new one to see whether it joins them all. Writes its table to the report (file
// only). A subtree count out of range is a consistency error.
subtree_merge merge_subtrees(toolkit::report_sink& report, float index_error, std::int32_t index_magnitude,
                             float index_quality, float sep, float merge_tree, std::span<const toolkit::vec3> clusters,
                             std::span<const float> frequencies, toolkit::cell_basis& basis);

// The best right-handed basis of a weighted vector list: every pair of list vectors spanning a
// plane (both longer than sep, at 30 .. 150 degrees) and every list vector out of that plane
// make a triple, which is reduced and refined in up to ncyc weighted least-squares cycles; the
// triple with the highest score wins. irank 3 when one scored above 0, else 0 (zero basis).
cluster_basis best_reduced_basis(std::int32_t ncyc, std::int32_t imax, float tol, float sep,
                                 std::span<const toolkit::vec3> vectors, std::span<const float> weights);

}  // namespace qem::indexing
