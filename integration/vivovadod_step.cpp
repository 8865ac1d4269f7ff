// The integration step of qem_par and the job routine of its workers.
#include "integration/vivovadod_step.hpp"

#include "control/job_parameter_set.hpp"
#include "integration/integration_job.hpp"
#include "integration/integration_join.hpp"
#include "jobs/forked_steps.hpp"

namespace qem::integration {

// Turns an integration job into the parameter set and routine settings that the integration code
// takes, and runs the whole step around it. run_vivovadod_step hands jobs::run_integrate_block two
// callbacks, one that runs a task in this process and one that joins the task files. The block
// plans the jobs and chooses the path: with one job it calls the first callback as task 1, with
// more it starts forked workers instead. The join callback follows in both cases, unless a task
// has failed.
void integrate(const jobs::integrate_job& job, std::int32_t task, frames::data_plugin& plugin)
{
    // The values of the job in the input's own form, the rest left at its defaults.
    control::job_parameter_set set;
    // A parameter that is not copied here keeps its default without any message, so a new one has
    // to be added to this list as well as to the job.
    set.name_template = job.name_template;
    set.minimum_valid_pixel_value = job.minimum_valid_pixel_value;
    set.overload = job.overload;
    set.seconds = job.seconds;
    set.number_of_images_in_cache = job.number_of_images_in_cache;
    set.nbx = job.nbx;
    set.nby = job.nby;
    set.background_pixel = job.background_pixel;
    set.signal_pixel = job.signal_pixel;
    set.maximum_error_of_spot_position = job.maximum_error_of_spot_position;
    set.maximum_error_of_spindle_position = job.maximum_error_of_spindle_position;
    set.refine_vivovadod = job.refine;
    set.profile_fitting = job.profile_fitting;
    set.cut = job.cut;
    set.profile_grid_alpha_beta = job.profile_grid_alpha_beta;
    set.profile_grid_gamma = job.profile_grid_gamma;
    set.relrad = job.relrad;
    set.relbet = job.relbet;
    set.beam_divergence = job.beam_divergence;
    set.reflecting_range = job.reflecting_range;
    set.beam_divergence_esd = job.beam_divergence_esd;
    set.reflecting_range_esd = job.reflecting_range_esd;
    set.minimum_zeta = job.minimum_zeta;
    set.minpk = job.minpk;
    set.data_range_first = job.data_range_first;
    set.data_range_last = job.data_range_last;
    set.show_image_number = job.show_image_number;
    set.exclude_data_range = job.exclude_data_range;
    set.data_range_fixed_scale_factor = job.fixed_scale_factors;
    integration_job routine{job.processors, task, job.jobs, job.frames_per_batch, job.number_of_images_in_cache};
    // The job holds this switch as a number; every value but 0 turns it on.
    routine.batches_may_grow = job.batches_may_grow != 0;
    // This picks the overload that takes a parameter set and a routine, so the function does not
    // call itself.
    integrate(set, routine, plugin);
}

void run_vivovadod_step(control::run_context& ctx)
{
    frames::data_plugin& plugin = ctx.plugin;
    jobs::integrate_routines routines;
    routines.job = [&plugin](const jobs::integrate_job& job, std::int32_t task) { integrate(job, task, plugin); };
    routines.join = [](toolkit::report_sink& report, std::int32_t start_time, const std::string& full_version,
                       std::int32_t frames, std::int32_t total_batches, std::int32_t jobs,
                       const control::job_parameter_set& set) {
        join_integration_tasks(report, start_time, full_version, frames, total_batches, jobs, set);
    };
    // With one job the task runs here before the join, and its failure never reaches the join.
    removing_reflections_on_error([&] { jobs::run_integrate_block(ctx, routines, jobs::default_fork_launcher()); });
}

}  // namespace qem::integration
