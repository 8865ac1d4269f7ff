// Read access to the constant space-group table (generated into space_group_table.cpp by
// tools/gen_space_group_table.py). Callers normally go through look_up_space_group (space_group.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qem::toolkit {

// One symmetry operator: R11 R12 R13 T1 R21 R22 R23 T2 R31 R32 R33 T3. A point (x, y, z) in
// fractional coordinates goes to x' = R11 x + R12 y + R13 z + T1/12, and so on; rotation
// entries are -1, 0, 1 and translations twelfths 0 to 11.
using symmetry_operator_record = std::array<std::int32_t, 12>;

namespace space_group_table {

inline constexpr int entry_count = 250;

struct entry {
    std::int16_t centring;  // lattice-centring code
    std::int16_t count;     // number of operators, centring copies included
    std::int16_t begin;     // first operator in the store
};

// The 250 entries; entry number = position + 1.
std::span<const entry> entries();

// Operator i (from 0) of an entry, in table order.
symmetry_operator_record operator_record(const entry& e, int i);

}  // namespace space_group_table

}  // namespace qem::toolkit
