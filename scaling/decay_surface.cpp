// Scale and B factor of the image bins of a DECAY grid.
#include "scaling/decay_surface.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qem::scaling {

namespace {

// Fits a scale and a B factor to the resolution points of one image bin and fills the bins that
// could not be fitted from their neighbours. fit_bin_decay models the factor at a point as exp(u -
// b s / 2) and improves u and b by bounded Gauss-Newton steps from the values it is handed. It
// sets `fitted` on success, and fill_unfitted_bins relies on that flag, so it belongs after the
// bins have been fitted.
constexpr int max_steps = 50;
constexpr double largest_log_step = 1.0;   // per Gauss-Newton step
constexpr double largest_b_step = 20.0;    // Angstrom^2 per step
constexpr double largest_log_scale = 9.0;  // factors stay within exp(+-9)
constexpr double largest_exponent = 9.0;   // |B s / 2| at a grid point

}  // namespace

// `d` is both starting point and result; it is written just before the successful return, so a
// failed fit leaves it as it was.
bool fit_bin_decay(std::span<const point_quadratic> points, std::span<const float> ss, bin_decay& d, bool fit_b)
{
    const std::size_t n = std::min(points.size(), ss.size());
    double s_lo = 0, s_hi = 0, s_abs = 0;
    int used = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // The same test must stand in the step loop, or the SS range would describe other points
        // than the ones fitted.
        if (!(points[j].a > 0) || !(points[j].b > 0)) continue;
        s_lo = used == 0 ? ss[j] : std::min<double>(s_lo, ss[j]);
        s_hi = used == 0 ? ss[j] : std::max<double>(s_hi, ss[j]);
        s_abs = std::max(s_abs, std::fabs(static_cast<double>(ss[j])));
        ++used;
    }
    if (used == 0) return false;
    // Points at practically one SS value cannot tell B from the scale, so just the scale is then
    // fitted.
    const bool with_b = fit_b && s_hi - s_lo > 1e-6 * std::max(s_abs, 1e-6);
    // Gauss-Newton on the weighted least squares of g_j against a_j / b_j with weights b_j.
    double u = d.log_scale, b = d.b_factor;
    for (int step = 0; step < max_steps; ++step) {
        double gu = 0, gb = 0, huu = 0, hub = 0, hbb = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const point_quadratic& q = points[j];
            if (!(q.a > 0) || !(q.b > 0)) continue;
            const double s = ss[j];
            const double g = std::exp(std::clamp(u - 0.5 * b * s, -2 * largest_log_scale, 2 * largest_log_scale));
            const double r = q.b * g * g - q.a * g;  // half the derivative by u
            gu += 2 * r;
            // The derivative of g by b is -s g / 2, which turns the 2 r of the u gradient into -s
            // r.
            gb -= s * r;
            const double w = q.b * g * g;
            huu += 2 * w;
            hub -= s * w;
            hbb += 0.5 * s * s * w;
        }
        double du = 0, db = 0;
        const double det = huu * hbb - hub * hub;
        // A determinant that is tiny against huu * hbb means nearly dependent unknowns; the step
        // then falls back to u alone.
        if (with_b && det > 1e-9 * huu * hbb && det > 0) {
            du = -(hbb * gu - hub * gb) / det;
            db = -(huu * gb - hub * gu) / det;
        } else if (huu > 0) {
            // For one point with a = 8, b = 2 and u = 0: r = -6, gu = -12, huu = 4 and du = 3,
            // which is cut to 1 below.
            du = -gu / huu;
        } else {
            break;
        }
        // Steps are cut so that neither change passes its bound.
        const double cut = std::max({1.0, std::fabs(du) / largest_log_step, std::fabs(db) / largest_b_step});
        // Both changes shrink by the same divisor, which keeps the direction: du = 3 and db = 30
        // become 1 and 10.
        du /= cut;
        db /= cut;
        u = std::clamp(u + du, -largest_log_scale, largest_log_scale);
        b += db;
        // Bounds |b s / 2| by 9 at the largest |s|: with s_abs = 0.25, b stays within 72 either
        // way.
        const double b_bound = 2 * largest_exponent / std::max(s_abs, 1e-6);
        b = std::clamp(b, -b_bound, b_bound);
        if (std::fabs(du) < 1e-7 && std::fabs(db) * std::max(s_abs, 1e-6) < 1e-7) break;
    }
    if (!std::isfinite(u) || !std::isfinite(b)) return false;
    d.log_scale = u;
    d.b_factor = b;
    d.fitted = true;
    return true;
}

void fill_unfitted_bins(std::span<bin_decay> bins)
{
    const std::size_t n = bins.size();
    // The flags of filled bins stay false, so interpolated values are not taken as support for
    // later bins.
    std::size_t previous = n;  // the last fitted bin seen; n: none yet
    for (std::size_t i = 0; i < n; ++i) {
        if (bins[i].fitted) {
            previous = i;
            continue;
        }
        std::size_t next = i + 1;
        while (next < n && !bins[next].fitted) ++next;
        if (previous == n && next == n) {
            // With no fitted bin at all the values stand for a factor of 1.
            bins[i].log_scale = 0;
            bins[i].b_factor = 0;
        } else if (previous == n) {
            bins[i].log_scale = bins[next].log_scale;
            bins[i].b_factor = bins[next].b_factor;
        } else if (next == n) {
            bins[i].log_scale = bins[previous].log_scale;
            bins[i].b_factor = bins[previous].b_factor;
        } else {
            // Linear in the logarithm: between fitted bins 2 and 6, bin 3 has t = 0.25 and takes
            // three quarters from bin 2.
            const double t = static_cast<double>(i - previous) / static_cast<double>(next - previous);
            bins[i].log_scale = (1 - t) * bins[previous].log_scale + t * bins[next].log_scale;
            bins[i].b_factor = (1 - t) * bins[previous].b_factor + t * bins[next].b_factor;
        }
    }
}

}  // namespace qem::scaling
