// The multi-data-set scaling program: its main and the run driver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qem::blend {

// A block of input sets read by one thread through its own scratch file.
struct set_block {
    std::int32_t first = 0, last = 0;  // set numbers (1-based), both inclusive
    std::string scratch_name;          // QBLOUT_nn.tmp
};

// The thread count of the run: MAXIMUM_NUMBER_OF_PROCESSORS= capped at 32 and at the
// processors of the machine.
std::int32_t run_thread_count(std::int32_t max_processors, std::int32_t processors);

// The blocks of `sets` input sets for `threads` threads: the same number of sets in every block
// but the last.
std::vector<set_block> split_blocks(std::int32_t sets, std::int32_t threads);

// Runs the program in the working directory; a fatal error is thrown.
void qemblend();

// The program's main: "-v" prints the build identification first; returns the exit status.
int main_qemblend(int argc, char** argv, std::string_view compiler_text, std::string_view options_text);

}  // namespace qem::blend
