// Second moments of a profile and its printout.
#include "integration/profile_moments.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "toolkit/erfint.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::integration {

namespace {

[[noreturn]] void assertion_failed()
{
    throw fatal_error(" !!! ERROR !!! ASSERTION \"MOMENT\"");
}

constexpr int width_trials = 100;
constexpr int line_width = 132;

// The sections s (mean weight per gamma index, summing to 1) matched by Gaussians of width
// sigma f, f from 0.5 to 2, integrated over each unit bin; the width of the best match, the
// widest on ties; nothing when a trial has no weight.
std::optional<double> fitted_gamma_width(std::span<const double> sections, std::int32_t n_gamma, double sigma)
{
    double best_f = 1, best_d = 0;
    std::vector<double> g(sections.size());
    for (int t = 0; t < width_trials; ++t) {
        const double f = 0.5 + 1.5 * t / width_trials;
        // The factor is √2, so (k ± 0.5) / w is the argument that makes erf integrate a Gaussian
        // of standard deviation sigma * f. The trials are 1.5 % of sigma apart and end at f =
        // 1.985.
        const auto w = static_cast<float>(1.414214 * sigma * f);
        double total = 0;
        for (std::int32_t k = -n_gamma; k <= n_gamma; ++k) {
            const double d =
                toolkit::erf_difference((static_cast<float>(k) - 0.5f) / w, (static_cast<float>(k) + 0.5f) / w);
            g[static_cast<std::size_t>(k + n_gamma)] = d;
            total += d;
        }
        // The negated test also catches a NaN total, so the division below never sees one.
        if (!(total > 0)) return std::nullopt;
        double mismatch = 0;
        for (std::size_t k = 0; k < g.size(); ++k) mismatch += std::fabs(sections[k] - g[k] / total);
        // The widths increase with t, so <= is what lets a later, wider trial win a tie; t == 0
        // seeds best_d.
        if (t == 0 || mismatch <= best_d) {
            best_d = mismatch;
            best_f = f;
        }
    }
    return sigma * best_f;
}

}  // namespace

std::array<float, 9> moment(std::int32_t n, std::int32_t n_gamma, std::span<const float> profile,
                            std::span<const float> mask)
{
    // Negative sizes must be rejected before the casts below, which would wrap them to huge
    // unsigned values.
    if (n < 0 || n_gamma < 0) assertion_failed();
    const auto side = static_cast<std::size_t>(2 * n + 1);
    const auto m = side * side * static_cast<std::size_t>(2 * n_gamma + 1);
    if (profile.size() < m || mask.size() < m) assertion_failed();

    std::array<double, 9> s{};
    std::vector<double> sections(static_cast<std::size_t>(2 * n_gamma + 1), 0.0);
    double total = 0;
    std::size_t e = 0;
    // This nesting matches the storage order, alpha fastest, and e advances in the innermost loop
    // header so that a skipped point still counts.
    for (std::int32_t k = -n_gamma; k <= n_gamma; ++k)
        for (std::int32_t j = -n; j <= n; ++j)
            for (std::int32_t i = -n; i <= n; ++i, ++e) {
                const double v = profile[e];
                // Written as negations so that NaN in the mask or the profile is skipped too.
                if (!(mask[e] > 0) || !(v > 0)) continue;
                const double x[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
                total += v;
                sections[static_cast<std::size_t>(k + n_gamma)] += v;
                // Moments are taken about the grid centre, not the centroid: equal weights at k =
                // 0 and k = 1 give s[8] = 0.5, not 0.25.
                for (int b = 0; b < 3; ++b)
                    for (int a = 0; a < 3; ++a) s[static_cast<std::size_t>(a + 3 * b)] += v * x[a] * x[b];
            }
    std::array<float, 9> result{};
    if (!(total > 0)) return result;
    for (double& v : s) v /= total;
    // The fit compares these with bins that sum to 1, so they must be normalised first.
    for (double& v : sections) v /= total;
    // With all weight in the slice k = 0 there is no width to scale, and the plain zero stays.
    // Otherwise only this diagonal element changes; the cross terms with gamma keep their plain
    // values.
    if (s[8] > 0) {
        if (const auto sigma = fitted_gamma_width(sections, n_gamma, std::sqrt(s[8]))) s[8] = *sigma * *sigma;
    }
    for (std::size_t a = 0; a < 9; ++a) result[a] = static_cast<float>(s[a]);
    return result;
}

std::vector<std::string> format_profiles(std::int32_t n, std::int32_t m, std::span<const float> profile)
{
    std::vector<std::string> lines;
    if (n < 0 || m < 1) return lines;
    const std::int32_t side = 2 * n + 1;
    // For n = 4 a section takes 30 columns, so four fit; beyond n = 21 the result is 0.
    const std::int32_t per_line = line_width / (3 * side + 3);
    // Integer division drops an incomplete last section.
    const std::int32_t sections = m / (side * side);
    const auto used = static_cast<std::size_t>(sections) * static_cast<std::size_t>(side * side);
    if (per_line == 0 || sections == 0 || profile.size() < used) return lines;

    float largest = 0, most_negative = 0;
    for (std::size_t e = 0; e < used; ++e) {
        largest = std::max(largest, profile[e]);
        most_negative = std::max(most_negative, -profile[e]);
    }
    // A dominant negative scales to -99 because -100 would need four columns. An all-zero profile
    // gets scale 0 instead of a division by zero.
    const float scale = most_negative > largest ? 99.0f / most_negative : (largest > 0 ? 100.0f / largest : 0.0f);

    const std::int32_t blocks = (sections - 1) / per_line + 1;
    // Sections are spread evenly over the fewest blocks: 9 sections at 4 per line give 3 blocks of
    // 3, not 4, 4 and 1.
    const std::int32_t per_block = (sections - 1) / blocks + 1;
    for (std::int32_t first = 0; first < sections; first += per_block) {
        const std::int32_t last = std::min(first + per_block, sections);
        lines.emplace_back();
        lines.emplace_back();
        for (std::int32_t a = 0; a < side; ++a) {
            std::string line;
            for (std::int32_t sec = first; sec < last; ++sec) {
                toolkit::put_x(line, 3);
                for (std::int32_t b = 0; b < side; ++b) {
                    const float v = scale * profile[static_cast<std::size_t>(a + side * b + side * side * sec)];
                    // Anything beyond this prints as asterisks in three columns anyway.
                    const float shown = std::isnan(v) ? 1.0e6f : std::clamp(v, -1.0e6f, 1.0e6f);
                    toolkit::put_i(line, std::lround(shown), 3);
                }
            }
            // On an all-blank line npos + 1 wraps to 0, which empties it.
            line.erase(line.find_last_not_of(' ') + 1);
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

}  // namespace qem::integration
