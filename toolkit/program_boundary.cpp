// The boundary of a program's main.
#include "toolkit/program_boundary.hpp"

#include <cstdio>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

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

int companion_main(int argc, char** argv, std::string_view compiler_text, std::string_view options_text,
                   const std::function<void()>& run)
{
    set_processing_fp_mode();
    if (argc > 1 && text_equal(argv[1], "-v")) {
        std::string v = "compiled by ";
        v += compiler_text;
        v += " using options ";
        v += options_text;
        console_line(v);
    }
    try {
        run();
    } catch (const fatal_error& e) {
        std::fflush(stdout);
        if (!e.reported())
            for (const std::string& l : e.lines()) std::fprintf(stderr, "%s\n", l.c_str());
        return e.exit_code();
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace qem::toolkit
