// The ZARUZO step: the final background table BKGPIX.cbf, in which every pixel that the
// integration must not use is -3, from the initial background BKGINIT.cbf, the refined
// geometry of XPARM.QEM, the user's untrusted shapes, the accepted resolution and the shading
// test of the control image ABS.cbf; and its report ZARUZO.LP.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "control/job_parameter_set.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::detector {

inline constexpr std::string_view zaruzo_report_name = "ZARUZO.LP";
inline constexpr std::string_view zaruzo_scratch_name = "ZARUZO.tmp";
inline constexpr std::string_view background_table_name = "BKGPIX.cbf";
inline constexpr std::string_view shading_image_name = "ABS.cbf";

// The values of QEM.INP that the step uses.
struct zaruzo_arguments {
    std::string version;  // full version text (version and build date)
    std::int32_t threads = 1;  // threads of the pixel loops
    std::array<float, 2> value_range{6000.0f, 30000.0f};   // VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS=
    std::array<float, 2> include_resolution{20.0f, 0.0f};  // INCLUDE_RESOLUTION_RANGE= d_low, d_high
    std::vector<control::resolution_range> exclude_resolution;  // EXCLUDE_RESOLUTION_RANGE= (a, b)
    std::vector<std::array<float, 4>> untrusted_ellipses;       // X1, X2, Y1, Y2
    std::vector<std::array<float, 4>> untrusted_rectangles;     // X1, X2, Y1, Y2
    std::vector<std::array<float, 8>> untrusted_quadrilaterals;  // four corners
    // The background frames, in which the step looks for ice rings (none without a template).
    std::string name_template;  // NAME_TEMPLATE_OF_DATA_FRAMES=
    std::int32_t background_first = 0, background_last = 0;  // BACKGROUND_RANGE=
};

// Runs the step in the working directory: reads XPARM.QEM, X-CORRECTIONS.cbf,
// Y-CORRECTIONS.cbf and BKGINIT.cbf (the tables through the scratch name ZARUZO.tmp) and
// writes ABS.cbf, BKGPIX.cbf and ZARUZO.LP (and its lines to standard output). A fatal error
// ends it with a qem::fatal_error (exit status 1) whose message is already in the report and on
// standard output; BKGPIX.cbf is written last and only when complete.
void zaruzo(const zaruzo_arguments& args, frames::data_plugin& plugin);

}  // namespace qem::detector
