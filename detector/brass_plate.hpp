// The RIRERA method of detectors calibrated with the image of a brass plate, a square grid of
// holes HOLE_DISTANCE= apart in front of the detector: the holes are found, indexed and fitted
// by an ideal grid, and each hole's displacement from its ideal position becomes the spatial
// correction around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::detector {

struct brass_plate_calibration {
    // The experiment's geometry; its detector size, pixel size along x and origin are used.
    toolkit::diffraction_parameters geometry;
    std::int32_t test = 0;         // TEST=: 2 reads the image with the reader's debug output
    float spacing = 0.0f;          // HOLE_DISTANCE= / QX=: hole spacing h, pixels
    std::int32_t mxhole = 0;       // capacity of the spot list
    std::int32_t mnhole = 0;       // least number of spots required
    std::string image;             // BRASS_PLATE_IMAGE=: file name and optional format word
};

inline constexpr std::string_view frame_image_name = "FRAME.cbf";

// Reads the calibration image, writes its report lines, FRAME.cbf (the boxes of the accepted
// spots) and X-CORRECTIONS.cbf and Y-CORRECTIONS.cbf, or ends the step with a fatal_error whose
// message is already in the report and on standard output. The tables replace the earlier
// pair only once the fitted corrections agree with the observed ones to better than a pixel;
// a calibration that fails leaves the earlier pair as it was.
void calibrate_brass_plate(toolkit::report_sink& report, frames::data_plugin& plugin, const brass_plate_calibration& c);

}  // namespace qem::detector
