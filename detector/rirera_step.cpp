// qem_par's RIRERA step.
#include "detector/rirera_step.hpp"

#include "control/input_geometry.hpp"

namespace qem::detector {

// Copies the run's parameters into the arguments of the step and starts it; the one derived value
// is the hole spacing, turned from a distance into pixels, so 2.0 with a pixel size of 0.1 gives
// 20.
rirera_arguments rirera_arguments_from(const control::job_parameter_set& set, std::string_view full_version)
{
    rirera_arguments a;
    a.version = std::string(full_version);
    a.detector = set.detector;
    a.geometry = control::input_geometry(set);
    a.test = set.test;
    // Only the brass-plate calibration uses the spacing; a pixel size of 0 must not divide.
    a.hole_spacing = set.qx != 0.0f ? set.hole_distance / set.qx : 0.0f;
    a.mxhole = set.mxhole;
    a.mnhole = set.mnhole;
    a.brass_plate_image = set.brass_plate_image;
    a.roff = set.roff;
    a.toff = set.toff;
    a.x_geo_corr = set.x_geo_corr;
    a.y_geo_corr = set.y_geo_corr;
    a.calibration = set.stoe_calibration_parameters;
    a.sensor_thickness = set.sensor_thickness;
    a.silicon = set.silicon;
    return a;
}

// A fatal_error from the step is not caught here and passes on to the caller.
void run_rirera_step(const control::run_context& ctx)
{
    rirera(rirera_arguments_from(ctx.set, ctx.full_version), ctx.plugin);
}

}  // namespace qem::detector
