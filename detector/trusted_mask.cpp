// The trusted-pixel mask of INIT and the untrusted-shape tests.
#include "detector/trusted_mask.hpp"

#include <algorithm>

#include "formats/correction_grid.hpp"
#include "toolkit/error.hpp"

namespace qem::detector {

// Converts the user's shape values into a form ready for testing and decides, pixel by pixel,
// which detector pixels are trusted. The mask is built in two passes over one byte array: the
// first grants trust inside the segments, the second only withdraws it, so their order matters.
// The second pass consults the converted shapes through the same point test that other steps can
// call. Each parallel iteration writes only to its own row, so the threads need no locking.
untrusted_shapes make_untrusted_shapes(std::span<const std::array<float, 4>> ellipses,
                                       std::span<const std::array<float, 4>> rectangles,
                                       std::span<const std::array<float, 8>> quadrilaterals)
{
    untrusted_shapes s;
    s.ellipses.reserve(ellipses.size());
    for (const auto& e : ellipses) s.ellipses.push_back(make_untrusted_ellipse(e));
    s.rectangles.reserve(rectangles.size());
    for (const auto& r : rectangles) s.rectangles.push_back(make_untrusted_rectangle(r));
    s.quadrilaterals.reserve(quadrilaterals.size());
    for (const auto& q : quadrilaterals) s.quadrilaterals.push_back(make_untrusted_quadrilateral(q));
    return s;
}

// The first hit ends the search, and empty lists give false. Borders differ by shape: a point on
// an ellipse's boundary is untrusted, one on the edge of a rectangle or quadrilateral is not.
bool in_untrusted_shape(const untrusted_shapes& s, float x, float y)
{
    for (const auto& e : s.ellipses)
        if (in_untrusted_ellipse(e, x, y)) return true;
    for (const auto& r : s.rectangles)
        if (in_untrusted_rectangle(r, x, y)) return true;
    for (const auto& q : s.quadrilaterals)
        if (in_untrusted_quadrilateral(q, x, y)) return true;
    return false;
}

trusted_pixel_mask build_trusted_mask(const mask_geometry& g, const untrusted_shapes& shapes,
                                      std::span<const std::int32_t> first_frame,
                                      std::span<const std::int32_t> x_corrections,
                                      std::span<const std::int32_t> y_corrections)
{
    const std::int32_t nx = g.nx, ny = g.ny;
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    const std::size_t npix = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    // The loops below index these spans without bounds checks, so the sizes are settled here;
    // longer spans are accepted.
    QEM_CHECK(nx >= 1 && ny >= 1 && first_frame.size() >= npix && x_corrections.size() >= grid.size() &&
                  y_corrections.size() >= grid.size(),
              "ASSERTION FAILED IN THE TRUSTED-PIXEL MASK");

    trusted_pixel_mask mask(npix, untrusted_mark);

    // Pixels of the segments, without row 1 and column 1, that the detector itself does not mark
    // (rows in parallel; the segments only ever trust, so their order does not matter).
#pragma omp parallel for schedule(static)
    for (std::int32_t y = 2; y <= ny; ++y) {
        const std::size_t row = pixel_index(1, y, nx);
        for (const segment_window& s : g.segments) {
            if (y < s[2] || y > s[3]) continue;
            // Both segment limits are inclusive. A segment from 1 to 10 gives x = 2 to 10, and one
            // lying wholly outside gives x1 > x2 and an empty loop.
            const std::int32_t x1 = std::max(s[0], 2), x2 = std::min(s[1], nx);
            for (std::int32_t x = x1; x <= x2; ++x) {
                const std::size_t i = row + static_cast<std::size_t>(x - 1);
                if (first_frame[i] >= 0) mask[i] = trusted_mark;
            }
        }
    }

    // Geometry, margins, trusted region and shapes, for the pixels still trusted.
    const bool any_shape = !shapes.ellipses.empty() || !shapes.rectangles.empty() || !shapes.quadrilaterals.empty();
#pragma omp parallel for schedule(static)
    for (std::int32_t y = 2; y <= ny; ++y) {
        // With ny = 100 and nby = 2, rows up to 2 and from 98 on are margin; with nby = 0 row 100
        // still is.
        const bool row_in_margin = y <= g.nby || y >= ny - g.nby;
        const std::size_t row = pixel_index(1, y, nx);
        for (std::int32_t x = 2; x <= nx; ++x) {
            const std::size_t i = row + static_cast<std::size_t>(x - 1);
            if (mask[i] != trusted_mark) continue;
            const std::size_t p = grid.index_of(x, y);
            const std::int32_t xc = x_corrections[p], yc = y_corrections[p];
            bool untrusted = row_in_margin || x <= g.nbx || x >= nx - g.nbx || xc > 1000;
            if (!untrusted) {
                // Tenths become whole pixels: x = 50 with xc = 27 moves by 2.7, rounded to 3,
                // giving 53.
                const std::int32_t xx = x + nearest_int(static_cast<float>(xc) / 10.0f);
                const std::int32_t yy = y + nearest_int(static_cast<float>(yc) / 10.0f);
                untrusted = xx < 1 || xx > nx || yy < 1 || yy > ny;
            }
            if (!untrusted) {
                const float fx = static_cast<float>(x), fy = static_cast<float>(y);
                // The shapes come last, so they are tested only for pixels that passed everything
                // else, at the raw position and not the corrected one.
                untrusted = outside_trusted_region(fx, fy, nx, ny, g.r1, g.r2) ||
                            (any_shape && in_untrusted_shape(shapes, fx, fy));
            }
            if (untrusted) mask[i] = untrusted_mark;
        }
    }
    return mask;
}

std::int64_t count_trusted(std::span<const std::int8_t> mask)
{
    std::int64_t n = 0;
    // The comparison adds 1 or 0, so any value other than -3 counts as trusted.
    for (std::int8_t m : mask) n += m != untrusted_mark;
    return n;
}

}  // namespace qem::detector
