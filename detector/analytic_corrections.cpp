// Spatial correction tables of the spiral read-out scanner and the imaging-plate scanner.
#include "detector/analytic_corrections.hpp"

#include <cmath>
#include <string>

#include "detector/rirera_report.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::detector {

namespace {

// Calculates by formula how far spots are shifted on two kinds of scanner and stores the shifts in
// an x and a y table. The tables have one entry for every fourth pixel in each direction, in
// tenths of a pixel. The two write functions start from zero tables, have them filled only if the
// calibration is not negligible, and pass them on for output in either case. They also check the
// divisors first, because the filling functions do not.
constexpr float degrees_per_radian = 57.29578f;

// The spiral scanner's message also goes to the console, the other scanner's to the report alone.
void zero_message(toolkit::report_sink& report, bool to_console)
{
    const std::string_view text = " X/Y-CORRECTION LOOK-UP TABLES SET TO ZERO";
    if (to_console) {
        report.both("");
        report.both(text);
    } else {
        report.line("");
        report.line(text);
    }
}

}  // namespace

// Applies an offset of fixed size, roff outwards and toff at right angles to it, turned into the
// direction of each grid point from the centre. qx and qy must be positive.
void spiral_corrections(float qx, float qy, float roff, float toff, formats::spatial_correction_tables& tables)
{
    const formats::correction_grid& g = tables.grid;
    for (std::int32_t r = 0; r < g.height; ++r) {
        // Distance from the middle of the grid: with a height of 128 the rows run from -254 to
        // +254 pixels.
        const float v = static_cast<float>(4 * r + 2 - 2 * g.height) * qy;
        std::size_t k = static_cast<std::size_t>(r) * static_cast<std::size_t>(g.width);
        for (std::int32_t c = 0; c < g.width; ++c, ++k) {
            const float u = static_cast<float>(4 * c + 2 - 2 * g.width) * qx;
            const float rho = std::sqrt(u * u + v * v);
            // At the exact centre, met only when width and height are both odd, these stay zero;
            // the shift is then zero and 0/0 is avoided.
            float cos_phi = 0.0f, sin_phi = 0.0f;
            if (rho > 0.0f) {
                cos_phi = u / rho;
                sin_phi = v / rho;
            }
            // Where cos_phi is 1, roff = 0.05 and qx = 0.1 give 5, half a pixel.
            tables.x[k] = nint(10.0f * (roff * cos_phi - toff * sin_phi) / qx);
            tables.y[k] = nint(10.0f * (toff * cos_phi + roff * sin_phi) / qy);
        }
    }
}

// Each point is turned by eps_z, moved radially and along the arc, displaced by del_x and del_y,
// and then projected for the two tilts and the changed distance. Neither distance nor |distance| +
// del_d may be zero.
void stoe_corrections(float distance, float qx, float qy, const stoe_calibration& p, formats::spatial_correction_tables& tables)
{
    const float del_r = p[0], del_h = p[1], del_x = p[2], del_y = p[3], del_d = p[4];
    const float eps_x = p[5] / degrees_per_radian, eps_y = p[6] / degrees_per_radian,
                eps_z = p[7] / degrees_per_radian;
    // The sign of the distance plays no part. A distance of -100 with del_d = 1 gives d = 101 and
    // f = 1.01.
    const float d = std::fabs(distance) + del_d;
    const float f = 1.0f + del_d / std::fabs(distance);
    const float ax = std::sin(eps_x) / d, cx = std::cos(eps_x);
    const float ay = std::sin(eps_y) / d, cy = std::cos(eps_y);
    const float sz = std::sin(eps_z), cz = std::cos(eps_z);

    const formats::correction_grid& g = tables.grid;
    // Keeps the half pixel: nx = 512 gives 256.5, so the first column lies at -254.5 pixels.
    const float centre_x = static_cast<float>(g.nx + 1) / 2.0f;
    const float centre_y = static_cast<float>(g.ny + 1) / 2.0f;
    for (std::int32_t r = 0; r < g.height; ++r) {
        const float y = (static_cast<float>(4 * r + 2) - centre_y) * qy;
        std::size_t k = static_cast<std::size_t>(r) * static_cast<std::size_t>(g.width);
        for (std::int32_t c = 0; c < g.width; ++c, ++k) {
            const float x = (static_cast<float>(4 * c + 2) - centre_x) * qx;
            const float rho = std::sqrt(x * x + y * y);
            if (!(rho > 0.0f)) {
                // The centre has no direction for the radial and spiral terms.
                tables.x[k] = 0;
                tables.y[k] = 0;
                continue;
            }
            const float xr = cz * x - sz * y;
            const float yr = cz * y + sz * x;
            // Dividing by rho makes the shift along the arc about del_h at any radius. Likewise gr
            // changes the radius by del_r: 50 with del_r = 0.1 becomes 50.1.
            const float h = del_h / rho;
            const float gr = 1.0f + del_r / rho;
            const float xs = gr * (xr * std::cos(h) - yr * std::sin(h)) - del_x;
            const float ys = gr * (xr * std::sin(h) + yr * std::cos(h)) - del_y;
            const float nb = f + ay * xs;
            const float na = f - ax * ys;
            // A denominator near zero would blow the quotient up, so the projected coordinate is
            // set to zero instead. Without tilts this is simply xs / f.
            const float b = std::fabs(nb) > 1e-6f ? xs * cy / nb : 0.0f;
            const float a = std::fabs(na) > 1e-6f ? ys * cx / na : 0.0f;
            tables.x[k] = nint(10.0f * (b - x) / qx);
            tables.y[k] = nint(10.0f * (a - y) / qy);
        }
    }
}

