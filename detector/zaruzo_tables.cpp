// Shell statistics of the background, the ABS image, and the box smoothing with running sums.
#include "detector/zaruzo_tables.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "detector/correction_grid.hpp"
#include "toolkit/error.hpp"

namespace qem::detector {

namespace {

constexpr std::int32_t excluded_mark = -3;

std::size_t pixel_count(std::int32_t nx, std::int32_t ny)
{
    return nx < 1 || ny < 1 ? 0 : static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
}

// NINT of a non-negative or negative mean, halves away from zero, kept within int32.
std::int32_t rounded_mean(double mean)
{
    const double r = std::round(mean);
    if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

}  // namespace

std::int32_t smoothing_half_width(float pixel_mm)
{
    const float h = std::round(2.5f / pixel_mm);
    if (!(h > 3.0f)) return 3;  // also for a pixel size that gives no finite width
    return h > 25.0f ? 25 : static_cast<std::int32_t>(h);
}

resolution_limits cortbl(std::int32_t nx, std::int32_t ny, std::span<const toolkit::segment_geometry_record> segments,
                         const toolkit::vec3& s0, float wavelength, const resolution_window& window,
                         std::span<const std::int32_t> xcorr, std::span<const std::int32_t> ycorr,
                         std::span<const std::int32_t> background, std::span<std::int32_t> abs_image)
{
    const std::size_t n = pixel_count(nx, ny);
    const correction_grid grid = make_correction_grid(nx, ny);
    QEM_CHECK(background.size() >= n && abs_image.size() >= n && xcorr.size() >= grid.size() &&
                  ycorr.size() >= grid.size(),
              "ASSERTION #1 IN CORTBL");
    // Pixels that no window reaches, or that a window does not accept, stay excluded.
    std::fill(abs_image.begin(), abs_image.begin() + static_cast<std::ptrdiff_t>(n), excluded_mark);

    const float s2 = s0[0] * s0[0] + s0[1] * s0[1] + s0[2] * s0[2];
    if (!(wavelength > 0) || !(s2 > 0) || n == 0) return {0.0f, 1.0f};

    std::vector<double> shell_sum(static_cast<std::size_t>(nx) + 1, 0.0);
    std::vector<std::int64_t> shell_count(static_cast<std::size_t>(nx) + 1, 0);
    float sin_min = 1.0f, sin_max = 0.0f;
    const float shells = static_cast<float>(nx);

    for (const toolkit::segment_geometry_record& s : segments) {
        const std::int32_t x1 = std::max(s.x1, 1), x2 = std::min(s.x2, nx);
        const std::int32_t y1 = std::max(s.y1, 1), y2 = std::min(s.y2, ny);
        for (std::int32_t y = y1; y <= y2; ++y) {
            const std::size_t row = static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx);
            const std::size_t grid_row = static_cast<std::size_t>(grid.row_of(y)) * static_cast<std::size_t>(grid.width);
            for (std::int32_t x = x1; x <= x2; ++x) {
                const std::size_t i = row + static_cast<std::size_t>(x - 1);
                const std::int32_t v = background[i];
                abs_image[i] = excluded_mark;
                if (v < 0) continue;
                const std::size_t g = grid_row + static_cast<std::size_t>(grid.column_of(x));
                const float xc = static_cast<float>(x) + correction_in_pixels(xcorr[g]);
                const float yc = static_cast<float>(y) + correction_in_pixels(ycorr[g]);
                toolkit::vec3 p;
                for (int k = 0; k < 3; ++k) p[k] = xc * s.a[k] + yc * s.b[k] + s.c[k];
                const float st = sin_theta(p, s0, s2);
                if (st < 0) continue;
                if (!window.accepts(2.0f * st / wavelength)) continue;
                const std::int32_t shell =
                    std::clamp(static_cast<std::int32_t>(std::lround(shells * st)), std::int32_t{1}, nx);
                abs_image[i] = shell;
                sin_min = std::min(sin_min, st);
                sin_max = std::max(sin_max, st);
                shell_sum[static_cast<std::size_t>(shell)] += static_cast<double>(v);
                ++shell_count[static_cast<std::size_t>(shell)];
            }
        }
    }

    // Shell means; a shell with one pixel keeps that pixel's value, an empty one 0.
    for (std::size_t k = 1; k < shell_sum.size(); ++k)
        if (shell_count[k] > 1) shell_sum[k] /= static_cast<double>(shell_count[k]);

