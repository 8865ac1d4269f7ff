// Test support for the hardening tests: a file outside the working directory that links are
// planted to, and the id of a process that no longer exists.
#pragma once

#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace qem::testing {

// A file outside the working directory; whatever links point to it, it must survive byte for
// byte.
struct outside_target {
    temp_dir outside;
    std::filesystem::path path = outside / "precious.txt";
    const std::string contents = "data that must not be overwritten\n";

    outside_target() { outside.write("precious.txt", contents); }
    bool intact() const { return outside.read("precious.txt") == contents; }
};

// The process id of a child that has ended: no process has it (until the system reuses it).
inline long ended_process_id()
{
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<long>(child);
}

}  // namespace qem::testing
