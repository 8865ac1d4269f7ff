// The ends of the frame tools on an error.
#include "frametools/tool_messages.hpp"

#include <cstdio>

#include "toolkit/error.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::frametools {

void stop_free_format(std::vector<std::string> lines)
{
    for (const std::string& l : lines) toolkit::free_format_line(l);
    std::fflush(stdout);
    throw fatal_error(std::move(lines), 1, true);
}

void stop_on_stderr(const std::string& text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    throw fatal_error(text, 1, true);
}

}  // namespace qem::frametools
