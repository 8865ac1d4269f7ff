// QEMBLEND.INP: the pre-scan that sizes the tables, the keyword reading, and the set-up that
// completes and checks the parameters (headers, output codes, symmetry, reindexing,
// resolution ranges, the reference data set, crystal numbers). Every error is written to the
// report and standard output and ends the run with a fatal_error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "blend/blend_tables.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::blend {

// Lines (before their "!") that name an input set or an output file: the capacity of the
// tables. A line that cannot be read throws the input file's read error.
std::int32_t prescan_capacity(std::FILE* inp, toolkit::report_sink& lp);

// Reads QEMBLEND.INP from its start with the CONTROL CARDS echo, then runs the set-up.
blend_setup read_blend_input(std::FILE* inp, toolkit::report_sink& lp, std::int32_t ncap);

// The two phases on their own.
void read_control_cards(std::FILE* inp, toolkit::report_sink& lp, blend_setup& run);
void complete_setup(toolkit::report_sink& lp, blend_setup& run);

// The message of an unreadable QEMBLEND.INP.
[[noreturn]] void stop_unreadable_input(toolkit::report_sink& lp);

}  // namespace qem::blend
