// The background window of photon counts and the background plane under one reflection part.
#include "integration/background_estimation.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <iterator>

#include "toolkit/packed_solver.hpp"
#include "toolkit/rounding.hpp"
#include "toolkit/sorting.hpp"

namespace qem::integration {

namespace {

// The acceptance window lo ... hi of Poisson counts of mean i/10 (i = 1 ... 300, element i - 1):
// lo is the largest k with P(X < k) <= 2e-4, hi the smallest k with P(X > k) <= 2e-4, or
// <= 1e-5 while lo is 0. Twenty entries per row, means 0.1 ... 2.0 in the first row.
// Checked by tools/gen_background_limits_oracle.py.
static const std::int8_t minlim[300] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9,
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 13, 13,
};
static const std::int8_t maxlim[300] = {
    3, 4, 5, 5, 6, 6, 6, 7, 7, 8, 8, 8, 8, 9, 9, 9, 10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15,
    15, 15, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 19, 19, 19,
    19, 19, 20, 20, 20, 20, 20, 20, 21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 23,
    23, 23, 23, 23, 23, 21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 23, 23, 23,
    23, 23, 23, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 26, 26, 26, 26,
    26, 26, 26, 27, 27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 28, 28, 29, 29, 29, 29,
    29, 29, 29, 30, 30, 30, 30, 30, 30, 30, 31, 31, 31, 31, 31, 31, 32, 32, 32, 32,
    32, 32, 32, 33, 33, 33, 33, 33, 33, 33, 34, 34, 34, 34, 34, 34, 34, 35, 35, 35,
    35, 35, 35, 35, 36, 36, 36, 36, 36, 36, 36, 36, 37, 37, 37, 37, 37, 37, 37, 38,
    38, 38, 38, 38, 38, 38, 39, 39, 39, 39, 39, 39, 39, 40, 40, 40, 40, 40, 40, 40,
    41, 41, 41, 41, 41, 41, 41, 41, 42, 42, 42, 42, 42, 42, 42, 43, 43, 43, 43, 43,
    43, 43, 44, 44, 44, 44, 44, 44, 44, 45, 45, 45, 45, 45, 45, 45, 45, 46, 46, 46,
    46, 46, 46, 46, 47, 47, 47, 47, 47, 47, 47, 47, 48, 48, 48, 48, 48, 48, 48, 49,
    49, 49, 49, 49, 49, 49, 49, 50, 50, 50, 50, 50, 50, 50, 51, 51, 51, 51, 51, 51,
};

// Means from here on take the square-root rule; at 30 it gives the table's 13 ... 51.
constexpr float table_limit = 30.049f;
constexpr std::int64_t table_entries = std::ssize(minlim);

// Fewer background pixels than this outside the spot leave the choice to the window alone.
constexpr std::size_t fewest_outside_spot = 10;
// A spot with more strong pixels than this rises above the background window.
constexpr std::int64_t fewest_strong = 3;

// Photon counts are capped at the largest float below 2^31.
constexpr float count_cap = 2147483520.0f;

// Nearest integer, halves away from zero, saturated to the 32-bit range; NaN gives the lowest.
std::int32_t nint_saturated(float v) { return v != v ? INT_MIN : toolkit::nint(v); }

// The photon count of a pixel value. A NaN value counts as the cap (it fails the comparison);
// far negative values saturate rather than wrap into the window.
std::int32_t photon_count(float value, float gain)
{
    const float photons = value / gain;
    return nint_saturated(photons < count_cap ? photons : count_cap);
}

bool in_window(const count_window& w, std::int32_t k) { return k >= w.lo && k <= w.hi; }

// One pass of the window rule: the window for the mean, the counts inside it and their mean.
void refine_window(std::span<const std::int32_t> counts, count_window& w)
{
    if (w.mean < table_limit) {
        const long long i = std::llround(10.0f * w.mean);
        if (i >= 1 && i <= table_entries) {
            w.lo = minlim[i - 1];
            w.hi = maxlim[i - 1];
        }
    } else {
        const float spread = 3.54f * std::sqrt(w.mean);
        w.lo = nint_saturated(w.mean + 2.0f - spread);
        w.hi = nint_saturated(w.mean + 2.0f + spread);
    }
    std::int64_t inside = 0, sum = 0;
    for (const std::int32_t k : counts) {
        if (!in_window(w, k)) continue;
        ++inside;
        sum += k;
    }
    w.inside = static_cast<std::int32_t>(std::min<std::int64_t>(inside, INT_MAX));
    if (inside > 0) w.mean = static_cast<float>(double(sum) / double(inside));
}

}  // namespace

