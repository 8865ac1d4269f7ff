// The spot-finding step of qem_par.
#include "spots/zuzovir_step.hpp"

#include "jobs/forked_steps.hpp"
#include "spots/spot_assembly.hpp"
#include "spots/zuzovir.hpp"

namespace qem::spots {

void run_zuzovir_step(control::run_context& ctx)
{
    frames::data_plugin& plugin = ctx.plugin;
    jobs::zuzovir_routines routines;
    // In this process the job reads frames through the run's data plug-in.
    routines.job = [&plugin](const jobs::zuzovir_job& job, std::int32_t processors, std::int32_t task) {
        zuzovir(job, processors, task, plugin);
    };
    // The join works on the run's threads.
    const int threads = ctx.threads;
    routines.join = [threads](toolkit::report_sink& report, std::int32_t start_time, std::int32_t jobs,
                              const control::job_parameter_set& set) {
        join_parameters p = make_join_parameters(set);
        p.threads = threads;
        join_spot_tasks(report, start_time, jobs, p);
    };
    // With one job the task runs here before the join, and its failure never reaches the join.
    removing_spots_on_error([&] { jobs::run_zuzovir_block(ctx, routines, jobs::default_fork_launcher()); });
}

}  // namespace qem::spots
