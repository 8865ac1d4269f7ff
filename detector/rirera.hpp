// The RIRERA step: the spatial correction tables X-CORRECTIONS.cbf and Y-CORRECTIONS.cbf and
// the report RIRERA.LP, by the method that the first word of DETECTOR= selects.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "detector/analytic_corrections.hpp"
#include "detector/parallax.hpp"
#include "toolkit/diffraction_parameters.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::detector {

enum class rirera_method {
    pixel_array,  // PILATUS, EIGER: geometric correction images and sensor parallax
    stoe,         // STOE: imaging-plate scanner calibration
    spiral,       // MAR345, MAR, MAC: spiral read-out offsets ROFF=, TOFF=
    brass_plate,  // SIEMENS, CCDD2AM, ESRF, or any other word with BRASS_PLATE_IMAGE= given
    zero,         // every other detector: zero tables
};

// The first word of DETECTOR=: from the first non-blank character to the next blank or the
// end of the 80-character field; empty for a blank value.
std::string_view detector_word(std::string_view detector);

// The method of a detector word, compared as a whole and case as written. A brass-plate
// image given with a word of the first three methods is not used.
rirera_method choose_method(std::string_view word, std::string_view brass_plate_image);

// The values of QEM.INP that the step uses.
struct rirera_arguments {
    std::string version;   // full version text (version and build date)
    std::string detector;  // DETECTOR=
    // The detector (size, pixel size, origin, distance, axes and segments) and the rest of
    // the experiment's geometry as the input gives it.
    toolkit::diffraction_parameters geometry;
    std::int32_t test = 0;
    float hole_spacing = 0.0f;  // HOLE_DISTANCE= / QX=: spacing of the calibration holes, pixels
    std::int32_t mxhole = 0, mnhole = 0;
    std::string brass_plate_image;
    float roff = 0.0f, toff = 0.0f;
    std::string x_geo_corr, y_geo_corr;
    stoe_calibration calibration{};
    float sensor_thickness = 0.0f;  // mm
    float silicon = 0.0f;           // absorption coefficient of the sensor, 1/mm
};

// Runs the step in the working directory: writes RIRERA.LP (and its lines to standard output)
// and both tables, or ends with a fatal_error (exit status 1) whose message is already in the
// report and on standard output.
void rirera(const rirera_arguments& args, frames::data_plugin& plugin);

}  // namespace qem::detector
