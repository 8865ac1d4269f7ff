// qem_simulate_hkl: writes a synthetic VIVOVADOD.HKL with its truth file (and, when asked,
// FILTER.HKL, REMOVE.HKL, a reference data set and QEM.INP) for the tests of the correction step.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/generator/program_boundary.hpp"
#include "tests/generator/reflection_file_set.hpp"

// Builds a synthetic reflection file set in memory, writes it and prints a one-line summary with
// the elapsed time. The words yield two groups of settings: those of the data set make the
// experiment, and those of the reflection file shape the records computed from it. The output
// directory is entered only once the whole set exists, just before writing, so relative option
// file names still refer to the starting directory.
int main(int argc, char** argv)
{
    using namespace qem::generator;
    const auto usage = [] {
        return "usage: qem_simulate_hkl [key=value ...] [@option_file ...]\n"
               "Writes VIVOVADOD.HKL of a synthetic rotation data set, as the integration step would from its\n"
               "frames, with a truth file into the working directory (or dir=); the intensity model is\n"
               "described in tests/generator/REFLECTION_FILES.md. Later words override earlier ones.\n"
               "Keys of the data set, those of qem_simulate (template= names the frames in the header;\n"
               "gzip=, background=, solvent_ring=, gain=, dark=, saturation=, exposure= and modules= concern\n"
               "frames only and have no effect here; noise=no leaves IOBS, the observed positions and the\n"
               "reference intensities at their expectations; polarization= defaults to 0.5, unpolarized,\n"
               "and mean_intensity= to 1000):\n" +
               option_help() + "Keys of the reflection file:\n" + reflection_file_option_help();
    };
    return run_program(argc, argv, usage, [](const std::vector<std::string>& words) {
        const auto t0 = std::chrono::steady_clock::now();
        const reflection_file_settings s = parse_reflection_file_settings(words);
        const experiment e = make_experiment(s.data_set);
        const reflection_file_set set = make_reflection_files(e, s.file);
        // The writer receives just the files and no directory, so this must come before it.
        enter_output_directory(s.data_set.directory);
        write_reflection_files(set.files);
        // The steady clock cannot jump when the system time is adjusted, and the time covers
        // parsing, computing and writing.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf(" qem_simulate_hkl: %zu records of %zu unique reflections in %zu files, %.2f s\n",
                    set.observations.size(), set.unique.size(), set.files.size(), seconds);
    });
}
