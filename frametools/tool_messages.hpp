// How the frame tools end on an error: message lines written free-format to standard output,
// or the stop message on standard error, then a fatal error that the program boundary turns
// into the exit status without printing it again.
#pragma once

#include <string>
#include <vector>

namespace qem::frametools {

[[noreturn]] void stop_free_format(std::vector<std::string> lines);
[[noreturn]] void stop_on_stderr(const std::string& text);

}  // namespace qem::frametools
