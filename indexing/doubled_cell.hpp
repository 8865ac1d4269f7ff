// A translational pseudo-symmetry: where a large part of the crystal repeats at half a lattice
// vector, the reflections that a true translation would extinguish are weak, the strongest
// spots span only their sublattice, and the lattice search finds the cell halved. The spots of
// the weak reflections then stay unindexed at half-integer indices of that cell; the doubled
// cells are tried on them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "indexing/vazadu_solution.hpp"
#include "toolkit/geometry.hpp"

namespace qem::indexing {

// The test runs where at least this share of the spots stays unindexed, and at least this
// many. The spots lie at half-integer indices where at least `half_integer_share` of them lie
// at the added points of one of the doubled lattices (spots at random places hit each of
// them about one time in ten); the doubled cell is taken where it also indexes all spots that
// the solution indexes but `doubled_cell_lost_share` of them.
inline constexpr float doubled_cell_search_share = 0.02f;
inline constexpr std::size_t doubled_cell_min_spots = 50;
inline constexpr float half_integer_share = 0.5f;
inline constexpr float doubled_cell_lost_share = 0.02f;

struct half_integer_spots {
    std::size_t spots = 0;            // spots tested
    std::size_t indexed = 0;          // of them indexed by the solution
    std::size_t half = 0;             // left by it, at half-integer indices along `along`
    std::size_t doubled_indexed = 0;  // indexed by the doubled cell, within the same limits
    std::array<int, 3> along{};       // 1 for each index of the solution's cell that is half-integer
    toolkit::vec3 half_vector{};      // the reciprocal vector to those points, spindle angle 0
    crystal_solution doubled{};       // the doubled cell, reduced, primitive
    toolkit::cell_constants cell{};   // the solution's direct cell
    toolkit::cell_constants doubled_cell{};

    std::size_t unindexed() const { return spots - indexed; }
    // The doubled cell keeps the spots that the solution indexes.
    bool doubled_indexes_them() const;
};

// The spots among the first `count` of `spots` that the primitive solution `s` leaves
// unindexed within the limits given, and of the seven lattices with twice the points of its
// lattice, the one that indexes most of them within the same limits. Empty where too few stay
// unindexed or too few of them lie at half-integer indices.
std::optional<half_integer_spots> find_half_integer_spots(const vazadu_geometry& g, const crystal_solution& s,
                                                          float max_error_spot, float max_error_spindle,
                                                          const vazadu_spots& spots, std::size_t count);

// The lattice of the solution `s` (lattice centring `centring`) with the points at
// `half_vector` added, reduced and primitive; empty where that vector is no half lattice
// vector of `s`.
std::optional<crystal_solution> doubled_solution(const crystal_solution& s, std::int32_t centring,
                                                 const toolkit::vec3& half_vector);

// The warning where the doubled cell is taken, and the one where it is not: how many spots
// lie at half-integer indices along which axes, and how to give the larger cell.
std::string format_doubled_cell_taken(const half_integer_spots& h);
std::string format_half_integer_spots(const half_integer_spots& h, bool cell_given);

}  // namespace qem::indexing
