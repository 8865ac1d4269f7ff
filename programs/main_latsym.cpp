// latsym: the lattice test tool (LATSYM.INP to LATSYM.LP).
#include "celltools/latsym.hpp"
#include "celltools/tool_main.hpp"

int main() { return qem::celltools::tool_main([] { return qem::celltools::latsym_program(); }); }
