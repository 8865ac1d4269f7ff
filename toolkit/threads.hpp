// All OpenMP run-time calls of the system go through this header; in the serial build
// (no _OPENMP) every call is a plain answer and no lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace qem::threads {

// Number of processors the run-time reports.
inline int processor_count()
{
#ifdef _OPENMP
    return omp_get_num_procs();
#else
    return 1;
#endif
}

inline void set_thread_count(int n)
{
#ifdef _OPENMP
    omp_set_num_threads(n < 1 ? 1 : n);
#else
    (void)n;
#endif
}

inline int max_threads()
{
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

inline int thread_index()
{
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

inline constexpr bool threaded_build()
{
#ifdef _OPENMP
    return true;
#else
    return false;
#endif
}

// A simple lock (initialise, set, unset, destroy); a no-op in the serial build.
class lock {
public:
#ifdef _OPENMP
    lock() { omp_init_lock(&l_); }
    ~lock() { omp_destroy_lock(&l_); }
    void acquire() { omp_set_lock(&l_); }
    void release() { omp_unset_lock(&l_); }
#else
    lock() = default;
    void acquire() {}
    void release() {}
#endif
    lock(const lock&) = delete;
    lock& operator=(const lock&) = delete;

private:
#ifdef _OPENMP
    omp_lock_t l_;
#endif
};

class lock_guard {
public:
    explicit lock_guard(lock& l) : l_(l) { l_.acquire(); }
    ~lock_guard() { l_.release(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    lock& l_;
};

// The first exception thrown by the threads of a parallel region, kept until the region has
// ended and then thrown again: an exception must never leave a parallel region (the program
// would abort). Every thread still meets the region's worksharing loops; a thread whose set-up
// failed skips its iterations.
class first_exception {
public:
    void capture() noexcept
    {
        lock_guard g(lock_);
        if (!error_) error_ = std::current_exception();
    }
    void rethrow() const
    {
        if (error_) std::rethrow_exception(error_);
    }

private:
    lock lock_;
    std::exception_ptr error_;
};

// How parallel_for deals its iterations to the threads.
enum class schedule {
    blocks,   // one contiguous block of iterations per thread
    cyclic,   // iteration i to thread i mod T
    dynamic,  // each thread that is free takes the next iteration
};

// Runs body(i) for i = 0 .. n - 1 on the current thread count. No exception leaves the region:
// each iteration's is kept, and once every iteration has finished the one of the lowest index
// is thrown again, whichever thread met it first.
template <class Body>
void parallel_for(std::size_t n, Body&& body, schedule how = schedule::blocks)
{
    std::vector<std::exception_ptr> failures(n);
    const auto count = static_cast<std::int64_t>(n);
    const auto run = [&](std::int64_t i) {
        try {
            body(static_cast<std::size_t>(i));
        } catch (...) {
            failures[static_cast<std::size_t>(i)] = std::current_exception();
        }
    };
    switch (how) {
    case schedule::blocks:
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < count; ++i) run(i);
        break;
    case schedule::cyclic:
#pragma omp parallel for schedule(static, 1)
        for (std::int64_t i = 0; i < count; ++i) run(i);
        break;
    case schedule::dynamic:
#pragma omp parallel for schedule(dynamic, 1)
        for (std::int64_t i = 0; i < count; ++i) run(i);
        break;
    }
    for (const std::exception_ptr& e : failures)
        if (e) std::rethrow_exception(e);
}

// Called first in a threaded program's main: unless the user chose a wait policy, the program
// starts again with OMP_WAIT_POLICY=PASSIVE, so that threads without work sleep at once. The
// run-time reads the variable only when it starts, hence the new start. By default idle threads
// spin, and between the many short parallel loops of a refinement they take the processors that
// the working threads (and other jobs on a shared machine) need: on a loaded machine a step then
// takes several times longer with eight threads than with one. Should the new start fail, the
// program goes on as it is.
inline void prefer_sleeping_threads([[maybe_unused]] char** argv)
{
#if defined(_OPENMP) && defined(__linux__)
    if (::getenv("OMP_WAIT_POLICY") != nullptr || argv == nullptr || argv[0] == nullptr) return;
    // The program's own file by name, so that the process keeps its name in process lists.
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof path - 1)) return;
    path[n] = '\0';
    if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 0) != 0) return;
    ::execv(path, argv);
#endif
}

// Restores the thread count 1 when a step leaves, also on an exception.
class thread_count_scope {
public:
    explicit thread_count_scope(int n) { set_thread_count(n); }
    ~thread_count_scope() { set_thread_count(1); }
    thread_count_scope(const thread_count_scope&) = delete;
    thread_count_scope& operator=(const thread_count_scope&) = delete;
};

}  // namespace qem::threads
