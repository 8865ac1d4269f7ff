// Geometric correction images and the sensor parallax of pixel-array detectors.
#include "detector/parallax.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "detector/rirera_report.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::detector {

namespace {

using vec = std::array<float, 3>;

using toolkit::dot;

// c1*e1 + c2*e2 + c3*e3: a segment axis given in the detector frame, in the laboratory frame.
vec combine(const float* c, const vec& e1, const vec& e2, const vec& e3)
{
    vec v;
    // Reads three values from c; the callers pass the start of each triple in a segment's nine
    // axis values.
    for (std::size_t i = 0; i < 3; ++i) v[i] = c[0] * e1[i] + c[1] * e2[i] + c[2] * e3[i];
    return v;
}

// A geometric correction is a displacement in hundredths of a pixel; one of 1000 pixels or more
// is no detector's (and would reach the value that marks a point without correction in the
// tenths of the correction tables). The first such value ends the step, its table named.
void refuse_absurd_displacement(toolkit::report_sink& report, std::span<const std::int32_t> both, std::int32_t nx,
                                std::string_view x_geo_corr, std::string_view y_geo_corr)
{
    // 99999 hundredths are 999.99 pixels, so 100000, exactly 1000 pixels, is the first value
    // refused.
    constexpr std::int32_t largest = 99999;
    const std::size_t n = both.size() / 2;
    for (std::size_t k = 0; k < both.size(); ++k) {
        const std::int32_t v = both[k];
        // Both limits are compared directly, because the absolute value of the smallest 32-bit
        // integer would overflow.
        if (v >= -largest && v <= largest) continue;
        static const toolkit::fortran_format at("('               VALUE',I11,' AT PIXEL X=',I6,' Y=',I6,"
                                                "' (BEYOND +-99999 HUNDREDTHS OF A PIXEL)')");
        // The Y image follows the X image, so n is taken off for its pixels: with n = 1000000 and
        // nx = 1000, k = 1000007 is pixel 7 of the Y image, reported as X= 8, Y= 1.
        const std::size_t pixel = k < n ? k : k - n;
        const std::string_view name = k < n ? x_geo_corr : y_geo_corr;
        const std::string lines[] = {
            std::string(" !!! ERROR !!! ILLEGAL DISPLACEMENT IN ") + (k < n ? "X-GEO_CORR= " : "Y-GEO_CORR= ") +
                std::string(trim(name)),
            at(v, static_cast<long long>(pixel % static_cast<std::size_t>(nx)) + 1,
               static_cast<long long>(pixel / static_cast<std::size_t>(nx)) + 1)};
        report.fatal_lines(lines);
    }
}

}  // namespace

parallax_shift sensor_parallax(float x, float y, float p, float thickness, float mu)
{
    // Written as negated comparisons so that a NaN also gives no shift; mu must be positive before
    // it is inverted.
    if (!(thickness > 0.0f) || !(mu > 0.0f)) return {};
    const float absorption_length = 1.0f / mu;
    float w = 0.0f, path = 0.0f, v = 0.0f;
    // For x = 100, y = 0, p = 100, thickness 0.32 and mu = 1, the first pass gives path 0.4525 and
    // depth 0.32. The second, with u = 100.32, gives path 0.4518 and the same depth, so the loop
    // ends with dx = -0.319.
    for (int step = 0; step < 3; ++step) {
        const float u = p + w;
        v = std::sqrt(x * x + y * y + u * u);
        // The absolute value keeps the path positive for a plane at negative p. The depth takes
        // the sign of u, so w always leads away from the crystal and u cannot reach 0 as long as p
        // is not 0.
        path = std::min(thickness * v / std::fabs(u), absorption_length);
        const float depth = u * path / v;
        // v and path already belong to this last pass, so the shift is formed from a matching pair
        // although w is not updated.
        if (std::fabs(w - depth) < 1e-4f) break;
        w = depth;
    }
    return {-(x / v) * path, -(y / v) * path};
}

