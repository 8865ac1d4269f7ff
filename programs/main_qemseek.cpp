// qemseek and qemseek_par: the spot-finding worker, one task of a forked spot search.
#include <cstdio>
#include <iostream>

#include "frames/generic_data_plugin.hpp"
#include "spots/zuzovir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/report_sink.hpp"
#include "workers/worker_main.hpp"

// Runs the spot worker on jobs read from standard input, with one data plugin shared by the worker
// loop and the search, and turns a fatal error into the exit status.
int main()
{
    qem::toolkit::set_processing_fp_mode();
    qem::frames::data_plugin plugin;
    try {
        return qem::workers::run_spot_worker(
            std::cin,
            [&plugin](const qem::jobs::zuzovir_job& job, std::int32_t threads, std::int32_t task) {
                qem::spots::zuzovir(job, threads, task, plugin);
            },
            plugin);
    } catch (const qem::fatal_error& e) {
        // An error already marked as reported is not printed again, but its exit code is still
        // returned.
        if (!e.reported())
            for (const std::string& l : e.lines()) qem::toolkit::console_line(l);
        std::fflush(stdout);
        return e.exit_code();
    }
}
