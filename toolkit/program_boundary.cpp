// The boundary of a program's main.
#include "toolkit/program_boundary.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::toolkit {

namespace {

// The program as the user called it, in capitals.
std::string program_name()
{
    // The C library's copy of the name the program was called by, without its directory.
    std::string name = program_invocation_short_name;
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

// `work` with a shortage of memory turned into the fatal error named by the program.
template <class Work>
auto naming_program_memory(Work&& work)
{
    // A container asked for more than its maximum size throws std::length_error instead of
    // std::bad_alloc; both end in the same message.
    try {
        // Returning the call directly serves the int body of guarded_main and the void run of
        // companion_main alike.
        return work();
    } catch (const std::bad_alloc&) {
        throw fatal_error(memory_shortage_lines(program_name()));
    } catch (const std::length_error&) {
        throw fatal_error(memory_shortage_lines(program_name()));
    }
}

}  // namespace

std::vector<std::string> memory_shortage_lines(std::string_view what)
{
    return {" !!! ERROR !!! CANNOT ALLOCATE MEMORY FOR " + std::string(what)};
}

void naming_memory_shortage(std::string_view what, const std::function<void()>& work)
{
    // The message is put together in the handler, when the objects of `work` are already destroyed
    // and their memory can be used again.
    try {
        work();
    } catch (const std::bad_alloc&) {
        throw fatal_error(memory_shortage_lines(what));
    } catch (const std::length_error&) {
        throw fatal_error(memory_shortage_lines(what));
    }
}

int guarded_main(const std::function<int()>& body)
{
    // Set before the body starts, so that all its arithmetic runs in this mode.
    set_processing_fp_mode();
    try {
        return naming_program_memory(body);
    } catch (const fatal_error& e) {
        // An error already reported is not printed a second time; its exit code still counts.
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
    // The option only adds a line of output: `run` follows in either case.
    if (argc > 1 && text_equal(argv[1], "-v")) {
        std::string v = "compiled by ";
        v += compiler_text;
        v += " using options ";
        v += options_text;
        console_line(v);
    }
    try {
        naming_program_memory(run);
    } catch (const fatal_error& e) {
        // Standard output is buffered separately from stderr; flushing it first keeps the output
        // of `run` ahead of the stop message when both reach the same terminal.
        std::fflush(stdout);
        if (!e.reported())
            for (const std::string& l : e.lines()) std::fprintf(stderr, "%s\n", l.c_str());
        return e.exit_code();
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace qem::toolkit
