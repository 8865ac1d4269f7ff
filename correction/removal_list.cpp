// Reading REMOVE.HKL into the removal set, and the lookup of the observation loader.
#include "correction/removal_list.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>

#include "control/input_reader.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/hashing.hpp"

namespace qem::correction {

namespace {

using toolkit::fortran_format;

// A carriage return counts as a separator, so a line ending in CR LF gives the same tokens as one
// ending in LF. The newline itself is not in this set: read_indices ends a token at it but does
// not skip it, so "1 2" followed by a newline yields an empty third token and is refused.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }

bool is_blank_line(std::string_view s)
{
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

// The first three integers of a line; false when the line has fewer, or one of them does not
// fit the 16 bits of an observation's indices.
bool read_indices(std::string_view line, toolkit::miller_index& hkl)
{
    std::size_t i = 0;
    for (std::int32_t& v : hkl) {
        while (i < line.size() && is_separator(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !is_separator(line[j]) && line[j] != '\n') ++j;
        if (j == i || !control::parse_int_token(line.substr(i, j - i), v)) return false;
        // index_key keeps only the low 16 bits of each index. Without this range check 65537 would
        // get the same pattern as 1 and stand for another reflection.
        if (v < -32768 || v > 32767) return false;
        i = j;
    }
    return true;
}

// The lines of an open text file, whatever their length.
class line_reader {
public:
    explicit line_reader(std::FILE* f) : f_(f) {}
    ~line_reader()
    {
        std::free(buf_);
        std::fclose(f_);
    }
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    // False at the end of the file or on a read error.
    bool next(std::string_view& line)
    {
        // getline reuses buf_ and enlarges it when a line needs more room, so the view handed out
        // by the previous call is invalid after this one.
        const ssize_t n = ::getline(&buf_, &size_, f_);
        if (n < 0) return false;
        line = std::string_view(buf_, static_cast<std::size_t>(n));
        return true;
    }

private:
    std::FILE* f_;
    char* buf_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

std::int64_t index_key(std::int32_t h, std::int32_t k, std::int32_t l)
{
    // The step through uint16_t stops sign extension, which would otherwise fill the bits of the
    // higher fields for a negative index. For (1, -1, 2) the fields are 1, 65535 and 2, and the
    // key is 1 + 4294901760 + 8589934592 = 12884836353.
    const auto u = [](std::int32_t v) { return static_cast<std::int64_t>(static_cast<std::uint16_t>(v)); };
    return u(h) | (u(k) << 16) | (u(l) << 32);
}

removal_set::removal_set() : keys_(table_size, 0), slots_(table_size, 0) { toolkit::rebuild_hash_slots(keys_, slots_); }

removal_set::insertion removal_set::insert(std::int64_t key)
{
    const std::int32_t s = toolkit::hash_lookup(keys_, slots_, key);
    if (s <= 0) return insertion::overflow;
    std::int32_t& slot = slots_[static_cast<std::size_t>(s - 1)];
    if (slot > 0) return insertion::present;
    // A free slot holds the negated, 1-based position in keys_ reserved for it. Flipping the sign
    // marks the slot as taken and yields the place of the key, so slot and key must be written
    // together.
    slot = -slot;
    keys_[static_cast<std::size_t>(slot - 1)] = key;
    ++count_;
    return insertion::stored;
}

removal_set removal_set::read(std::span<const toolkit::symmetry_operator_record> operators,
                              toolkit::report_sink& report)
{
    removal_set set;
    std::FILE* f = toolkit::open_regular_file(std::string(removal_file_name), "r");
    if (!f) return set;
    line_reader lines(f);

    std::string_view line;
    std::int32_t number = 0;
    bool reading = true;
    while (lines.next(line)) {
        ++number;
        if (is_blank_line(line)) continue;
        if (!reading) {
            // After reading has stopped, the remaining lines are only counted. They are not
            // parsed, so a line repeating a stored reflection counts as unused too.
            ++set.unused_;
            continue;
        }
        toolkit::miller_index hkl;
        if (!read_indices(line, hkl)) {
            set.unreadable_ = number;
            reading = false;
            ++set.unused_;
            continue;
        }
        const toolkit::unique_reflection_key u = toolkit::unique_reflection_of(hkl, operators);
        if (set.insert(index_key(u.h, u.k, u.l)) == insertion::overflow) {
            reading = false;
            ++set.unused_;
            continue;
        }
        // Duplicates and symmetry mates do not raise count_, so only distinct reflections use up
        // the capacity.
        if (set.count_ >= capacity) reading = false;
    }

    if (set.count_ == 0 && set.unused_ == 0) return set;
    static const fortran_format count_line("(' NUMBER OF UNIQUE REFLECTIONS IN FILE \"REMOVE.HKL\"',I8)");
    static const fortran_format full("(I8,' LINES OF \"REMOVE.HKL\" NOT USED: AT MOST',I5,' UNIQUE REFLECTIONS ARE REMOVED')");
    static const fortran_format unreadable("(I8,' LINES OF \"REMOVE.HKL\" NOT USED: LINE',I8,' CANNOT BE READ')");
    report.both("");
    if (set.count_ > 0) report.both(count_line(set.count_));
    if (set.unused_ > 0)
        report.warning(set.unreadable_ > 0 ? unreadable(set.unused_, set.unreadable_) : full(set.unused_, capacity));
    report.both("");
    return set;
}

bool removal_set::contains(const toolkit::miller_index& hkl,
                           std::span<const toolkit::symmetry_operator_record> operators,
                           toolkit::report_sink& report) const
{
    if (count_ == 0) return false;
    const toolkit::unique_reflection_key u = toolkit::unique_reflection_of(hkl, operators);
    // The key matches only if `operators` are the ones the set was read with, because both sides
    // are reduced to the representative first.
    const std::int32_t s = toolkit::hash_lookup(keys_, slots_, index_key(u.h, u.k, u.l));
    if (s <= 0) report.fatal("TABLE OVERFLOW IN \"VODIDAZ\"");
    return slots_[static_cast<std::size_t>(s - 1)] > 0;
}

}  // namespace qem::correction
