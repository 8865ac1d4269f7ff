// Flush-to-zero, denormals-are-zero and trapping of invalid, divide-by-zero and overflow.
#include "toolkit/fp_mode.hpp"

#include <cfenv>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace qem::toolkit {

namespace {
extern "C" void on_fpe(int)
{
    static const char msg[] = " !!! ERROR !!! FLOATING-POINT EXCEPTION (INVALID OPERATION, DIVISION BY ZERO OR OVERFLOW)\n";
    ssize_t r = write(STDOUT_FILENO, msg, sizeof msg - 1);
    (void)r;
    _exit(1);
}
}  // namespace

void set_processing_fp_mode()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ (bit 15) and DAZ (bit 6)
#endif
    std::feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    std::signal(SIGFPE, on_fpe);
}

}  // namespace qem::toolkit
