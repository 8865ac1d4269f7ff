// qem_simulate: writes a synthetic rotation data set (CBF frames, QEM.INP and a truth file) for
// tests, the bundled example and benchmarks.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/generator/data_set.hpp"
#include "tests/generator/program_boundary.hpp"

// Times one run from parsing the words to the last written frame and prints a one-line summary.
// The words become options, the options an experiment, and the experiment the files. The output
// directory is entered only after parsing, so relative option file names still refer to the
// directory the program was started in.
int main(int argc, char** argv)
{
    using namespace qem::generator;
    const auto usage = [] {
        return "usage: qem_simulate [key=value ...] [@option_file ...]\n"
               "Writes the frames, QEM.INP and the truth file of a synthetic rotation data set into the\n"
               "working directory (or dir=). Later words override earlier ones. Keys:\n" +
               option_help();
    };
    return run_program(argc, argv, usage, [](const std::vector<std::string>& words) {
        const auto t0 = std::chrono::steady_clock::now();
        const simulation_options o = parse_options(words);
        const experiment e = make_experiment(o);
        enter_output_directory(o.directory);
        // Only the experiment is passed on, so the directory must have been entered by now.
        const data_set_summary s = write_data_set(e);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf(" qem_simulate: %d frames of %d x %d pixels, %zu reflections (%zu full), %.2f s\n", s.frames, o.nx,
                    o.ny, s.reflections, s.full, seconds);
    });
}
