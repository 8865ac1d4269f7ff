// The boundary of a program's main: where a fatal error of the libraries becomes its message
// and the exit status.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qem::toolkit {

// The message of a fatal shortage of memory, naming what could not be allocated: the work of
// a step or program at the boundary, or a more particular item where one is known.
std::vector<std::string> memory_shortage_lines(std::string_view what);

// Runs `work`; a shortage of memory in it (std::bad_alloc, or a container asked for more than it
// can hold) leaves it as the fatal error of `memory_shortage_lines(what)`, once everything that
// `work` had under way has been unwound.
void naming_memory_shortage(std::string_view what, const std::function<void()>& work);

// Runs the body of a main program in the processing floating-point mode; a fatal error is
// printed to standard output (unless the program has already written it) and becomes the exit
// status. A shortage of memory is such an error of status 1, named by the program.
int guarded_main(const std::function<int()>& body);

// The main of a companion program whose stop messages go to standard error: the processing
// floating-point mode; "-v" as the first argument first prints "compiled by " + the compiler
// + " using options " + the build options; a fatal error of `run` that has not been written
// yet goes to standard error, and its exit status is returned (0 when `run` returns). A shortage
// of memory is such an error of status 1, named by the program.
int companion_main(int argc, char** argv, std::string_view compiler_text, std::string_view options_text,
                   const std::function<void()>& run);

}  // namespace qem::toolkit
