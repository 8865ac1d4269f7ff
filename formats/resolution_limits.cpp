// Resolution range of the trusted detector surface.
#include "formats/resolution_limits.hpp"

#include <algorithm>

#include "formats/correction_grid.hpp"
#include "toolkit/error.hpp"

namespace qem::formats {

// Finds the smallest and largest sin(theta) over the accepted pixels and converts the two to
// spacings. Each segment window is walked row by row; a pixel's corrected position is mapped by
// the segment's vectors a, b and c to a laboratory vector, which sin_theta compares with the beam.
// Only the running extremes are kept, so the order of segments does not matter.
resolution_limits trusted_resolution_range(std::int32_t nx, std::int32_t ny,
                                           std::span<const toolkit::segment_geometry_record> segments,
                                           const toolkit::vec3& s0, std::span<const float> xcorr,
                                           std::span<const float> ycorr, std::span<const std::int32_t> table)
{
    const float s2 = s0[0] * s0[0] + s0[1] * s0[1] + s0[2] * s0[2];
    // Returns before the size check, so the spans may be empty in this case.
    if (!(s2 > 0) || nx < 1 || ny < 1) return {0.0f, 1.0f};
    const correction_grid grid = make_correction_grid(nx, ny);
    QEM_CHECK(table.size() >= static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) &&
                  xcorr.size() >= grid.size() && ycorr.size() >= grid.size(),
              "ASSERTION #1 IN RECRES");

    // The start value 100 lies above any sine, so the first pixel replaces it.
    float sin_min = 100.0f, sin_max = 0.0f;
    for (const toolkit::segment_geometry_record& s : segments) {
        // Window bounds count from 1 and are inclusive. A window wholly outside the image ends up
        // with its start above its end, and the loops do not run.
        const std::int32_t x1 = std::max(s.x1, 1), x2 = std::min(s.x2, nx);
        const std::int32_t y1 = std::max(s.y1, 1), y2 = std::min(s.y2, ny);
        for (std::int32_t y = y1; y <= y2; ++y) {
            const std::int32_t* row = table.data() + static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx);
            const std::size_t grid_row = static_cast<std::size_t>(grid.row_of(y)) * static_cast<std::size_t>(grid.width);
            for (std::int32_t x = x1; x <= x2; ++x) {
                if (row[x - 1] < 0) continue;
                const std::size_t g = grid_row + static_cast<std::size_t>(grid.column_of(x));
                const float xc = static_cast<float>(x) + xcorr[g];
                const float yc = static_cast<float>(y) + ycorr[g];
                toolkit::vec3 p;
                for (int i = 0; i < 3; ++i) p[i] = xc * s.a[i] + yc * s.b[i] + s.c[i];
                const float st = sin_theta(p, s0, s2);
                // The -1 for a missing direction would otherwise become the minimum and push d_max
                // to its cap.
                if (st < 0) continue;
                sin_min = std::min(sin_min, st);
                sin_max = std::max(sin_max, st);
            }
        }
    }
    const float s = std::sqrt(s2);
    // This is Bragg's law with |s0| = 1/wavelength: for |s0| = 1 and sin(theta) = 0.25 the spacing
    // is 2. The smallest angle gives d_max, and the floor of 0.0005 prevents division by zero at
    // the beam centre.
    return {1.0f / std::max(2.0f * s * sin_min, 0.0005f), 1.0f / std::max(2.0f * s * sin_max, 0.0005f)};
}

}  // namespace qem::formats
