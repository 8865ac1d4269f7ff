// latsym: the lattice test tool (LATSYM.INP to LATSYM.LP).
#include "celltools/latsym.hpp"
#include "toolkit/program_boundary.hpp"

int main() { return qem::toolkit::guarded_main([] { return qem::celltools::latsym_program(); }); }
