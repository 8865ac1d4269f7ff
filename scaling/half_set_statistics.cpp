// Random half-sets, anomalous half-set terms, expected deviations, possible reflections and
// the significance routines of the data-quality tables.
#include "scaling/half_set_statistics.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace qem::scaling {

namespace {

// Uniform on [0, 1) from the top 24 bits of one draw: exact in single precision and the same
// on every platform (the standard distributions are not).
float uniform01(half_set_generator& generator) { return static_cast<float>(generator() >> 8) * 0x1p-24f; }

struct float_sums {
    float weight = 0.0f, weighted = 0.0f;
};

void weighted_mean_of(std::span<const float> intensities, std::span<const float> sigmas, float& mean, float& sigma)
{
    float_sums s;
    for (std::size_t i = 0; i < intensities.size(); ++i) {
        const float w = 1.0f / (sigmas[i] * sigmas[i]);
        s.weight += w;
        s.weighted += w * intensities[i];
    }
    mean = s.weighted / s.weight;
    sigma = 1.0f / std::sqrt(s.weight);
}

bool usable(friedel_half half, std::int16_t sign, float sigma) { return in_half(half, sign) && sigma > 0.0f; }

// Two-sided 0.1 % critical values of Student's t for 1 to 30 degrees of freedom, four
// significant digits (checked against scipy by tools/gen_half_set_oracle.py).
constexpr std::array<float, 30> t_critical = {
    636.6f, 31.60f, 12.92f, 8.610f, 6.869f, 5.959f, 5.408f, 5.041f, 4.781f, 4.587f,
    4.437f, 4.318f, 4.221f, 4.140f, 4.073f, 4.015f, 3.965f, 3.922f, 3.883f, 3.850f,
    3.819f, 3.792f, 3.768f, 3.745f, 3.725f, 3.707f, 3.690f, 3.674f, 3.659f, 3.646f};

// The most lattice points whose reflections are counted one by one (a cell of 1000 A to 1.6 A).
constexpr double largest_enumeration = 1e9;

}  // namespace

half_set_means random_half_split(friedel_half half, std::span<const std::int16_t> signs,
                                 std::span<const float> intensities, std::span<const float> sigmas,
                                 half_set_generator& generator)
{
    half_set_means out;
    if (intensities.size() < 2) return out;
    std::vector<float> values, errors;
    values.reserve(intensities.size());
    errors.reserve(intensities.size());
    for (std::size_t i = 0; i < intensities.size(); ++i) {
        if (!usable(half, signs[i], sigmas[i])) continue;
        values.push_back(intensities[i]);
        errors.push_back(sigmas[i]);
    }
    const auto v = static_cast<std::int32_t>(values.size());
    out.used = v;
    if (v < 2) return out;
    for (std::int32_t p = 0; p + 1 < v; ++p) {
        const float r = uniform01(generator);
        const auto q = p + static_cast<std::int32_t>(std::lround(r * static_cast<float>(v - p - 1)));
        std::swap(values[p], values[q]);
        std::swap(errors[p], errors[q]);
    }
    const auto h = static_cast<std::size_t>(v / 2);
    const std::span<const float> vs(values), es(errors);
    weighted_mean_of(vs.first(h), es.first(h), out.mean1, out.sigma1);
    weighted_mean_of(vs.subspan(h), es.subspan(h), out.mean2, out.sigma2);
    return out;
}

anomalous_terms anomalous_sums(std::span<const std::int16_t> signs, std::span<const float> intensities,
                               std::span<const float> sigmas, half_set_generator& generator)
{
    anomalous_terms out;
    const half_set_means p = random_half_split(friedel_half::plus, signs, intensities, sigmas, generator);
    const half_set_means m = random_half_split(friedel_half::minus, signs, intensities, sigmas, generator);
    if (p.used < 2 || m.used < 2) return out;

    const float w = 1.0f / (p.sigma1 * p.sigma1 + p.sigma2 * p.sigma2 + m.sigma1 * m.sigma1 + m.sigma2 * m.sigma2 +
                            0.0025f * (p.mean1 * p.mean1 + p.mean2 * p.mean2 + m.mean1 * m.mean1 + m.mean2 * m.mean2));
    // Two pairs of anomalous differences, each pair from disjoint halves.
    const float x1 = p.mean1 - m.mean1, y1 = p.mean2 - m.mean2;
    const float x2 = p.mean1 - m.mean2, y2 = p.mean2 - m.mean1;
    auto& s = out.sums;
    s[0] = double(w) + double(w);
    s[1] = double(w * x1) + double(w * x2);
    s[2] = double(w * y1) + double(w * y2);
    s[3] = double(w * x1 * x1) + double(w * x2 * x2);
    s[4] = double(w * x1 * y1) + double(w * x2 * y2);
    s[5] = double(w * y1 * y1) + double(w * y2 * y2);

    // Amplitudes and their standard deviations from the half-set intensities.
    const float ip = std::max(0.0f, 0.5f * (p.mean1 + p.mean2));
    const float im = std::max(0.0f, 0.5f * (m.mean1 + m.mean2));
    const float sfp = std::sqrt(0.5f * std::sqrt(p.sigma1 * p.sigma1 + p.sigma2 * p.sigma2) + ip) - std::sqrt(ip);
    const float sfm = std::sqrt(0.5f * std::sqrt(m.sigma1 * m.sigma1 + m.sigma2 * m.sigma2) + im) - std::sqrt(im);
    s[6] = std::fabs(std::sqrt(ip) - std::sqrt(im));
    s[7] = std::sqrt(sfp * sfp + sfm * sfm);
    out.formed = true;
    return out;
}

