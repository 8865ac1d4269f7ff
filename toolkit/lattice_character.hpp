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

// The report block that lists, per Bravais type, the space groups possible for protein
// crystals (the steps that determine the lattice print it).
inline constexpr std::string_view bravais_space_group_table[] = {
    "",
    " ****** LATTICE SYMMETRY IMPLICATED BY SPACE GROUP SYMMETRY ******",
    "",
    "BRAVAIS-            POSSIBLE SPACE-GROUPS FOR PROTEIN CRYSTALS",
    "  TYPE                     [SPACE GROUP NUMBER,SYMBOL]",
    "  aP      [1,P1]",
    "  mP      [3,P2] [4,P2(1)]",
    " mC,mI    [5,C2]",
    "  oP      [16,P222] [17,P222(1)] [18,P2(1)2(1)2] [19,P2(1)2(1)2(1)]",
    "  oC      [21,C222] [20,C222(1)]",
    "  oF      [22,F222]",
    "  oI      [23,I222] [24,I2(1)2(1)2(1)]",
    "  tP      [75,P4] [76,P4(1)] [77,P4(2)] [78,P4(3)] [89,P422] [90,P42(1)2]",
    "          [91,P4(1)22] [92,P4(1)2(1)2] [93,P4(2)22] [94,P4(2)2(1)2]",
    "          [95,P4(3)22] [96,P4(3)2(1)2]",
    "  tI      [79,I4] [80,I4(1)] [97,I422] [98,I4(1)22]",
    "  hP      [143,P3] [144,P3(1)] [145,P3(2)] [149,P312] [150,P321] [151,P3(1)12]",
    "          [152,P3(1)21] [153,P3(2)12] [154,P3(2)21] [168,P6] [169,P6(1)]",
    "          [170,P6(5)] [171,P6(2)] [172,P6(4)] [173,P6(3)] [177,P622]",
    "          [178,P6(1)22] [179,P6(5)22] [180,P6(2)22] [181,P6(4)22] [182,P6(3)22]",
    "  hR      [146,R3] [155,R32]",
    "  cP      [195,P23] [198,P2(1)3] [207,P432] [208,P4(2)32] [212,P4(3)32]",
    "          [213,P4(1)32]",
    "  cF      [196,F23] [209,F432] [210,F4(1)32]",
    "  cI      [197,I23] [199,I2(1)3] [211,I432] [214,I4(1)32]",
    "",
};

}  // namespace qem::toolkit
