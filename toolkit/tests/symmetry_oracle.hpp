// Test helpers shared by the space-group and reflection-symmetry tests: the cctbx reference
// tables (tools/gen_symmetry_oracle.py) and a cell that selects each table entry.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "toolkit/space_group.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::toolkit::testing {

// The order matters, because entry_number takes entries 244 to 250 as positions in this array: 244
// is group 146 and 250 is group 167.
inline constexpr std::int32_t rhombohedral_groups[7] = {146, 148, 155, 160, 161, 166, 167};

inline bool is_rhombohedral_group(std::int32_t sg)
{
    for (std::int32_t r : rhombohedral_groups)
        if (r == sg) return true;
    return false;
}

// The space-group number of a table entry.
inline std::int32_t entry_number(int entry)
{
    // Entries 231 to 243 repeat groups 3 to 15 in their other monoclinic setting: 231 - 228 = 3
    // and 243 - 228 = 15.
    if (entry >= 231 && entry <= 243) return entry - 228;
    // The array has seven elements, so an entry must not exceed 250.
    if (entry >= 244) return rhombohedral_groups[entry - 244];
    return entry;
}

// The crystal system an entry belongs to.
inline std::int32_t entry_system(int entry)
{
    // The limits rise, so each test relies on the earlier ones having returned. Groups 3 to 15
    // stand for unique axis c here and come back as entries 231 to 243 with unique axis b.
    if (entry <= 2) return crystal_system::triclinic;
    if (entry <= 15) return crystal_system::monoclinic_c;
    if (entry <= 74) return crystal_system::orthorhombic;
    if (entry <= 142) return crystal_system::tetragonal;
    // Between 143 and 167 only the seven listed groups have rhombohedral axes. The same seven on
    // hexagonal axes are entries 244 to 250, which reach the last return.
    if (entry <= 167) return is_rhombohedral_group(entry) ? crystal_system::rhombohedral : crystal_system::hexagonal;
    if (entry <= 194) return crystal_system::hexagonal;
    if (entry <= 230) return crystal_system::cubic;
    if (entry <= 243) return crystal_system::monoclinic_b;
    return crystal_system::hexagonal;
}

// A cell that selects the entry.
inline cell_constants entry_cell(int entry)
{
    // The two monoclinic cells differ only in which angle is 100, gamma or beta, and that alone
    // selects the setting. Likewise three equal edges and angles select rhombohedral axes, and a
    // gamma of 120 the hexagonal ones.
    switch (entry_system(entry)) {
    case crystal_system::triclinic: return {10, 11, 12, 80, 85, 95};
    case crystal_system::monoclinic_c: return {10, 11, 12, 90, 90, 100};
    case crystal_system::monoclinic_b: return {10, 11, 12, 90, 100, 90};
    case crystal_system::orthorhombic: return {10, 11, 12, 90, 90, 90};
    case crystal_system::tetragonal: return {10, 10, 12, 90, 90, 90};
    case crystal_system::rhombohedral: return {7, 7, 7, 80, 80, 80};
    case crystal_system::hexagonal: return {10, 10, 12, 90, 90, 120};
    default: return {10, 10, 10, 90, 90, 90};
    }
}

// Rotation rows and translation in twelfths.
using reduced_operator = std::array<std::int32_t, 12>;

// The count covers all centring blocks, whereas the reduced list holds one operator per rotation,
// with its translation brought to the smallest value modulo the centring.
struct space_group_reference {
    std::int32_t centring = 0, count = 0, proper_rotations = 0;
    std::string name;
    std::vector<reduced_operator> reduced;  // sorted
};

inline std::vector<space_group_reference> load_space_group_oracle()
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/space_group_oracle.txt");
    // An ASSERT would not compile in a function that returns a value. If the file cannot be read,
    // the records keep their zero defaults and the callers' comparisons fail.
    EXPECT_TRUE(in.good());
    // Sized so that entries 1 to 250 index it directly; element 0 stays unused.
    std::vector<space_group_reference> refs(251);
    std::string line;
    space_group_reference* cur = nullptr;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream is(line);
        // An "entry" line opens a record, and the operator lines after it belong to that record
        // until the next one. The pointer stays valid because the vector is never resized.
        if (line.rfind("entry", 0) == 0) {
            std::string word;
            int entry = 0, n = 0;
            is >> word >> entry;
            // A number outside the table throws here instead of writing past the vector.
            cur = &refs.at(entry);
            is >> cur->centring >> cur->count >> cur->proper_rotations >> n >> cur->name;
            continue;
        }
        reduced_operator op;
        for (auto& v : op) is >> v;
        EXPECT_FALSE(is.fail()) << line;
        if (cur) cur->reduced.push_back(op);
    }
    return refs;
}

// Entries with the same pattern number share one class list. Both the class lists and the code
// strings run parallel to the sample.
struct reflection_reference {
    std::vector<std::array<std::int32_t, 3>> sample;
    std::map<int, std::vector<int>> classes;  // pattern -> class (first equivalent) per sample index
    std::vector<int> pattern;                 // per entry
    std::vector<std::string> codes;           // per entry, one code per sample index
};

inline reflection_reference load_reflection_oracle()
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/reflection_oracle.txt");
    EXPECT_TRUE(in.good());
    reflection_reference r;
    // The -1 marks an entry for which the file has no line.
    r.pattern.assign(251, -1);
    r.codes.assign(251, std::string());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream is(line);
        std::string word;
        is >> word;
        if (word == "sample") {
            int n = 0;
            is >> n;
            r.sample.resize(n);
            for (auto& h : r.sample) is >> h[0] >> h[1] >> h[2];
        } else if (word == "class") {
            int id = 0;
            is >> id;
            std::vector<int>& c = r.classes[id];
            // The length is taken from the sample, so the "sample" line must come before the
            // "class" lines in the file; otherwise no values would be read.
            c.resize(r.sample.size());
            for (int& v : c) is >> v;
        } else if (word == "entry") {
            int entry = 0;
            is >> entry;
            is >> r.pattern.at(entry) >> r.codes.at(entry);
        }
        // These lines can hold a value for each sample reflection, so the message shows just the
        // beginning.
        EXPECT_FALSE(is.fail()) << line.substr(0, 40);
    }
    // A fixed sample size catches a truncated or missing data file.
    EXPECT_EQ(r.sample.size(), 320u);
    return r;
}

// The operators of a table entry, by way of look_up_space_group with a cell that selects it.
inline std::vector<symmetry_operator_record> entry_operators(int entry)
{
    // The list includes the centring blocks, and it is empty if the lookup refuses the cell.
    return look_up_space_group(xsymy_mode::operators, entry_cell(entry), entry_number(entry)).operators;
}

}  // namespace qem::toolkit::testing
