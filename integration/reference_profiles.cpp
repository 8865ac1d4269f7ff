// Accumulation of the learned profiles into reference profiles, their moment analysis with
// the fallbacks for positions without learned profiles, and the Gaussian model profile.
#include "integration/reference_profiles.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::integration {

namespace {

// Coverage below this fraction of the best-covered point of a slot leaves a point out.
constexpr float coverage_fraction = 0.2f;
// The fitted Gaussian bounds a profile's mask at this fraction of its peak.
constexpr double fitted_cut = 0.01;
// Keeps 1 - rho * rho at 0.0199 or more, so the Gaussian exponent, which divides by it, stays
// finite for fully correlated moments.
constexpr double rho_limit = 0.99;
// exp(-15) is about 3e-7, so the model's far tails level off at this small positive value instead
// of falling to zero.
constexpr double exponent_limit = 15.0;
constexpr int no_mask = -1;  // mask value of a point covered too rarely

[[noreturn]] void assertion_failed(const char* routine)
{
    throw fatal_error(std::string(" !!! ERROR !!! ASSERTION \"") + routine + "\"");
}

// The grid of a profile of m points with 2n + 1 points along alpha and beta.
struct grid_size {
    std::int32_t n = 0;
    std::int32_t n_gamma = 0;  // M'
};

// Recovers the gamma extent from the profile size: n = 4 and m = 729 give a side of 9, q = 9
// layers and n_gamma = 4. The integer divisions round down, so an m that does not fit is not
// noticed here; analyse_reference_profiles compares the product of the sides with m for that
// reason.
grid_size grid_of(std::int32_t n, std::int32_t m)
{
    const std::int32_t side = 2 * n + 1;
    const std::int32_t q = m / (side * side);
    return {n, q > 0 ? (q - 1) / 2 : 0};
}

// Calls f(index, i, j, k) for every grid point, alpha fastest.
template <class F>
void for_each_point(const grid_size& g, F&& f)
{
    // The running index equals (k + n_gamma) * side * side + (j + n) * side + (i + n), the storage
    // order of the profiles. With n = n_gamma = 1 the centre point has index 13.
    std::size_t e = 0;
    for (std::int32_t k = -g.n_gamma; k <= g.n_gamma; ++k)
        for (std::int32_t j = -g.n; j <= g.n; ++j)
            for (std::int32_t i = -g.n; i <= g.n; ++i) f(e++, i, j, k);
}

double limited_rho(double rho) { return std::clamp(rho, -rho_limit, rho_limit); }

// offset / sigma, with a point at the centre of a zero-width axis at distance 0.
double standardised(double offset, double sigma) { return offset == 0 ? 0.0 : offset / sigma; }

// Starting from 0 means that an empty span, or one with only negative entries, gives 0.
float largest(std::span<const float> v)
{
    float a = 0;
    for (float x : v) a = std::max(a, x);
    return a;
}

std::string warning_line(std::string_view text) { return std::string(" !!! WARNING !!! ") + std::string(text); }
// The warning prefix has 17 characters. Callers begin the continuation text with a blank, so 16
// spaces line it up with the first line.
std::string continuation_line(std::string_view text) { return std::string(16, ' ') + std::string(text); }

void add_warning(std::vector<std::string>& out, std::string first, std::string_view second)
{
    out.emplace_back();
    out.emplace_back();
    out.push_back(std::move(first));
    out.push_back(continuation_line(second));
}

// Slots count from 0 in the code but from 1 in the report, so slot 0 is printed as profile 1.
std::string numbered(std::string_view before, std::size_t slot, std::string_view after)
{
    std::string s = warning_line(before);
    toolkit::put_i(s, static_cast<long long>(slot + 1), 3);
    s += after;
    return s;
}

void nothing_learned_warning(std::vector<std::string>& out)
{
    out.emplace_back();
    out.emplace_back();
    out.push_back(warning_line("THERE ARE NO REFLECTIONS IN THIS BATCH WHICH COULD BE USED"));
    out.push_back(continuation_line(" FOR LEARNING REFERENCE PROFILES. QEM WILL CONTINUE; HOWEVER"));
    out.push_back(continuation_line(" THE QUALITY OF THE RESULTING DATA WILL BE POOR."));
    out.push_back(continuation_line(" FOR BETTER DATA, YOU MAY TRY TO INCREASE THE VALUE OF THE"));
    out.push_back(continuation_line(" PARAMETER, DELPHI=, IN QEM.INP AND REPEAT THE VIVOVADOD-STEP."));
}

// The second-moment fit of one slot over the batch model region: its shape and centre, or
// nothing when the slot has no weight there or no spread along one of the axes.
struct moment_fit {
    profile_shape shape;
    std::array<float, 3> centre{};
};

// Works in two passes, because the central moments of the second need the centroid found by the
// first. On false, `fit` may already be partly or wholly filled in and must not be used.
bool fit_slot(const grid_size& g, float step_ab, float step_g, std::span<const float> values,
              std::span<const float> mask, const std::vector<bool>& region, moment_fit& fit)
{
    double s = 0, si = 0, sj = 0, sk = 0;
    // Masks are 1, 0 or -1 when this runs, so the test drops both the points below the cut and
    // those covered too rarely.
    auto used = [&](std::size_t e) { return region[e] && mask[e] >= 1; };
    for_each_point(g, [&](std::size_t e, int i, int j, int k) {
        if (!used(e)) return;
        const double v = values[e];
        s += v;
        si += i * v;
        sj += j * v;
        sk += k * v;
    });
    // Written as a negation so that a NaN sum is rejected along with zero and negative ones.
    if (!(s > 0)) return false;
    const double ci = si / s, cj = sj / s, ck = sk / s;
    double vaa = 0, vab = 0, vbb = 0, vgg = 0;
    for_each_point(g, [&](std::size_t e, int i, int j, int k) {
        if (!used(e)) return;
        const double v = values[e] / s, di = i - ci, dj = j - cj, dk = k - ck;
        vaa += di * di * v;
        vab += di * dj * v;
        vbb += dj * dj * v;
        vgg += dk * dk * v;
    });
    // The weights v sum to 1, so vaa, vbb and vgg are variances in squared grid steps. A variance
    // of 4 with a step of 0.05 degrees gives an e.s.d. of 0.1 degrees. The lower bound of 0 keeps
    // a negative variance out of the square root.
    fit.shape.sigma_alpha = static_cast<float>(std::sqrt(std::max(vaa, 0.0)) * step_ab);
    fit.shape.sigma_beta = static_cast<float>(std::sqrt(std::max(vbb, 0.0)) * step_ab);
    fit.shape.sigma_gamma = static_cast<float>(std::sqrt(std::max(vgg, 0.0)) * step_g);
    fit.shape.rho = static_cast<float>(limited_rho(vab / std::max(std::sqrt(vaa * vbb), 1e-10)));
    fit.centre = {static_cast<float>(ci * step_ab), static_cast<float>(cj * step_ab),
                  static_cast<float>(ck * step_g)};
    // A single used point, or used points all in one layer, has no spread along some axis and is
    // refused. A grid with n_gamma = 0 therefore fails for each slot, and the analysis falls back
    // to the batch model.
    return fit.shape.sigma_alpha > 0 && fit.shape.sigma_beta > 0 && fit.shape.sigma_gamma > 0;
}

}  // namespace