void write_spiral_corrections(toolkit::report_sink& report, std::int32_t nx, std::int32_t ny, float qx, float qy,
                              float roff, float toff)
{
    formats::spatial_correction_tables tables = formats::make_zero_tables(formats::make_correction_grid(nx, ny));
    // Negligible offsets skip the check of qx and qy as well, since nothing is divided by them.
    if (std::fabs(roff) < 0.001f && std::fabs(toff) < 0.001f) {
        zero_message(report, true);
    } else {
        static const toolkit::fortran_format offsets("(' USING SPIRAL OFFSETS (pixel units) TOFF=',F8.3,' ROFF=',F8.3)");
        report.both("");
        report.both(" X/Y-CORRECTION LOOK-UP TABLES FOR SPIRAL READ-OUT SCANNER");
        report.both(offsets(toff, roff));
        if (!(qx > 0.0f) || !(qy > 0.0f)) report.fatal("ILLEGAL DETECTOR PARAMETER VALUES.");
        spiral_corrections(qx, qy, roff, toff, tables);
    }
    put_correction_tables(report, tables);
}

void write_stoe_corrections(toolkit::report_sink& report, std::int32_t nx, std::int32_t ny, float distance, float qx,
                            float qy, const stoe_calibration& calibration)
{
    formats::spatial_correction_tables tables = formats::make_zero_tables(formats::make_correction_grid(nx, ny));
    bool all_zero = true;
    // One value above the threshold is enough to have the tables calculated; lengths and angles
    // share the same limit.
    for (float v : calibration)
        if (std::fabs(v) > 1e-6f) all_zero = false;
    if (all_zero) {
        zero_message(report, false);
    } else {
        static const toolkit::fortran_format distance_line("(' DETECTOR_DISTANCE=',F10.3)");
        static const toolkit::fortran_format values("(F7.3,7F10.3)");
        report.line("");
        report.line(distance_line(distance));
        report.line(" STOE_CALIBRATION_PARAMETERS=");
        report.line("  DEL_R     DEL_H     DEL_X     DEL_Y     DEL_D     EPS_X     EPS_Y     EPS_Z");
        report.line(" " + std::string(76, '-'));
        const auto& p = calibration;
        report.line(values(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]));
        // Covers the divisors of stoe_corrections: the pixel sizes, the distance and the corrected
        // distance d. Negative distances are accepted.
        if (!(qx > 0.0f) || !(qy > 0.0f) || distance == 0.0f || std::fabs(distance) + p[4] == 0.0f)
            report.fatal("ILLEGAL DETECTOR PARAMETER VALUES.");
        stoe_corrections(distance, qx, qy, calibration, tables);
    }
    put_correction_tables(report, tables);
}

}  // namespace qem::detector
