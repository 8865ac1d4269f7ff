// latmean: the cell averaging tool (LATMEAN.INP to LATMEAN.LP and standard output).
#include "celltools/latmean.hpp"
#include "toolkit/program_boundary.hpp"

int main() { return qem::toolkit::guarded_main([] { return qem::celltools::latmean_program(); }); }
