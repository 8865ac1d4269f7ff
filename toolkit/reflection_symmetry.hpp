// Symmetry operators applied to Miller indices: unique representatives and their inverse,
// systematic absences, centric reflections, inverse operators, the printed list of
// equivalent positions, and the step of a merge over hkl-sorted lists.
//
// Operator lists are the records of look_up_space_group (space_group.hpp); operator numbers count from 1.
// Indices transform as a row vector: (h', k', l') = (h, k, l) R, with phase shift
// p = h T1 + k T2 + l T3 in twelfths of a turn.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/report_sink.hpp"
#include "toolkit/space_group_table.hpp"

namespace qem::toolkit {

using miller_index = std::array<std::int32_t, 3>;

// h, k, l of the unique representative and the signed number s of the operator that maps the
// observed indices there; s < 0: the representative is the negated image under operator -s
// (the Friedel mate). Keys order as (h, k, l, s) lexicographically.
struct unique_reflection_key {
    std::int32_t h = 0, k = 0, l = 0, s = 1;
    auto operator<=>(const unique_reflection_key&) const = default;
};

// The largest of the 2n candidates (-image, -e) and (image, e) over all operators e: the
// symmetry or Friedel equivalent with the largest h, then k, then l, and among equal indices
// the largest signed operator number. An empty list gives (h, k, l, 1).
unique_reflection_key unique_reflection_of(const miller_index& hkl,
                                           std::span<const symmetry_operator_record> operators);

// The same under the operators only (no Friedel mates); operator 1 is the identity and is not
// evaluated. s is always > 0.
unique_reflection_key unique_reflection_without_friedel(const miller_index& hkl,
                                                        std::span<const symmetry_operator_record> operators);

// The observed indices of a key: sign(s) times (h, k, l) transformed by operator inverse(|s|).
// An operator number of 0 or beyond the list, or an inverse entry that names no operator,
// throws fatal_error " !!! ERROR !!! ASSERT VIOLATION IN \"RESTHKL\"".
miller_index observed_indices(std::span<const symmetry_operator_record> operators,
                              std::span<const std::int32_t> inverse, const unique_reflection_key& key);

// Entry i (from 0) is the number of the operator that undoes operator i + 1: the smallest k
// with R_i R_k = 1 and R_i T_k + T_i a lattice translation. Zero from the first operator
// without an inverse on; all zero for more than 192 operators.
std::vector<std::int32_t> inverse_operators(std::span<const symmetry_operator_record> operators);

// -1 when the reflection is systematically absent, else the number of operators (centring
// copies included) that leave it unchanged; 0 for an empty list.
std::int32_t symmetry_multiplicity(const miller_index& hkl, std::span<const symmetry_operator_record> operators);

// -1 absent, 0 acentric, else 15 to 180: the restricted phase in degrees of a centric
// reflection (the phase is that value or that value + 180).
std::int32_t reflection_phase_type(std::span<const symmetry_operator_record> operators, const miller_index& hkl);

// 0 when the lattice centring allows the reflection, nonzero when it extinguishes it
// (remainders keep the sign of the index sum).
std::int32_t centring_absence(std::int32_t centring, const miller_index& hkl);

// Writes the eight header lines and, for a space-group number 1 to 230, one line per operator.
void write_symmetry_operators(report_sink& out, std::int32_t sg, std::span<const symmetry_operator_record> operators);

// One record of an hkl-sorted list: h, k, l and a field of the caller. A list ends with a
// record whose h is 32767.
using hkl_record = std::array<std::int16_t, 4>;

// One step of a merge over several hkl-sorted lists in one array. For each list i,
// starts[i] = positions[i], counts[i] = the number of records from there that equal
// `current`, and positions[i] moves past them (positions count from 0). Returns the smallest
// h, k, l that follows in any list, (32767, 32767, 32767) when every list stands at its end.
// Start with current = (-32767, -32767, -32767). A scan never passes an end record nor the end
// of the array.
miller_index merge_sorted_lists_step(std::span<const hkl_record> records, const miller_index& current,
                                     std::span<std::int32_t> counts, std::span<std::int32_t> starts,
                                     std::span<std::int32_t> positions);

}  // namespace qem::toolkit
