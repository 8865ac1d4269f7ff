// Helpers of the RIRERA tests: reading back a written table, the lines of a report, standard
// output of a call, and an expected fatal end.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "formats/tests/table_file_support.hpp"
#include "toolkit/error.hpp"

namespace qem::detector::testing {

using formats::testing::read_back;
using formats::testing::read_table;

inline std::vector<std::string> lines_of_text(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

inline std::vector<std::string> lines_of_file(const std::string& name)
{
    std::ifstream in(name);
    std::stringstream s;
    s << in.rdbuf();
    return lines_of_text(s.str());
}

// Standard output of `f`.
inline std::string stdout_of(const std::function<void()>& f)
{
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        std::fflush(stdout);
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Runs `f`, which must end with a reported fatal error of exit status 1; returns its message
// and standard output.
struct fatal_end {
    std::string message;
    std::string output;
};
inline fatal_end expect_fatal(const std::function<void()>& f)
{
    fatal_end e;
    bool thrown = false;
    e.output = stdout_of([&] {
        try {
            f();
        } catch (const fatal_error& err) {
            thrown = true;
            e.message = err.lines().empty() ? std::string() : err.lines().front();
            EXPECT_EQ(err.exit_code(), 1);
            EXPECT_TRUE(err.reported());
        }
    });
    EXPECT_TRUE(thrown) << "no fatal error";
    return e;
}

inline bool contains_line(const std::vector<std::string>& lines, const std::string& line)
{
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

}  // namespace qem::detector::testing
