// qemblend, qemblend_par: scale several reflection files together.
#include "blend/qemblend.hpp"
#include "toolkit/threads.hpp"

int main(int argc, char** argv)
{
    qem::threads::prefer_sleeping_threads(argv);
    return qem::blend::main_qemblend(argc, argv, QEM_COMPILER_TEXT, QEM_OPTIONS_TEXT);
}
