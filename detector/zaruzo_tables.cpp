// Shell statistics of the background, the ABS image, and the box smoothing with running sums.
#include "detector/zaruzo_tables.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "detector/ice_rings.hpp"
#include "detector/init_pixels.hpp"
#include "detector/resolution_map.hpp"
#include "formats/correction_grid.hpp"
#include "toolkit/error.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/threads.hpp"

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
    if (mean >= 0.0 && mean < 2147483647.0) {
        // The fraction of a non-negative double is exact, so this is std::round without the call.
        const std::int64_t whole = static_cast<std::int64_t>(mean);
        return static_cast<std::int32_t>(whole + (mean - static_cast<double>(whole) >= 0.5));
    }
    const double r = std::round(mean);
    if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// NINT of 0 <= v < 2^31 (std::lround, halves away from zero): the fraction is exact.
std::int32_t rounded_non_negative(float v)
{
    if (!(v >= 0.0f)) return 0;  // as std::lround's NaN, cut to 32 bits
    const std::int32_t whole = static_cast<std::int32_t>(v);
    return whole + (v - static_cast<float>(whole) >= 0.5f);
}

// The shell of shells_across shells of equal width in sin(theta) of a pixel at sin(theta) `st`
// (from the resolution map), or 0 when the pixel takes no part: outside the detector plane or
// the resolution window.
std::int32_t shell_of(float st, float wavelength, const resolution_window& window, std::int32_t shells_across)
{
    if (st < 0) return 0;
    if (!window.accepts(2.0f * st / wavelength)) return 0;
    return std::clamp(rounded_non_negative(static_cast<float>(shells_across) * st), std::int32_t{1}, shells_across);
}

// Per-thread sums and pixel counts of the shells (of every shell and sector, for the profile),
// and the range of sin(theta) of the accepted pixels.
struct alignas(64) shell_tables {
    std::vector<std::int64_t> sum, count;
    float sin_min = 1.0f, sin_max = 0.0f;
    explicit shell_tables(std::size_t n) : sum(n, 0), count(n, 0) {}
};

// Calls visit(t, i, st, sector, v) for every pixel of every window of `map` whose `background`
// value v is not negative, t being the calling thread's tables; the rows of a window are shared
// among the threads. The tables are integer sums, so the per-thread tables add up to the same
// totals in any order; returns them added.
template <class Visit>
shell_tables visit_windows(const pixel_resolution_map& map, std::span<const std::int32_t> background,
                           std::size_t table_size, Visit visit)
{
    // Each thread sets up its own tables, and so first touches their pages.
    std::vector<shell_tables> partial(static_cast<std::size_t>(threads::max_threads()), shell_tables(0));
    threads::first_exception failure;
#pragma omp parallel for schedule(static, 1)
    for (std::size_t t = 0; t < partial.size(); ++t) {
        try {
            partial[t] = shell_tables(table_size);
        } catch (...) {
            failure.capture();
        }
    }
    failure.rethrow();
    for (const pixel_resolution_map::window& w : map.windows) {
        const std::size_t width = w.width();
#pragma omp parallel for schedule(static)
        for (std::int32_t y = w.y1; y <= w.y2; ++y) {
            shell_tables& t = partial[static_cast<std::size_t>(threads::thread_index())];
            const std::size_t row = static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(map.nx);
            const std::size_t in_window = static_cast<std::size_t>(y - w.y1) * width;
            for (std::int32_t x = w.x1; x <= w.x2; ++x) {
                const std::size_t i = row + static_cast<std::size_t>(x - 1);
                const std::size_t j = in_window + static_cast<std::size_t>(x - w.x1);
                visit(t, i, w.sin_theta[j], w.sector[j], background[i]);
            }
        }
    }
    // The integer sums of the threads added entry by entry, the entries shared among them.
    shell_tables& total = partial[0];
    const std::int64_t entries = static_cast<std::int64_t>(table_size);
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < entries; ++k)
        for (std::size_t t = 1; t < partial.size(); ++t) {
            total.sum[static_cast<std::size_t>(k)] += partial[t].sum[static_cast<std::size_t>(k)];
            total.count[static_cast<std::size_t>(k)] += partial[t].count[static_cast<std::size_t>(k)];
        }
    for (std::size_t t = 1; t < partial.size(); ++t) {
        total.sin_min = std::min(total.sin_min, partial[t].sin_min);
        total.sin_max = std::max(total.sin_max, partial[t].sin_max);
    }
    return std::move(total);
}

}  // namespace

