// latmean: the cell averaging tool (LATMEAN.INP to LATMEAN.LP and standard output).
#include "celltools/latmean.hpp"
#include "celltools/tool_main.hpp"

int main() { return qem::celltools::tool_main([] { return qem::celltools::latmean_program(); }); }
