// qemband and qemband_par: the integration worker, one task of a forked integration.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "frames/generic_data_plugin.hpp"
#include "integration/vivovadod_step.hpp"
#include "toolkit/program_boundary.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/threads.hpp"
#include "workers/fork_jobs.hpp"
#include "workers/worker_main.hpp"

int main(int, char** argv)
{
    // A worker whose launcher has gone has no run left to work for.
    if (!qem::workers::follow_parent(SIGKILL)) {
        qem::toolkit::console_line(qem::workers::parent_gone_line("qemband"));
        return 1;
    }
    // forkqem reads the output through a pipe and passes it on: line by line, as on a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    qem::threads::prefer_sleeping_threads(argv);
    qem::frames::data_plugin plugin;
    return qem::toolkit::guarded_main([&plugin] {
        return qem::workers::run_integrate_worker(
            std::cin,
            [&plugin](const qem::jobs::integrate_job& job, std::int32_t task) {
                qem::integration::integrate(job, task, plugin);
            },
            plugin);
    });
}
