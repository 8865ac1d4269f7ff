// Spatial corrections of pixel-array detectors: optional geometric correction images that do
// not depend on the detector position, plus the parallax of the sensor. An X-ray entering the
// sensor obliquely is absorbed at some depth, so its charge is recorded displaced along the
// ray's in-plane direction; the correction moves the position back to where the ray entered.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detector/rirera_report.hpp"
#include "formats/correction_grid.hpp"
#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::detector {

// A pixel-array detector: the experiment's geometry, whose detector part is used, and the
// sensor.
struct pixel_array_detector {
    toolkit::diffraction_parameters geometry;
    float thickness = 0.0f;  // sensor thickness T, mm
    float mu = 0.0f;         // absorption coefficient of the sensor, 1/mm
};

// In-plane displacement (mm) that moves a recorded position back to the sensor entry point.
struct parallax_shift {
    float dx = 0.0f, dy = 0.0f;
};

// The parallax of the charge recorded at (X, Y) mm in the plane of a segment at the signed
// distance P (mm, not 0) from the crystal, for a sensor of thickness T (mm) and absorption
// coefficient mu (1/mm). The ray to the absorption point at depth w has direction (X, Y, P+w);
// its path in the sensor is T/cos, cut at the absorption length 1/mu, and w is that path's
// depth along the normal; w is found by at most three fixed-point steps from 0 (tolerance
// 1e-4 mm). The shift is minus the path's in-plane part: for a thick sensor the mean absorption
// depth, for a thin one the full crossing. No shift when T <= 0 or mu <= 0.
parallax_shift sensor_parallax(float x, float y, float p, float thickness, float mu);

enum class parallax_status { ok, illegal_detector, illegal_segment_distance };

// Fills both tables (of the grid of detector.nx x detector.ny) with the geometric corrections
// plus the parallax, in tenths of a pixel. `geometric` is empty (no geometric corrections) or
// holds the X image and then the Y image, nx*ny values each, in hundredths of a pixel.
// A grid point takes the value of the last pixel of its cell in the order of the segments,
// rows and columns; points that no segment window reaches stay 0. Segment windows are taken
// within the detector. Returns illegal_detector for a non-positive pixel size and
// illegal_segment_distance for a segment plane through the crystal.
parallax_status parallax_tables(const pixel_array_detector& detector, std::span<const std::int32_t> geometric,
                                formats::spatial_correction_tables& tables);

// The method of the step: reads the geometric images (when a value is given), writes the
// report lines and X-CORRECTIONS.cbf and Y-CORRECTIONS.cbf, or ends the step. An image that
// cannot be found or read, or that is not of the detector's size, ends it with the
// CANNOT READ IMAGE FILE block.
void write_parallax_corrections(toolkit::report_sink& report, frames::data_plugin& plugin,
                                const pixel_array_detector& detector, std::string_view x_geo_corr,
                                std::string_view y_geo_corr);

}  // namespace qem::detector
