// The boundary of the generator programs: usage on -h or --help, the output directory, and
// fatal errors printed once as their message lines with the exit status 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qem::generator {

// Runs `body` with the program's words; prints `usage_text()` instead when a word is -h or
// --help. Returns the exit status.
int run_program(int argc, char** argv, const std::function<std::string()>& usage_text,
                const std::function<void(const std::vector<std::string>&)>& body);

// Creates `directory` when needed and makes it the working directory; nothing for an empty name.
void enter_output_directory(const std::string& directory);

}  // namespace qem::generator