count_window background_window(std::span<std::int32_t> counts)
{
    count_window w;
    if (counts.empty()) return w;
    const std::int64_t k = (std::int64_t(counts.size()) + 1) / 2;  // the lower median for even n
    toolkit::median(counts, k);
    w.mean = static_cast<float>(counts[std::size_t(k - 1)]);
    refine_window(counts, w);
    refine_window(counts, w);
    return w;
}

namespace {

// The estimate of both entry points; `write_spot_model`, when given, writes the spot-model
// values into `coordinates` (which it then points to) before the fit reads them.
background_estimate estimate(float gain, std::span<const float> border, std::span<const profile_coordinates> coordinates,
                             std::span<const float> values, std::span<const float> expected,
                             std::span<float> background, std::span<std::int32_t> counts,
                             const std::function<void()>& write_spot_model)
{
    background_estimate out;
    const std::size_t nb = border.size(), n = values.size();
    if (nb <= 5 || !(gain > 0)) return out;
    if (counts.size() < nb + n || coordinates.size() != n || background.size() != n) return out;
    if (!expected.empty() && expected.size() != n) return out;

    const std::span<std::int32_t> border_counts = counts.first(nb);
    for (std::size_t j = 0; j < nb; ++j) border_counts[j] = photon_count(border[j], gain);
    const count_window w = background_window(border_counts);
    if (w.inside <= 5) return out;

    // Background pixels are those whose count lies in the window and that lie outside the
    // spot, where its expected profile is zero, unless too few pixels remain outside it.
    // A faint spot lies within the window and would raise its own background by a good part
    // of its intensity. The pixels of a strong spot's flanks fall in the window only when
    // their counts happen to be low: on a background of a fraction of a photon the window
    // would keep the low counts of pixels that hold a few photons of the spot and drop the
    // high ones, and the spot term, fitted to those truncated counts, would leave the
    // background too high by some 5 % of a reflection of a few thousand photons. Strong
    // pixels exceed twice the window's top (in 64 bits: the top may be near the 32-bit
    // limit); a spot with more than three of them rises above the window, and the spot term
    // of the fit takes out what its tail beyond the expected profile adds to the pixels
    // outside it.
    // The counts of the box pixels, after those of the border (which background_window reordered).
    const std::span<std::int32_t> count = counts.subspan(nb, n);
    const std::int64_t strong_limit = 2 * std::int64_t(w.hi);
    std::int64_t strong = 0;
    std::size_t outside = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::int32_t k = count[j] = photon_count(values[j], gain);
        if (k > strong_limit) ++strong;
        if (!expected.empty() && !(expected[j] > 0) && in_window(w, k)) ++outside;
    }
    const bool exclude_spot = outside >= fewest_outside_spot;
    // Without enough strong pixels the spot term is not fitted: its scale is 0, so its sums
    // change nothing, and the spot-model values need not be there.
    const bool spot_term = strong > fewest_strong;
    if (spot_term && write_spot_model) write_spot_model();
    const auto spot = [&](std::size_t j) { return spot_term ? coordinates[j][2] : 0.0f; };
    const auto is_background = [&](std::size_t j, std::int32_t k) {
        return in_window(w, k) && !(exclude_spot && expected[j] > 0);
    };
    std::int64_t pixels = 0;
    double sum_e1 = 0, sum_e2 = 0, sum_s = 0, sum_c = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (!is_background(j, count[j])) continue;
        ++pixels;
        sum_e1 += coordinates[j][0];
        sum_e2 += coordinates[j][1];
        sum_s += spot(j);
        sum_c += values[j];
    }
    if (pixels == 0) return out;  // nothing in the box looks like background
    const std::array<double, 4> mean = {sum_e1 / double(pixels), sum_e2 / double(pixels), sum_s / double(pixels),
                                        sum_c / double(pixels)};

    // Normal equations of C - mean(C) on the deviations of e1, e2 and s, summed in locals that
    // stay in registers.
    double s00 = 0, s01 = 0, s02 = 0, s11 = 0, s12 = 0, s22 = 0, r0 = 0, r1 = 0, r2 = 0;
    double largest0 = 0, largest1 = 0, largest2 = 0;  // max |d| of e1, e2 and C
    for (std::size_t j = 0; j < n; ++j) {
        if (!is_background(j, count[j])) continue;
        const double d0 = coordinates[j][0] - mean[0], d1 = coordinates[j][1] - mean[1],
                     d2 = spot(j) - mean[2];
        const double dc = values[j] - mean[3];
        s00 += d0 * d0;
        s01 += d0 * d1;
        s02 += d0 * d2;
        r0 += d0 * dc;
        s11 += d1 * d1;
        s12 += d1 * d2;
        r1 += d1 * dc;
        s22 += d2 * d2;
        r2 += d2 * dc;
        largest0 = std::max(largest0, std::fabs(d0));
        largest1 = std::max(largest1, std::fabs(d1));
        largest2 = std::max(largest2, std::fabs(dc));
    }
    const std::array<std::array<double, 3>, 3> s = {{{s00, s01, s02}, {0, s11, s12}, {0, 0, s22}}};
    const std::array<double, 3> r = {r0, r1, r2};
    const std::array<double, 3> largest = {largest0, largest1, largest2};

    // A term takes part through its scale factor; an unfitted one has scale 0 and a zero row.
    std::array<bool, 3> fitted = {s[0][0] > 0 && largest[0] > 2, s[1][1] > 0 && largest[1] > 2,
                                  s[2][2] > 0 && strong > fewest_strong && pixels >= 15};
    if (pixels < 10 || largest[2] < 1) fitted = {false, false, false};
    std::array<double, 3> scale{};
    for (std::size_t a = 0; a < 3; ++a) scale[a] = fitted[a] ? 1.0 / std::sqrt(s[a][a]) : 0.0;

    std::array<double, toolkit::packed_size(3)> matrix{};
    std::array<double, 3> slope{};
    for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t a = 0; a < b; ++a) matrix[toolkit::packed_index(a, b)] = s[a][b] * scale[a] * scale[b];
        matrix[toolkit::packed_index(b, b)] = 1.0;
        slope[b] = r[b] * scale[b];
    }
    toolkit::solve_packed_symmetric(1e-6, 3, matrix, slope);
    for (std::size_t a = 0; a < 3; ++a) slope[a] *= scale[a];
    slope[2] = std::max(0.0, slope[2]);  // a spot only adds to the pixel values

    // The fitted plane without the spot term, at every pixel of the box.
    const double level = mean[3] - slope[2] * mean[2];
    double total = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double b = level + slope[0] * (coordinates[j][0] - mean[0]) + slope[1] * (coordinates[j][1] - mean[1]);
        background[j] = static_cast<float>(std::max(0.0, b));
        total += background[j];
    }
    out.mean = n > 0 ? static_cast<float>(total / double(n)) : 0.0f;
    out.pixels = static_cast<std::int32_t>(std::min<std::int64_t>(pixels, INT_MAX));
    return out;
}

}  // namespace

background_estimate estimate_background(float gain, std::span<const float> border,
                                        std::span<const profile_coordinates> coordinates, std::span<const float> values,
                                        std::span<const float> expected, std::span<float> background,
                                        std::span<std::int32_t> counts)
{
    return estimate(gain, border, coordinates, values, expected, background, counts, {});
}

background_estimate estimate_background(float gain, std::span<const float> border,
                                        std::span<profile_coordinates> coordinates, std::span<const float> values,
                                        std::span<const float> expected, std::span<float> background,
                                        std::span<std::int32_t> counts, const spot_model_writer& write_spot_model)
{
    const std::function<void()> write = [&] {
        if (write_spot_model) write_spot_model(coordinates);
    };
    return estimate(gain, border, coordinates, values, expected, background, counts, write);
}

}  // namespace qem::integration
