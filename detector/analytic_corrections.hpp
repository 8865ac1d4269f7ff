// Spatial corrections of scanners whose distortion follows a closed formula: the spiral
// read-out scanner (radial and tangential offsets of the read head) and the imaging-plate
// scanner described by eight calibration parameters. A grid point is evaluated at pixel
// 4c + 2 (c counted from 0) along x and likewise along y.
#pragma once

#include <array>
#include <cstdint>

#include "formats/correction_grid.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::detector {

// The displacement by `roff` along the radius from the scanner centre (pixel 2W, 2H) and
// `toff` along the tangent (turning from +x toward +y). The offsets are lengths in the unit of
// the pixel size (mm): they are divided by QX and QY. Requires qx > 0 and qy > 0.
void spiral_corrections(float qx, float qy, float roff, float toff, formats::spatial_correction_tables& tables);

// The eight calibration parameters of the imaging-plate scanner, in input order:
// DEL_R, DEL_H, DEL_X, DEL_Y, DEL_D (mm) and EPS_X, EPS_Y, EPS_Z (degrees).
using stoe_calibration = std::array<float, 8>;

// The positions after the radial stretch DEL_R, the spiral twist DEL_H/rho, the shift
// DEL_X, DEL_Y, the turn EPS_Z about the centre and the tilts EPS_X, EPS_Y of a plate at the
// distance |distance| + DEL_D, relative to the detector centre ((NX+1)/2, (NY+1)/2).
// The point at the centre itself (rho = 0) keeps 0. Requires qx > 0, qy > 0, distance != 0
// and |distance| + DEL_D != 0.
void stoe_corrections(float distance, float qx, float qy, const stoe_calibration& calibration,
                      formats::spatial_correction_tables& tables);

// The methods of the step: report lines, the tables, and X-CORRECTIONS.cbf and
// Y-CORRECTIONS.cbf. A pixel size or distance that the formula cannot use ends the step.
void write_spiral_corrections(toolkit::report_sink& report, std::int32_t nx, std::int32_t ny, float qx, float qy,
                              float roff, float toff);
void write_stoe_corrections(toolkit::report_sink& report, std::int32_t nx, std::int32_t ny, float distance, float qx,
                            float qy, const stoe_calibration& calibration);

}  // namespace qem::detector
