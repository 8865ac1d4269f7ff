// qem_par: the main processing program.
#include "control/run_driver.hpp"

int main(int argc, char** argv)
{
    return qem::control::main_qem(argc, argv, qem::control::default_steps(), QEM_COMPILER_TEXT, QEM_OPTIONS_TEXT);
}
