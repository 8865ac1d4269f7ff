// Strong-pixel classification of one frame.
//
// The window pass keeps, per column of a segment, the sums of the rows that the window spans
// (count n, sum S of dark-corrected values and sum Q of their squares, in 64-bit integers); a
// prefix sum along the row then gives every window sum with one subtraction, so the pass costs
// a constant number of operations per pixel whatever the window size.
#include "spots/strong_pixels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "toolkit/error.hpp"

namespace qem::spots {

namespace {

// Rounds to the nearest integer, halves away from zero. The half is added in double
// precision, where it is exact for every float, so that 0.49999997 does not round up.
std::int64_t nint64(float v)
{
    if (!(std::fabs(v) < 9.0e15f)) return v < 0.0f ? -(std::int64_t{1} << 53) : (std::int64_t{1} << 53);
    const double d = v;
    return static_cast<std::int64_t>(d < 0.0 ? d - 0.5 : d + 0.5);
}

// The variance test of a window centre as the classification defines it: the window's
// sample variance against f times the variance that counting statistics allow (gain times
// mean), in single precision after the exact integer sums.
bool window_test(float g, std::int64_t n, std::int64_t s, std::int64_t q, float f)
{
    const float expected = (g * static_cast<float>(s) / static_cast<float>(n)) * f;
    const float observed = static_cast<float>(q * n - s * s) / static_cast<float>((n - 1) * n);
    return expected < observed;
}

// The values of one row of a grid table, expanded to the pixels x1..x2 of a segment. The row
// is rebuilt only when the grid row changes, that is every fourth pixel row.
template <typename T>
class expanded_row {
public:
    const T* get(std::span<const T> table, std::int32_t grid_row, std::int32_t grid_width,
                 std::span<const std::int32_t> column_grid, std::vector<T>& buffer)
    {
        if (grid_row != grid_row_) {
            const T* src = table.data() + static_cast<std::int64_t>(grid_row) * grid_width;
            for (std::size_t i = 0; i < column_grid.size(); ++i) buffer[i] = src[column_grid[i]];
            grid_row_ = grid_row;
        }
        return buffer.data();
    }

private:
    std::int32_t grid_row_ = -1;
};

struct pass_setup {
    const std::int32_t* image;
    std::span<const std::int32_t> dark;
    std::span<const float> gain;
    std::int32_t nx, gw, nbx, nby;
    std::int64_t wy;
    float f;
};

// The flagged pixels: their index and grid point.
void flag(std::int8_t* cls, std::vector<markpix_workspace::flagged_pixel>& flagged, std::int64_t k, std::int32_t gp)
{
    if (cls[k] != pixel_class::background) return;
    cls[k] = pixel_class::signal;
    flagged.push_back({static_cast<std::int32_t>(k), gp});
}

// The window pass of one segment in 64-bit integer sums, for any pixel values.
void window_pass_general(const pass_setup& p, const segment_window& seg, std::int8_t* cls, markpix_workspace& work)
{
    const std::int32_t x1 = seg[0], x2 = seg[1], y1 = seg[2], y2 = seg[3];
    const std::size_t w = static_cast<std::size_t>(x2 - x1 + 1);
    const std::span<const std::int32_t> cgrid(work.column_grid.data() + (x1 - 1), w);
    work.col_n.assign(w, 0);
    work.col_s.assign(w, 0);
    work.col_q.assign(w, 0);
    work.prefix_n.resize(w + 1);
    work.prefix_s.resize(w + 1);
    work.prefix_q.resize(w + 1);
    work.dark_row_a.resize(w);
    work.dark_row_b.resize(w);
    work.dark_row_c.resize(w);
    work.gain_row.resize(w);
    std::int64_t* cn = work.col_n.data();
    std::int64_t* cs = work.col_s.data();
    std::int64_t* cq = work.col_q.data();
    expanded_row<std::int32_t> entering, leaving, centre_dark;
    expanded_row<float> centre_gain;
    const std::int32_t nbx = p.nbx;

    for (std::int32_t y = y1; y <= y2; ++y) {
        {
            const std::int32_t* row = p.image + static_cast<std::int64_t>(y - 1) * p.nx + (x1 - 1);
            const std::int32_t* dr = entering.get(p.dark, (y - 2) / 4, p.gw, cgrid, work.dark_row_a);
            for (std::size_t i = 0; i < w; ++i) {
                const std::int32_t v = row[i];
                const std::int64_t d = static_cast<std::int64_t>(v) - dr[i];
                const bool usable = v >= 0 && d >= 0;
                cn[i] += usable ? 1 : 0;
                cs[i] += usable ? d : 0;
                cq[i] += usable ? d * d : 0;
            }
        }
        if (y - p.wy >= y1) {
            const std::int32_t yl = static_cast<std::int32_t>(y - p.wy);
            const std::int32_t* row = p.image + static_cast<std::int64_t>(yl - 1) * p.nx + (x1 - 1);
            const std::int32_t* dr = leaving.get(p.dark, (yl - 2) / 4, p.gw, cgrid, work.dark_row_b);
            for (std::size_t i = 0; i < w; ++i) {
                const std::int32_t v = row[i];
                const std::int64_t d = static_cast<std::int64_t>(v) - dr[i];
                const bool usable = v >= 0 && d >= 0;
                cn[i] -= usable ? 1 : 0;
                cs[i] -= usable ? d : 0;
                cq[i] -= usable ? d * d : 0;
            }
        }
        if (y < y1 + p.nby) continue;

        const std::int32_t cy = y - p.nby;
        std::int64_t* pn = work.prefix_n.data();
        std::int64_t* ps = work.prefix_s.data();
        std::int64_t* pq = work.prefix_q.data();
        pn[0] = ps[0] = pq[0] = 0;
        for (std::size_t i = 0; i < w; ++i) {
            pn[i + 1] = pn[i] + cn[i];
            ps[i + 1] = ps[i] + cs[i];
            pq[i + 1] = pq[i] + cq[i];
        }
        const std::int32_t gy = (cy - 2) / 4;
        const std::int32_t* dc = centre_dark.get(p.dark, gy, p.gw, cgrid, work.dark_row_c);
        const float* gc = centre_gain.get(p.gain, gy, p.gw, cgrid, work.gain_row);
        const std::int64_t row_start = static_cast<std::int64_t>(cy - 1) * p.nx + (x1 - 1);
        const std::int64_t centres = static_cast<std::int64_t>(w) - nbx;
        for (std::int64_t ci = 0; ci < centres; ++ci) {
            const std::int64_t k = row_start + ci;
            const std::int32_t v = p.image[k];
            if (v < 0 || static_cast<std::int64_t>(v) - dc[ci] <= 0) continue;
            const std::int64_t lo = ci > nbx ? ci - nbx : 0;
            const std::int64_t hi = ci + nbx + 1;
            const std::int64_t n = pn[hi] - pn[lo];
            if (n < 3 || !(gc[ci] > 0.0f)) continue;
            if (window_test(gc[ci], n, ps[hi] - ps[lo], pq[hi] - pq[lo], p.f))
                flag(cls, work.flagged, k, cgrid[static_cast<std::size_t>(ci)] + p.gw * gy);
        }
    }
}

// The sum of squares of the usable dark-corrected values of the window of centre (cx, cy), for
// the rare windows whose 32-bit sums cannot hold it.
std::int64_t window_squares(const pass_setup& p, const segment_window& seg, std::int32_t cx, std::int32_t cy)
{
    std::int64_t q = 0;
    for (std::int32_t y = std::max(seg[2], cy - p.nby); y <= cy + p.nby; ++y)
        for (std::int32_t x = std::max(seg[0], cx - p.nbx); x <= cx + p.nbx; ++x) {
            const std::int32_t v = p.image[static_cast<std::int64_t>(y - 1) * p.nx + (x - 1)];
            const std::int64_t d = static_cast<std::int64_t>(v) - p.dark[static_cast<std::size_t>(grid_point(x, y, p.gw))];
            if (v >= 0 && d >= 0) q += d * d;
        }
    return q;
}

// The window pass of one segment for frames whose dark current is not negative and whose
// window sums of values stay below 2^31. Count, sum and sum of squares are kept per column in
// 32 bits; the square sums may wrap, but a window whose sum is below 2^16 has a sum of squares
// below 2^32 (the values are not negative), so its wrapped difference is exact. A vectorised
// pre-test in single precision, with a bound on its rounding far wider than the rounding of
// the test itself, settles nearly every window; the rest (and the windows of larger sums, whose
// squares are summed anew) are decided by the test itself. The loops have no branches, so that
// they vectorise.
void window_pass_fast(const pass_setup& p, const segment_window& seg, std::int8_t* cls, markpix_workspace& work)
{
    const std::int32_t x1 = seg[0], x2 = seg[1], y1 = seg[2], y2 = seg[3];
    const std::size_t w = static_cast<std::size_t>(x2 - x1 + 1);
    const std::size_t nbx = static_cast<std::size_t>(p.nbx);
    const std::size_t span = 2 * nbx + 1;
    const std::span<const std::int32_t> cgrid(work.column_grid.data() + (x1 - 1), w);
    // Column sums, then their prefix sums along the row behind nbx leading zeros, so that the
    // window of centre i is [i, i + span).
    work.fast_n.assign(w, 0);
    work.fast_s.assign(w, 0);
    work.fast_q.assign(w, 0);
    work.fast_pn.assign(w + 1 + nbx, 0);
    work.fast_ps.assign(w + 1 + nbx, 0);
    work.fast_pq.assign(w + 1 + nbx, 0);
    work.dark_row_a.resize(w);
    work.dark_row_b.resize(w);
    work.dark_row_c.resize(w);
    work.gain_row.resize(w);
    work.gain_factor.resize(w);
    work.codes.resize(w);
    work.code_bytes.assign(w + 8, 0);
    std::uint32_t* cn = work.fast_n.data();
    std::uint32_t* cs = work.fast_s.data();
    std::uint32_t* cq = work.fast_q.data();
    std::uint32_t* pn = work.fast_pn.data() + nbx + 1;
    std::uint32_t* ps = work.fast_ps.data() + nbx + 1;
    std::uint32_t* pq = work.fast_pq.data() + nbx + 1;
    const std::uint32_t* wn = work.fast_pn.data();
    const std::uint32_t* ws = work.fast_ps.data();
    const std::uint32_t* wq = work.fast_pq.data();
    float* gf = work.gain_factor.data();
    float* codes = work.codes.data();
    std::uint8_t* code_bytes = work.code_bytes.data();
    expanded_row<std::int32_t> entering, leaving, centre_dark;
    expanded_row<float> centre_gain;
    std::int32_t gain_factor_row = -1;

    for (std::int32_t y = y1; y <= y2; ++y) {
        {
            const std::int32_t* row = p.image + static_cast<std::int64_t>(y - 1) * p.nx + (x1 - 1);
            const std::int32_t* dr = entering.get(p.dark, (y - 2) / 4, p.gw, cgrid, work.dark_row_a);
#pragma omp simd
            for (std::size_t i = 0; i < w; ++i) {
                const std::int32_t v = row[i], dk = dr[i];
                const std::uint32_t u = static_cast<std::uint32_t>(v >= 0) & static_cast<std::uint32_t>(v >= dk);
                const std::uint32_t d = (static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(dk)) & (0u - u);
                cn[i] += u;
                cs[i] += d;
                cq[i] += d * d;
            }
        }
        if (y - p.wy >= y1) {
            const std::int32_t yl = static_cast<std::int32_t>(y - p.wy);
            const std::int32_t* row = p.image + static_cast<std::int64_t>(yl - 1) * p.nx + (x1 - 1);
            const std::int32_t* dr = leaving.get(p.dark, (yl - 2) / 4, p.gw, cgrid, work.dark_row_b);
#pragma omp simd
            for (std::size_t i = 0; i < w; ++i) {
                const std::int32_t v = row[i], dk = dr[i];
                const std::uint32_t u = static_cast<std::uint32_t>(v >= 0) & static_cast<std::uint32_t>(v >= dk);
                const std::uint32_t d = (static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(dk)) & (0u - u);
                cn[i] -= u;
                cs[i] -= d;
                cq[i] -= d * d;
            }
        }
        if (y < y1 + p.nby) continue;

        const std::int32_t cy = y - p.nby;
        {
            std::uint32_t an = 0, as = 0, aq = 0;
            for (std::size_t i = 0; i < w; ++i) {
                an += cn[i];
                as += cs[i];
                aq += cq[i];
                pn[i] = an;
                ps[i] = as;
                pq[i] = aq;
            }
        }
        const std::int32_t gy = (cy - 2) / 4;
        const std::int32_t* dc = centre_dark.get(p.dark, gy, p.gw, cgrid, work.dark_row_c);
        const float* gc = centre_gain.get(p.gain, gy, p.gw, cgrid, work.gain_row);
        if (gy != gain_factor_row) {
            // No valid gain: a factor of 0 may let the pre-test pass the pixel on, and the test
            // proper then refuses it. (No NaN here: the processing programs trap invalid
            // operations, and vector comparisons with NaN raise them.)
            for (std::size_t i = 0; i < w; ++i) gf[i] = gc[i] > 0.0f ? gc[i] * p.f : 0.0f;
            gain_factor_row = gy;
        }
        const std::size_t centres = w > nbx ? w - nbx : 0;
        // The window is flagged when n Q - S^2 exceeds (n - 1) S g f. With every rounding of
        // the single-precision evaluation below 2^-24 of its operands, a difference beyond the
        // bound is certain, and the test proper (rounding below 4e-7) then agrees with it.
#pragma omp simd
        for (std::size_t i = 0; i < centres; ++i) {
            const float nf = static_cast<float>(static_cast<std::int32_t>(wn[i + span] - wn[i]));
            const float sf = static_cast<float>(static_cast<std::int32_t>(ws[i + span] - ws[i]));
            const float qf = static_cast<float>(static_cast<std::int32_t>(wq[i + span] - wq[i]));
            const float nq = nf * qf, s2 = sf * sf;
            const float variance = nq - s2;
            const float limit = (nf - 1.0f) * sf * gf[i];
            const float bound = 2.0e-6f * (nq + s2) + 2.0e-5f * std::fabs(limit);
            // Below 46341, Q <= S^2 < 2^31 converts exactly; larger sums go to the test itself.
            const float large = sf >= 46341.0f ? 1.0f : 0.0f;
            const float code = (variance > limit + bound ? 1.0f : 0.0f) + (variance >= limit - bound ? 1.0f : 0.0f);
            codes[i] = code * (1.0f - large) + large;
        }
#pragma omp simd
        for (std::size_t i = 0; i < centres; ++i)
            code_bytes[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(codes[i]));

        // 2: flagged for certain; 1: decided by the test itself.
        const std::int32_t* row = p.image + static_cast<std::int64_t>(cy - 1) * p.nx + (x1 - 1);
        const std::int64_t row_start = static_cast<std::int64_t>(cy - 1) * p.nx + (x1 - 1);
        for (std::size_t i0 = 0; i0 < centres; i0 += 8) {
            std::uint64_t word;
            std::memcpy(&word, code_bytes + i0, 8);
            if (word == 0) continue;
            for (std::size_t i = i0; i < i0 + 8 && i < centres; ++i) {
                if (code_bytes[i] == 0) continue;
                const std::int64_t n = static_cast<std::int32_t>(wn[i + span] - wn[i]);
                if (row[i] <= dc[i] || n < 3 || !(gc[i] > 0.0f)) continue;
                if (code_bytes[i] == 1) {
                    const std::int64_t s = static_cast<std::int32_t>(ws[i + span] - ws[i]);
                    const std::int32_t cx = x1 + static_cast<std::int32_t>(i);
                    const std::int64_t q = s < 65536 ? static_cast<std::int64_t>(wq[i + span] - wq[i])
                                                     : window_squares(p, seg, cx, cy);
                    if (!window_test(gc[i], n, s, q, p.f)) continue;
                }
                flag(cls, work.flagged, row_start + static_cast<std::int64_t>(i), cgrid[i] + p.gw * gy);
            }
        }
    }
}

}  // namespace

std::array<std::int16_t, 300> background_limits(float t)
{
    const float q = std::min(0.9999999f, (1.0f + std::erf(t / 1.4142135f)) * 0.5f);
    const double qd = q;
    std::array<std::int16_t, 300> limits{};
    for (int i = 1; i <= 300; ++i) {
        const double lambda = i / 10.0;
        const double p = std::exp(-lambda);
        if (p > qd) {
            limits[i - 1] = 0;
            continue;
        }
        int n = 0;
        double term = p, sum = p;
        do {
            ++n;
            term = term * lambda / n;
            sum += term;
        } while (!(sum > qd) && n != 127);
        limits[i - 1] = static_cast<std::int16_t>(n);
    }
    return limits;
}

markpix_result markpix2(std::int32_t nbx, std::int32_t nby, std::span<const segment_window> segments, std::int32_t nx,
                        std::int32_t ny, std::span<const std::int32_t> image, std::span<const std::int32_t> dark,
                        std::span<const std::int32_t> background, std::span<const float> gain, float t, float cut,
                        std::span<std::int8_t> classes)
{
    markpix_workspace work;
    return markpix2(nbx, nby, segments, nx, ny, image, dark, background, gain, t, cut, classes, work);
}

markpix_result markpix2(std::int32_t nbx, std::int32_t nby, std::span<const segment_window> segments, std::int32_t nx,
                        std::int32_t ny, std::span<const std::int32_t> image, std::span<const std::int32_t> dark,
                        std::span<const std::int32_t> background, std::span<const float> gain, float t, float cut,
                        std::span<std::int8_t> classes, markpix_workspace& work)
{
    markpix_result result;
    if (nx < 1 || ny < 1) return result;
    const std::int64_t npix = static_cast<std::int64_t>(nx) * ny;
    const std::int32_t gw = grid_extent(nx);
    const std::int64_t grid_points = static_cast<std::int64_t>(gw) * grid_extent(ny);
    QEM_CHECK(static_cast<std::int64_t>(image.size()) >= npix && static_cast<std::int64_t>(background.size()) >= npix &&
                  static_cast<std::int64_t>(classes.size()) >= npix &&
                  static_cast<std::int64_t>(dark.size()) >= grid_points &&
                  static_cast<std::int64_t>(gain.size()) >= grid_points,
              "PROGRAMMING ERROR IN \"MARKPIX2\"");

    const auto limits = background_limits(t);

    // Untrusted pixels, and the sums of image and background over all trusted pixels; the
    // pixels that the window pass flags are taken out of the sums afterwards.
    const std::int32_t* img = image.data();
    const std::int32_t* bkg = background.data();
    std::int8_t* cls = classes.data();
    static_assert(pixel_class::untrusted == -3 && pixel_class::background == 0);
    std::int64_t image_sum = 0, background_sum = 0;
    std::int32_t maximum = 0;
#pragma omp simd reduction(+ : image_sum, background_sum) reduction(max : maximum)
    for (std::int64_t k = 0; k < npix; ++k) {
        const std::int32_t v = img[k];
        const std::int32_t trusted = ~(v >> 31);  // all ones for v >= 0
        cls[k] = static_cast<std::int8_t>((v >> 31) & -3);
        image_sum += static_cast<std::int64_t>(v & trusted);
        background_sum += static_cast<std::int64_t>(bkg[k] & trusted);
        maximum = std::max(maximum, v);
    }

    const std::int64_t wx = 2 * static_cast<std::int64_t>(nbx) + 1;
    const std::int64_t wy = 2 * static_cast<std::int64_t>(nby) + 1;
    if (wx < 1 || wy < 1 || wx > nx || wy > ny) return result;
    const float f = 1.0f + t * std::sqrt(4.0f / static_cast<float>(wx * wy - 1));

    work.column_grid.resize(static_cast<std::size_t>(nx));
    for (std::int32_t x = 1; x <= nx; ++x) work.column_grid[static_cast<std::size_t>(x - 1)] = (x - 2) / 4;
    work.flagged.clear();

    // The fast pass needs a dark current that is not negative (so that value minus dark
    // cannot overflow) and window sums of values below 2^31.
    std::int32_t minimum_dark = 0;
    for (std::int64_t i = 0; i < grid_points; ++i) minimum_dark = std::min(minimum_dark, dark[static_cast<std::size_t>(i)]);
    const bool fast = minimum_dark >= 0 && static_cast<double>(wx * wy) * static_cast<double>(maximum) < 2147483648.0;

    const pass_setup setup{img, dark, gain, nx, gw, nbx, nby, wy, f};
    for (const segment_window& seg : segments) {
        // Bounds outside the frame cannot be scanned; the part inside it is.
        const segment_window inside = {std::max(seg[0], 1), std::min(seg[1], nx), std::max(seg[2], 1), std::min(seg[3], ny)};
        if (inside[0] > inside[1] || inside[2] > inside[3]) continue;
        if (fast)
            window_pass_fast(setup, inside, cls, work);
        else
            window_pass_general(setup, inside, cls, work);
    }

    for (const auto& fp : work.flagged) {
        image_sum -= img[fp.index];
        background_sum -= bkg[fp.index];
    }
    if (background_sum > 0) result.scale = static_cast<float>(image_sum) / static_cast<float>(background_sum);
    const float scale = result.scale;

    // Poisson decision for the flagged pixels.
    for (const auto& fp : work.flagged) {
        const std::int32_t k = fp.index, gp = fp.grid_point;
        const float g = gain[static_cast<std::size_t>(gp)];
        const std::int32_t v = img[k];
        const float e = static_cast<float>(bkg[k]) * scale;
        if (v < 0 || e < 0.0f || !(g > 0.0f)) {
            cls[k] = pixel_class::untrusted;
            continue;
        }
        const float expected = e / g;
        const float observed = static_cast<float>(static_cast<std::int64_t>(v) - dark[static_cast<std::size_t>(gp)]) / g;
        const std::int64_t i = std::max<std::int64_t>(1, nint64(10.0f * expected));
        const std::int64_t limit = i <= 300 ? std::max<std::int64_t>(1, limits[static_cast<std::size_t>(i - 1)])
                                            : nint64(expected + t * std::sqrt(expected));
        if (nint64(observed) <= limit) {
            cls[k] = pixel_class::background;
            ++result.returned;
            continue;
        }
        if (observed - expected > 0.0f && observed > 0.0f) {
            const float significance = (observed - expected) / std::sqrt(observed);
            if (significance > cut) {
                cls[k] = static_cast<std::int8_t>(nint64(std::min(127.0f, 10.0f * significance)));
                ++result.strong;
                continue;
            }
        }
        cls[k] = pixel_class::signal;
    }
    return result;
}

}  // namespace qem::spots
