// Worker main programs.
#include "workers/worker_main.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "control/job_planning.hpp"
#include "control/version.hpp"
#include "frames/generic_data_plugin.hpp"
#include "toolkit/error.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/threads.hpp"
#include "workers/fork_jobs.hpp"

namespace qem::workers {

namespace {

void say(const std::string& s)
{
    toolkit::console_line(s);
    std::fflush(stdout);
}

// Reading into a long long lets the range test run before narrowing: 100 is refused, not
// truncated. Empty or non-numeric input fails the extraction, and on any failure task keeps its
// old value.
bool read_task(std::istream& in, std::int32_t& task)
{
    long long v = 0;
    if (!(in >> v) || v < 1 || v > 99) {
        say(" !!! ERROR !!! NO TASK NUMBER (1..99) ON STANDARD INPUT");
        return false;
    }
    task = static_cast<std::int32_t>(v);
    return true;
}

// Reports a job file that cannot be used; returns the exit status.
int job_file_problem(jobs::job_read_status st, const std::string& file, const std::string& program,
                     const std::string& own, const std::string& found)
{
    // Every status other than a version mismatch ends in the open-or-read message, so callers must
    // pass only a status that is not ok.
    if (st == jobs::job_read_status::version_mismatch) {
        say("");
        say(" !!! ERROR !!! INCOMPATIBLE VERSIONS OF \"" + program + "\" and \"qem\"");
        if (program == "qemseek") {
            say(" expected:" + own);
            say(" found:   " + found);
            say(" Likely reason: INCORRECT INSTALLATION");
        } else {
            say("               Likely reason: INCORRECT INSTALLATION");
        }
    } else {
        say(" !!! ERROR !!! CANNOT OPEN OR READ \"" + file + "\"");
    }
    return 1;
}

// The last act of a worker whose work is done: the line that tells its launcher so. The exit
// status.
int finish_task(std::int32_t task)
{
    // Bypasses say() because the flush result is needed here: if the flush fails, the done line
    // may not have reached the launcher, and the worker exits with 1.
    toolkit::console_line(task_done_line(task));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void close_plugin(frames::data_plugin& plugin)
{
    if (plugin.library) {
        // A close error is dropped and does not change the worker's exit status.
        std::int32_t err = 0;
        frames::generic_close(plugin, err);
    }
}

}  // namespace

std::int32_t spot_worker_threads(std::int32_t processor_limit, std::int32_t processors, bool threaded)
{
    if (!threaded) return 1;
    // The cap of 99 comes first, then the job's limit, then the floor of 1. With 128 processors, a
    // limit of 8 gives 8 and a limit of 0 gives 99; a processor count of 0 still gives 1.
    std::int32_t t = std::min(processors, 99);
    if (processor_limit > 0) t = std::min(processor_limit, t);
    return std::max(1, t);
}

int run_spot_worker(std::istream& in, const spot_job_routine& routine, frames::data_plugin& plugin)
{
    std::int32_t task = 0;
    if (!read_task(in, task)) return 1;
    const std::string own = control::version_field();
    jobs::zuzovir_job job;
    jobs::job_file_version found;
    auto st = jobs::read_job_file("qemseek.tmp", own, job, &found);
    if (st != jobs::job_read_status::ok) return job_file_problem(st, "qemseek.tmp", "qemseek", own, found.found);
    // Must be set before close_plugin, which decides by this field whether there is anything to
    // close.
    plugin.library = job.library;
    const std::int32_t threads =
        spot_worker_threads(job.maximum_number_of_processors, threads::processor_count(), threads::threaded_build());
    // An exception from the routine skips both the close and the done line, so the launcher never
    // sees that line for a failed task.
    routine(job, threads, task);
    close_plugin(plugin);
    return finish_task(task);
}

int run_integrate_worker(std::istream& in, const integrate_job_routine& routine, frames::data_plugin& plugin)
{
    std::int32_t task = 0;
    if (!read_task(in, task)) return 1;
    const std::string own = control::version_field();
    jobs::integrate_job job;
    jobs::job_file_version found;
    auto st = jobs::read_job_file("qemband.tmp", own, job, &found);
    if (st != jobs::job_read_status::ok) return job_file_problem(st, "qemband.tmp", "qemband", own, found.found);
    plugin.library = job.library;
    // Unlike the spot routine, this one gets no thread count.
    routine(job, task);
    close_plugin(plugin);
    return finish_task(task);
}

}  // namespace qem::workers
