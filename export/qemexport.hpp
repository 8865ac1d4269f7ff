// The export program: converts one reflection file into the input file of a refinement
// package, run in the working directory from QEMEXPORT.INP.
#pragma once

#include <string_view>

namespace qem::exporter {

// One run in the working directory: QEMEXPORT.INP in, QEMEXPORT.LP and the output files out.
// Fatal errors are thrown as qem::fatal_error (exit status 1).
void qemexport();

// The program boundary: "-v", the floating-point mode, the run, and the message and exit
// status of a fatal error.
int main_qemexport(int argc, char** argv, std::string_view compiler_text, std::string_view options_text);

}  // namespace qem::exporter
