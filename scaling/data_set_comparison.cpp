// compare_set_pair: the relative scale and B factor of two data sets from 200 resolution bins, with a
// robust test (local median and median absolute deviation) that drops bins off their neighbours.
#include "scaling/data_set_comparison.hpp"

#include <algorithm>
#include <cmath>

#include "scaling/error_model.hpp"

namespace qem::scaling {

namespace {

// Estimates how the intensities of two data sets relate as a function of resolution.
// compare_set_pair averages each common reflection within both sets through set_mean, then adds
// the pairs of means to a correlation and to resolution bins. The logarithms of the bin ratios are
// cleared of outliers by a running median, and a weighted straight line through the rest gives the
// B factor. The scale comes last, because it needs set j corrected by that B factor. Every early
// exit hands back a result whose weights are still zero.
constexpr int bin_count = 200;
// Counted before the outlier test; the smaller minimum below applies to the bins that survive it.
constexpr int min_occupied_bins = 8;
constexpr int min_fitted_bins = 3;
constexpr int window_half_width = 8;
// For normally distributed values 1.4826 times the median absolute deviation estimates sigma, so
// the limit of about 5.19 spreads stands for 3.5 sigma.
constexpr float outlier_spreads = 3.5f * 1.4826f;  // the spread taken as a robust sigma

// Holds sums over reflections, not averages; the mean SS of a bin is ss / count.
struct bin_sums {
    std::int32_t count = 0;
    float ss = 0;
    float sum_i = 0, sum_j = 0;
    float var_i = 0, var_j = 0;
};

// The inverse-variance mean of the usable observations of set k in unique reflection u and its
// variance; false when none is usable.
bool set_mean(const scaling_problem& problem, std::int32_t u, std::int32_t k, float threshold,
              const std::array<float, 2>& model, std::span<const std::uint8_t> rejected, std::span<const float> g,
              float& mean, float& variance)
{
    const observation_arrays& obs = *problem.obs;
    const std::int32_t first = problem.run_first(u, k);
    const std::int32_t last = first + problem.run_count(u, k);
    float sum_w = 0, sum_wi = 0;
    for (std::int32_t p = first; p < last; ++p) {
        const auto q = static_cast<std::size_t>(p);
        if (rejected[q] != 0) continue;
        // Intensity and sigma take the same factor, so a positive g leaves the ratio in the
        // threshold test unchanged.
        const float intensity = obs.intensities[q] * g[q];
        const float sigma = obs.sigmas[q] * g[q];
        const float s = model_sigma(intensity, sigma, model[0], model[1]);
        // The threshold is held against the scaled sigma, while the model sigma sets the weight.
        // The negated comparisons also drop NaN.
        if (!(s > 0.0f) || !(intensity > threshold * sigma)) continue;
        const float w = 1.0f / (s * s);
        sum_w += w;
        sum_wi += intensity * w;
    }
    // On false, `mean` and `variance` are left as the caller set them.
    if (!(sum_w > 0.0f)) return false;
    // Intensities 100 and 120 with sigmas 10 and 20 have weights 0.01 and 0.0025, so the mean is
    // 104 and the variance 80.
    mean = sum_wi / sum_w;
    variance = 1.0f / sum_w;
    return true;
}

// The k-th smallest (1-based) of the values; `work` is scratch of at least their size.
float kth_smallest(std::span<const float> values, std::size_t k, std::span<float> work)
{
    // nth_element reorders its input, so it works on a copy: the ratios must keep their bin order
    // for the following windows.
    const std::span<float> w = work.first(values.size());
    std::copy(values.begin(), values.end(), w.begin());
    std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(k - 1), w.end());
    return w[k - 1];
}

// The correlation needs no test here, as it is clamped where it is computed.
bool finite(const pair_comparison& r)
{
    return std::isfinite(r.log_scale) && std::isfinite(r.log_scale_weight) && std::isfinite(r.b_factor) &&
           std::isfinite(r.b_factor_weight);
}

}  // namespace

