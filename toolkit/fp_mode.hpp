// The floating-point mode of the processing programs.
#pragma once

#include <string>

namespace qem::toolkit {

// Denormal operands and results are treated as zero (underflow gives zero); invalid
// operations, division by zero and overflow trap and end the program with a diagnostic.
// Threads started later inherit the mode.
void set_processing_fp_mode();

// While it lives, a trap of the floating-point mode first removes `path` (the output of an
// earlier run, which a later step would take for this run's) and this process's temporary
// "<path>.part<pid>" of it, as the ordinary failure path would. Scopes nest: the innermost
// living one is in force, and the one around it again once it ends. Create and destroy it on
// one thread; a path too long to keep is not removed.
class removal_on_trap {
public:
    explicit removal_on_trap(const std::string& path);
    ~removal_on_trap();
    removal_on_trap(const removal_on_trap&) = delete;
    removal_on_trap& operator=(const removal_on_trap&) = delete;

private:
    static constexpr std::size_t capacity = 4096;
    char previous_[capacity];
    bool had_previous_ = false;
};

}  // namespace qem::toolkit
