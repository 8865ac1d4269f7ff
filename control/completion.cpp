// Completion of the job parameters after reading.
#include "control/completion.hpp"

#include "frames/generic_data_plugin.hpp"
#include "toolkit/error.hpp"

namespace qem::control {

void complete_input(job_parameter_set& set, frames::data_plugin& /*plugin*/)
{
    // Every segment keyword must have been given once for each segment.
    const auto n = static_cast<std::int32_t>(set.segments.size());
    const auto& k = set.segment_read;
    if (k.x_axis != n || k.y_axis != n || k.orgx != n || k.orgy != n || k.distance != n)
        fail("INCOMPLETE DETECTOR SEGMENT DESCRIPTION");

    if (is_blank(set.job)) set.job = fixed(all_steps, text80);

    // A run that waits for frames is never split into jobs.
    if (set.seconds > 0) set.maximum_number_of_jobs = 1;
}

}  // namespace qem::control
