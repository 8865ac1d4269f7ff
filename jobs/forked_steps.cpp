// Spot-finding and integration blocks of the run driver.
#include "jobs/forked_steps.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "control/fork_environment.hpp"
#include "control/job_planning.hpp"
#include "formats/framed_records.hpp"
#include "frames/external_program.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::jobs {

using control::current_fork_environment;
using control::fork_environment;
using control::frames_per_batch;
using control::job_plan;
using control::opt_int;
using control::opt_spot;
using control::planned_nodes;
using control::planned_processors;
using control::spot_frame_count;
using toolkit::put_f;
using toolkit::put_i;

namespace {

// Runs the spot-finding and integration steps from plan to joined report. Each block plans its
// jobs, writes the report header, runs the work and then calls the join routine. A single job runs
// in this process through the caller's routine; several go through fork_jobs, which writes a job
// file and starts forkqem with the worker's name. The blocks and their tasks meet in numbered
// files in the working directory, so those of an earlier run are deleted before forking, and a
// failed fork deletes what its tasks left.
std::string program_directory()
{
    // With an error code the lookup does not throw. A link that cannot be read gives an empty
    // string, which makes default_fork_launcher look for forkqem by name.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

// The header lines common to both steps, up to the NBX/NBY line.
std::vector<std::string> common_header(const run_context& ctx, std::string_view step, std::int32_t jobs)
{
    const job_parameter_set& s = ctx.set;
    std::vector<std::string> h;
    h.emplace_back("");
    h.push_back(toolkit::banner_line(step, ctx.full_version, ctx.date));
    h.emplace_back("");
    h.emplace_back(" INPUT PARAMETER VALUES");
    h.emplace_back(" ----------------------");
    std::string l = " MAXIMUM_NUMBER_OF_PROCESSORS=";
    put_i(l, s.maximum_number_of_processors, 4);
    h.push_back(l + "  (0: automatic choice of OpenMP threads)");
    l = " MAXIMUM_NUMBER_OF_JOBS=";
    put_i(l, s.maximum_number_of_jobs, 4);
    h.push_back(l + "  (0:automatic choice of forked main tasks)");
    l = " number of forked " + std::string(step) + " tasks ";
    put_i(l, jobs, 3);
    h.push_back(l);
    h.push_back(" CLUSTER_NODES=" + std::string(rtrim(s.cluster_nodes)));
    l = " SECONDS=";
    put_i(l, s.seconds, 6);
    h.push_back(l);
    h.push_back(" NAME_TEMPLATE_OF_DATA_FRAMES=" + std::string(rtrim(s.name_template)));
    l = " DATA_RANGE=";
    put_i(l, s.data_range_first, 8);
    put_i(l, s.data_range_last, 8);
    h.push_back(l);
    l = " SHOW_IMAGE_NUMBER=";
    put_i(l, s.show_image_number, 6);
    h.push_back(l);
    l = " NBX=";
    put_i(l, s.nbx, 5);
    l += " NBY=";
    put_i(l, s.nby, 5);
    h.push_back(l);
    return h;
}

void write_header(toolkit::report_sink& report, const std::vector<std::string>& lines)
{
    for (const auto& l : lines) report.line(l);
    for (const auto& l : lines) report.console(l);
    report.flush();
}

void remove_task_files(const std::vector<std::string>& prefixes, std::int32_t jobs)
{
    // Tasks are numbered from 1. The result of the removal is ignored, because a file that is
    // already absent is the normal case.
    for (std::int32_t n = 1; n <= jobs; ++n)
        for (const auto& p : prefixes) std::remove(formats::task_file(p, n).c_str());
}

// The files that the tasks of a forked step write: each task's own, and those of its subtasks
// (one per thread, numbered from 1), which a task removes itself unless it is cut short.
struct step_files {
    std::vector<std::string> task_prefixes;
    std::vector<std::string> subtask_prefixes;
    std::int32_t subtasks = 0;  // the most subtasks a task of the step can have
};

// Covers each pair of task and subtask number up to the given limits. With subtasks at 0, as in
// the integration step, the inner loop does not run and nothing is deleted.
void remove_subtask_files(const step_files& files, std::int32_t jobs)
{
    for (std::int32_t n = 1; n <= jobs; ++n)
        for (std::int32_t s = 1; s <= files.subtasks; ++s)
            for (const auto& p : files.subtask_prefixes) std::remove(formats::subtask_file(p, n, s).c_str());
}

// Writes the job file, runs the jobs through forkqem and deletes the job file. When a task has
// failed, the files of every task go, its subtasks' too.
void fork_jobs(toolkit::report_sink& report, const std::string& job_file, const std::string& bytes,
               std::vector<std::string> argv, const fork_launcher& launch, const step_files& files, std::int32_t jobs)
{
    if (!write_job_file(job_file, bytes))
        throw fatal_error("  !!! ERROR !!! CANNOT OPEN OR WRITE \"" + job_file + "\"");
    const int status = launch(argv);
    // The job file goes before the status is looked at, so it does not stay behind when a task has
    // failed.
    if (std::remove(job_file.c_str()) != 0)
        throw fatal_error("  !!! ERROR !!! CANNOT OPEN OR WRITE \"" + job_file + "\"");
    // A failed task may still have left task files, of this run or an earlier one; the step
    // cannot be joined from them.
    if (status != 0) {
        // The files are deleted before the fatal report, so the cleaning is done even if that call
        // does not return.
        remove_task_files(files.task_prefixes, jobs);
        remove_subtask_files(files, jobs);
        std::string w = "forkqem ENDED WITH STATUS ";
        put_i(w, status, 4);
        report.fatal(w);
    }
}

}  // namespace

std::vector<std::string> zuzovir_header(const run_context& ctx, std::int32_t jobs)
{
    const job_parameter_set& s = ctx.set;
    std::vector<std::string> h = common_header(ctx, "ZUZOVIR", jobs);
    std::string l = " BACKGROUND_PIXEL=";
    put_f(l, s.background_pixel, 8, 2);
    h.push_back(l);
    l = " SIGNAL_PIXEL=";
    put_f(l, s.signal_pixel, 8, 2);
    h.push_back(l);
    l = " MAXIMUM_NUMBER_OF_STRONG_PIXELS=";
    put_i(l, s.maximum_number_of_strong_pixels, 10);
    h.push_back(l);
    l = " MINIMUM_NUMBER_OF_PIXELS_IN_A_SPOT=";
    put_i(l, s.minimum_number_of_pixels_in_a_spot, 5);
    l += " SPOT_MAXIMUM-CENTROID=";
    put_f(l, s.spot_maximum_centroid, 8, 2);
    h.push_back(l);
    // An empty list prints no line at all, here and for the spot ranges below.
    for (const auto& e : s.exclude_data_range) {
        l = " EXCLUDE_DATA_RANGE=";
        put_i(l, e.first, 6);
        put_i(l, e.last, 6);
        h.push_back(l);
    }
    for (const auto& e : s.spot_range) {
        l = " SPOT_RANGE=";
        put_i(l, e.first, 8);
        put_i(l, e.last, 8);
        h.push_back(l);
    }
    h.push_back(" " + std::string(72, '-'));
    h.emplace_back("");
    return h;
}

// Adds nothing to the common lines, so this header ends at NBX/NBY without the closing rule that
// the spot-finding header has.
std::vector<std::string> integrate_header(const run_context& ctx, std::int32_t jobs)
{
    return common_header(ctx, "VIVOVADOD", jobs);
}

// Builds the argument list of forkqem: jobs, processors, worker, then one argument per cluster
// node. Nodes are split at blanks, and runs of blanks count as one: 3 jobs, 2 processors, worker
// qemseek and nodes "n1  n2 " give forkqem 3 2 qemseek n1 n2.
std::vector<std::string> fork_command(std::int32_t jobs, std::int32_t processors, const std::string& worker,
                                      const job_parameter_set& set)
{
    std::vector<std::string> argv{"forkqem", std::to_string(jobs), std::to_string(processors), worker};
    std::string_view nodes = set.cluster_nodes;
    for (std::size_t i = 0; i < nodes.size();) {
        std::size_t a = nodes.find_first_not_of(' ', i);
        // Only trailing blanks are left; without this stop, the search below would start from an
        // invalid position.
        if (a == std::string_view::npos) break;
        std::size_t b = nodes.find(' ', a);
        if (b == std::string_view::npos) b = nodes.size();
        argv.emplace_back(nodes.substr(a, b - a));
        i = b;
    }
    return argv;
}

// The returned launcher prefers the forkqem that lies beside the running program, and searches for
// one by name only if that is missing or not executable.
fork_launcher default_fork_launcher()
{
    return [](const std::vector<std::string>& argv) {
        std::string dir = program_directory();
        std::string path;
        if (!dir.empty() && access((dir + "/forkqem").c_str(), X_OK) == 0) path = dir + "/forkqem";
        if (path.empty()) path = frames::find_program("forkqem");
        // 127 is the shell's status for a command not found. fork_jobs treats it like any other
        // nonzero status, so the step fails.
        if (path.empty()) return 127;
        std::vector<std::string> a = argv;
        // The first argument is only the bare name from fork_command; the path that was found
        // takes its place.
        a[0] = path;
        ::setenv(launcher_pid_variable, std::to_string(::getpid()).c_str(), 1);
        return frames::run_program(a, "", "");
    };
}

// Runs spot finding as one task here or as forked workers, then joins. The start time is taken
// before planning and handed to the join, so it covers the whole block.
void run_zuzovir_block(run_context& ctx, const zuzovir_routines& routines, const fork_launcher& launch)
{
    const job_parameter_set& s = ctx.set;
    const std::int32_t start = toolkit::wall_clock_ms();
    const fork_environment env = current_fork_environment();
    const job_plan plan =
        opt_spot(spot_frame_count(s), planned_processors(env, ctx.processors), planned_nodes(env, s.cluster_node_count),
                 s.maximum_number_of_processors, s.maximum_number_of_jobs);
    toolkit::report_sink report("ZUZOVIR.LP");
    write_header(report, zuzovir_header(ctx, plan.jobs));
    if (plan.jobs == 1) {
        // A single job carries the user's own processor setting, which may be 0 for automatic
        // choice, while the planned count is passed to the routine separately.
        zuzovir_job job = make_zuzovir_job(s, ctx.plugin_library(), s.maximum_number_of_processors, 1);
        routines.job(job, plan.processors, 1);
    } else {
        // Each worker is limited to the planned threads per job, so that several jobs on one
        // machine do not take every core each; a task has a subtask per thread.
        const std::int32_t limit =
            s.maximum_number_of_processors > 0 ? s.maximum_number_of_processors : plan.processors;
        // The last value bounds the subtask numbers tried when cleaning up after a failure: a
        // limit of 8 gives 8, one of 120 gives 99, and one of 0 gives 1.
        const step_files files{{"LP_", "SPOT_"}, {"LP_", "SPOT_", "SCRATCH_"}, std::clamp(limit, 1, 99)};
        // Results of an earlier run must never be joined as this run's.
        remove_task_files(files.task_prefixes, plan.jobs);
        zuzovir_job job = make_zuzovir_job(s, ctx.plugin_library(), limit, plan.jobs);
        // The choice of worker follows the processors of this run, not the planned number per job.
        const std::string worker = ctx.processors > 1 ? "qemseek_par" : "qemseek";
        fork_jobs(report, "qemseek.tmp", encode(job, ctx.version), fork_command(plan.jobs, plan.processors, worker, s),
                  launch, files, plan.jobs);
    }
    routines.join(report, start, plan.jobs, s);
    report.close();
}

// Runs integration as one task here or as forked workers, then joins. Any exception from the tasks
// or the join deletes the task files and is passed on to the caller.
void run_integrate_block(run_context& ctx, const integrate_routines& routines, const fork_launcher& launch)
{
    job_parameter_set s = ctx.set;  // the cache size is settled here
    const std::int32_t start = toolkit::wall_clock_ms();
    const std::int32_t h = frames_per_batch(s);
    // Both ends of the range count: images 1 to 12 give 12.
    const std::int32_t g = s.data_range_last - s.data_range_first + 1;
    // A negative cache size means that none was set. It becomes one more than the batch length,
    // after that length is capped at INT_MAX / (2 * nx * ny). For 4000 x 4000 pixels the cap is
    // 67, so a batch of 100 images gives 68 and a batch of 10 gives 11.
    if (s.number_of_images_in_cache < 0) {
        const long long pixels2 = 2LL * s.nx * s.ny;
        // The product is formed in 64 bits so that a large detector does not overflow it, and a
        // size of 0 skips the division.
        const long long limit = pixels2 > 0 ? INT_MAX / pixels2 : INT_MAX;
        s.number_of_images_in_cache = static_cast<std::int32_t>(std::min<long long>(h, limit) + 1);
    }
    const fork_environment env = current_fork_environment();
    const job_plan plan =
        opt_int(g, h, planned_processors(env, ctx.processors), planned_nodes(env, s.cluster_node_count),
                s.maximum_number_of_processors, s.maximum_number_of_jobs);
    toolkit::report_sink report("VIVOVADOD.LP");
    write_header(report, integrate_header(ctx, plan.jobs));
    // Built from the local copy, so the tasks see the settled cache size, as does the join below.
    integrate_job job = make_integrate_job(s, ctx.plugin_library(), plan.processors, plan.jobs, h);
    const std::vector<std::string> task_files{"LP_", "bin1_", "bin2_"};
    try {
        if (plan.jobs == 1) {
            routines.job(job, 1);
        } else {
            remove_task_files(task_files, plan.jobs);
            const std::string worker = ctx.processors > 1 ? "qemband_par" : "qemband";
            fork_jobs(report, "qemband.tmp", encode(job, ctx.version),
                      fork_command(plan.jobs, plan.processors, worker, s), launch, step_files{task_files, {}, 0},
                      plan.jobs);
        }
        // The join stays inside the try block because its failure must clear the task files too.
        routines.join(report, start, ctx.full_version, g, plan.total_batches, plan.jobs, s);
    } catch (...) {
        // The task files of a step that failed are of no use, and may fill the disk.
        remove_task_files(task_files, plan.jobs);
        // Rethrown unchanged, so that run_vivovadod_step can still act on the failure through
        // removing_reflections_on_error.
        throw;
    }
    report.close();
}

}  // namespace qem::jobs
