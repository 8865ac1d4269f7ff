// The 44 lattice characters of International Tables for Crystallography Volume A (the
// reduced forms of Niggli, Table 9.2.5.1): how well a reduced basis meets the metric
// conditions of each, with its Bravais type and conventional cell.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "toolkit/space_group_table.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::toolkit {

inline constexpr int lattice_character_count = 44;

// Quality of fit of a character that is not met at all (also every quality after a failure).
inline constexpr float worst_character_quality = 999.0f;

struct lattice_character_fit {
    std::int32_t character = 0;  // number in Volume A
    std::string_view bravais;    // two letters: a, m, o, t, h or c, then P, C, I, F or R
    // Rows M11 M12 M13 0, M21 M22 M23 0, M31 M32 M33 0: row i gives the i-th conventional
    // basis vector as an integer combination of the three given vectors. Zero when the
    // character was never tried.
    symmetry_operator_record transformation{};
    cell_constants cell{};  // of the conventional basis; zeros when it is degenerate
    // 100 * penalty / (0.2 * t), t the smallest squared basis length, at most 999; small is
    // good: a penalty of a fifth of t gives 100.
    float quality = worst_character_quality;
};

struct lattice_character_list {
    // In the fixed table order, which differs from the character numbers in entries 4 and 5,
    // 14 to 16 and 33 to 42 (counted from 1).
    std::array<lattice_character_fit, lattice_character_count> entries;
    std::int32_t status = -1;  // 0, or -1 for a basis with determinant <= 0
};

// Fits the 44 characters to a reduced (Buerger) basis. `axes` is a column-order matrix whose
// ROWS are the three basis vectors (vector i is axes[i], axes[i + 3], axes[i + 6]), as the
// rows of the inverse of a reciprocal basis are the direct axes. The search tries every
// right-handed unimodular choice of a', b', c' among the combinations with coefficients -1, 0,
// 1 whose squared lengths lie within 20 % of the three reduced ones, and keeps per character
// the smallest penalty (a later choice wins a tie). A basis with determinant <= 0
// gives status -1 with the character numbers and types filled and every quality at 999.
lattice_character_list niggli(const matrix3& axes);

}  // namespace qem::toolkit
