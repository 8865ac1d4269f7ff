// Flush-to-zero, denormals-are-zero and trapping of invalid, divide-by-zero and overflow.
#include "toolkit/fp_mode.hpp"

#include <atomic>
#include <cfenv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace qem::toolkit {

namespace {

// The stale output that a trap removes; the handler reads it only while `armed` is set.
constexpr std::size_t path_capacity = 4096;
char stale_output[path_capacity];
std::atomic<bool> armed{false};
// The signal handler loads this flag, and an atomic built on a lock could deadlock when the trap
// interrupts the thread holding it.
static_assert(std::atomic<bool>::is_always_lock_free);

// Unlinks `path` and "<path>.part<pid>", with async-signal-safe calls only.
void remove_stale_output(const char* path)
{
    ::unlink(path);
    static constexpr char mark[] = ".part";
    // Room for the longest kept path (4095 characters), the five of the mark, up to 20 digits and
    // the terminator.
    char temporary[path_capacity + sizeof mark + 20];
    std::size_t n = 0;
    while (path[n] != '\0') {
        temporary[n] = path[n];
        ++n;
    }
    for (const char c : std::string_view(mark)) temporary[n++] = c;
    char digits[20];
    std::size_t d = 0;
    // Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4. The d
    // == 0 test yields one digit even for zero.
    for (long pid = static_cast<long>(getpid()); d == 0 || pid > 0; pid /= 10) digits[d++] = static_cast<char>('0' + pid % 10);
    while (d > 0) temporary[n++] = digits[--d];
    temporary[n] = '\0';
    ::unlink(temporary);
}

extern "C" void on_fpe(int)
{
    if (armed.load(std::memory_order_acquire)) remove_stale_output(stale_output);
    static const char msg[] = " !!! ERROR !!! FLOATING-POINT EXCEPTION (INVALID OPERATION, DIVISION BY ZERO OR OVERFLOW)\n";
    ssize_t r = write(STDOUT_FILENO, msg, sizeof msg - 1);
    (void)r;
    // Returning would resume at the faulting operation, and exit() would run handlers and flush
    // streams, which is not async-signal-safe.
    _exit(1);
}

}  // namespace

void set_processing_fp_mode()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ (bit 15) and DAZ (bit 6)
#endif
    // Sticky flags left by earlier arithmetic are cleared before unmasking, since a pending x87
    // exception would otherwise trap at a later, unrelated instruction.
    std::feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    std::signal(SIGFPE, on_fpe);
}

removal_on_trap::removal_on_trap(const std::string& path)
{
    static_assert(capacity == path_capacity);
    // Disarming comes before any copying, so a trap in between cannot unlink a half-written path;
    // the old value tells whether an enclosing scope was in force.
    had_previous_ = armed.exchange(false, std::memory_order_acq_rel);
    if (had_previous_) std::memcpy(previous_, stale_output, capacity);
    if (path.empty() || path.size() >= capacity) return;
    std::memcpy(stale_output, path.c_str(), path.size() + 1);
    armed.store(true, std::memory_order_release);
}

removal_on_trap::~removal_on_trap()
{
    armed.store(false, std::memory_order_release);
    if (!had_previous_) return;
    std::memcpy(stale_output, previous_, capacity);
    armed.store(true, std::memory_order_release);
}

}  // namespace qem::toolkit