// The span points into store.profiles, so resizing that vector invalidates it. For m = 729, slot 2
// has its values from index 2916 and its mask from 3645.
std::span<float> profile_values(reference_profile_store& store, std::size_t slot)
{
    const auto m = static_cast<std::size_t>(store.points);
    return std::span<float>(store.profiles).subspan(2 * m * slot, m);
}

std::span<float> profile_mask(reference_profile_store& store, std::size_t slot)
{
    const auto m = static_cast<std::size_t>(store.points);
    return std::span<float>(store.profiles).subspan(2 * m * slot + m, m);
}

reference_profile_store build_reference_profiles(std::int32_t m, const profile_positions& positions,
                                                 std::span<const float> x, std::span<const float> y,
                                                 std::span<const float> learned, float cut)
{
    const std::size_t np = positions.x.size();
    const std::size_t count = x.size();
    // A negative m is raised to 0 before the conversion, which would otherwise turn it into a huge
    // size.
    const auto mm = static_cast<std::size_t>(std::max(m, 0));
    if (m < 1 || positions.y.size() != np || y.size() != count || learned.size() != 2 * mm * count)
        assertion_failed("ADDPROF");

    reference_profile_store store;
    store.points = m;
    store.profiles.assign(2 * mm * (np + 1), 0.0f);
    store.occupancy.assign(np + 1, 0.0f);
    // Each reflection's peak and position weights, then each position's slot summed over the
    // reflections in list order, one position per thread.
    std::vector<float> peak(count, 0.0f), weights(count * np, 0.0f);
    const std::int64_t reflections = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(static)
    // Each pass writes only peak[r] and row r of the weights, so the threads share no output. A
    // reflection with peak 0 keeps its zero weights.
    for (std::int64_t j = 0; j < reflections; ++j) {
        const std::size_t r = static_cast<std::size_t>(j);
        float p = 0;
        for (float v : learned.subspan(2 * mm * r, mm)) p = std::max(p, std::fabs(v));
        peak[r] = p;
        if (p > 0) nearest_position_weights(positions, x[r], y[r], std::span<float>(weights).subspan(r * np, np));
    }
    const std::int64_t slots = static_cast<std::int64_t>(np);
#pragma omp parallel for schedule(dynamic, 1)
    // A thread owns the values, mask and occupancy of its slot, so no locking is needed. Adding
    // the reflections in list order also keeps the rounding independent of the number of threads.
    for (std::int64_t j = 0; j < slots; ++j) {
        const std::size_t k = static_cast<std::size_t>(j);
        const auto a = profile_values(store, k);
        const auto b = profile_mask(store, k);
        for (std::size_t r = 0; r < count; ++r) {
            const float p = peak[r], w = weights[r * np + k];
            if (!(p > 0) || !(w > 0)) continue;
            store.occupancy[k] += w;
            const auto p_part = learned.subspan(2 * mm * r, mm);
            const auto q_part = learned.subspan(2 * mm * r + mm, mm);
            // Dividing by the peak lets strong and weak reflections count alike: peaks of 200 and
            // 50 both enter with magnitude 1 times the position weight. The mask half collects
            // weighted coverage for now and becomes the divisor of the average below.
            for (std::size_t i = 0; i < mm; ++i) {
                a[i] += w * p_part[i] / p;
                b[i] += w * q_part[i];
            }
        }
    }

    // The average slot is the sum of the position slots.
    const auto total = profile_values(store, np).data();
    // Must run before the slots are averaged and masked, since only the raw sums can be added. The
    // loop covers 2 m reals because a slot's coverage directly follows its values, so one pass
    // sums both.
    for (std::size_t k = 0; k < np; ++k) {
        const float* slot = profile_values(store, k).data();
        for (std::size_t i = 0; i < 2 * mm; ++i) total[i] += slot[i];
        store.occupancy[np] += store.occupancy[k];
    }

    for (std::size_t s = 0; s <= np; ++s) {
        const auto a = profile_values(store, s);
        const auto b = profile_mask(store, s);
        // A best coverage of 10 gives a threshold of 2, while one of 0.5 gives 0.2 and not 0.1, so
        // a barely filled slot is held to the fixed limit. The threshold is positive, which keeps
        // the division below away from zero coverage, and a slot without contributions gets -1
        // throughout.
        const float t = coverage_fraction * std::max(largest(b), 1.0f);
        float amax = 0;
        for (std::size_t i = 0; i < mm; ++i) {
            if (b[i] > t) {
                a[i] /= b[i];
                amax = std::max(amax, std::fabs(a[i]));
            } else {
                a[i] = 0;
                b[i] = no_mask;
            }
        }
        const float f = amax > 0 ? 1.0f / amax : 0.0f;
        for (std::size_t i = 0; i < mm; ++i) {
            // Up to here b still holds coverage, which is positive for the points kept, so a
            // negative entry can only be the -1 mark, which has to survive.
            if (b[i] < 0) continue;
            a[i] *= f;
            // Replaces the coverage by the mask. The values are now scaled to a largest magnitude
            // of 1, so a cut of 0.02 keeps points above 2 % of that.
            b[i] = a[i] > cut ? 1.0f : 0.0f;
        }
    }
    return store;
}

