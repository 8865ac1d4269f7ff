// labcoord: the pixel-to-laboratory tool (QEM.INP and points on standard input to LABCOORD.LP).
#include <cstdio>

#include "celltools/labcoord.hpp"
#include "celltools/tool_main.hpp"

int main() { return qem::celltools::tool_main([] { return qem::celltools::labcoord_program(stdin); }); }