pair_comparison compare_set_pair(const scaling_problem& problem, std::int32_t i, std::int32_t j, float threshold,
                                 std::span<const std::array<float, 2>> error_model,
                                 std::span<const std::uint8_t> rejected, std::span<const float> g) noexcept
{
    pair_comparison r;
    const data_set_ranges& range_i = problem.sets[static_cast<std::size_t>(i)].ranges;
    const data_set_ranges& range_j = problem.sets[static_cast<std::size_t>(j)].ranges;
    const float lo = std::max(range_i.ss_min, range_j.ss_min);
    const float hi = std::min(range_i.ss_max, range_j.ss_max);
    // Also leaves when the sets share a single SS value, which would make the scale below
    // infinite.
    if (!(hi - lo > 0.0f)) return r;
    // Slightly under 200, so that SS = hi maps to position 200.998 and falls into the last bin
    // instead of one past it.
    const float scale = 199.998f / (hi - lo);

    const std::array<float, 2>& model_i = error_model[static_cast<std::size_t>(i)];
    const std::array<float, 2>& model_j = error_model[static_cast<std::size_t>(j)];
    std::array<bin_sums, bin_count> bins{};
    double s_i = 0, s_j = 0, s_ii = 0, s_ij = 0, s_jj = 0;
    const std::int32_t nu = problem.unique_count();
    for (std::int32_t u = 0; u < nu; ++u) {
        if (problem.run_count(u, i) <= 0 || problem.run_count(u, j) <= 0) continue;
        if (problem.tables->unique[static_cast<std::size_t>(u)][3] < 0) continue;
        const float ss = problem.tables->ss[static_cast<std::size_t>(u)];
        const float position = (ss - lo) * scale + 1.0f;
        if (!(position >= 1.0f && position < bin_count + 1.0f)) continue;
        // Positions start at 1, so truncation less 1 gives indices 0 to 199.
        const auto bin = static_cast<std::size_t>(position) - 1;
        float mean_i = 0, var_i = 0, mean_j = 0, var_j = 0;
        if (!set_mean(problem, u, i, threshold, model_i, rejected, g, mean_i, var_i)) continue;
        // Both means must exist before anything is added, which keeps the sums of i and j over the
        // same reflections.
        if (!set_mean(problem, u, j, threshold, model_j, rejected, g, mean_j, var_j)) continue;
        ++r.common;
        s_i += mean_i;
        s_j += mean_j;
        s_ii += double(mean_i) * mean_i;
        s_ij += double(mean_i) * mean_j;
        s_jj += double(mean_j) * mean_j;
        bin_sums& b = bins[bin];
        ++b.count;
        b.ss += ss;
        b.sum_i += mean_i;
        b.sum_j += mean_j;
        b.var_i += var_i;
        b.var_j += var_j;
    }

    if (r.common > 0) {
        const double n = r.common;
        const double p = (n * s_ii - s_i * s_i) * (n * s_jj - s_j * s_j);
        // With one common reflection, or constant intensities in a set, there is no spread and the
        // correlation stays 0.
        if (p > 0) {
            const double c = (n * s_ij - s_i * s_j) / std::sqrt(p);
            r.correlation = static_cast<float>(std::clamp(c, -1.0, 1.0));
        }
    }

    // Occupied bins whose ratio has a logarithm, in bin order.
    std::array<bin_sums, bin_count> kept{};
    std::array<float, bin_count> ratio{};
    std::size_t m = 0;
    for (const bin_sums& b : bins) {
        // An empty bin or a sum that is not positive has no logarithm. Closing the gaps here means
        // that the windows below count occupied bins.
        if (b.count <= 0 || !(b.sum_i > 0.0f) || !(b.sum_j > 0.0f)) continue;
        kept[m] = b;
        ratio[m] = std::log(b.sum_i / b.sum_j);
        ++m;
    }
    if (m < min_occupied_bins) return r;

    // Flag the bins off the median of their window of up to 17 neighbouring kept bins.
    std::array<bool, bin_count> outlier{};
    std::array<float, 2 * window_half_width + 1> deviation{}, work{};
    for (std::size_t b = 0; b < m; ++b) {
        // The comparison comes before the subtraction because the index is unsigned. For b = 3 and
        // enough bins the window is 0 to 11.
        const std::size_t first = b >= window_half_width ? b - window_half_width : 0;
        const std::size_t last = std::min(m - 1, b + window_half_width);
        const std::size_t length = last - first + 1;
        // The middle value, or the lower of the two middle ones: 9 for a length of 17, 6 for 12.
        const std::size_t k = (length + 1) / 2;
        const std::span<const float> window(ratio.data() + first, length);
        const float median = kth_smallest(window, k, work);
        for (std::size_t q = 0; q < length; ++q) deviation[q] = std::fabs(window[q] - median);
        const float spread = kth_smallest(std::span<const float>(deviation.data(), length), k, work);
        // The strict comparison keeps a bin that equals the median even when the spread is 0. With
        // a spread of 0.02 a bin may lie about 0.104 from the median.
        outlier[b] = std::fabs(ratio[b] - median) > outlier_spreads * spread;
    }

    std::array<bin_sums, bin_count> fit{};
    std::array<float, bin_count> x{}, y{}, w{};
    std::size_t mf = 0;
    for (std::size_t b = 0; b < m; ++b) {
        if (outlier[b]) continue;
        const bin_sums& s = kept[b];
        fit[mf] = s;
        x[mf] = s.ss / static_cast<float>(s.count);
        y[mf] = ratio[b];
        // The inverse variance of a log ratio, to first order the sum of both relative variances.
        // Sums 1000 and 500 with variances 100 and 25 give 1 / (0.0001 + 0.0001) = 5000.
        w[mf] = 1.0f / (s.var_i / (s.sum_i * s.sum_i) + s.var_j / (s.sum_j * s.sum_j));
        ++mf;
    }
    // Three bins keep the divisor mf - 2 of the slope variance at 1 or more.
    if (mf < min_fitted_bins) return r;

    double sw = 0, swx = 0, swy = 0;
    for (std::size_t b = 0; b < mf; ++b) {
        sw += w[b];
        swx += w[b] * x[b];
        swy += w[b] * y[b];
    }
    const auto x_mean = static_cast<float>(swx / sw);
    const auto y_mean = static_cast<float>(swy / sw);
    double sxx = 0, syy = 0, sxy = 0;
    for (std::size_t b = 0; b < mf; ++b) {
        const float dx = x[b] - x_mean, dy = y[b] - y_mean;
        sxx += w[b] * dx * dx;
        syy += w[b] * dy * dy;
        sxy += w[b] * dx * dy;
    }
    // Without spread in SS there is no slope, and without spread in the ratios the quotient in
    // `unexplained` would be 0/0.
    if (!(sxx > 0) || !(syy > 0)) return r;

    // Works on a copy, so that `r` keeps its zero weights for the case that the fit is refused at
    // the end.
    pair_comparison fitted = r;
    fitted.b_factor = std::clamp(static_cast<float>(sxy / sxx), -25.0f, 25.0f);
    // The share of the spread that the line leaves unexplained. The floor of 0.002 stops a nearly
    // perfect line from getting an unlimited weight.
    const double unexplained = std::max(0.002, 1.0 - sxy * sxy / (sxx * syy));
    // The inverse variance of the slope: 0.1 unexplained, syy / sxx = 4 and 12 bins give 0.1 * 4 /
    // 10 = 0.04 and so a weight of 25.
    fitted.b_factor_weight = static_cast<float>(1.0 / (unexplained * (syy / sxx) / static_cast<double>(mf - 2)));

    // Bring j onto the B factor of i; the ratio of the totals is then the scale.
    float t_i = 0, t_j = 0, u_i = 0, u_j = 0;
    for (std::size_t b = 0; b < mf; ++b) {
        // The factor acts on the intensities of j once and on their variances squared.
        const float f = std::exp(fitted.b_factor * x[b]);
        t_i += fit[b].sum_i;
        u_i += fit[b].var_i;
        t_j += fit[b].sum_j * f;
        u_j += fit[b].var_j * f * f;
    }
    fitted.log_scale = std::log(t_i / t_j);
    fitted.log_scale_weight = 1.0f / (u_j / (t_j * t_j) + u_i / (t_i * t_i));
    // An overflow or a degenerate sum must not reach the scales: the pair is then refused.
    return finite(fitted) ? fitted : r;
}

}  // namespace qem::scaling
