// qem_par's ZARUZO step.
#include "detector/zaruzo_step.hpp"

namespace qem::detector {

// Copies the run's parameter values into a self-contained argument struct and passes it to zaruzo
// with the frame plugin; the thread count comes from the run context, not the parameter set.
zaruzo_arguments zaruzo_arguments_from(const control::job_parameter_set& set, std::string_view full_version)
{
    zaruzo_arguments a;
    a.version = std::string(full_version);
    a.value_range = set.value_range_for_trusted_detector_pixels;
    a.include_resolution = set.include_resolution_range;
    a.exclude_resolution = set.exclude_resolution_range;
    a.untrusted_ellipses = set.untrusted_ellipse;
    a.untrusted_rectangles = set.untrusted_rectangle;
    a.untrusted_quadrilaterals = set.untrusted_quadrilateral;
    a.name_template = set.name_template;
    a.background_first = set.background_range_first;
    a.background_last = set.background_range_last;
    return a;
}

void run_zaruzo_step(const control::run_context& ctx)
{
    zaruzo_arguments a = zaruzo_arguments_from(ctx.set, ctx.full_version);
    // The conversion leaves threads at its default of 1, so the run's count has to be set before
    // the call.
    a.threads = ctx.threads;
    // A qem::fatal_error is not caught here and passes on to the caller.
    zaruzo(a, ctx.plugin);
}

}  // namespace qem::detector
