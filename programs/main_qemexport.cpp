// qemexport: converts a reflection file into the input file of a refinement package.
#include "export/qemexport.hpp"

int main(int argc, char** argv) { return qem::exporter::main_qemexport(argc, argv, QEM_COMPILER_TEXT, QEM_OPTIONS_TEXT); }
