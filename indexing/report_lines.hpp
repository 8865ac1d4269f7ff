// Writing a formatted text of several lines (a Fortran format with "/") to a report.
#pragma once

#include <string_view>

#include "toolkit/report_sink.hpp"

namespace qem::indexing {

// Each line of `text` ('\n' separated) to the report file, and to standard output as well
// when to_console is set.
inline void write_lines(toolkit::report_sink& report, std::string_view text, bool to_console = false)
{
    for (;;) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (to_console)
            report.both(line);
        else
            report.line(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace qem::indexing
