// The boundary of the cell and coordinate tools' main programs.
#pragma once

#include <functional>

namespace qem::celltools {

// Runs the body of a program in the processing floating-point mode; a fatal error is printed
// to standard output (unless the program has already written it) and becomes the exit status.
int tool_main(const std::function<int()>& body);

}  // namespace qem::celltools