std::vector<float> gaussian_profile(const profile_extent& box, std::int32_t m, const std::array<float, 3>& centre,
                                    const profile_shape& shape)
{
    std::vector<float> h(static_cast<std::size_t>(std::max(m, 0)), 0.0f);
    if (h.empty() || box.n < 0) return h;
    const grid_size g = grid_of(box.n, m);
    // The box reaches half a cell beyond the outermost grid points, hence the 0.5: with n = 4 and
    // a half-width of 0.9 degrees the step is 0.9 / 4.5 = 0.2 degrees.
    const double step_ab = box.delta_b / (g.n + 0.5), step_g = box.delta_r / (g.n_gamma + 0.5);
    const double rho = limited_rho(shape.rho);
    double sum = 0;
    for_each_point(g, [&](std::size_t e, int i, int j, int k) {
        // When m is smaller than one alpha-beta layer, grid_of still yields a full layer, and this
        // stops the writes at the end of h.
        if (e >= h.size()) return;
        const double u = standardised(i * step_ab - centre[0], shape.sigma_alpha);
        const double v = standardised(j * step_ab - centre[1], shape.sigma_beta);
        const double w = standardised(k * step_g - centre[2], shape.sigma_gamma);
        // Exponent of a Gaussian whose alpha and beta axes are correlated through rho, while gamma
        // is independent of both.
        const double exponent = 0.5 * (w * w + (u * u + v * v - 2 * rho * u * v) / (1 - rho * rho));
        const double value = std::exp(-std::min(exponent, exponent_limit));
        h[e] = static_cast<float>(value);
        sum += value;
    });
    if (sum > 0)
        for (float& v : h) v = static_cast<float>(v / sum);
    return h;
}