parallax_status parallax_tables(const pixel_array_detector& detector, std::span<const std::int32_t> geometric,
                                formats::spatial_correction_tables& tables)
{
    const toolkit::diffraction_parameters& d = detector.geometry;
    if (!(d.qx > 0.0f) || !(d.qy > 0.0f)) return parallax_status::illegal_detector;
    const formats::correction_grid& g = tables.grid;
    const std::size_t npix = static_cast<std::size_t>(d.nx) * static_cast<std::size_t>(d.ny);
    // A span shorter than two full images counts as no images, and gx and gy then stay 0.
    const bool have_images = geometric.size() >= 2 * npix && npix > 0;
    const std::int32_t* gx_image = have_images ? geometric.data() : nullptr;
    const std::int32_t* gy_image = have_images ? geometric.data() + npix : nullptr;

    const vec ex{d.detector_axes[0], d.detector_axes[1], d.detector_axes[2]};
    const vec ey{d.detector_axes[3], d.detector_axes[4], d.detector_axes[5]};
    const vec en{d.detector_axes[6], d.detector_axes[7], d.detector_axes[8]};
    // From the crystal to pixel (0, 0) of the detector frame.
    vec o;
    for (std::size_t i = 0; i < 3; ++i) o[i] = d.distance * en[i] - d.orgx * d.qx * ex[i] - d.orgy * d.qy * ey[i];

    for (const toolkit::segment_parameters& s : d.segments) {
        const vec sx = combine(&s.axes[0], ex, ey, en);
        const vec sy = combine(&s.axes[3], ex, ey, en);
        const vec sn = combine(&s.axes[6], ex, ey, en);
        // (ox, oy): the foot of the perpendicular in segment pixels; p: the plane's distance.
        const float ox = s.orgx - dot(sx, o) / d.qx;
        const float oy = s.orgy - dot(sy, o) / d.qy;
        // Signed, and refused when 0 because sensor_parallax divides by it in its first pass.
        // Segments before this one have already written their grid points when the status is
        // returned.
        const float p = dot(sn, o) + s.distance;
        if (p == 0.0f) return parallax_status::illegal_segment_distance;

        const std::int32_t x1 = std::max(s.x1, 1), x2 = std::min(s.x2, d.nx);
        const std::int32_t y1 = std::max(s.y1, 1), y2 = std::min(s.y2, d.ny);
        // A window wholly off the detector writes nothing; going on would look up grid cells for
        // an inverted range.
        if (x2 < x1 || y2 < y1) continue;
        // Every pixel of the window writes its grid point in row and column order, so a point
        // keeps the value of the last pixel of its cell inside the window: only that pixel is
        // evaluated.
        const std::int32_t c1 = g.column_of(x1), c2 = g.column_of(x2);
        for (std::int32_t r = g.row_of(y1); r <= g.row_of(y2); ++r) {
            // The cell's last row may lie beyond the window; it is then cut to the window's last
            // row, so that the pixel belongs to this segment.
            const std::int32_t y = std::min(g.last_y(r), y2);
            const std::size_t row_start = static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(d.nx);
            // k runs along the grid row together with c, while the pixel index runs over the full
            // image.
            std::size_t k = static_cast<std::size_t>(r) * static_cast<std::size_t>(g.width) + static_cast<std::size_t>(c1);
            for (std::int32_t c = c1; c <= c2; ++c, ++k) {
                const std::int32_t x = std::min(g.last_x(c), x2);
                float gx = 0.0f, gy = 0.0f;
                if (have_images) {
                    const std::size_t pix = row_start + static_cast<std::size_t>(x - 1);
                    gx = static_cast<float>(gx_image[pix]) / 100.0f;
                    gy = static_cast<float>(gy_image[pix]) / 100.0f;
                }
                // The geometric correction is applied before the parallax, so the ray is drawn to
                // the corrected position. The result is in mm from the foot of the perpendicular.
                const float px = (static_cast<float>(x) + gx - ox) * d.qx;
                const float py = (static_cast<float>(y) + gy - oy) * d.qy;
                const parallax_shift shift = sensor_parallax(px, py, p, detector.thickness, detector.mu);
                const float dx = shift.dx / d.qx;
                const float dy = shift.dy / d.qy;
                // Pixels are rounded to tenths: gx = 0.25 and a shift of -0.319 mm at qx = 0.172
                // give 10 * (0.25 - 1.855) = -16.05, stored as -16. Adding before rounding avoids
                // a second rounding error.
                tables.x[k] = nint(10.0f * (gx + dx));
                tables.y[k] = nint(10.0f * (gy + dy));
            }
        }
    }
    return parallax_status::ok;
}

