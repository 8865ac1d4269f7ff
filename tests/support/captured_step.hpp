// Test support: runs a step routine with standard output captured and a fatal end caught, so
// that a test can look at what the step printed and how it stopped.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "toolkit/error.hpp"

namespace qem::testing {

struct step_output {
    std::string out;
    bool failed = false;
    int exit_code = 0;
    bool reported = false;
    std::string message;  // the first line of the fatal end
};

template <class Step>
step_output run_captured(Step&& step)
{
    step_output r;
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    try {
        std::forward<Step>(step)();
    } catch (const qem::fatal_error& e) {
        r.failed = true;
        r.exit_code = e.exit_code();
        r.reported = e.reported();
        r.message = e.lines().front();
    }
    std::fflush(stdout);
    r.out = ::testing::internal::GetCapturedStdout();
    return r;
}

}  // namespace qem::testing
