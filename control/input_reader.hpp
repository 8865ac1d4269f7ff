// The keyword-line reading of QEM.INP: the toolkit's rules, which the keyword headers of the
// files share, under the names the input code uses.
#pragma once

#include "toolkit/input_reader.hpp"

namespace qem::control {

using toolkit::find_keyword;
using toolkit::locate_word;
using toolkit::input_line;
using toolkit::make_input_line;
using toolkit::parse_int_token;
using toolkit::parse_real_token;
using toolkit::read_input_line;
using toolkit::read_ints;
using toolkit::read_reals;
using toolkit::read_status;
using toolkit::scan_input_line;
using toolkit::word_span;

}  // namespace qem::control
