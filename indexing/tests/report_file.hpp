// A report file of a test in the temporary directory, named after the test and the process so
// that suites running at the same time never share one.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "toolkit/report_sink.hpp"

namespace qem::testing {

struct report_file {
    std::filesystem::path path;
    toolkit::report_sink sink;

    explicit report_file(const std::string& name)
        : path(std::filesystem::temp_directory_path() /
               ("qem_idx_" + name + "_" + std::to_string(::getpid()) + ".LP")),
          sink(path.string())
    {
    }
    ~report_file() { std::filesystem::remove(path); }
    std::string text()
    {
        sink.flush();
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace qem::testing
