// The geometry that brings a reciprocal-lattice vector into diffraction, and the per-image
// estimate of the reflecting range from the offsets of the strong reflections.
#include "integration/spot_shape.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "toolkit/sorting.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::matrix3;
using toolkit::vec3;

// Beyond this argument erf is taken as +-1 and its derivative as 0.
constexpr float erf_cutoff = 3.5f;
// Below this half-width (in units of the rocking curve) the image is treated as a slice
// through the Gaussian itself rather than an integral over it.
constexpr float narrow_image = 0.05f;
// The likelihood search tries sigma = k * sigma_step for k = 1 .. max_trials.
constexpr float sigma_step = 0.05f;
constexpr int max_trials = 30;
constexpr int max_passes = 5;
// Images narrower than this (degrees) are fine-sliced.
constexpr float fine_slicing_width = 0.2f;
// A reflection whose squared offset reaches this many times its expected variance is rejected.
constexpr float outlier_ratio = 12.0f;
// Of a fine-sliced image at least nine tenths of the reflections are kept; further ones as
// long as they stay within this many times the mean square of those kept.
constexpr float fine_outlier_ratio = 12.0f;

using toolkit::column;
using toolkit::dot;

struct bounded_erf {
    float value;
    float derivative;  // with respect to sigma
    bool saturated;
};

// erf(f) and its derivative with respect to sigma, for an argument f proportional to
// 1/sigma; g = 2 / (sqrt(pi) sigma).
bounded_erf erf_term(float f, float g)
{
    if (std::fabs(f) < erf_cutoff) return {std::erf(f), -g * f * std::exp(-f * f), false};
    return {f < 0 ? -1.0f : 1.0f, 0.0f, true};
}

// The maximum-likelihood sigma of the reflections not rejected so far: the zero of the
// derivative on a grid of trial values, or the last value before the likelihood stops
// rising. Nothing when no reflection is used.
std::optional<float> likelihood_sigma(std::span<const float> delta, std::span<const float> zeta, float dphi)
{
    float sigma_p = sigma_step;
    log_likelihood p = reflecting_range_likelihood(delta, zeta, dphi, sigma_p);
    if (p.used == 0) return std::nullopt;
    float sigma_c = 2 * sigma_step;
    log_likelihood c = reflecting_range_likelihood(delta, zeta, dphi, sigma_c);
    int tried = 2;
    const auto climbing = [&] { return p.derivative * c.derivative > 0 && c.value > p.value; };
    while (climbing() && tried < max_trials) {
        sigma_p = sigma_c;
        p = c;
        ++tried;
        sigma_c = static_cast<float>(tried) * sigma_step;
        c = reflecting_range_likelihood(delta, zeta, dphi, sigma_c);
    }
    if (p.derivative * c.derivative < 0)
        return sigma_p - (sigma_c - sigma_p) * p.derivative / (c.derivative - p.derivative);
    // Still climbing when the grid ran out: its last value.
    if (climbing()) return sigma_c;
    return sigma_p;
}

// Marks (zeta made negative) and counts the reflections too far from the image for sigma.
std::int32_t reject_outliers(std::span<const float> delta, std::span<float> zeta, float dphi, float sigma)
{
    const float slice_variance = dphi * dphi / 12;
    std::int32_t rejected = 0;
    for (std::size_t i = 0; i < delta.size(); ++i) {
        if (!(zeta[i] > 0)) continue;
        const float spread = sigma / zeta[i];
        if (delta[i] * delta[i] / (spread * spread + slice_variance) >= outlier_ratio) {
            zeta[i] = -zeta[i];
            ++rejected;
        }
    }
    return rejected;
}

// Fine slicing: each recorded reflection lies within its rocking curve of the sphere, so the
// angular distances themselves sample it; the largest ones are trimmed.
reflecting_range fine_sliced(std::span<float> delta, std::span<const float> zeta)
{
    for (std::size_t i = 0; i < delta.size(); ++i) {
        const float epsilon = delta[i] * zeta[i];
        delta[i] = epsilon * epsilon;
    }
    toolkit::sort_by_signed_key(1.0f, delta);
    const std::size_t n = delta.size();
    std::size_t m = std::max<std::size_t>(1, 9 * n / 10);
    double sum = 0;
    for (std::size_t i = 0; i < m; ++i) sum += delta[i];
    while (m < n && static_cast<double>(m) * delta[m] <= fine_outlier_ratio * sum) {
        sum += delta[m];
        ++m;
    }
    return {static_cast<float>(std::sqrt(sum / static_cast<double>(m))), static_cast<std::int32_t>(n - m)};
}

}  // namespace

