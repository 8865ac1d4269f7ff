// labcoord: the pixel-to-laboratory tool (QEM.INP and points on standard input to LABCOORD.LP).
#include <cstdio>

#include "celltools/labcoord.hpp"
#include "toolkit/program_boundary.hpp"

int main() { return qem::toolkit::guarded_main([] { return qem::celltools::labcoord_program(stdin); }); }
