// qem_par's REZOR step.
#include "planning/rezor_step.hpp"

#include <algorithm>

#include "toolkit/text.hpp"

namespace qem::planning {

// Copies the values out of the set, so the result does not depend on its lifetime.
rezor_arguments rezor_arguments_from(const control::job_parameter_set& set, std::string_view full_version, int threads)
{
    rezor_arguments a;
    a.version = std::string(full_version);
    a.minimum_zeta = set.minimum_zeta;
    // A negative count becomes 0, and the copy below is also capped at the array's size. With no
    // limits given, make_shell_list forms a single shell ending at the detector's own resolution
    // limit.
    const auto n = static_cast<std::size_t>(std::max(set.resolution_shell_count, 0));
    a.resolution_shells.assign(set.resolution_shells.begin(),
                               set.resolution_shells.begin() + static_cast<std::ptrdiff_t>(std::min(n, set.resolution_shells.size())));
    a.reference_data_set = std::string(trim(set.reference_data_set));
    a.anomalous = set.friedels_law == control::logical_true;
    a.starting_angles = set.starting_angles_of_spindle_rotation;
    a.total_ranges = set.total_spindle_rotation_ranges;
    a.threads = threads;
    return a;
}

void run_rezor_step(const control::run_context& ctx)
{
    // Errors from rezor pass through to the caller.
    rezor(rezor_arguments_from(ctx.set, ctx.full_version, ctx.threads), ctx.plugin);
}

}  // namespace qem::planning
