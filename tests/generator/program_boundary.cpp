// Usage, output directory and fatal errors of the generator programs.
#include "tests/generator/program_boundary.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "toolkit/error.hpp"

namespace qem::generator {

// Splits the arguments into words, answers a help request before the body runs, and turns
// exceptions into status 1, with the messages on standard output. `usage_text` is called outside
// the try block, so what it throws reaches the caller.
int run_program(int argc, char** argv, const std::function<std::string()>& usage_text,
                const std::function<void(const std::vector<std::string>&)>& body)
{
    const std::vector<std::string> words(argv + 1, argv + argc);
    for (const std::string& w : words)
        if (w == "-h" || w == "--help") {
            std::fputs(usage_text().c_str(), stdout);
            return 0;
        }
    try {
        body(words);
        return 0;
    } catch (const fatal_error& err) {
        for (const std::string& line : err.lines()) std::printf("%s\n", line.c_str());
        return 1;
    } catch (const std::exception& err) {
        std::printf(" !!! ERROR !!! %s\n", err.what());
        return 1;
    }
}

void enter_output_directory(const std::string& directory)
{
    if (directory.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    // This call overwrites `ec`, so a failed creation counts only if the directory then cannot be
    // entered.
    std::filesystem::current_path(directory, ec);
    if (ec) fail("CANNOT USE THE OUTPUT DIRECTORY " + directory);
}

}  // namespace qem::generator
