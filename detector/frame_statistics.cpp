// Gain and background statistics of one frame: box sums by running sums over the pixels of
// each segment (one pass whatever the box size), the per-segment outlier rejection of gains,
// and the moving-box mean that fills points without a background.
#include "detector/frame_statistics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>
#include <vector>

#include "detector/trusted_mask.hpp"
#include "formats/correction_grid.hpp"
#include "frames/frame_image.hpp"
#include "toolkit/error.hpp"
#include "toolkit/threads.hpp"

namespace qem::detector {

namespace {

// Running column sums of w, w*d and w*d^2 over the rows of a box, and the terms w and w*d of
// the last 2 NBY + 1 rows (a ring, row y in slot y mod (2 NBY + 1)) that leave the sums again.
// D holds d = value - dark current: 64 bits in general, 32 bits when no dark current is
// negative (then every d fits), which lets the row update run on vector lanes.
template <class D>
struct column_sums {
    std::vector<std::int32_t> s0;
    std::vector<std::int64_t> s1;
    std::vector<double> s2;
    std::vector<std::int32_t> ring_w;
    std::vector<D> ring_d;
    std::vector<std::int32_t> dark;  // dark current of each column of the current row
    // Per grid point with a gain: the box's pixels and its sum of d, which tell how far counting
    // noise alone spreads the gain of such a box.
    std::vector<float> box_pixels, box_sum;

