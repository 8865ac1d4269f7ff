// The removal list of the correction step: the unique reflections of REMOVE.HKL, which the
// loading of the observations drops from the data set.
//
// REMOVE.HKL holds one reflection per line, the first three integers h k l of the line
// (separated by blanks, tabs or commas; further values are ignored). Blank lines are skipped.
// Reading stops at the end of the file, at the first line without three integers of 16 bits,
// or once the set is full; the lines left unread then are counted and reported.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group_table.hpp"

namespace qem::correction {

inline constexpr std::string_view removal_file_name = "REMOVE.HKL";

// The key of an index triple: h, k and l as 16-bit two's-complement patterns read as unsigned
// numbers, h lowest (u(h) + 2^16 u(k) + 2^32 u(l)).
std::int64_t index_key(std::int32_t h, std::int32_t k, std::int32_t l);

// A set of unique reflections in an open-address table of fixed size (toolkit/hashing.hpp).
// A reflection stands for its unique representative under a list of operators, Friedel mates
// taken together, so all its symmetry and Friedel mates are in the set with it.
class removal_set {
public:
    static constexpr std::int32_t table_size = 9973;  // prime, so the probes reach half the slots
    static constexpr std::int32_t capacity = 4985;    // below half the slots: a lookup always ends

    removal_set();  // empty

    // Reads REMOVE.HKL of the working directory with the keys formed under `operators`. A file
    // that is missing or cannot be opened gives the empty set and no message. Otherwise the
    // report and standard output get, when at least one reflection was stored, a blank line,
    // the number of unique reflections and a blank line, and a warning line between them for
    // the lines that were not used.
    static removal_set read(std::span<const toolkit::symmetry_operator_record> operators, toolkit::report_sink& report);

    // Whether the unique representative of `hkl` under `operators` is in the set. A probe that
    // finds neither the key nor a free slot is an overflow of the table: the error is written to
    // `report` and ends the step (fatal_error); the capacity keeps this from happening.
    bool contains(const toolkit::miller_index& hkl, std::span<const toolkit::symmetry_operator_record> operators,
                  toolkit::report_sink& report) const;

    std::int32_t size() const { return count_; }
    // Non-blank lines of the last read that were not used: after the set was full, or from the
    // first unreadable line on (that line included).
    std::int32_t unused_lines() const { return unused_; }
    // The line number of the unreadable line that ended the last read, 0 when none did.
    std::int32_t unreadable_line() const { return unreadable_; }

private:
    enum class insertion { stored, present, overflow };
    insertion insert(std::int64_t key);

    std::vector<std::int64_t> keys_;
    std::vector<std::int32_t> slots_;
    std::int32_t count_ = 0;
    std::int32_t unused_ = 0;
    std::int32_t unreadable_ = 0;
};

}  // namespace qem::correction
