// The boundary of a program's main: where a fatal error of the libraries becomes its message
// and the exit status.
#pragma once

#include <functional>
#include <string_view>

namespace qem::toolkit {

// Runs the body of a main program in the processing floating-point mode; a fatal error is
// printed to standard output (unless the program has already written it) and becomes the exit
// status.
int guarded_main(const std::function<int()>& body);

// The main of a companion program whose stop messages go to standard error: the processing
// floating-point mode; "-v" as the first argument first prints "compiled by " + the compiler
// + " using options " + the build options; a fatal error of `run` that has not been written
// yet goes to standard error, and its exit status is returned (0 when `run` returns).
int companion_main(int argc, char** argv, std::string_view compiler_text, std::string_view options_text,
                   const std::function<void()>& run);

}  // namespace qem::toolkit