profile_analysis analyse_reference_profiles(const profile_extent& box, const profile_shape& batch_shape, float cut,
                                            reference_profile_store& store)
{
    const std::int32_t m = store.points;
    if (box.n < 0 || m < 1) assertion_failed("ANAPROF");
    const grid_size g = grid_of(box.n, m);
    const std::int32_t side = 2 * box.n + 1;
    const auto mm = static_cast<std::size_t>(m);
    // The product is formed in 64 bits and catches what grid_of rounds away: n = 1 with m = 18
    // yields n_gamma = 0 and 9 points, not 18. The occupancy test also protects the subtraction of
    // 1 below from wrapping around.
    if (static_cast<long long>(side) * side * (2 * g.n_gamma + 1) != m || !(box.delta_b > 0) ||
        !(box.delta_r > 0) || store.occupancy.empty() || store.profiles.size() != 2 * mm * store.occupancy.size())
        assertion_failed("ANAPROF");
    const std::size_t np = store.occupancy.size() - 1;
    const float step_ab = box.delta_b / (g.n + 0.5f), step_g = box.delta_r / (g.n_gamma + 0.5f);

    profile_analysis result;
    result.shapes.assign(np + 1, profile_shape{});
    // Counts the mask points left in each slot after its fit. A count of 0, from a failed fit or
    // an emptied mask, is what triggers the fallbacks below.
    std::vector<std::size_t> points(np + 1, 0);

    const std::vector<float> model = gaussian_profile(box, m, {0, 0, 0}, batch_shape);
    const float model_peak = largest(model);
    std::vector<bool> region(mm);
    for (std::size_t e = 0; e < mm; ++e) region[e] = model[e] >= cut * model_peak;

    for (std::size_t s = 0; s <= np; ++s) {
        moment_fit fit;
        // A slot that cannot be fitted keeps its zero point count and its values until a fallback
        // overwrites them.
        if (!fit_slot(g, step_ab, step_g, profile_values(store, s), profile_mask(store, s), region, fit)) continue;
        result.shapes[s] = fit.shape;
        const std::vector<float> h = gaussian_profile(box, m, fit.centre, fit.shape);
        // The peak is the largest value on the grid, not the one at the fitted centre. Along a
        // single axis, 1 % of the peak lies about 3.03 e.s.d.s from the centre.
        const double floor = fitted_cut * largest(h);
        const auto b = profile_mask(store, s);
        for (std::size_t e = 0; e < mm; ++e) {
            // The fit only narrows the mask and adds no points. Outside the fitted Gaussian a -1
            // mark turns into 0 as well.
            if (h[e] < floor) b[e] = 0;
            if (b[e] > 0) ++points[s];
        }
    }

    // The average slot has to be settled first, because the loop after this block copies it into
    // the empty position slots.
    if (points[np] == 0) {
        nothing_learned_warning(result.warnings);
        const auto a = profile_values(store, np);
        const auto b = profile_mask(store, np);
        double sum = 0;
        for (std::size_t e = 0; e < mm; ++e) {
            // Rebuilds the mask from the model alone, discarding earlier marks including -1. With
            // a cut of 1 or more no point passes, and the sum and the point count stay 0.
            b[e] = model[e] > cut * model_peak ? 1.0f : 0.0f;
            if (b[e] > 0) {
                sum += model[e];
                ++points[np];
            }
        }
        for (std::size_t e = 0; e < mm; ++e) a[e] = sum > 0 ? static_cast<float>(model[e] / sum) : 0.0f;
        result.shapes[np] = batch_shape;
    }

    std::vector<bool> replaced(np + 1, false);
    for (std::size_t s = 0; s < np; ++s) {
        if (points[s] > 0) continue;
        add_warning(result.warnings, numbered("REFERENCE PROFILE #", s, " IS EMPTY."),
                    " THE AVERAGE PROFILE IN THIS BATCH IS USED INSTEAD.");
        // Takes values and mask together, before normalisation. The slot's occupancy is left alone
        // and still tells how much weight the position itself collected.
        const auto from = std::span<const float>(store.profiles).subspan(2 * mm * np, 2 * mm);
        std::copy(from.begin(), from.end(), store.profiles.begin() + static_cast<std::ptrdiff_t>(2 * mm * s));
        points[s] = points[np];
        result.shapes[s] = result.shapes[np];
        replaced[s] = true;
    }

    // Runs after the replacements so that copied slots are normalised too. The sum covers only the
    // mask, but the division applies to the whole slot, so points outside the mask keep their
    // scale relative to those inside.
    for (std::size_t s = 0; s <= np; ++s) {
        const auto a = profile_values(store, s);
        const auto b = profile_mask(store, s);
        double sum = 0;
        for (std::size_t e = 0; e < mm; ++e)
            if (b[e] > 0.5f) sum += a[e];
        if (sum > 0) {
            for (float& v : a) v = static_cast<float>(v / sum);
            continue;
        }
        // Nothing to normalise by: the profile is left empty rather than divided by zero.
        std::fill(a.begin(), a.end(), 0.0f);
        // Turns mask values of 1 into 0 and leaves the -1 marks as they are.
        for (float& v : b) v = std::min(v, 0.0f);
        if (replaced[s]) continue;  // its emptiness is reported with the average profile
        add_warning(result.warnings,
                    s == np ? warning_line("THE AVERAGE PROFILE IN THIS BATCH HAS NO SIGNAL INSIDE ITS MASK.")
                            : numbered("REFERENCE PROFILE #", s, " HAS NO SIGNAL INSIDE ITS MASK."),
                    " IT IS LEFT AT ZERO.");
    }
    return result;
}

}  // namespace qem::integration
