// warpmap: synthetic distortion tables (WARPMAP.INP to X-warpmap.cbf and Y-warpmap.cbf).
#include "frametools/warpmap.hpp"
#include "toolkit/program_boundary.hpp"

int main() { return qem::toolkit::guarded_main([] { return qem::frametools::warpmap_program(); }); }