    column_sums(std::size_t n, std::size_t rows, std::size_t points)
        : s0(n), s1(n), s2(n), ring_w(n * rows), ring_d(n * rows), dark(n), box_pixels(points), box_sum(points)
    {
    }
    void clear(std::size_t n, std::size_t rows)
    {
        std::fill_n(s0.begin(), n, 0);
        std::fill_n(s1.begin(), n, 0);
        std::fill_n(s2.begin(), n, 0.0);
        std::fill_n(ring_w.begin(), n * rows, 0);
        std::fill_n(ring_d.begin(), n * rows, D{0});
    }
};

// Replaces, in the sums, the row that held ring slot `slot` by the row `row` (null: a row beyond
// the segment, which contributes nothing). A negative (marked) value, like a value below its
// dark current, does not count: a box beside a module gap holds only the pixels that record. With a filter, a value below the minimum or
// untrusted in the mask row counts as marked. Returns the largest d of the new row.
template <class D>
D replace_row(column_sums<D>& c, std::size_t slot, const std::int32_t* row, const std::int8_t* mask_row,
              std::int32_t lowest, std::size_t n)
{
    using U = std::make_unsigned_t<D>;
    std::int32_t* __restrict rw = &c.ring_w[slot * n];
    D* __restrict rd = &c.ring_d[slot * n];
    std::int32_t* __restrict s0 = c.s0.data();
    std::int64_t* __restrict s1 = c.s1.data();
    double* __restrict s2 = c.s2.data();
    const std::int32_t* __restrict dark = c.dark.data();
    const std::int32_t* __restrict values = row;
    const std::int8_t* __restrict mask = mask_row;
    const auto update = [&](std::size_t j, std::int32_t v) {
        // Without branches: a negative value, or one below its dark current, gives d = 0, w = 0.
        D d = static_cast<D>(static_cast<U>(v) - static_cast<U>(dark[j]));
        const std::int32_t w = static_cast<std::int32_t>(v >= 0) & static_cast<std::int32_t>(d >= 0);
        d &= -static_cast<D>(w);
        const std::int32_t wo = rw[j];
        const D dold = rd[j];
        rw[j] = w;
        rd[j] = d;
        s0[j] += w - wo;
        s1[j] += static_cast<std::int64_t>(d) - static_cast<std::int64_t>(dold);
        const double dn = static_cast<double>(d), dp = static_cast<double>(dold);
        s2[j] += dn * dn - dp * dp;
        return d;
    };
    D largest = 0;
    if (values && mask) {
#pragma omp simd reduction(max : largest)
        for (std::size_t j = 0; j < n; ++j) {
            const std::int32_t v = values[j];
            const std::int32_t rejected = static_cast<std::int32_t>(v < lowest) | static_cast<std::int32_t>(mask[j] == untrusted_mark);
            const D d = update(j, rejected ? frames::untrusted_pixel : v);
            largest = d > largest ? d : largest;
        }
    } else if (values) {
#pragma omp simd reduction(max : largest)
        for (std::size_t j = 0; j < n; ++j) {
            const D d = update(j, values[j]);
            largest = d > largest ? d : largest;
        }
    } else {
#pragma omp simd
        for (std::size_t j = 0; j < n; ++j) {
            const D dold = rd[j];
            s0[j] -= rw[j];
            s1[j] -= static_cast<std::int64_t>(dold);
            const double dp = static_cast<double>(dold);
            s2[j] += 0.0 - dp * dp;
            rw[j] = 0;
            rd[j] = D{0};
        }
    }
    return largest;
}

// The box sums of one segment, the estimates at its representative pixels and its outlier
// rule; `work` holds the segment's accepted gains.
template <class D>
void segment_estimates(column_sums<D>& cols, const segment_window& s, std::int32_t nx, std::int32_t ny,
                       std::int32_t nbx, std::int32_t nby, std::span<const std::int32_t> frame,
                       std::span<const std::int32_t> blank, const pixel_filter* filter, std::span<float> gain,
                       std::span<float> bkg, std::span<float> work)
{
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    const std::size_t ring_rows = 2 * static_cast<std::size_t>(nby) + 1;
    const std::int32_t x1 = std::max(s[0], 1), x2 = std::min(s[1], nx);
    const std::int32_t y1 = std::max(s[2], 1), y2 = std::min(s[3], ny);
    if (x1 > x2 || y1 > y2) return;
    const std::size_t width = static_cast<std::size_t>(x2 - x1 + 1);
    cols.clear(width, ring_rows);
    std::size_t accepted = 0;
    // The largest d of the segment so far, and the pixels of a box plus one column (the most
    // that a running window holds before its oldest column leaves).
    D largest = 0;
    const double box_pixels = (2.0 * nbx + 2.0) * (2.0 * nby + 1.0);

    // Sweep rows y1 .. y2 + NBY: the column sums hold rows max(y1, y - 2 NBY) .. min(y, y2),
    // so they belong to the boxes centred on row y - NBY.
    std::int32_t dark_row = -1;
    for (std::int32_t y = y1; y <= y2 + nby; ++y) {
        const std::int32_t* row = nullptr;
        const std::int8_t* mask_row = nullptr;
        if (y <= y2) {
            row = &frame[pixel_index(x1, y, nx)];
            if (filter) mask_row = &filter->mask[pixel_index(x1, y, nx)];
            if (grid.row_of(y) != dark_row) {
                dark_row = grid.row_of(y);
                for (std::size_t j = 0; j < width; ++j)
                    cols.dark[j] = blank[grid.index_of(x1 + static_cast<std::int32_t>(j), y)];
            }
        }
        largest = std::max(largest, replace_row(cols, static_cast<std::size_t>(y - y1) % ring_rows, row, mask_row,
                                                filter ? filter->minimum : 0, width));
        const std::int32_t cy = y - nby;
        if (cy < y1 || cy % 4 != 0) continue;

        const std::size_t row_points = static_cast<std::size_t>(cy / 4 - 1) * static_cast<std::size_t>(grid.width);
        const auto estimate = [&](std::int32_t cx, std::int64_t s0, std::int64_t s1, double s2) {
            if (s1 < 0 || s0 <= 2) return;
            const std::size_t p = row_points + static_cast<std::size_t>(cx / 4 - 1);
            // A box of recording pixels that holds no count is dark (the shadow of a beamstop,
            // or a frame of a few photons): its background is 0, its gain unknown.
            if (s1 == 0) {
                bkg[p] = 0.0f;
                return;
            }
            const double S0 = static_cast<double>(s0), S1 = static_cast<double>(s1);
            const double m = S1 / S0;
            const double v = (s2 / S0 - m * m) * S0 / (S0 - 1.0);
            const float g = static_cast<float>(v / m);
            if (!(g > 0.0f)) return;
            gain[p] = g;
            bkg[p] = static_cast<float>(m);
            cols.box_pixels[p] = static_cast<float>(S0);
            cols.box_sum[p] = static_cast<float>(S1);
            work[accepted++] = g;
        };

        // While every d so far keeps every column sum and every box sum of d^2 below 2^53, all
        // the sums are exact integers and the box of each representative column may be added
        // up on its own; otherwise a running window of 2 NBX + 1 column sums moves along the
        // row, centred on column x1 + j - NBX.
        const double d = static_cast<double>(largest);
        if (d * d * box_pixels < 0x1p52) {
            for (std::int32_t cx = (x1 + 3) / 4 * 4; cx <= x2; cx += 4) {
                const std::size_t ja = static_cast<std::size_t>(std::max(cx - nbx, x1) - x1);
                const std::size_t jb = static_cast<std::size_t>(std::min(cx + nbx, x2) - x1);
                std::int64_t s0 = 0, s1 = 0;
                double s2 = 0.0;
                for (std::size_t j = ja; j <= jb; ++j) {
                    s0 += cols.s0[j];
                    s1 += cols.s1[j];
                    s2 += cols.s2[j];
                }
                estimate(cx, s0, s1, s2);
            }
            continue;
        }
        std::int64_t s0 = 0, s1 = 0;
        double s2 = 0.0;
        const std::size_t span_x = 2 * static_cast<std::size_t>(nbx) + 1;
        for (std::size_t j = 0; j < width + static_cast<std::size_t>(nbx); ++j) {
            if (j < width) {
                s0 += cols.s0[j];
                s1 += cols.s1[j];
                s2 += cols.s2[j];
            }
            if (j >= span_x) {
                s0 -= cols.s0[j - span_x];
                s1 -= cols.s1[j - span_x];
                s2 -= cols.s2[j - span_x];
            }
            if (j < static_cast<std::size_t>(nbx)) continue;
            const std::int32_t cx = x1 + static_cast<std::int32_t>(j) - nbx;
            if (cx % 4 == 0) estimate(cx, s0, s1, s2);
        }
    }
    if (accepted == 0) return;

    // Outliers of this segment: gains at or above median + 2.5 * 1.4826 * MAD, or, where the
    // box held so few photons that counting noise alone spreads its gain further, 2.5 times
    // that spread. The relative variance of a Poisson sample's variance over n pixels of mean
    // lambda is 2 / (n - 1) + 1 / (n lambda), n lambda being the photons of the box (its sum
    // over the gain). Of a few photons the gains take a few discrete values, and the MAD can be
    // 0 while half of the boxes lie above the median.
    const std::span<float> list(work.data(), accepted);
    const std::int64_t k = (static_cast<std::int64_t>(accepted) + 1) / 2;
    const float med = kth_smallest_non_negative(list, k);
    if (!(med > 0.0f)) return;
    for (float& e : list) e = std::fabs(e - med);
    const float mad = kth_smallest_non_negative(list, k);
    const float spread = 2.5f * 1.4826f * mad;
    for (std::int32_t cy = (y1 + 3) / 4 * 4; cy <= y2; cy += 4) {
        const std::size_t row_points = static_cast<std::size_t>(cy / 4 - 1) * static_cast<std::size_t>(grid.width);
        for (std::int32_t cx = (x1 + 3) / 4 * 4; cx <= x2; cx += 4) {
            const std::size_t p = row_points + static_cast<std::size_t>(cx / 4 - 1);
            if (gain[p] <= 0.0f) {
                // A dark box keeps its background of 0.
                gain[p] = med;
                if (bkg[p] != 0.0f) bkg[p] = no_value;
                continue;
            }
            const float noise = 2.5f * med *
                                std::sqrt(2.0f / (cols.box_pixels[p] - 1.0f) + med / cols.box_sum[p]);
            if (gain[p] >= med + std::max(spread, noise)) {
                gain[p] = med;
                bkg[p] = no_value;
            }
        }
    }
}

// The mean of the column sums c - bx .. c + bx (within 0 .. w - 1), added in that order, or
// `none` when they hold no value.
float box_mean(const std::vector<double>& sum, const std::vector<std::int32_t>& count, std::int32_t c, std::int32_t bx,
               std::int32_t w, float none)
{
    const std::int32_t ca = std::max(c - bx, 0), cb = std::min(c + bx, w - 1);
    double s = 0.0;
    std::int32_t n = 0;
    for (std::int32_t cc = ca; cc <= cb; ++cc) {
        s += sum[static_cast<std::size_t>(cc)];
        n += count[static_cast<std::size_t>(cc)];
    }
    return n == 0 ? none : static_cast<float>(s / static_cast<double>(n));
}

// The moving-box mean of smooth_table at the points of `table` that have no value (-1), written
// into `out` there; the same sums in the same order as smooth_table, formed only for the columns
// that a missing point's box reaches.
void smooth_missing(std::int32_t nbx, std::int32_t nby, std::int32_t w, std::int32_t h, std::span<const float> table,
                    std::span<float> out)
{
    const std::int32_t bx = std::min(nbx, w), by = std::min(nby, h);
    const std::size_t uw = static_cast<std::size_t>(w);
    std::vector<double> sum(uw);
    std::vector<std::int32_t> count(uw);
    std::vector<char> needed(uw);
    for (std::int32_t r = 0; r < h; ++r) {
        const float* row = &table[static_cast<std::size_t>(r) * uw];
        std::fill(needed.begin(), needed.end(), 0);
        bool any = false;
        for (std::int32_t c = 0; c < w; ++c)
            if (row[c] == no_value) {
                any = true;
                std::fill(needed.begin() + std::max(c - bx, 0), needed.begin() + std::min(c + bx, w - 1) + 1, 1);
            }
        if (!any) continue;
        const std::int32_t ra = std::max(r - by, 0), rb = std::min(r + by, h - 1);
        for (std::size_t c = 0; c < uw; ++c) {
            if (!needed[c]) continue;
            double s = 0.0;
            std::int32_t n = 0;
            for (std::int32_t rr = ra; rr <= rb; ++rr) {
                const float v = table[static_cast<std::size_t>(rr) * uw + c];
                if (v >= 0.0f) {
                    s += v;
                    ++n;
                }
            }
            sum[c] = s;
            count[c] = n;
        }
        for (std::int32_t c = 0; c < w; ++c) {
            if (row[c] != no_value) continue;
            out[static_cast<std::size_t>(r) * uw + static_cast<std::size_t>(c)] = box_mean(sum, count, c, bx, w, row[c]);
        }
    }
}

}  // namespace

float kth_smallest_non_negative(std::span<const float> values, std::int64_t k)
{
    QEM_CHECK(k >= 1 && static_cast<std::size_t>(k) <= values.size(), "ASSERTION FAILED IN THE GAIN MEDIAN");
    // The bit patterns of non-negative floats ascend with their values: select on the high
    // half of the pattern, then on the low half among the values of the chosen high half.
    std::vector<std::uint32_t> count(65536, 0);
    for (float v : values) ++count[std::bit_cast<std::uint32_t>(v) >> 16];
    std::uint32_t high = 0;
    std::int64_t rest = k;
    while (rest > count[high]) rest -= count[high++];
    std::fill(count.begin(), count.end(), 0);
    for (float v : values) {
        const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
        if (b >> 16 == high) ++count[b & 0xFFFFu];
    }
    std::uint32_t low = 0;
    while (rest > count[low]) rest -= count[low++];
    return std::bit_cast<float>(high << 16 | low);
}

void estimate_gain_background(std::span<const segment_window> segments, std::int32_t nx, std::int32_t ny,
                              std::int32_t nbx, std::int32_t nby, std::span<const std::int32_t> frame,
                              std::span<const std::int32_t> blank, std::span<float> gain, std::span<float> bkg,
                              std::span<float> work, const pixel_filter* filter)
{
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    const std::size_t np = grid.size();
    const std::size_t npix = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    QEM_CHECK(nx >= 1 && ny >= 1 && frame.size() >= npix && blank.size() >= np && gain.size() >= np &&
                  bkg.size() >= np && work.size() >= np && (!filter || filter->mask.size() >= npix),
              "ASSERTION FAILED IN GAINBKG1");
    std::fill_n(gain.begin(), np, no_value);
    std::fill_n(bkg.begin(), np, no_value);
    if (nbx < 0 || nby < 0 || nx < 2 * nbx + 1 || ny < 2 * nby + 1) return;

    const std::size_t ring_rows = 2 * static_cast<std::size_t>(nby) + 1;
    if (std::all_of(blank.begin(), blank.begin() + static_cast<std::ptrdiff_t>(np), [](std::int32_t v) { return v >= 0; })) {
        column_sums<std::int32_t> cols(static_cast<std::size_t>(nx), ring_rows, np);
        for (const segment_window& s : segments)
            segment_estimates(cols, s, nx, ny, nbx, nby, frame, blank, filter, gain, bkg, work);
    } else {
        column_sums<std::int64_t> cols(static_cast<std::size_t>(nx), ring_rows, np);
        for (const segment_window& s : segments)
            segment_estimates(cols, s, nx, ny, nbx, nby, frame, blank, filter, gain, bkg, work);
    }

    smooth_missing(nbx, nby, grid.width, grid.height, bkg, work);
    for (std::size_t p = 0; p < np; ++p)
        if (bkg[p] == no_value) bkg[p] = work[p];
}

void smooth_table(std::int32_t nbx, std::int32_t nby, std::int32_t w, std::int32_t h, std::span<const float> in,
                  std::span<float> out)
{
    if (w < 1 || h < 1) return;
    const std::size_t np = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    QEM_CHECK(in.size() >= np && out.size() >= np && nbx >= 0 && nby >= 0, "ASSERTION FAILED IN FSMOOTH");
    const std::int32_t bx = std::min(nbx, w), by = std::min(nby, h);
    const std::size_t uw = static_cast<std::size_t>(w);

    // Per output row: the column sums over its 2 NBY + 1 rows, then 2 NBX + 1 of them along the
    // row. Only additions, so a box of one value gives that value back exactly. Every row is
    // computed on its own, so the rows may be shared among threads.
    threads::first_exception failure;
#pragma omp parallel
    {
        std::vector<double> sum;
        std::vector<std::int32_t> count;
        bool ready = false;
        try {
            sum.resize(uw);
            count.resize(uw);
            ready = true;
        } catch (...) {
            failure.capture();
        }
#pragma omp for schedule(static)
        for (std::int32_t r = 0; r < h; ++r) {
            if (!ready) continue;
            std::fill(sum.begin(), sum.end(), 0.0);
            std::fill(count.begin(), count.end(), 0);
            const std::int32_t ra = std::max(r - by, 0), rb = std::min(r + by, h - 1);
            for (std::int32_t rr = ra; rr <= rb; ++rr) {
                const float* row = &in[static_cast<std::size_t>(rr) * uw];
                for (std::size_t c = 0; c < uw; ++c)
                    if (row[c] >= 0.0f) {
                        sum[c] += row[c];
                        ++count[c];
                    }
            }
            const std::size_t row0 = static_cast<std::size_t>(r) * uw;
            for (std::int32_t c = 0; c < w; ++c) {
                const std::size_t p = row0 + static_cast<std::size_t>(c);
                out[p] = box_mean(sum, count, c, bx, w, in[p]);
            }
        }
    }
    failure.rethrow();
}

}  // namespace qem::detector