    const resolution_limits range{1.0f / std::max(2.0f * sin_min / wavelength, 0.0005f),
                                  1.0f / std::max(2.0f * sin_max / wavelength, 0.0005f)};

    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t v = background[i], shell = abs_image[i];
        if (v < 0 || shell <= 0) continue;
        const float mean = static_cast<float>(shell_sum[static_cast<std::size_t>(shell)]);
        if (mean < 1.0f) {
            abs_image[i] = 10000;
            continue;
        }
        const float ratio = static_cast<float>(v) * 10000.0f / mean;
        abs_image[i] = ratio >= 2147483647.0f ? std::numeric_limits<std::int32_t>::max()
                                              : static_cast<std::int32_t>(std::lround(ratio));
    }
    return range;
}

void smooth(std::int32_t hx, std::int32_t hy, std::int32_t nx, std::int32_t ny, std::span<const std::int32_t> source,
            std::span<std::int32_t> destination)
{
    const std::size_t n = pixel_count(nx, ny);
    QEM_CHECK(hx >= 0 && hy >= 0 && source.size() >= n && destination.size() >= n, "ASSERTION #1 IN SMOOTH");
    if (nx < 2 * hx + 1 || ny < 2 * hy + 1) {
        if (source.data() != destination.data()) std::copy_n(source.begin(), n, destination.begin());
        return;
    }

    // Box centres run over columns hx+1 .. nx-hx and rows hy+1 .. ny-hy (1-based); the
    // others use the nearest of them. For every summed row the ring keeps, per centre column,
    // the sum and count of the non-negative values within hx columns; `box_sum` and
    // `box_count` add up the 2hy+1 rows of the current centre row.
    const std::size_t centres = static_cast<std::size_t>(nx - 2 * hx);
    const std::size_t ring_rows = static_cast<std::size_t>(2 * hy + 1);
    const std::size_t width = static_cast<std::size_t>(nx);
    const std::size_t span_x = static_cast<std::size_t>(2 * hx + 1);
    std::vector<double> ring_sum(ring_rows * centres), box_sum(centres, 0.0);
    std::vector<std::int32_t> ring_count(ring_rows * centres), box_count(centres, 0);

    // Sums row y (1-based) of the source into its ring slot and adds it to the box.
    auto add_row = [&](std::int32_t y) {
        const std::int32_t* row = source.data() + static_cast<std::size_t>(y - 1) * width;
        const std::size_t slot = static_cast<std::size_t>(y - 1) % ring_rows * centres;
        double sum = 0.0;
        std::int32_t count = 0;
        for (std::size_t x = 0; x < span_x; ++x)
            if (row[x] >= 0) {
                sum += static_cast<double>(static_cast<float>(row[x]));
                ++count;
            }
        for (std::size_t c = 0;; ++c) {
            ring_sum[slot + c] = sum;
            ring_count[slot + c] = count;
            box_sum[c] += sum;
            box_count[c] += count;
            if (c + 1 == centres) break;
            const std::int32_t out = row[c], in = row[c + span_x];
            if (out >= 0) {
                sum -= static_cast<double>(static_cast<float>(out));
                --count;
            }
            if (in >= 0) {
                sum += static_cast<double>(static_cast<float>(in));
                ++count;
            }
        }
    };
    auto remove_row = [&](std::int32_t y) {
        const std::size_t slot = static_cast<std::size_t>(y - 1) % ring_rows * centres;
        for (std::size_t c = 0; c < centres; ++c) {
            box_sum[c] -= ring_sum[slot + c];
            box_count[c] -= ring_count[slot + c];
        }
    };

    for (std::int32_t y = 1; y <= 2 * hy + 1; ++y) add_row(y);
    std::int32_t centre_row = hy + 1;
    for (std::int32_t y = 1; y <= ny; ++y) {
        const std::int32_t cy = std::clamp(y, hy + 1, ny - hy);
        while (centre_row < cy) {
            ++centre_row;
            remove_row(centre_row - hy - 1);
            add_row(centre_row + hy);
        }
        const std::int32_t* in = source.data() + static_cast<std::size_t>(y - 1) * width;
        std::int32_t* out = destination.data() + static_cast<std::size_t>(y - 1) * width;
        for (std::size_t x = 0; x < width; ++x) {
            const std::int32_t v = in[x];
            if (v < 0) {
                out[x] = v;
                continue;
            }
            const std::size_t c = std::clamp(x, static_cast<std::size_t>(hx), centres + static_cast<std::size_t>(hx) - 1) -
                                  static_cast<std::size_t>(hx);
            out[x] = box_count[c] > 0 ? rounded_mean(box_sum[c] / box_count[c]) : excluded_mark;
        }
    }
}

}  // namespace qem::detector
