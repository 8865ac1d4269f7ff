// Test support: a process that may open no more files, as a limit on the descriptor numbers at
// the lowest one that is free.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace qem::testing {

// The sanitizers' run-time needs free descriptors of its own to check memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool descriptor_limit_usable = false;
#else
inline constexpr bool descriptor_limit_usable = true;
#endif

class no_free_descriptors {
public:
    no_free_descriptors()
    {
        if (::getrlimit(RLIMIT_NOFILE, &previous_) != 0) return;
        const int lowest_free = ::dup(0);
        if (lowest_free < 0) return;
        ::close(lowest_free);
        rlimit tight = previous_;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // every descriptor number below is in use
        active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~no_free_descriptors()
    {
        if (active_) ::setrlimit(RLIMIT_NOFILE, &previous_);
    }
    no_free_descriptors(const no_free_descriptors&) = delete;
    no_free_descriptors& operator=(const no_free_descriptors&) = delete;

    bool active() const { return active_; }

private:
    rlimit previous_{};
    bool active_ = false;
};

}  // namespace qem::testing
