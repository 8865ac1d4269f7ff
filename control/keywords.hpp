// The keyword table of QEM.INP and the reading context its handlers work in.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "control/input_reader.hpp"
#include "control/job_parameter_set.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::control {

// The value text with which each keyword that takes one value per file was last given, and the
// number of its line, so that a later line with another value can be pointed out.
struct given_values {
    struct entry {
        std::string value;
        int line = 0;
    };
    std::map<std::string, entry, std::less<>> last;
    int line = 0;  // number of the line being read
};

// What a keyword handler sees: the line, the set, the plug-in state, and the count of equals
// signs not yet consumed by a keyword of this line.
struct keyword_context {
    const input_line& line;
    job_parameter_set& set;
    frames::data_plugin& plugin;
    given_values* history = nullptr;  // null: no account of values given twice
    int unconsumed = 0;

    void consume() { --unconsumed; }
    // The line is illegal: echoed line and " !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE".
    [[noreturn]] void illegal() const;
    // A word of JOB= that names no step: the illegal-line error and a line naming the word.
    [[noreturn]] void unknown_step(std::string_view word) const;
    // The echoed line followed by the message (" !!! ERROR !!! " included in `message`).
    [[noreturn]] void echoed_error(std::string_view message) const;
    // Message lines without the echoed line.
    [[noreturn]] void error(std::initializer_list<std::string_view> lines) const;
    // The values of a keyword read from `value_pos` end before `next`; anything but blanks,
    // commas and a following keyword from there on makes the line illegal, with the value named.
    void check_nothing_follows(int value_pos, int next) const;
};

// How often a keyword may stand on one line.
enum class occurrence {
    once_per_line,  // one "=" consumed at most
    repeatable,     // every occurrence is handled, each appends one entry
};

// A handler reads the value that starts at `value_pos` (the position just after the "=") and
// returns true when the keyword consumed its "=".
using keyword_handler = bool (*)(keyword_context& ctx, int value_pos);

struct keyword_entry {
    std::string_view name;  // with its leading blank and trailing "=", e.g. " NX="
    occurrence how;
    keyword_handler handle;
};

// The keywords of QEM.INP in the order in which the reader handles them on a line.
std::span<const keyword_entry> qem_inp_keywords();

// Handles all keywords of one line (in table order) and checks that every "=" was consumed. A
// keyword of a single value whose earlier line gave another value is named in a warning on
// standard output.
void handle_line(keyword_context& ctx, std::span<const keyword_entry> table);

}  // namespace qem::control
