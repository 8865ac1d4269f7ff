// The boundary of a program's main.
#include "toolkit/program_boundary.hpp"

#include <cstdio>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::toolkit {

int guarded_main(const std::function<int()>& body)
{
    set_processing_fp_mode();
    try {
        return body();
    } catch (const fatal_error& e) {
        if (!e.reported())
            for (const std::string& l : e.lines()) console_line(l);
        std::fflush(stdout);
        return e.exit_code();
    }
}

}  // namespace qem::toolkit
