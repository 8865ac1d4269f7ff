// The INIT step entry of the run driver.
#include "detector/init_step.hpp"

namespace qem::detector {

// Flattens the run context into the single argument record that INIT takes, and runs the step with
// that record and the context's plugin. The version and the thread count come from the context
// itself, everything else from its parameter set. The record is built anew on each call.
init_arguments init_arguments_of(const control::run_context& ctx)
{
    const control::job_parameter_set& s = ctx.set;
    init_arguments a;
    a.version = ctx.full_version;
    a.threads = ctx.threads;
    a.minimum_valid_pixel_value = s.minimum_valid_pixel_value;
    a.dark_current_image = s.dark_current_image;
    a.name_template = s.name_template;
    a.background_first = s.background_range_first;
    a.background_last = s.background_range_last;
    a.seconds = s.seconds;
    a.gain = s.gain;
    a.offset = s.offset;
    a.test = s.test;
    a.r1 = s.trusted_region[0];
    a.r2 = s.trusted_region[1];
    a.nx = s.nx;
    a.ny = s.ny;
    a.qx = s.qx;
    a.qy = s.qy;
    a.wavelength = s.x_ray_wavelength;
    a.distance = s.detector_distance;
    a.starting_frame = s.starting_frame;
    a.starting_angle = s.starting_angle;
    a.oscillation_range = s.oscillation_range;
    a.nbx = s.nbx;
    a.nby = s.nby;
    a.ellipses = s.untrusted_ellipse;
    a.rectangles = s.untrusted_rectangle;
    a.quadrilaterals = s.untrusted_quadrilateral;
    a.exclusions = s.exclude_data_range;
    a.segments.reserve(s.segments.size());
    for (const control::segment_description& g : s.segments) a.segments.push_back(g.window);
    // Without segments the whole detector stands as one window, 1-based and inclusive: nx=1000 and
    // ny=800 give {1, 1000, 1, 800}. INIT therefore gets at least one window.
    if (a.segments.empty()) a.segments.push_back({1, s.nx, 1, s.ny});
    return a;
}

void run_init_step(const control::run_context& ctx) { init(init_arguments_of(ctx), ctx.plugin); }

}  // namespace qem::detector
