// The processing programs' floating-point mode: denormals flush to zero, and an invalid
// operation ends the program with a diagnostic and status 1, after removing the stale output
// that a step in progress has named for it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/fp_mode.hpp"

namespace {

// Runs `work` in a child process in the floating-point mode.
qem::testing::child_end run_child(const std::function<void()>& work)
{
    return qem::testing::run_in_child([&] {
        qem::toolkit::set_processing_fp_mode();
        work();
    });
}

void trap()
{
    volatile float zero = 0.0f;
    volatile float bad = zero / zero;
    (void)bad;
}

}  // namespace

TEST(FpMode, DenormalsFlushAndInvalidOperationsEndTheProgram)
{
    const qem::testing::child_end end = run_child([] {
        volatile float tiny = 1e-38f;
        volatile float denormal = tiny * 1e-3f;  // flushed to zero
        if (denormal != 0.0f) _exit(3);
        trap();
    });
    EXPECT_EQ(end.status, 1);
    EXPECT_NE(end.output.find(" !!! ERROR !!! FLOATING-POINT EXCEPTION"), std::string::npos);
}

// A trap while a step runs under removing_on_error removes the earlier output it names and the
// temporary of it that the trapping process was writing, as an error of the step would; a trap
// once the step is over removes nothing, and a step inside another one hands the removal back
// to the outer one when it ends.
TEST(FpMode, TrapInAStepRemovesItsStaleOutputAndTemporary)
{
    namespace tk = qem::toolkit;
    struct trap_case {
        const char* what;
        std::function<void()> work;
        bool output_removed, other_removed;
    };
    const trap_case cases[] = {
        {"trap in the step", [] { tk::removing_on_error("OUTPUT.HKL", trap); }, true, false},
        {"trap after the step", [] { tk::removing_on_error("OUTPUT.HKL", [] {}); trap(); }, false, false},
        {"trap in the outer step after an inner one",
         [] {
             tk::removing_on_error("OUTPUT.HKL", [] {
                 tk::removing_on_error("OTHER.QEM", [] {});
                 trap();
             });
         },
         true, false},
        {"trap in the inner step",
         [] { tk::removing_on_error("OUTPUT.HKL", [] { tk::removing_on_error("OTHER.QEM", trap); }); }, false, true},
    };
    for (const trap_case& c : cases) {
        SCOPED_TRACE(c.what);
        qem::testing::temp_dir dir(true);
        dir.write("OUTPUT.HKL", "earlier run\n");
        dir.write("OTHER.QEM", "earlier run\n");
        const qem::testing::child_end end = run_child([&] {
            // The temporaries of this process, and one of another process that stays.
            for (const char* name : {"OUTPUT.HKL", "OTHER.QEM"}) dir.write(tk::temporary_name(name), "partial\n");
            dir.write("OUTPUT.HKL.part1", "someone else's\n");
            c.work();
        });
        EXPECT_EQ(end.status, 1);
        EXPECT_NE(end.output.find(" !!! ERROR !!! FLOATING-POINT EXCEPTION"), std::string::npos);
        EXPECT_EQ(std::filesystem::exists(dir / "OUTPUT.HKL"), !c.output_removed);
        EXPECT_EQ(std::filesystem::exists(dir / "OTHER.QEM"), !c.other_removed);
        std::size_t temporaries = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            temporaries += tk::is_temporary_name(e.path().filename().string()) ? 1 : 0;
        EXPECT_EQ(temporaries, 3u - (c.output_removed ? 1 : 0) - (c.other_removed ? 1 : 0));
        EXPECT_TRUE(std::filesystem::exists(dir / "OUTPUT.HKL.part1"));
    }
}
