// frameconv: one frame of any readable format to a CBF frame (names on standard input).
#include "frametools/frameconv.hpp"
#include "toolkit/program_boundary.hpp"

int main() { return qem::toolkit::guarded_main([] { return qem::frametools::frameconv_program(); }); }
