// The processing programs' floating-point mode: denormals flush to zero, and an invalid
// operation ends the program with a diagnostic and status 1.
#include <gtest/gtest.h>

#include <cmath>
#include <sys/wait.h>
#include <unistd.h>

#include "toolkit/fp_mode.hpp"

TEST(FpMode, DenormalsFlushAndInvalidOperationsEndTheProgram)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        qem::toolkit::set_processing_fp_mode();
        volatile float tiny = 1e-38f;
        volatile float denormal = tiny * 1e-3f;  // flushed to zero
        if (denormal != 0.0f) _exit(3);
        volatile float zero = 0.0f;
        volatile float bad = zero / zero;  // traps
        (void)bad;
        _exit(4);
    }
    close(fds[1]);
    char buf[256] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf).find(" !!! ERROR !!! FLOATING-POINT EXCEPTION"), std::string::npos);
}
