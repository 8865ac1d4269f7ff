// The per-pixel resolution map.
#include "detector/resolution_map.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "formats/correction_grid.hpp"
#include "formats/resolution_limits.hpp"
#include "toolkit/error.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::detector {

namespace {

// Two unit vectors normal to the beam and to each other, for the azimuth of a pixel.
std::array<toolkit::dvec3, 2> normals_of_beam(const toolkit::vec3& s0)
{
    const toolkit::dvec3 beam{s0[0], s0[1], s0[2]};
    const double n = toolkit::norm(beam);
    const toolkit::dvec3 b{s0[0] / n, s0[1] / n, s0[2] / n};
    // The laboratory axis least along the beam, made normal to it.
    toolkit::dvec3 e{0, 0, 0};
    // Picks the smallest component of b, the lower index on a tie. That component is at most
    // 0.577, so at least 0.816 of the axis is left after the projection and the division by `en`
    // is well conditioned. A beam along (0, 0, 1) gives k = 0 and the normals (1, 0, 0) and (0, 1,
    // 0).
    const int k = std::fabs(b[0]) <= std::fabs(b[1]) && std::fabs(b[0]) <= std::fabs(b[2]) ? 0
                  : std::fabs(b[1]) <= std::fabs(b[2])                                     ? 1
                                                                                           : 2;
    e[static_cast<std::size_t>(k)] = 1;
    const double eb = toolkit::dot(e, b);
    for (std::size_t i = 0; i < 3; ++i) e[i] -= eb * b[i];
    const double en = toolkit::norm(e);
    for (double& v : e) v /= en;
    return {e, toolkit::cross(b, e)};
}

}  // namespace

pixel_resolution_map make_pixel_resolution_map(const toolkit::diffraction_parameters& geometry,
                                               std::span<const toolkit::segment_geometry_record> segments,
                                               std::span<const std::int32_t> xcorr, std::span<const std::int32_t> ycorr)
{
    pixel_resolution_map map;
    const std::int32_t nx = geometry.nx, ny = geometry.ny;
    map.nx = nx;
    map.ny = ny;
    map.wavelength = geometry.wavelength;
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    // The correction tables are indexed by grid cell without further tests, so their sizes are
    // checked first.
    QEM_CHECK(xcorr.size() >= grid.size() && ycorr.size() >= grid.size(), "ASSERTION #1 IN CORTBL");
    const toolkit::vec3& s0 = geometry.incident_beam;
    const float s2 = s0[0] * s0[0] + s0[1] * s0[1] + s0[2] * s0[2];
    // An undefined map is returned without windows. The test must come before normals_of_beam,
    // which divides by the length of the beam vector.
    map.defined = geometry.wavelength > 0 && s2 > 0 && nx > 0 && ny > 0;
    if (!map.defined) return map;

    const std::array<toolkit::dvec3, 2> across = normals_of_beam(s0);
    for (const toolkit::segment_geometry_record& s : segments) {
        pixel_resolution_map::window& w = map.windows.emplace_back();
        w.x1 = std::max(s.x1, 1);
        w.x2 = std::min(s.x2, nx);
        w.y1 = std::max(s.y1, 1);
        w.y2 = std::min(s.y2, ny);
        const std::size_t width = w.width();
        // A window that misses the detector in y gets no rows, which keeps the unsigned size from
        // wrapping; the loop over y then does not run.
        const std::size_t rows = w.y2 < w.y1 ? 0 : static_cast<std::size_t>(w.y2 - w.y1 + 1);
        w.sin_theta.resize(width * rows);
        w.sector.resize(width * rows);
#pragma omp parallel for schedule(static)
        for (std::int32_t y = w.y1; y <= w.y2; ++y) {
            // Each row fills its own stretch of both arrays, so the threads never write the same
            // element.
            const std::size_t row = static_cast<std::size_t>(y - w.y1) * width;
            const std::size_t grid_row =
                static_cast<std::size_t>(grid.row_of(y)) * static_cast<std::size_t>(grid.width);
            for (std::int32_t x = w.x1; x <= w.x2; ++x) {
                // Pixels of one grid cell share its correction, the grid being coarser than the
                // image.
                const std::size_t g = grid_row + static_cast<std::size_t>(grid.column_of(x));
                const float xc = static_cast<float>(x) + formats::correction_in_pixels(xcorr[g]);
                const float yc = static_cast<float>(y) + formats::correction_in_pixels(ycorr[g]);
                toolkit::vec3 p;
                // The corrected pixel position is carried into space by the segment's two pixel
                // vectors and its origin.
                for (int k = 0; k < 3; ++k) p[k] = xc * s.a[k] + yc * s.b[k] + s.c[k];
                const std::size_t j = row + static_cast<std::size_t>(x - w.x1);
                w.sin_theta[j] = formats::sin_theta(p, s0, s2);
                const toolkit::dvec3 position{p[0], p[1], p[2]};
                const double u = toolkit::dot(position, across[0]), v = toolkit::dot(position, across[1]);
                // Maps the angle from -pi..pi to 0..1: a position along across[0] gives 0.5. At
                // exactly pi the turn is 1, one past the last sector, which the clamp below brings
                // back. A pixel on the beam has u = v = 0, for which atan2 gives 0.
                const double turn = (std::atan2(v, u) + std::numbers::pi) / (2 * std::numbers::pi);
                w.sector[j] = static_cast<std::uint8_t>(std::clamp(static_cast<std::int32_t>(turn * profile_sectors),
                                                                   std::int32_t{0}, profile_sectors - 1));
            }
        }
    }
    return map;
}

}  // namespace qem::detector