void write_parallax_corrections(toolkit::report_sink& report, frames::data_plugin& plugin,
                                const pixel_array_detector& detector, std::string_view x_geo_corr,
                                std::string_view y_geo_corr)
{
    const toolkit::diffraction_parameters& d = detector.geometry;
    formats::spatial_correction_tables tables = formats::make_zero_tables(formats::make_correction_grid(d.nx, d.ny));

    std::vector<std::int32_t> geometric;
    // One name is enough to enter this branch, which then asks for both images.
    if (!is_blank(x_geo_corr) || !is_blank(y_geo_corr)) {
        report.both(" Geometrical corrections independent of detector position from files");
        report.both(" X-GEO_CORR= " + std::string(rtrim(x_geo_corr)));
        report.both(" Y-GEO_CORR= " + std::string(rtrim(y_geo_corr)));
        report.both("");
        const std::size_t npix = static_cast<std::size_t>(d.nx) * static_cast<std::size_t>(d.ny);
        // One buffer holds the X image and then the Y image, the layout that parallax_tables and
        // refuse_absurd_displacement index.
        geometric.assign(2 * npix, 0);
        const std::span<std::int32_t> all(geometric);
        // The Y image is not tried once the X image has failed; either failure leads to the same
        // error block.
        const bool ok = read_rirera_image(plugin, x_geo_corr, d.nx, d.ny, 0, all.first(npix)) == 0 &&
                        read_rirera_image(plugin, y_geo_corr, d.nx, d.ny, 0, all.subspan(npix)) == 0;
        // Removed before the outcome is judged, since both paths below can end the step.
        std::remove(std::string(rirera_scratch_name).c_str());
        // Only images that were read in full are checked for their values.
        if (ok) refuse_absurd_displacement(report, all, d.nx, x_geo_corr, y_geo_corr);
        if (!ok) {
            report.both("");
            report.error("CANNOT READ IMAGE FILE");
            report.both("               DOES FILE EXIST AND HAS READ ACCESS ?");
            report.both("");
            report.fatal("CANNOT CALCULATE X/Y-CORRECTIONS");
        }
    } else {
        report.both(" No geometrical corrections necessary");
        report.both("");
    }

    static const toolkit::fortran_format size_line("(' NX=',I6,'  NY=',I6,'    QX=',F10.6,'  QY=',F10.6)");
    static const toolkit::fortran_format origin_line("(' ORGX=',F10.2,'  ORGY=',F10.2)");
    static const toolkit::fortran_format distance_line("(' DETECTOR_DISTANCE=',F10.3)");
    static const toolkit::fortran_format silicon_line("(' SILICON=',F10.6)");
    static const toolkit::fortran_format thickness_line("(' SENSOR_THICKNESS=',F10.6)");
    static const toolkit::fortran_format segments_line("(' NUMBER OF DETECTOR SEGMENTS ',I5)");
    report.both("");
    report.both(" Corrections for parallax effects are added to the geometrical distortions.");
    report.both(" The parallax effects depend on the following parameters.");
    report.both(size_line(d.nx, d.ny, d.qx, d.qy));
    report.both(origin_line(d.orgx, d.orgy));
    report.both(distance_line(d.distance));
    report.both(silicon_line(detector.mu));
    report.both(thickness_line(detector.thickness));
    report.both(segments_line(d.segments.size()));

    // The failing cases have no break: they rely on report.fatal not returning. The tables are
    // written only after the ok case.
    switch (parallax_tables(detector, geometric, tables)) {
    case parallax_status::ok:
        break;
    case parallax_status::illegal_detector:
        report.fatal("ILLEGAL DETECTOR PARAMETER VALUES.");
    case parallax_status::illegal_segment_distance:
        // The distance that the input leaves out is 0: name the keyword that is missing.
        if (d.distance == 0.0f) report.both(" DETECTOR_DISTANCE= IS NOT GIVEN IN QEM.INP");
        report.fatal("ILLEGAL SEGMENT DISTANCE.");
    }
    put_correction_tables(report, tables);
}

}  // namespace qem::detector
