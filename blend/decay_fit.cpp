// The decay fit of one unique reflection: log intensities, common-slope lines and the test of
// the slope.
#include "blend/decay_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "scaling/half_set_statistics.hpp"
#include "toolkit/error.hpp"

namespace qem::blend {

namespace {

// The logarithm of the posterior density of t = ln(J / sigma) for x = I / sigma,
// g(t) = t - (e^t - x)^2 / 2, taken relative to its maximum at t0 = ln u0. Since u0 - x = 1/u0,
// g(t) - g(t0) = (t - t0) - d (d + 2/u0) / 2 with d = e^t - u0: no difference of two large
// squares, so the density stays exact far out on either side of zero.
struct log_posterior {
    double t0 = 0.0, u0 = 1.0;

    double relative(double t) const
    {
        const double d = std::exp(t) - u0;
        return (t - t0) - 0.5 * d * (d + 2.0 / u0);
    }
    // 10 at the maximum, 0 where the density has fallen to exp(-10) of it.
    double level(double t) const { return 10.0 + relative(t); }
};

// False position keeps one end of its bracket, so it creeps towards the limit: some 1500 steps
// at I / sigma = 1000, in proportion to I / sigma beyond. The cap (reached near I / sigma =
// 70000) bounds the time spent on measurements of absurd significance.
constexpr int max_false_position_steps = 100000;

// The point on the side `step` (+1 or -1) of the maximum where the level falls to 0: whole
// steps until the level is no longer positive, then false position on that last bracket until
// the level at the new point is within 0.5 of 0. False when the search cannot get there: the
// new point no longer moves in double precision, or the steps run out.
bool density_limit(const log_posterior& post, double step, double& limit)
{
    double t_pos = post.t0, f_pos = 10.0;
    double t_neg = post.t0 + step, f_neg = post.level(t_neg);
    while (f_neg > 0.0) {
        t_pos = t_neg;
        f_pos = f_neg;
        t_neg += step;
        f_neg = post.level(t_neg);
    }
    for (int i = 0; i < max_false_position_steps; ++i) {
        const double t = t_pos - f_pos * (t_neg - t_pos) / (f_neg - f_pos);
        const double f = post.level(t);
        if (std::fabs(f) < 0.5) {
            limit = t;
            return true;
        }
        if (t == t_pos || t == t_neg) return false;
        if (f > 0.0) {
            t_pos = t;
            f_pos = f;
        } else {
            t_neg = t;
            f_neg = f;
        }
    }
    return false;
}

// Sum of w, and the weighted means of x and y, over one group.
struct group_means {
    float w = 0.0f, x = 0.0f, y = 0.0f;
};

group_means means_of(std::span<const float> w, std::span<const float> x, std::span<const float> y)
{
    group_means m;
    float swx = 0.0f, swy = 0.0f;
    for (std::size_t i = 0; i < w.size(); ++i) {
        m.w += w[i];
        swx += w[i] * x[i];
        swy += w[i] * y[i];
    }
    if (m.w > 0.0f) {
        m.x = swx / m.w;
        m.y = swy / m.w;
    }
    return m;
}

// The number of points of all groups, checked against the arrays that hold them.
std::size_t point_count(std::span<const std::int32_t> counts)
{
    std::size_t n = 0;
    for (const std::int32_t m : counts) {
        QEM_CHECK(m >= 0, "ASSERTION #1 IN ZERO-DOSE GROUPS");
        n += static_cast<std::size_t>(m);
    }
    return n;
}

}  // namespace

log_intensity log_intensity_estimate(float intensity, float sigma)
{
    log_intensity out;
    if (!(sigma > 0.0f) || !std::isfinite(sigma) || !std::isfinite(intensity)) {
        out.y = 0.0f;
        out.sigma_y = -1.0f;
        return out;
    }
    const double s = sigma;
    const double x = static_cast<double>(intensity) / s;
    // u0 = x/2 + sqrt((x/2)^2 + 1), written for negative x without the cancellation.
    const double half = 0.5 * x;
    const double root = std::sqrt(half * half + 1.0);
    const double u0 = half >= 0.0 ? half + root : 1.0 / (root - half);
    const double t0 = std::log(u0);
    const log_posterior post{t0, u0};

    double t_lo = 0.0, t_hi = 0.0;
    if (!density_limit(post, -1.0, t_lo) || !density_limit(post, +1.0, t_hi)) return out;

    // Simpson's rule over 28 steps.
    constexpr int steps = 28;
    const double h = (t_hi - t_lo) / steps;
    std::array<double, steps + 1> weight{};
    double sum_p = 0.0, sum_pt = 0.0;
    for (int k = 0; k <= steps; ++k) {
        const double t = t_lo + k * h;
        const double c = (k == 0 || k == steps) ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0);
        weight[std::size_t(k)] = c * std::exp(post.relative(t));
        sum_p += weight[std::size_t(k)];
        sum_pt += weight[std::size_t(k)] * t;
    }
    const double mean = sum_pt / sum_p;
    double sum_var = 0.0;
    for (int k = 0; k <= steps; ++k) {
        const double d = t_lo + k * h - mean;
        sum_var += weight[std::size_t(k)] * d * d;
    }
    out.y = static_cast<float>(mean + std::log(s));
    out.sigma_y = static_cast<float>(std::sqrt(sum_var / sum_p));
    return out;
}