void rest(friedel_half half, std::span<const std::int16_t> signs, std::span<const float> sigmas,
          std::span<float> deviations)
{
    float w = 0.0f;
    for (std::size_t i = 0; i < sigmas.size(); ++i)
        if (usable(half, signs[i], sigmas[i])) w += 1.0f / (sigmas[i] * sigmas[i]);
    // Var(I_j - mean) = (sigma_j - w_j sigma_j / W)^2 + sum over the others of (w_m sigma_m / W)^2:
    // the sum over the others is that over all less the own term, so a class of any
    // multiplicity costs one pass more. The total is held in double: the remainder of a class
    // that one observation dominates is small against it.
    const auto spread = [w](float sigma) { return 1.0f / (w * sigma); };
    double total = 0;
    for (std::size_t m = 0; m < sigmas.size(); ++m)
        if (usable(half, signs[m], sigmas[m])) {
            const float c = spread(sigmas[m]);
            total += double(c * c);
        }
    for (std::size_t j = 0; j < sigmas.size(); ++j) {
        deviations[j] = 0.0f;
        if (!usable(half, signs[j], sigmas[j])) continue;
        const float c = spread(sigmas[j]);
        const float own = sigmas[j] - c;
        const float v = static_cast<float>(double(own * own) + std::max(0.0, total - double(c * c)));
        deviations[j] = std::sqrt(v / 1.570796f);  // mean |x| of a normal deviate: sqrt(2 V / pi)
    }
}

