// A scratch working directory for runs of the export program, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "export/qemexport.hpp"

namespace qem::exporter::testing {

// A missing file gives an empty string, so a test cannot tell it from an empty one.
inline std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A newline at the very end adds no empty last line: "a\n\nb\n" gives three entries.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    return lines;
}

// gzread passes uncompressed files through unchanged, so the result alone does not prove
// compression. A file that cannot be opened gives an empty string.
inline std::string gunzip(const std::string& path)
{
    gzFile g = gzopen(path.c_str(), "rb");
    std::string text;
    if (!g) return text;
    char buf[65536];
    int n = 0;
    while ((n = gzread(g, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    gzclose(g);
    return text;
}

inline std::string data_path(const std::string& name) { return std::string(QEM_TEST_DATA) + "/" + name; }

// Runs the tests of a suite in a fresh directory of their own.
class export_directory : public ::testing::Test {
protected:
    // mkdtemp writes the final name into its argument, hence the writable array. The working
    // directory belongs to the whole process, so tests in one process must not run at the same
    // time.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qemexport_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        // The old directory is restored first, so the process is not left in a directory that is
        // being removed.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }

    // One program run with QEMEXPORT.INP `input`; standard output and error are kept.
    int run(const std::string& input)
    {
        write_file("QEMEXPORT.INP", input);
        // The arguments mimic those of main: a writable name and a closing null pointer.
        char name[] = "qemexport";
        char* argv[] = {name, nullptr};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int rc = main_qemexport(1, argv, "test", "none");
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        return rc;
    }

    std::filesystem::path dir_, old_;
    std::string out_, err_;
};

}  // namespace qem::exporter::testing
