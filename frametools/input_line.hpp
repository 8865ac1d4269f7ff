// The input lines of the frame tools: the keyword-line buffer of the run control, cut to the
// length that each tool reads.
#pragma once

#include <cstdio>

#include "control/input_reader.hpp"

namespace qem::frametools {

// Reads the next line of `f` into `line` as control::read_input_line does, then keeps only
// positions 1..length (the blank and length - 1 characters of the line), as a buffer of that
// length would hold them.
control::read_status read_short_line(std::FILE* f, int length, control::input_line& line);

// The same for a text already in memory (standard input read by the caller, tests).
control::input_line make_short_line(std::string_view text, int length);

}  // namespace qem::frametools
