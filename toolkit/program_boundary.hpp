// The boundary of a program's main: where a fatal error of the libraries becomes its message
// and the exit status.
#pragma once

#include <functional>

namespace qem::toolkit {

// Runs the body of a main program in the processing floating-point mode; a fatal error is
// printed to standard output (unless the program has already written it) and becomes the exit
// status.
int guarded_main(const std::function<int()>& body);

}  // namespace qem::toolkit
