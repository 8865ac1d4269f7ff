// Writing a whole synthetic data set: frames, QEM.INP and truth file.
#pragma once

#include <cstddef>
#include <vector>

#include "tests/generator/data_set_files.hpp"

namespace qem::generator {

struct data_set_summary {
    std::size_t reflections = 0;
    std::size_t full = 0;
    int frames = 0;
};

// The truth record of each reflection (recorded photons, full, overloaded) from its profile.
std::vector<truth_record> truth_records(const experiment& e, std::span<const predicted_reflection> reflections,
                                        std::span<const spot_profile> profiles, std::span<const double> background);

// Writes the frames, then QEM.INP and the truth file, into the working directory. Frames are
// rendered in parallel; each frame draws its noise from its own stream seeded by the seed and
// its number, so the files do not depend on the number of threads. Fatal error when a file
// cannot be written.
data_set_summary write_data_set(const experiment& e);

}  // namespace qem::generator