possible_reflections count_possible_reflections(float s_lo, float s_hi,
                                                std::span<const toolkit::symmetry_operator_record> operators,
                                                const toolkit::cell_basis& b)
{
    const auto dot = [&b](int i, int j) { return b[3 * i] * b[3 * j] + b[3 * i + 1] * b[3 * j + 1] + b[3 * i + 2] * b[3 * j + 2]; };
    const float g11 = dot(0, 0), g12 = dot(0, 1), g13 = dot(0, 2), g22 = dot(1, 1), g23 = dot(1, 2), g33 = dot(2, 2);
    const auto metric = [&](float h, float k, float l) {
        return g11 * h * h + g22 * k * k + g33 * l * l + 2.0f * g12 * h * k + 2.0f * g13 * h * l + 2.0f * g23 * k * l;
    };
    possible_reflections out;
    const float d = g22 * g33 - g23 * g23;
    if (d <= 0.0f || s_lo < 0.0f || !std::isfinite(s_hi)) return {-1, 0};
    if (s_lo > s_hi) return out;

    // The enumeration takes time in proportion to the lattice points inside the outer sphere.
    // Beyond what any crystal gives (an absurd index sets the limit) the shell's count is the
    // share of its volume, without centric reflections and systematic absences.
    const double volume = std::fabs(double(b[0]) * (double(b[4]) * b[8] - double(b[5]) * b[7]) -
                                    double(b[1]) * (double(b[3]) * b[8] - double(b[5]) * b[6]) +
                                    double(b[2]) * (double(b[3]) * b[7] - double(b[4]) * b[6]));
    const auto points_within = [volume](float s) { return 4.0 / 3.0 * std::numbers::pi * std::pow(double(s), 1.5) / volume; };
    if (volume > 0 && points_within(s_hi) > largest_enumeration) {
        const double share = (points_within(s_hi) - points_within(s_lo)) /
                             (2.0 * static_cast<double>(std::max<std::size_t>(1, operators.size())));
        out.count = static_cast<std::int32_t>(std::min(share, double(INT32_MAX)));
        return out;
    }

    // The shell is enumerated over h, then the k range of the ellipse at that h, then the l
    // ranges between the outer and inner ellipsoid along the line of that (h, k).
    const float ck = (g23 * g13 - g33 * g12) / d, cl = (g23 * g12 - g22 * g13) / d;
    const float hmax2 = s_hi / metric(1.0f, ck, cl);
    if (hmax2 <= 0.0f) return out;
    const auto hmax = static_cast<std::int32_t>(std::sqrt(hmax2));
    const auto trunc = [](float x) { return static_cast<std::int32_t>(x); };
    // The l bounds round outward-in: truncation toward zero would take in points beyond the
    // outer limit and drop points next to the inner one wherever the line's centre lc is off
    // l = 0, which happens in every oblique cell.
    const auto floor = [](float x) { return static_cast<std::int32_t>(std::floor(x)); };
    const auto ceil = [](float x) { return static_cast<std::int32_t>(std::ceil(x)); };

    const auto count_one = [&](std::int32_t h, std::int32_t k, std::int32_t l) {
        bool centric = false;
        for (const auto& op : operators) {
            const std::int32_t hp = h * op[0] + k * op[4] + l * op[8];
            const std::int32_t kp = h * op[1] + k * op[5] + l * op[9];
            const std::int32_t lp = h * op[2] + k * op[6] + l * op[10];
            const std::int32_t t = h * op[3] + k * op[7] + l * op[11];
            const std::array<std::int32_t, 3> self{h, k, l}, image{hp, kp, lp}, mate{-hp, -kp, -lp};
            if (image > self) return;
            if (image == self && t % 12 != 0) return;
            if (mate > self) return;
            if (mate == self) centric = true;
        }
        ++out.count;
        if (centric) ++out.centric;
    };
    const auto count_range = [&](std::int32_t h, std::int32_t k, std::int32_t l1, std::int32_t l2) {
        if (h == 0 && k == 0 && l1 < 1) l1 = 1;
        for (std::int32_t l = l1; l <= l2; ++l) count_one(h, k, l);
    };

    for (std::int32_t h = 0; h <= hmax; ++h) {
        const float fh = static_cast<float>(h);
        const float hck = fh * ck;
        const float e = g33 * s_hi / d + hck * hck - fh * fh * (g33 * g11 - g13 * g13) / d;
        if (e < 0.0f) continue;
        std::int32_t kmin = trunc(hck - std::sqrt(e));
        const std::int32_t kmax = trunc(hck + std::sqrt(e));
        if (h == 0 && kmin < 1) kmin = 0;
        for (std::int32_t k = kmin; k <= kmax; ++k) {
            const float fk = static_cast<float>(k);
            const float lc = (fh * g13 + fk * g23) / g33;
            const float q = g11 * fh * fh + 2.0f * g12 * fh * fk + g22 * fk * fk;
            const float e_hi = lc * lc - (q - s_hi) / g33;
            if (e_hi < 0.0f) continue;
            const float r_hi = std::sqrt(e_hi);
            const float e_lo = lc * lc - (q - s_lo) / g33;
            if (e_lo >= 0.0f) {
                const float r_lo = std::sqrt(e_lo);
                count_range(h, k, floor(r_lo - lc) + 1, floor(r_hi - lc));
                count_range(h, k, ceil(-(r_hi + lc)), ceil(-(lc + r_lo)) - 1);
            } else {
                count_range(h, k, ceil(-(lc + r_hi)), floor(r_hi - lc));
            }
        }
    }
    return out;
}

float significant_correlation(std::int32_t n)
{
    if (n < 3) return 1.001f;
    const float t = t_critical[static_cast<std::size_t>(std::min(n - 2, 30) - 1)];
    return std::sin(std::atan(t / std::sqrt(static_cast<float>(n - 2))));
}

float student_t_probability(std::int32_t n, float t)
{
    if (n < 1) return -1.0f;
    const float theta = std::atan(std::fabs(t) / std::sqrt(static_cast<float>(n)));
    const float c = std::cos(theta), s = std::sin(theta);
    const float c2 = c * c;
    if (n == 1) return theta / 1.570796f;
    float sum = 1.0f;
    if (n % 2 == 0) {
        float a = c2 / 2.0f;
        for (std::int32_t k = 4; k <= n; k += 2) {
            if (k > 4) a = a * c2 * static_cast<float>(k - 3) / static_cast<float>(k - 2);
            sum += a;
        }
        return s * sum;
    }
    float a = c2 * 2.0f / 3.0f;
    for (std::int32_t k = 5; k <= n; k += 2) {
        if (k > 5) a = a * c2 * static_cast<float>(k - 3) / static_cast<float>(k - 2);
        sum += a;
    }
    return (theta + c * s * sum) / 1.570796f;
}

}  // namespace qem::scaling
