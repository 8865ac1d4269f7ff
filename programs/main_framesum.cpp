// framesum: sums of consecutive frames as CBF frames (FRAMESUM.INP).
#include "frametools/framesum.hpp"
#include "toolkit/program_boundary.hpp"

int main() { return qem::toolkit::guarded_main([] { return qem::frametools::framesum_program(); }); }
