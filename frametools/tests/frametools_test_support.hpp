// Test support of the frame tools: example frames expanded into a test directory, frames read
// back by the system's own reader, and the environment of the programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "frames/frame_image.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"
#include "frames/hdf5/tests/hdf5_test_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"

namespace qem::frametools::testing {

using qem::testing::built_program;
using qem::testing::run_program;
using qem::testing::temp_dir;
using frames::testing::environment_variable;

// Frame k of the example data set, expanded into `dir` under `name`.
inline void example_frame(const std::filesystem::path& dir, int k, const std::string& name)
{
    char src[64];
    std::snprintf(src, sizeof src, "/example/frame_%05d.cbf.gz", k);
    const auto r = run_program(dir, "gzip", "-dc '" + std::string(QEM_SOURCE_DIR) + src + "' > '" + name + "'");
    ASSERT_EQ(r.status, 0) << r.output;
}

// A frame of any format as the frame readers give it; empty when it cannot be read.
inline frames::frame_image read_frame(const std::filesystem::path& path, frames::frame_header& h)
{
    frames::data_plugin plugin;
    std::string format = fixed("", frames::format_name_length);
    if (frames::read_any_frame(plugin, 0, path.string(), {}, format, h) != 0 || h.nx < 1 || h.ny < 1) return {};
    frames::frame_image image(std::size_t(h.nx) * std::size_t(h.ny));
    if (frames::read_any_frame(plugin, 0, path.string(), image, format, h) != 0) return {};
    return image;
}

// PATH with the build tree's programs first, for a test that runs H5ToQem through the lookup.
inline std::string path_with_programs() { return frames::hdf5::testing::path_with(built_program("")); }

// What a reader of an input file gave for a text: its value, or that it failed (a fatal error of
// exit status 1), and what it wrote to standard output.
template <typename T>
struct read_outcome {
    T value{};
    std::string console;
    bool failed = false;
};

// Runs `read` on a stream of `text`, or on no stream (a file that could not be opened) when
// `text` is null.
template <typename T, typename Fn>
read_outcome<T> read_captured(const char* text, Fn&& read)
{
    read_outcome<T> r;
    std::string buffer = text ? text : "";
    std::FILE* f = text ? fmemopen(buffer.data(), buffer.size(), "r") : nullptr;
    ::testing::internal::CaptureStdout();
    try {
        r.value = read(f);
    } catch (const fatal_error& e) {
        EXPECT_EQ(e.exit_code(), 1);
        r.failed = true;
    }
    std::fflush(stdout);
    r.console = ::testing::internal::GetCapturedStdout();
    if (f) std::fclose(f);
    return r;
}

}  // namespace qem::frametools::testing
