// The one exception type for fatal errors, and the always-on consistency check.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qem {

// A fatal error: the message lines (as the system prints them, without the free-format
// leading blank) and the exit status of the program. `reported` is set once the lines have
// been written to the report and standard output, so the program boundary does not repeat them.
class fatal_error : public std::runtime_error {
public:
    explicit fatal_error(std::vector<std::string> lines, int exit_code = 1, bool reported = false)
        : std::runtime_error(lines.empty() ? std::string() : lines.front()),
          lines_(std::move(lines)), exit_code_(exit_code), reported_(reported) {}
    explicit fatal_error(std::string line, int exit_code = 1, bool reported = false)
        : fatal_error(std::vector<std::string>{std::move(line)}, exit_code, reported) {}

    const std::vector<std::string>& lines() const { return lines_; }
    int exit_code() const { return exit_code_; }
    bool reported() const { return reported_; }
    void mark_reported() { reported_ = true; }

private:
    std::vector<std::string> lines_;
    int exit_code_;
    bool reported_;
};

// Throws " !!! ERROR !!! " + text as a fatal error with exit status 1.
[[noreturn]] inline void fail(const std::string& text)
{
    throw fatal_error(" !!! ERROR !!! " + text);
}

}  // namespace qem

// Internal consistency check, independent of NDEBUG because its message is user-visible:
// QEM_CHECK(cond, "ASSERTION #1 IN COLINT").
#define QEM_CHECK(cond, what)                                   \
    do {                                                        \
        if (!(cond)) ::qem::fail(what);                         \
    } while (false)
