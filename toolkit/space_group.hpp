// Space groups by number: crystal system, lattice centring and operators of the setting that
// fits a unit cell, taken from the constant space-group table.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "toolkit/space_group_table.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::toolkit {

// Lattice-centring codes; the centring vectors follow the primitive block in this order:
// C (1/2,1/2,0); B (1/2,0,1/2); A (0,1/2,1/2); I (1/2,1/2,1/2);
// R obverse on hexagonal axes (1/3,2/3,2/3), (2/3,1/3,1/3); F (0,1/2,1/2), (1/2,0,1/2), (1/2,1/2,0).
namespace lattice_centring {
inline constexpr std::int32_t P = 0;
inline constexpr std::int32_t C = 1;
inline constexpr std::int32_t B = 2;
inline constexpr std::int32_t A = 3;
inline constexpr std::int32_t I = 4;
inline constexpr std::int32_t R = 5;
inline constexpr std::int32_t F = 6;
}  // namespace lattice_centring

// A proper rotation: R11 R12 R13 R21 R22 R23 R31 R32 R33.
using rotation_record = std::array<std::int32_t, 9>;

// What look_up_space_group delivers. system 0 (unusable number or cell) comes with centring 0, count 0 and
// empty lists.
struct space_group_lookup {
    std::int32_t system = 0;     // crystal-system code (unit_cell.hpp)
    std::int32_t centring = 0;   // lattice-centring code
    std::int32_t count = 0;      // operators (modes 0, 1) or distinct proper rotations (mode 2)
    std::vector<symmetry_operator_record> operators;  // mode 1: all operators in table order
    std::vector<rotation_record> rotations;           // mode 2: proper rotations, first appearance
};

namespace xsymy_mode {
inline constexpr std::int32_t summary = 0;      // system, centring and operator count only
inline constexpr std::int32_t operators = 1;    // also the operator list
inline constexpr std::int32_t rotations = 2;    // the distinct proper rotations instead
}  // namespace xsymy_mode

// Looks up space group `sg` (1 to 230) in the setting that the cell selects: unique axis c or
// b for the monoclinic groups, rhombohedral or hexagonal axes for the seven R groups. A cell
// that breaks the constraints of the chosen crystal system by more than 1 % in any constant
// gives system 0. Modes other than 1 and 2 behave as mode 0.
space_group_lookup look_up_space_group(std::int32_t mode, const cell_constants& cell, std::int32_t sg);

// The crystal system that look_up_space_group chooses from the number and the cell, without the 1 % check.
std::int32_t crystal_system_from_number(std::int32_t sg, const cell_constants& cell);

}  // namespace qem::toolkit
