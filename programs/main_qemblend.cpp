// qemblend, qemblend_par: scale several reflection files together.
#include "blend/qemblend.hpp"

int main(int argc, char** argv) { return qem::blend::main_qemblend(argc, argv, QEM_COMPILER_TEXT, QEM_OPTIONS_TEXT); }