std::int32_t smoothing_half_width(float pixel_mm)
{
    const float h = std::round(2.5f / pixel_mm);
    if (!(h > 3.0f)) return 3;  // also for a pixel size that gives no finite width
    return h > 25.0f ? 25 : static_cast<std::int32_t>(h);
}

std::int32_t strip_half_width(std::int32_t half_width)
{
    return std::max(2, (half_width + 2) / 4);
}

formats::resolution_limits make_abs_table(const pixel_resolution_map& map, const resolution_window& window,
                                          std::span<const std::int32_t> background, std::span<std::int32_t> abs_image,
                                          std::span<float> levels)
{
    const std::int32_t nx = map.nx;
    const std::size_t n = pixel_count(map.nx, map.ny);
    QEM_CHECK(background.size() >= n && abs_image.size() >= n && (levels.empty() || levels.size() >= n),
              "ASSERTION #1 IN CORTBL");
    // Pixels that no window reaches, or that a window does not accept, stay excluded.
    const std::int64_t count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < count; ++k) {
        abs_image[static_cast<std::size_t>(k)] = excluded_mark;
        if (!levels.empty()) levels[static_cast<std::size_t>(k)] = -1.0f;
    }
    if (!map.defined || n == 0) return {0.0f, 1.0f};

    const float wavelength = map.wavelength;
    const std::size_t shells = static_cast<std::size_t>(nx) + 1;
    const shell_tables total = visit_windows(
        map, background, shells, [&](shell_tables& t, std::size_t i, float st, std::uint8_t, std::int32_t v) {
            abs_image[i] = excluded_mark;
            if (v < 0) return;
            const std::int32_t shell = shell_of(st, wavelength, window, nx);
            if (shell == 0) return;
            abs_image[i] = shell;
            t.sin_min = std::min(t.sin_min, st);
            t.sin_max = std::max(t.sin_max, st);
            t.sum[static_cast<std::size_t>(shell)] += v;
            ++t.count[static_cast<std::size_t>(shell)];
        });

    // The means are those of sums kept in double precision in pixel order: the same numbers
    // while every sum stays below 2^53 (the partial sums of non-negative values never exceed
    // the total). A shell beyond that is summed again in that order.
    std::vector<double> shell_mean(shells, 0.0);
    bool any_rounded = false;
    for (std::size_t k = 1; k < shells; ++k) {
        shell_mean[k] = static_cast<double>(total.sum[k]);
        any_rounded = any_rounded || total.sum[k] > (std::int64_t{1} << 53);
    }
    if (any_rounded) {
        std::fill(shell_mean.begin(), shell_mean.end(), 0.0);
        for (const pixel_resolution_map::window& w : map.windows) {
            const std::size_t width = w.width();
            for (std::int32_t y = w.y1; y <= w.y2; ++y)
                for (std::int32_t x = w.x1; x <= w.x2; ++x) {
                    const std::int32_t v = background[pixel_index(x, y, nx)];
                    const std::size_t j =
                        static_cast<std::size_t>(y - w.y1) * width + static_cast<std::size_t>(x - w.x1);
                    const std::int32_t shell = v < 0 ? 0 : shell_of(w.sin_theta[j], wavelength, window, nx);
                    if (shell != 0) shell_mean[static_cast<std::size_t>(shell)] += static_cast<double>(v);
                }
        }
    }

    // Shell means; a shell with one pixel keeps that pixel's value, an empty one 0.
    for (std::size_t k = 1; k < shells; ++k)
        if (total.count[k] > 1) shell_mean[k] /= static_cast<double>(total.count[k]);

    const float sin_min = total.sin_min, sin_max = total.sin_max;
    const formats::resolution_limits range{1.0f / std::max(2.0f * sin_min / wavelength, 0.0005f),
                                           1.0f / std::max(2.0f * sin_max / wavelength, 0.0005f)};

