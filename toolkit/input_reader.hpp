// Reading keyword lines of the input file and of the keyword headers of the files: the line
// buffer, the word finder, free-format numbers, and the accounting of equals signs that makes
// unknown keywords illegal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "toolkit/number_tokens.hpp"

namespace qem::toolkit {

// One input line in a 2100-character buffer whose position 1 is a blank, so that a keyword at
// the very start of a line is still preceded by a blank. Positions are 1-based throughout.
struct input_line {
    static constexpr int length = 2100;
    std::string buf = std::string(length, ' ');
    int end = 0;     // last non-blank position of the significant part (before the first "!")
    int equals = 0;  // equals signs in the significant part

    char at(int pos) const { return buf[static_cast<std::size_t>(pos - 1)]; }
    std::string_view range(int from, int to) const;  // positions from..to, empty when to < from
    std::string_view significant() const { return range(1, end); }
    std::string echo() const { return buf.substr(0, 80); }  // the echoed line of an error
};

enum class read_status { ok, end_of_file, error };

// Reads the next line of `f` into `line`: the text goes to positions 2..2100 (the excess of a
// longer line is ignored), a trailing carriage return is dropped and tabs count as blanks;
// then `end` and `equals` are set from the significant part.
read_status read_input_line(std::FILE* f, input_line& line);

// Sets `end` and `equals` of a buffer filled by other means (tests, internal texts).
void scan_input_line(input_line& line);
input_line make_input_line(std::string_view text);

// First word in positions p..q of `text`: `first` is its first position and `last` the last
// position of the run of non-blanks starting there (never beyond q). p < 1: first = p,
// last = -1. No word: last = -1 and first = max(p, q + 1). Callers treat last < 1 as none.
struct word_span {
    int first;
    int last;
    bool found() const { return last >= 1; }
};
word_span locate_word(std::string_view text, int p, int q);

// Position (1-based) of `key` (written with its leading blank and trailing "=") in positions
// from..line.end, or 0.
int find_keyword(const input_line& line, std::string_view key, int from = 1);

// Free-format numbers from positions from..to, separated by blanks or commas. Each read
// returns false when a value cannot be read as the field's type or too few values stand
// before `to`. `next` receives the position after the last value read.
bool read_ints(const input_line& line, int from, int to, std::int32_t* out, int count, int* next = nullptr);
bool read_reals(const input_line& line, int from, int to, float* out, int count, int* next = nullptr);

}  // namespace qem::toolkit
