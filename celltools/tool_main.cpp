// Program boundary of the cell and coordinate tools.
#include "celltools/tool_main.hpp"

#include <cstdio>

#include "toolkit/error.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::celltools {

// Sets the floating-point mode before the body runs and catches only fatal_error, so an exception
// of an unrelated type passes on to the caller.
int tool_main(const std::function<int()>& body)
{
    toolkit::set_processing_fp_mode();
    try {
        return body();
    } catch (const fatal_error& e) {
        if (!e.reported())
            for (const std::string& l : e.lines()) toolkit::console_line(l);
        std::fflush(stdout);
        return e.exit_code();
    }
}

}  // namespace qem::celltools
