// Starting the outside programs of the frame lookup (decompressors, the HDF5 converter) with an
// argument vector and redirections by file descriptor, so that no shell sees a file name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qem::frames {

// The full name of `program` in the first absolute entry of PATH that holds it as an
// executable regular file; empty when none does. Relative entries are never searched.
std::string find_program(std::string_view program);

// What run_program returns when the program could not be started at all.
inline constexpr int program_not_started = -2;

// Runs argv[0] (a full name) with the arguments argv[1..], its standard input read from
// `input` and its standard output written to `output` (created or emptied) where these are not
// empty, and waits for it to end. Returns its exit status; program_not_started when it cannot
// be started; -1 when the redirections cannot be opened or it ends by a signal. When a write
// to `output` fails (a full disk), `output_error` is set to its errno, else to 0.
int run_program(const std::vector<std::string>& argv, const std::string& input, const std::string& output,
                int* output_error = nullptr);

}  // namespace qem::frames