#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < count; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        const std::int32_t v = background[i], shell = abs_image[i];
        if (v < 0 || shell <= 0) continue;
        const float mean = static_cast<float>(shell_mean[static_cast<std::size_t>(shell)]);
        if (!levels.empty()) levels[i] = mean;
        if (mean < 1.0f) {
            abs_image[i] = 10000;
            continue;
        }
        const float ratio = static_cast<float>(v) * 10000.0f / mean;
        abs_image[i] = ratio >= 2147483647.0f ? std::numeric_limits<std::int32_t>::max() : rounded_non_negative(ratio);
    }
    return range;
}

background_profile fine_shell_profile(const pixel_resolution_map& map, const resolution_window& window,
                                      std::span<const std::int32_t> background)
{
    background_profile profile;
    const std::size_t n = pixel_count(map.nx, map.ny);
    QEM_CHECK(background.size() >= n, "ASSERTION #2 IN CORTBL");
    if (!map.defined || n == 0) return profile;

    const std::int32_t fine_nx = profile_shells_per_shell * map.nx;
    const std::size_t fine_shells = static_cast<std::size_t>(fine_nx) + 1;
    const float wavelength = map.wavelength;
    profile.pixel_shell.assign(n, 0);
    const shell_tables total =
        visit_windows(map, background, fine_shells * profile_sectors,
                      [&](shell_tables& t, std::size_t i, float st, std::uint8_t sector, std::int32_t v) {
                          // The pixels of the ABS table, in their finer shell.
                          if (v < 0 || shell_of(st, wavelength, window, map.nx) == 0) return;
                          const std::size_t f = static_cast<std::size_t>(std::clamp(
                              rounded_non_negative(static_cast<float>(fine_nx) * st), std::int32_t{1}, fine_nx));
                          const std::size_t fs = f * profile_sectors + sector;
                          t.sum[fs] += v;
                          ++t.count[fs];
                          profile.pixel_shell[i] = static_cast<std::int32_t>(f);
                      });

    profile.q_step = 2.0 / (static_cast<double>(wavelength) * static_cast<double>(fine_nx));
    // Each shell's level is the lower quartile of its sectors' means: a ring is as bright all
    // around, while the reflections left in the frames' background raise some sectors, at low
    // background and on a small detector up to half of them.
    profile.mean.assign(fine_shells, 0.0);
    profile.count.assign(fine_shells, 0);
    profile.sector_mean.assign(fine_shells * profile_sectors, -1.0);
    std::vector<double> sector_means;
    for (std::size_t k = 1; k < fine_shells; ++k) {
        sector_means.clear();
        std::int64_t pixels = 0;
        for (std::size_t j = 0; j < static_cast<std::size_t>(profile_sectors); ++j) {
            const std::size_t fs = k * profile_sectors + j;
            if (total.count[fs] < min_sector_pixels) continue;
            profile.sector_mean[fs] = static_cast<double>(total.sum[fs]) / static_cast<double>(total.count[fs]);
            sector_means.push_back(profile.sector_mean[fs]);
            pixels += total.count[fs];
        }
        if (sector_means.size() < min_profile_sectors) continue;
        profile.mean[k] = toolkit::quantile(sector_means, 0.25, toolkit::quantile_rank::of_count_less_one);
        profile.count[k] = pixels;
    }
    return profile;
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
    // `box_count` add up the 2hy+1 rows of the current centre row. The values are integers
    // and every sum stays far below 2^53, so the sums are exact: the image is cut into bands of
    // rows, each with a ring of its own, and the bands are smoothed in parallel.
    const std::size_t centres = static_cast<std::size_t>(nx - 2 * hx);
    const std::size_t ring_rows = static_cast<std::size_t>(2 * hy + 1);
    const std::size_t width = static_cast<std::size_t>(nx);
    const std::size_t span_x = static_cast<std::size_t>(2 * hx + 1);

    // A smoothing in place reads a copy, as the bands would otherwise overwrite each other's rows.
    std::vector<std::int32_t> copy;
    const std::int32_t* src = source.data();
    if (source.data() == destination.data()) {
        copy.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
        src = copy.data();
    }

    const std::int32_t bands = std::max(1, std::min(threads::max_threads(), ny));
    threads::first_exception failure;
#pragma omp parallel for schedule(static)
    for (std::int32_t band = 0; band < bands; ++band) {
        const std::int32_t first = 1 + static_cast<std::int32_t>(std::int64_t{ny} * band / bands);
        const std::int32_t last = static_cast<std::int32_t>(std::int64_t{ny} * (band + 1) / bands);
        std::vector<double> ring_sum, box_sum;
        std::vector<std::int32_t> ring_count, box_count;
        try {
            ring_sum.resize(ring_rows * centres);
            box_sum.assign(centres, 0.0);
            ring_count.resize(ring_rows * centres);
            box_count.assign(centres, 0);
        } catch (...) {
            failure.capture();
            continue;
        }

        // Sums row y (1-based) of the source into its ring slot and adds it to the box.
        auto add_row = [&](std::int32_t y) {
            const std::int32_t* row = src + static_cast<std::size_t>(y - 1) * width;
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

        std::int32_t centre_row = std::clamp(first, hy + 1, ny - hy);
        for (std::int32_t y = centre_row - hy; y <= centre_row + hy; ++y) add_row(y);
        for (std::int32_t y = first; y <= last; ++y) {
            const std::int32_t cy = std::clamp(y, hy + 1, ny - hy);
            while (centre_row < cy) {
                ++centre_row;
                remove_row(centre_row - hy - 1);
                add_row(centre_row + hy);
            }
            const std::int32_t* in = src + static_cast<std::size_t>(y - 1) * width;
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
    failure.rethrow();
}

std::vector<std::uint8_t> find_shaded_strips(std::int32_t sx, std::int32_t sy, std::int32_t nx, std::int32_t ny,
                                             float low, std::span<const std::int32_t> background,
                                             std::span<const std::int32_t> ratios)
{
    const std::size_t n = pixel_count(nx, ny);
    QEM_CHECK(sx >= 0 && sy >= 0 && background.size() >= n && ratios.size() >= n, "ASSERTION #1 IN STRIPS");
    // Four tables, each set whole (by the smoothing or a parallel pass) before it is read, and
    // no smoothing in place, which would copy its source.
    const auto table = [n] { return std::unique_ptr<std::int32_t[]>(new std::int32_t[n]); };
    const std::unique_ptr<std::int32_t[]> tables[4] = {table(), table(), table(), table()};
    const std::span<std::int32_t> strip(tables[0].get(), n), excluded(tables[1].get(), n), near(tables[2].get(), n),
        spread(tables[3].get(), n);
    smooth(sx, sy, nx, ny, ratios, strip);

    // The excluded pixels within the narrow box: a mark of 2^20 on each of them and 0 elsewhere
    // smooth to a positive mean wherever the box reaches one (for any box up to 1448 x 1448).
    // The pixels found are spread the same way.
    constexpr std::int32_t mark = 1 << 20;
    const std::int64_t count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < count; ++k)
        excluded[static_cast<std::size_t>(k)] = background[static_cast<std::size_t>(k)] < 0 ? mark : 0;
    smooth(sx, sy, nx, ny, excluded, near);
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < count; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        const bool found = near[i] == 0 && ratios[i] >= 0 && strip[i] >= 0 && static_cast<float>(strip[i]) < low;
        strip[i] = found ? mark : 0;
    }
    // Where a strip crosses a module gap, its untested pixels next to the gap go with the strip
    // found beyond them.
    const std::span<std::int32_t> wide = excluded;  // no longer needed
    smooth(std::max(1, sx / 2), std::max(1, sy / 2), nx, ny, strip, spread);
    smooth(sx, sy, nx, ny, strip, wide);

    std::vector<std::uint8_t> marks(n);
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < count; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        marks[i] = spread[i] > 0 || (near[i] > 0 && wide[i] > 0);
    }
    return marks;
}

