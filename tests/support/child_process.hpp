// Test support: work run in a child process whose end (exit status, standard output) the test
// examines, for what ends a program, such as a floating-point trap.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qem::testing {

struct child_end {
    int status = -1;  // exit status, -1 for a signal
    std::string output;
};

// Runs `work` in a forked child with its standard output caught; the child ends with status 4
// when `work` returns and with 3 when it throws.
inline child_end run_in_child(const std::function<void()>& work)
{
    child_end end;
    int fds[2];
    if (pipe(fds) != 0) return end;
    const pid_t pid = fork();
    if (pid < 0) return end;
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        try {
            work();
        } catch (...) {
            _exit(3);
        }
        _exit(4);
    }
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) end.output.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
    return end;
}

}  // namespace qem::testing
