// The floating-point mode of the processing programs.
#pragma once

namespace qem::toolkit {

// Denormal operands and results are treated as zero (underflow gives zero); invalid
// operations, division by zero and overflow trap and end the program with a diagnostic.
// Threads started later inherit the mode.
void set_processing_fp_mode();

}  // namespace qem::toolkit
