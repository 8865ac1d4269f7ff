// The two passes over QEM.INP: counting the repeatable keywords, then reading the whole set.
#pragma once

#include <cstdint>
#include <string>

#include "control/job_parameter_set.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::control {

// Counts the occurrences of the eight repeatable keywords in the file. Returns 0 when the file
// was read to its end, -1 when it could not be opened or a line could not be read (the counts
// found so far stay).
std::int32_t count_repeatable_keywords(const std::string& path, keyword_counts& counts);

// Sets every field to its default, reads the file into the set (capacities from `capacity`,
// each at least 1), and completes it. On an input error it closes the data plug-in and throws
// fatal_error with the message lines (exit status 1).
void parser(const std::string& path, const keyword_counts& capacity, job_parameter_set& set,
            frames::data_plugin& plugin);

// The reading alone, without completion (for tests and for the completion's own tests).
void read_keywords(const std::string& path, job_parameter_set& set, frames::data_plugin& plugin);

}  // namespace qem::control
