// The boundary of a program's main: a shortage of memory ends the program with its message and
// status 1 after everything under way has been unwound, never with a signal.
#include "toolkit/program_boundary.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/error.hpp"

namespace {

namespace tk = qem::toolkit;

std::string program() { return " !!! ERROR !!! CANNOT ALLOCATE MEMORY FOR TOOLKIT_TESTS\n"; }

TEST(ProgramBoundary, MemoryShortageEndsWithItsMessageAndUnwinds)
{
    qem::testing::temp_dir dir;
    const std::string output = (dir / "OUT.HKL").string();
    // Work that has an output under way when it fails.
    const auto failing = [output](const std::function<void()>& fail) {
        return [output, fail] {
            tk::atomic_output_file file(output);
            file.write("half");
            fail();
        };
    };
    const std::function<void()> bad_alloc = [] { throw std::bad_alloc(); };
    const std::function<void()> too_long = [] { std::vector<double>().reserve(std::vector<double>().max_size() + 1); };
    const std::function<void()> in_step = [] {
        tk::naming_memory_shortage("STEP VIVOVADOD", [] { throw std::bad_alloc(); });
    };
    const std::function<void()> fatal = [] { throw qem::fatal_error(" !!! ERROR !!! SOMETHING ELSE", 1); };
    struct boundary_case {
        const char* what;
        bool companion;  // companion_main, whose messages go to standard error
        std::function<void()> fail;
        std::string message;
    };
    const boundary_case cases[] = {
        {"std::bad_alloc in a main", false, bad_alloc, program()},
        {"a container asked for more than it holds", false, too_long, program()},
        {"a shortage named by the step", false, in_step, " !!! ERROR !!! CANNOT ALLOCATE MEMORY FOR STEP VIVOVADOD\n"},
        {"another fatal error keeps its message", false, fatal, " !!! ERROR !!! SOMETHING ELSE\n"},
        {"std::bad_alloc in a companion program", true, bad_alloc, program()},
        {"a container in a companion program", true, too_long, program()},
    };
    for (const boundary_case& c : cases) {
        const qem::testing::child_end end = qem::testing::run_in_child([&] {
            dup2(STDOUT_FILENO, STDERR_FILENO);
            const auto work = failing(c.fail);
            char name[] = "toolkit_tests";
            char* argv[] = {name, nullptr};
            _exit(c.companion ? tk::companion_main(1, argv, "", "", work) : tk::guarded_main([&] {
                work();
                return 0;
            }));
        });
        EXPECT_EQ(end.status, 1) << c.what;
        EXPECT_EQ(end.output, c.message) << c.what;
        // The output under way was unwound: neither it nor its temporary file is left.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.what;
    }
}

}  // namespace
