// The error lines of the correction step that it writes as free-format items: they stand
// behind one blank more than the error text itself.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/report_sink.hpp"

namespace qem::correction {

// "  !!! ERROR !!! " + text to the report and standard output, then the end of the step.
[[noreturn]] inline void fatal_free_format(toolkit::report_sink& report, std::string_view text)
{
    const std::string line[] = {"  !!! ERROR !!! " + std::string(text)};
    report.fatal_lines(line);
}

}  // namespace qem::correction
