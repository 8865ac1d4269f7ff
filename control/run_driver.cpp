// qem_par's run driver.
#include "control/run_driver.hpp"

#include <cstdio>
#include <cstring>

#include "control/parser.hpp"
#include "control/run_directory.hpp"
#include "control/version.hpp"
#include "frames/generic_data_plugin.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/program_boundary.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/threads.hpp"

namespace qem::control {

namespace {

// A free-format message line: the text with one added leading blank.
std::string free_format(std::string_view text) { return " " + std::string(text); }

void console(std::string_view text) { toolkit::console_line(text); }

// An unusable lock file, a failed probe and a "stop" that cannot be removed all end here, with the
// same message.
[[noreturn]] void directory_error()
{
    throw fatal_error(
        std::vector<std::string>{"", free_format(" !!! ERROR !!! QEM cannot write to this directory."),
                                 free_format("       wrong ownership, no space left or read-only filesystem ?")});
}

}  // namespace

const std::optional<std::string>& run_context::plugin_library() const { return plugin.library; }

int processor_count_capped()
{
    int u = threads::processor_count();
    // The result lies in 1..99: a count of 128 becomes 99, and 0 becomes 1.
    return u > 99 ? 99 : (u < 1 ? 1 : u);
}

int thread_count(const job_parameter_set& set, int processors)
{
    // A number given in the input is taken as it is, without the cap of 99; zero or a negative
    // value falls back to the processor count.
    return set.maximum_number_of_processors > 0 ? set.maximum_number_of_processors : processors;
}

// The order of the steps matters: the lock comes before any change to the directory, and the
// directory checks come before QEM.INP is read. An exception from any point leaves through the
// destructor of the lock, which gives the directory free again.
void qem(const step_table& steps, frames::data_plugin& plugin)
{
    const std::string version = version_field();
    const std::string full = full_version();
    const std::string date = toolkit::date_text();

    console("");
    console(toolkit::banner_line("QEM", full, date));
    console("");
    std::fflush(stdout);
    const std::int32_t start = toolkit::wall_clock_ms();

    // The directory belongs to this run until it ends: a second run started there would share
    // its scratch files and read its half-written results, so it stops before touching anything.
    run_directory_lock lock;
    switch (lock.acquire()) {
    case run_directory_lock::outcome::held: break;
    case run_directory_lock::outcome::busy:
        throw fatal_error(
            std::vector<std::string>{"", free_format(" !!! ERROR !!! ANOTHER RUN OF QEM IS USING THIS DIRECTORY:"),
                                     free_format("       " + current_directory())});
    case run_directory_lock::outcome::unwritable: directory_error();
    case run_directory_lock::outcome::no_descriptor:
        throw fatal_error(free_format(" !!! ERROR !!! CANNOT GET A FORTRAN DEVICE UNIT NUMBER"));
    }
    // A leftover "stop" would make every frame lookup fail at once.
    if (!directory_writable() || !remove_leftover_stop()) directory_error();
    remove_stale_temporaries();
    if (const auto conflict = check_run_outputs())
        throw fatal_error(free_format(" !!! ERROR !!! " + toolkit::conflict_text(*conflict)));

    keyword_counts counts;
    if (count_repeatable_keywords("QEM.INP", counts) != 0)
        throw fatal_error(free_format(" !!! ERROR !!! CANNOT OPEN OR READ QEM.INP"));
    // The parser wants room for at least one entry of each keyword, so a count of 0 is raised to 1
    // and a count of 3 stays 3.
    for (std::int32_t* c : {&counts.exclude_resolution_range, &counts.untrusted_ellipse, &counts.untrusted_rectangle,
                            &counts.untrusted_quadrilateral, &counts.data_range_fixed_scale_factor, &counts.segment,
                            &counts.spot_range, &counts.exclude_data_range})
        if (*c < 1) *c = 1;

    job_parameter_set set;
    parser("QEM.INP", counts, set, plugin);

    // The context refers to the set and the plug-in without copying them, so both must outlive the
    // steps. The thread count of 1 is replaced on the next line, which needs the processor count
    // stored here.
    run_context ctx{set, plugin, version, full, date, processor_count_capped(), 1};
    ctx.threads = thread_count(set, ctx.processors);
    threads::set_thread_count(1);  // between steps the process runs on one thread

    // The steps run in the order of the table, whatever the order of their names in JOB=.
    for (std::size_t i = 0; i < step_count; ++i) {
        const auto id = static_cast<step_id>(i);
        // This stands before the job test, so the library is closed at this point even when the
        // job leaves VODIDAZ out.
        if (id == step_id::vodidaz && plugin.library) {
            // Frames are read no more after the integration position.
            std::int32_t err = 0;
            frames::generic_close(plugin, err);
        }
        if (!job_includes(set, step_names[i])) continue;
        // An empty std::function tests as false. Only steps that the job includes get this far, so
        // an unused one may stay unbound.
        QEM_CHECK(steps.steps[i], "STEP " + std::string(step_names[i]) + " HAS NO ROUTINE");
        // A step that memory runs short for ends the run by name, its outputs unwound.
        toolkit::naming_memory_shortage("STEP " + std::string(step_names[i]), [&] {
            // VAZADU is called with the thread count already at T. The other steps start on one
            // thread and can read T from the context; the count is put back to 1 after them in
            // case they raised it.
            if (id == step_id::vazadu) {
                threads::thread_count_scope scope(ctx.threads);
                steps.steps[i](ctx);
            } else {
                steps.steps[i](ctx);
                threads::set_thread_count(1);
            }
        });
        // Flushed after each step, so that the output can be followed during a long run even when
        // it goes to a file.
        std::fflush(stdout);
    }

    const std::int32_t elapsed = toolkit::elapsed_ms(start, toolkit::wall_clock_ms());
    console("");
    std::string total = " Total elapsed wall-clock time for QEM ";
    // Milliseconds become seconds with one decimal in a field of ten: 83460 is shown as 83.5.
    toolkit::put_f(total, elapsed / 1000.0, 10, 1);
    total += " sec";
    console(total);
    std::fflush(stdout);
}

// Only fatal_error is turned into an exit status here; an exception of another type passes on to
// the caller. A run that reaches its end returns 0.
int main_qem(int argc, char** argv, const step_table& steps, std::string_view compiler_text,
             std::string_view options_text)
{
    toolkit::set_processing_fp_mode();
    // The answer to "-v" does not end the program; the run follows it.
    if (argc > 1) {
        std::string arg = fixed(argv[1], 20);
        if (text_equal(arg, "-v")) {
            console("compiled by ");
            console(compiler_text);
            console(" using options ");
            console(options_text);
        }
    }
    // Declared outside the try block, so the plug-in state is still alive while an error is being
    // printed.
    frames::data_plugin plugin;
    try {
        toolkit::naming_memory_shortage("QEM", [&] { qem(steps, plugin); });
    } catch (const fatal_error& e) {
        // An error already marked as reported is not printed a second time, but its exit status
        // still counts.
        if (!e.reported())
            for (const std::string& l : e.lines()) console(l);
        std::fflush(stdout);
        return e.exit_code();
    }
    return 0;
}

}  // namespace qem::control