namespace {

// Box sums of the (2s+1) x (2s+1) boxes of one row, from running column sums over its rows: the
// w column sums hold rows y - s .. y + s; `row_sum` receives the box sum of every column.
void box_row(const double* column, std::size_t w, std::int32_t s, std::vector<double>& prefix,
             std::vector<double>& row_sum)
{
    prefix[0] = 0.0;
    for (std::size_t x = 0; x < w; ++x) prefix[x + 1] = prefix[x] + column[x];
    const std::size_t us = static_cast<std::size_t>(s);
    for (std::size_t x = 0; x < w; ++x) {
        const std::size_t a = x >= us ? x - us : 0, b = std::min(w, x + us + 1);
        row_sum[x] = prefix[b] - prefix[a];
    }
}

// Closes the gaps of up to `gap` pixels that a reflection in the frames cuts into a shade: a
// tested pixel between two pixels found, along a row, a column or a diagonal, is found with the
// spread of the nearer one.
void close_shade_gaps(std::int32_t nx, std::int32_t ny, std::int32_t gap, const std::uint8_t* tested,
                      std::vector<std::uint8_t>& found)
{
    static const std::int32_t steps[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    const std::vector<std::uint8_t> first = found;
    for (std::int32_t y = 1; y <= ny; ++y)
        for (std::int32_t x = 1; x <= nx; ++x) {
            const std::uint8_t spread = first[pixel_index(x, y, nx)];
            if (spread == 0) continue;
            for (const auto& d : steps) {
                // The next pixel found along the step, beyond at least one that is not.
                std::int32_t k = 1;
                for (; k <= gap + 1; ++k) {
                    const std::int32_t xx = x + k * d[0], yy = y + k * d[1];
                    if (xx < 1 || xx > nx || yy < 1 || yy > ny || first[pixel_index(xx, yy, nx)] != 0) break;
                }
                const std::int32_t xe = x + k * d[0], ye = y + k * d[1];
                if (k == 1 || k > gap + 1 || xe < 1 || xe > nx || ye < 1 || ye > ny) continue;
                const std::uint8_t other = first[pixel_index(xe, ye, nx)];
                for (std::int32_t j = 1; j < k; ++j) {
                    const std::size_t i = pixel_index(x + j * d[0], y + j * d[1], nx);
                    if (tested[i]) found[i] = std::max(found[i], std::min(spread, other));
                }
            }
        }
}

}  // namespace

std::vector<std::uint8_t> find_shade_in_frames(std::int32_t nx, std::int32_t ny, std::span<const std::int32_t> half_widths,
                                               float low, const shade_evidence& evidence)
{
    const std::size_t n = pixel_count(nx, ny);
    std::vector<std::uint8_t> marks(n, 0);
    const pooled_frames* pooled = evidence.frames;
    if (n == 0 || !pooled || pooled->frames < 1) return marks;
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    QEM_CHECK(pooled->sum.size() >= n && evidence.level.size() >= n && evidence.dark.size() >= grid.size() &&
                  evidence.gain.size() >= grid.size(),
              "ASSERTION #1 IN SHADE");

    // Photons observed and expected at every pixel that takes part (0 and 0 elsewhere). The
    // arrays are left unset here and set whole by the threads, which first touch their pages.
    const std::unique_ptr<float[]> observed(new float[n]), expected(new float[n]);
    const std::unique_ptr<std::uint8_t[]> tested(new std::uint8_t[n]);
    const double frames = pooled->frames;
#pragma omp parallel for schedule(static)
    for (std::int32_t y = 1; y <= ny; ++y)
        for (std::int32_t x = 1; x <= nx; ++x) {
            const std::size_t i = pixel_index(x, y, nx), g = grid.index_of(x, y);
            const std::int32_t v = pooled->sum[i], gain = evidence.gain[g];
            const float level = evidence.level[i];
            observed[i] = expected[i] = 0.0f;
            tested[i] = 0;
            if (v < 0 || gain <= 0 || !(level >= 0.0f)) continue;
            const double per_photon = gain / 1000.0;
            observed[i] = static_cast<float>(std::max(0.0, (v - frames * evidence.dark[g]) / per_photon));
            expected[i] = static_cast<float>(frames * level / 1000.0 / per_photon);
            tested[i] = 1;
        }

    // Per box size, the rows in order with running column sums; the pixels found go in `found`
    // with the spread of their box. Each column's sums run down the rows as one sequence, so
    // the columns are shared among the threads, a block of rows at a time, and the column sums
    // of every row of the block kept; the rows of the block are then tested in parallel.
    const std::size_t w = static_cast<std::size_t>(nx);
    constexpr std::int32_t block_rows = 128;
    constexpr std::size_t block_columns = 256;
    const std::size_t column_blocks = (w + block_columns - 1) / block_columns;
    std::vector<std::uint8_t> found(n, 0);
    std::vector<double> col_o(w), col_e(w);
    std::vector<double> rows_o(static_cast<std::size_t>(std::min(block_rows, ny)) * w),
        rows_e(static_cast<std::size_t>(std::min(block_rows, ny)) * w);
    threads::first_exception failure;
    for (const std::int32_t s : half_widths) {
        if (s < 0) continue;
        const std::int32_t spread = std::max(2, s / 2);
        std::fill(col_o.begin(), col_o.end(), 0.0);
        std::fill(col_e.begin(), col_e.end(), 0.0);
        // Adds row y (1-based) with `sign` to the column sums of columns [x1, x2).
        const auto add_row = [&](std::int32_t y, double sign, std::size_t x1, std::size_t x2) {
            if (y < 1 || y > ny) return;
            const float* o = &observed[pixel_index(1, y, nx)];
            const float* e = &expected[pixel_index(1, y, nx)];
            for (std::size_t x = x1; x < x2; ++x) {
                col_o[x] += sign * o[x];
                col_e[x] += sign * e[x];
            }
        };
        for (std::int32_t y = 1 - s; y < 1 + s; ++y) add_row(y, 1.0, 0, w);
        for (std::int32_t y0 = 1; y0 <= ny; y0 += block_rows) {
            const std::int32_t y1 = std::min(ny, y0 + block_rows - 1);
#pragma omp parallel
            {
#pragma omp for schedule(static)
                for (std::size_t c = 0; c < column_blocks; ++c) {
                    const std::size_t x1 = c * block_columns, x2 = std::min(w, x1 + block_columns);
                    for (std::int32_t y = y0; y <= y1; ++y) {
                        add_row(y + s, 1.0, x1, x2);
                        add_row(y - s - 1, -1.0, x1, x2);
                        const std::size_t kept = static_cast<std::size_t>(y - y0) * w;
                        std::copy(col_o.begin() + static_cast<std::ptrdiff_t>(x1),
                                  col_o.begin() + static_cast<std::ptrdiff_t>(x2),
                                  rows_o.begin() + static_cast<std::ptrdiff_t>(kept + x1));
                        std::copy(col_e.begin() + static_cast<std::ptrdiff_t>(x1),
                                  col_e.begin() + static_cast<std::ptrdiff_t>(x2),
                                  rows_e.begin() + static_cast<std::ptrdiff_t>(kept + x1));
                    }
                }
                std::vector<double> prefix, box_o, box_e;
                try {
                    prefix.resize(w + 1);
                    box_o.resize(w);
                    box_e.resize(w);
                } catch (...) {
                    failure.capture();
                }
                const bool ready = box_e.size() == w;
#pragma omp for schedule(static)
                for (std::int32_t y = y0; y <= y1; ++y) {
                    if (!ready) continue;
                    const std::size_t kept = static_cast<std::size_t>(y - y0) * w;
                    box_row(rows_o.data() + kept, w, s, prefix, box_o);
                    box_row(rows_e.data() + kept, w, s, prefix, box_e);
                    const std::size_t row = pixel_index(1, y, nx);
                    for (std::size_t x = 0; x < w; ++x) {
                        if (!tested[row + x]) continue;
                        const double e = box_e[x], o = std::max(0.0, box_o[x]);
                        if (e > 0.0 && o < low * e && 2.0 * (std::sqrt(e) - std::sqrt(o + 1.0)) >= shade_significance)
                            found[row + x] = static_cast<std::uint8_t>(std::max<std::int32_t>(found[row + x], spread));
                    }
                }
            }
            failure.rethrow();
        }
    }
    close_shade_gaps(nx, ny, shade_gap, tested.get(), found);
    for (std::int32_t y = 1; y <= ny; ++y)
        for (std::int32_t x = 1; x <= nx; ++x) {
            const std::int32_t d = found[pixel_index(x, y, nx)];
            if (d == 0) continue;
            for (std::int32_t yy = std::max(1, y - d); yy <= std::min(ny, y + d); ++yy)
                for (std::int32_t xx = std::max(1, x - d); xx <= std::min(nx, x + d); ++xx) marks[pixel_index(xx, yy, nx)] = 1;
        }
    return marks;
}

}  // namespace qem::detector