laue_solution rotate_in_plane_onto_ewald_sphere(const vec3& s0, const vec3& x)
{
    double g = 0, o = 0, r = 0;
    for (int i = 0; i < 3; ++i) {
        g += static_cast<double>(x[i]) * x[i];
        o += static_cast<double>(s0[i]) * s0[i];
        r += static_cast<double>(x[i]) * s0[i];
    }
    if (g <= 0) return {s0, 0.0f};
    double t = g * o - r * r;
    const double room = o - g / 4;
    if (t <= 0 || room <= 0) return {s0, no_laue_solution};

    // x' = t x - q S0 with |x'| = |x| and |S0 + x'| = |S0|.
    t = std::sqrt(room * g / t);
    const double q = (g / 2 + r * t) / o;
    laue_solution out;
    for (int i = 0; i < 3; ++i) out.s[i] = static_cast<float>((1 - q) * s0[i] + t * x[i]);
    const double cos_turn = t - q * r / g;
    double epsilon = 57.2957795 * std::asin(std::sqrt(std::max(0.0, 1 - cos_turn * cos_turn)));
    if (g + 2 * r < 0) epsilon = -epsilon;
    out.epsilon = static_cast<float>(epsilon);
    return out;
}

rotation_solution spindle_rotation_onto_ewald_sphere(const matrix3& frame, const vec3& s0, const vec3& x)
{
    const vec3 e2 = column(frame, 0), e1 = column(frame, 1), e3 = column(frame, 2);
    const float u = dot(e1, x), v = dot(e2, x), m = dot(e3, x);
    const float w = v * v + m * m;
    const float a = u * u + w;
    const float t = dot(s0, e3), s1 = dot(s0, e1), s2 = dot(s0, e2);
    const float s0_sq = s2 * s2 + s1 * s1 + t * t;

    rotation_solution out;
    if (t == 0 || a / 4 >= s0_sq || a <= 1e-6f) return out;
    // On the sphere 2 S0.x' + |x'|^2 = 0 fixes the e3 component; the rotation keeps u and w.
    const float g = -(s1 * u + a / 2) / t;
    const float room = w - g * g;
    if (room <= 0) return out;
    const float b = v < 0 ? -std::sqrt(room) : std::sqrt(room);

    out.psi = 57.29578f * std::atan2(m * b - v * g, m * g + v * b);
    out.zeta = std::fabs(t * b) / std::sqrt(a * (s0_sq - a / 4));
    for (int i = 0; i < 3; ++i) out.s[i] = s0[i] + u * e1[i] + g * e3[i] + b * e2[i];
    out.status = 0;
    return out;
}

log_likelihood reflecting_range_likelihood(std::span<const float> delta, std::span<const float> zeta, float dphi,
                                           float sigma)
{
    if (delta.empty() || dphi <= 0 || sigma <= 0) return {};
    const float g = 1.1283792f / sigma;
    const float gaussian_norm = 0.5f * std::log(6.2831853f * sigma * sigma);
    double sum_l = 0, sum_d = 0;
    std::int32_t used = 0;
    for (std::size_t i = 0; i < delta.size(); ++i) {
        if (!(zeta[i] > 0)) continue;
        // The rocking curve in units of sqrt(2) sigma / zeta: centre at d, image from -e to e.
        const float c = zeta[i] / (1.414214f * sigma);
        const float d = std::fabs(delta[i] * c);
        const float e = 0.5f * dphi * c;
        const bounded_erf lo = erf_term(d - e, g);
        const bounded_erf hi = erf_term(d + e, g);
        if (lo.saturated && hi.saturated) continue;
        if (e < narrow_image) {
            sum_l += -d * d - gaussian_norm;
            sum_d += (2 * d * d - 1) / sigma;
        } else {
            const float inside = hi.value - lo.value;
            if (inside <= 0) continue;
            sum_l += std::log(inside / (2 * dphi));
            sum_d += (hi.derivative - lo.derivative) / inside;
        }
        ++used;
    }
    if (used == 0) return {};
    return {static_cast<float>(sum_l / used), static_cast<float>(sum_d / used), used};
}

reflecting_range mosaicity(float dphi, std::span<float> delta, std::span<float> zeta)
{
    if (delta.empty() || dphi < 0) return {};
    if (dphi < fine_slicing_width) return fine_sliced(delta, zeta);

    reflecting_range out;
    for (int pass = 0; pass < max_passes; ++pass) {
        const std::optional<float> sigma = likelihood_sigma(delta, zeta, dphi);
        if (!sigma) break;
        out.sigma = *sigma;
        const std::int32_t rejected = reject_outliers(delta, zeta, dphi, out.sigma);
        out.rejected += rejected;
        if (rejected == 0) break;
    }
    return out;
}

}  // namespace qem::integration