line_fit fit_common_slope(std::span<const std::int32_t> counts, std::span<const float> w, std::span<const float> x,
                          std::span<const float> y, std::span<float> a, std::span<float> sigma_a)
{
    line_fit fit;
    const std::size_t ng = counts.size();
    const std::size_t n = point_count(counts);
    QEM_CHECK(a.size() >= ng && sigma_a.size() >= ng && w.size() >= n && x.size() >= n && y.size() >= n,
              "ASSERTION #1 IN FITLINES");
    std::fill_n(a.begin(), ng, 0.0f);
    std::fill_n(sigma_a.begin(), ng, 0.0f);

    float sxx = 0.0f, sxy = 0.0f, syy = 0.0f;
    std::size_t first = 0;
    for (std::size_t g = 0; g < ng; ++g) {
        const std::size_t m = static_cast<std::size_t>(counts[g]);
        const group_means mean = means_of(w.subspan(first, m), x.subspan(first, m), y.subspan(first, m));
        if (!(mean.w > 0.0f)) return fit;
        for (std::size_t i = first; i < first + m; ++i) {
            const float dx = x[i] - mean.x, dy = y[i] - mean.y;
            sxx += w[i] * dx * dx;
            sxy += w[i] * dx * dy;
            syy += w[i] * dy * dy;
        }
        first += m;
    }
    const float q = std::sqrt(sxx * syy);
    if (!(q > 0.0f)) return fit;
    fit.nu = static_cast<std::int32_t>(n) - static_cast<std::int32_t>(ng) - 1;
    if (fit.nu < 1) return fit;

    fit.r = std::clamp(sxy / q, -0.9999f, 0.9999f);
    fit.b = sxy / sxx;
    fit.sigma_b = std::sqrt(syy * (1.0f - fit.r * fit.r) / (sxx * static_cast<float>(fit.nu)));
    first = 0;
    for (std::size_t g = 0; g < ng; ++g) {
        const std::size_t m = static_cast<std::size_t>(counts[g]);
        const group_means mean = means_of(w.subspan(first, m), x.subspan(first, m), y.subspan(first, m));
        a[g] = mean.y - fit.b * mean.x;
        const float sx = mean.x * fit.sigma_b;
        sigma_a[g] = std::sqrt(sx * sx + 1.0f / mean.w);
        first += m;
    }
    return fit;
}

decay_test test_decay_slope(float alpha, float b, float r, std::int32_t nu, std::span<const std::int32_t> counts,
                            std::span<const float> x, std::span<const float> intensity, std::span<const float> sigma,
                            std::span<float> f)
{
    decay_test out;
    if (nu < 1 || !(std::fabs(r) < 1.0f) || r == 0.0f) return out;
    const float fnu = static_cast<float>(nu);
    const float t = std::fabs(r * std::sqrt(fnu / (1.0f - r * r)));
    // A probability: the series may come out a rounding above 1 for t far beyond chance.
    out.p = std::max(0.0f, (1.0f - scaling::student_t_probability(nu, t)) / 2.0f);
    if (out.p > alpha) return out;

    const std::size_t n = point_count(counts);
    QEM_CHECK(x.size() >= n && intensity.size() >= n && sigma.size() >= n && f.size() >= n,
              "ASSERTION #1 IN HYPTEST");
    float x_max = 0.0f;
    for (std::size_t i = 0; i < n; ++i) x_max = std::max(x_max, std::fabs(x[i]));
    const float reach = std::fabs(b) * x_max;
    out.s = reach <= 1.0f ? 1.0f : 1.0f / reach;
    const float slope = b * out.s;
    for (std::size_t i = 0; i < n; ++i) f[i] = std::exp(-slope * x[i]);

    std::size_t first = 0;
    for (const std::int32_t count : counts) {
        const std::size_t end = first + static_cast<std::size_t>(count);
        float w0 = 0.0f, wi0 = 0.0f, w1 = 0.0f, wi1 = 0.0f;
        for (std::size_t i = first; i < end; ++i) {
            const float v0 = 1.0f / (sigma[i] * sigma[i]);
            const float sf = sigma[i] * f[i];
            const float v1 = 1.0f / (sf * sf);
            w0 += v0;
            wi0 += intensity[i] * v0;
            w1 += v1;
            wi1 += intensity[i] * f[i] * v1;
        }
        const float mu0 = wi0 / w0, mu1 = wi1 / w1;
        for (std::size_t i = first; i < end; ++i) {
            const float d0 = (intensity[i] - mu0) / sigma[i];
            const float d1 = (intensity[i] * f[i] - mu1) / (sigma[i] * f[i]);
            out.chi0 += d0 * d0;
            out.chi1 += d1 * d1;
        }
        first = end;
    }
    out.flag = out.chi0 / (fnu + 1.0f) > out.chi1 / fnu ? decay_accepted : decay_rejected;
    return out;
}

float family_level(std::vector<float>& p, float alpha)
{
    std::sort(p.begin(), p.end());
    const auto m = static_cast<double>(p.size());
    float level = -1.0f;
    for (std::size_t k = 0; k < p.size(); ++k)
        if (2.0 * static_cast<double>(p[k]) <= static_cast<double>(alpha) * static_cast<double>(k + 1) / m)
            level = p[k];
    return level;
}

}  // namespace qem::blend
