// qem_simulate: writes a synthetic rotation data set (CBF frames, QEM.INP and a truth file) for
// tests, the bundled example and benchmarks.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/generator/data_set.hpp"
#include "toolkit/error.hpp"

namespace {

void usage()
{
    std::printf("usage: qem_simulate [key=value ...] [@option_file ...]\n"
                "Writes the frames, QEM.INP and the truth file of a synthetic rotation data set into the\n"
                "working directory (or dir=). Later words override earlier ones. Keys:\n%s",
                qem::generator::option_help().c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    for (const std::string& w : words)
        if (w == "-h" || w == "--help") {
            usage();
            return 0;
        }
    try {
        const auto t0 = std::chrono::steady_clock::now();
        const qem::generator::simulation_options o = qem::generator::parse_options(words);
        const qem::generator::experiment e = qem::generator::make_experiment(o);
        if (!o.directory.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(o.directory, ec);
            std::filesystem::current_path(o.directory, ec);
            if (ec) qem::fail("CANNOT USE THE OUTPUT DIRECTORY " + o.directory);
        }
        const qem::generator::data_set_summary s = qem::generator::write_data_set(e);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf(" qem_simulate: %d frames of %d x %d pixels, %zu reflections (%zu full), %.2f s\n", s.frames, o.nx,
                    o.ny, s.reflections, s.full, seconds);
        return 0;
    } catch (const qem::fatal_error& err) {
        for (const std::string& line : err.lines()) std::printf("%s\n", line.c_str());
        return 1;
    } catch (const std::exception& err) {
        std::printf(" !!! ERROR !!! %s\n", err.what());
        return 1;
    }
}
