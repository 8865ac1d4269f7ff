// Space-group lookup: crystal system from number and cell, entry choice, operator lists.
#include "toolkit/space_group.hpp"

#include <algorithm>
#include <cmath>

namespace qem::toolkit {

namespace {

// Turns a space-group number and a unit cell into a crystal system, then into one table entry,
// from which centring, count and, by mode, operators or proper rotations are taken. The number
// alone fixes the system except for groups 3 to 15 and the seven R groups, where the cell angles
// pick the setting. A rejected number or cell returns the default result with system 0. The order
// of this array matters, because a position in it is also an offset into the table.
constexpr std::int32_t rhombohedral_groups[7] = {146, 148, 155, 160, 161, 166, 167};

int rhombohedral_position(std::int32_t sg)
{
    for (int i = 0; i < 7; ++i)
        if (rhombohedral_groups[i] == sg) return i;
    return -1;
}

}  // namespace

std::int32_t crystal_system_from_number(std::int32_t sg, const cell_constants& cell)
{
    const float alpha = cell[3], beta = cell[4], gamma = cell[5];
    if (sg == 1 || sg == 2) return crystal_system::triclinic;
    if (sg >= 3 && sg <= 15)
        return std::fabs(gamma - 90.0f) > std::fabs(beta - 90.0f) ? crystal_system::monoclinic_c
                                                                 : crystal_system::monoclinic_b;
    if (sg >= 16 && sg <= 74) return crystal_system::orthorhombic;
    if (sg >= 75 && sg <= 142) return crystal_system::tetragonal;
    if (sg >= 143 && sg <= 167) {
        // Equal angles give a spread of 0, while 90, 90, 120 gives 30 and so means hexagonal axes.
        const float spread = std::max(std::fabs(gamma - alpha), std::fabs(gamma - beta));
        return spread < 2.0f && rhombohedral_position(sg) >= 0 ? crystal_system::rhombohedral
                                                               : crystal_system::hexagonal;
    }
    if (sg >= 168 && sg <= 194) return crystal_system::hexagonal;
    if (sg >= 195 && sg <= 230) return crystal_system::cubic;
    return crystal_system::none;
}

space_group_lookup look_up_space_group(std::int32_t mode, const cell_constants& cell, std::int32_t sg)
{
    space_group_lookup out;
    std::int32_t system = crystal_system_from_number(sg, cell);
    // Also keeps numbers outside 1 to 230 from indexing the table below.
    if (system == crystal_system::none) return out;

    // The cell must already obey its crystal system to within 1 % in every constant; the
    // test is written so that a NaN constant fails it too.
    const cell_constants constrained = constrain_cell(system, cell);
    for (int i = 0; i < 6; ++i)
        if (!(std::fabs(constrained[i] - cell[i]) <= 0.01f * cell[i])) return out;

    std::int32_t entry = sg;
    // Unique axis b moves groups 3 to 15 to entries 231 to 243; axis c stays at the plain number.
    if (system == crystal_system::monoclinic_b) entry = sg + 228;
    // R groups on hexagonal axes use entries 244 to 250: 155 has position 2, hence entry 246.
    if (system == crystal_system::hexagonal && rhombohedral_position(sg) >= 0)
        entry = 244 + rhombohedral_position(sg);

    const space_group_table::entry& e = space_group_table::entries()[entry - 1];
    out.system = system;
    out.centring = e.centring;
    out.count = e.count;
    if (mode == xsymy_mode::operators) {
        out.operators.reserve(e.count);
        for (int i = 0; i < e.count; ++i) out.operators.push_back(space_group_table::operator_record(e, i));
    } else if (mode == xsymy_mode::rotations) {
        for (int i = 0; i < e.count; ++i) {
            const symmetry_operator_record op = space_group_table::operator_record(e, i);
            const rotation_record r = {op[0], op[1], op[2], op[4], op[5], op[6], op[8], op[9], op[10]};
            const std::int32_t det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                                     r[2] * (r[3] * r[7] - r[4] * r[6]);
            // Determinant -1 marks mirrors, inversions and other improper operations.
            if (det != 1) continue;
            // Centring copies differ only in translation, so their rotations repeat; I222 keeps 4
            // of 8.
            if (std::find(out.rotations.begin(), out.rotations.end(), r) == out.rotations.end())
                out.rotations.push_back(r);
        }
        out.count = static_cast<std::int32_t>(out.rotations.size());
    }
    return out;
}

}  // namespace qem::toolkit
