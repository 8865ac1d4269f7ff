// All files of a synthetic VIVOVADOD.HKL data set, made in memory from one truth and then
// written together: VIVOVADOD.HKL, the truth file and the companions that the settings ask for.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tests/generator/reflection_file_companions.hpp"

namespace qem::generator {

struct output_file {
    std::string name;
    std::string text;
};

struct reflection_file_set {
    std::vector<synthetic_observation> observations;
    std::vector<unique_reflection> unique;
    std::vector<filter_box> filter;
    std::vector<miller_index> remove;
    std::vector<output_file> files;  // VIVOVADOD.HKL and the truth first
};

// The observations and the texts of all files. Fatal error for a record form without ISEG on a
// detector of several segments (the correction step would take every record for segment 1).
reflection_file_set make_reflection_files(const experiment& e, const reflection_file_options& o);

// The text of the file called `name`; fatal error when there is none.
const std::string& get_file_text(const reflection_file_set& set, const std::string& name);

// Writes the files into the working directory, each complete or not at all.
void write_reflection_files(std::span<const output_file> files);

}  // namespace qem::generator
