// The unique reflections of an old data set (REFERENCE_DATA_SET=) that the strategy step plans
// to complete: a QEM_ASCII file reduced to unique representatives, their indices packed into
// one key, kept in a fixed-size open-addressing table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::planning {

// Indices of a packed key lie in -511 .. 511.
inline constexpr std::int32_t packed_index_limit = 511;

// 1048576 (h + 511) + 1024 (k + 511) + (l + 512): at least 1 and unique while every index fits;
// 0 (never a key) when one does not.
std::int32_t pack_key(const toolkit::miller_index& hkl);

// A prime number of slots, at least twice the number of keys it may take, so a probe always
// reaches a free slot and the table never grows. Insertion and lookup allocate nothing.
inline constexpr std::int32_t old_table_slots = 20000003;
inline constexpr std::int32_t old_table_capacity = 10000000;

class old_data_table {
public:
    // `slots` must be a prime above 2 * `capacity` (tests use small tables).
    explicit old_data_table(std::int32_t slots = old_table_slots, std::int32_t capacity = old_table_capacity);

    // True when the key was new. A probe that meets a never-initialised slot or runs out of
    // steps throws fatal_error " !!! ERROR !!! PROGRAMMING ERROR IN REZOR".
    bool insert(std::int32_t key);
    bool contains(std::int32_t key) const;

    std::int32_t count() const { return count_; }
    std::int32_t capacity() const { return capacity_; }
    bool full() const { return count_ >= capacity_; }

private:
    std::vector<std::int32_t> keys_, slots_;
    std::int32_t count_ = 0, capacity_;
};

// What was read of an old data set. `table` exists only once a QEM_ASCII header has been read
// in full; without it the plan has no old data.
struct old_data_set {
    std::optional<old_data_table> table;
    std::int32_t unique = 0;             // unique reflections in the table
    std::int32_t beyond_packing = 0;     // accepted reflections whose representative does not fit a key
    bool truncated = false;              // the table reached its capacity and reading stopped
};

struct old_data_request {
    std::string name;        // the file, opened under exactly this name
    bool anomalous = false;  // FRIEDEL'S_LAW=FALSE: Friedel mates are different reflections
    std::span<const toolkit::symmetry_operator_record> operators;
    toolkit::cell_basis reciprocal{};  // a*, b*, c* (1/Angstrom), one after the other
    float s2max = 0;                   // 1/dlim^2: old reflections beyond it are not kept
    std::int32_t slots = old_table_slots;
    std::int32_t capacity = old_table_capacity;
};

// Reads the file. A file that cannot be opened, is empty or ends inside its header gives no
// table and no message. Line 1 must hold "!FORMAT=QEM_ASCII"; with `anomalous` every
// "FRIEDEL'S_LAW=" of the header must say FALSE; a "FRIEDEL'S_LAW=" without a value is no
// QEM_ASCII header: these end the step through `report`. Data lines are read (their first five
// free-format values H K L IOBS SIGMA) up to "!END_OF_DATA", the end of the file or a line
// that does not hold them; reflections with SIGMA <= 0, 0 0 0 and those beyond s2max are left
// out. Reaching the capacity writes its warning and stops reading; representatives beyond
// +-511 are skipped, counted and reported in one warning.
old_data_set read_old_data_set(toolkit::report_sink& report, const old_data_request& request);

}  // namespace qem::planning
