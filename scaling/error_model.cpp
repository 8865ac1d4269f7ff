// Error-model fit over the blocks of unique reflections. Each block owns a slice of residual
// sums (five per data set) and the marks of its own observations; the slices are added in
// block order after every cycle.
#include "scaling/error_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "scaling/outlier_rejection.hpp"
#include "toolkit/error.hpp"

namespace qem::scaling {

float model_sigma(float i, float sigma, float a, float b)
{
    if (sigma > 0.0f) {
        const float r = i / sigma;
        const float v = a * b * (r * r) + a;
        if (v > 0.0f) return std::sqrt(v) * sigma;
    }
    return -1.0f;
}

namespace {

// The five residual sums of a data set: sum w, sum y, sum w x, sum y x, sum w x^2 with
// w = 1 - (s/sigma)^2, y = ((mean - I)/sigma)^2, x = (I/sigma)^2.
constexpr std::size_t sums_per_set = 5;
constexpr std::int32_t least_cycles = 3;
constexpr std::int32_t most_cycles = 15;
constexpr float converged = 1e-4f;
constexpr friedel_half both_halves[] = {friedel_half::minus, friedel_half::plus};
constexpr friedel_half whole_class[] = {friedel_half::all};

// A selected group as the cycles work it: its data sets in increasing number, and whether the
// Friedel halves of a unique reflection are classes of their own.
struct group_classes {
    std::vector<std::int32_t> sets;
    bool halves = false;
};

// The collected observations of one unique reflection in one group: position, data set, sign
// (fourth key component), corrected I and sigma, model standard deviation.
struct work_list {
    std::vector<std::int32_t> position, set;
    std::vector<std::int16_t> sign;
    std::vector<float> intensity, sigma, model;

    explicit work_list(std::size_t capacity)
        : position(capacity), set(capacity), sign(capacity), intensity(capacity), sigma(capacity), model(capacity)
    {
    }
};

// What every block of a cycle reads.
struct cycle_input {
    const scaling_problem& problem;
    std::span<const float> g;
    std::span<const std::array<float, 2>> model;
    std::span<const group_classes> groups;
    float q;  // rejection factor of the cycle; 0: means only
};

// Adds the residuals of the m listed observations of `half` with a positive model standard
// deviation. The mean and its deviation use the corrected sigma as weight.
void add_residuals(const work_list& list, std::size_t m, friedel_half half, std::span<double> sums)
{
    auto kept = [&](std::size_t j) { return list.model[j] > 0.0f && in_half(half, list.sign[j]); };
    float sw = 0.0f, swi = 0.0f;
    for (std::size_t j = 0; j < m; ++j) {
        if (!kept(j)) continue;
        const float w = 1.0f / (list.sigma[j] * list.sigma[j]);
        sw += w;
        swi += w * list.intensity[j];
    }
    const float mean = swi / sw;
    const float s = 1.0f / std::sqrt(sw);
    for (std::size_t j = 0; j < m; ++j) {
        if (!kept(j)) continue;
        const float r = s / list.sigma[j];
        const float w = 1.0f - r * r;
        const float d = (mean - list.intensity[j]) / list.sigma[j];
        const float y = d * d;
        const float t = list.intensity[j] / list.sigma[j];
        const float x = t * t;
        double* out = &sums[sums_per_set * static_cast<std::size_t>(list.set[j])];
        out[0] += w;
        out[1] += y;
        out[2] += w * x;
        out[3] += y * x;
        out[4] += w * x * x;
    }
}

// One cycle's work on the unique reflections first..last: marks and residual sums.
void chiqres(const cycle_input& in, std::int32_t first, std::int32_t last, work_list& list, std::span<double> sums,
             std::span<std::uint8_t> marks) noexcept
{
    std::fill(sums.begin(), sums.end(), 0.0);
    const scaling_problem& problem = in.problem;
    const observation_arrays& obs = *problem.obs;
    for (std::int32_t u = first; u <= last; ++u) {
        if (problem.tables->unique[static_cast<std::size_t>(u)][3] < 0) continue;
        for (const group_classes& group : in.groups) {
            std::size_t m = 0;
            for (const std::int32_t k : group.sets) {
                const auto [a, b] = in.model[static_cast<std::size_t>(k)];
                const std::int32_t p0 = problem.run_first(u, k), count = problem.run_count(u, k);
                for (std::int32_t p = p0; p < p0 + count; ++p) {
                    const auto pos = static_cast<std::size_t>(p);
                    const float i = obs.intensities[pos] * in.g[pos];
                    const float sigma = obs.sigmas[pos] * in.g[pos];
                    const float model = model_sigma(i, sigma, a, b);
                    if (model <= 0.0f) {
                        marks[pos] = 1;
                        continue;
                    }
                    if (marks[pos] == 1) continue;
                    list.position[m] = p;
                    list.set[m] = k;
                    list.sign[m] = obs.keys[pos][3];
                    list.intensity[m] = i;
                    list.sigma[m] = sigma;
                    list.model[m] = model;
                    ++m;
                }
            }
            const std::span<const std::int16_t> signs(list.sign.data(), m);
            const std::span<const float> intensities(list.intensity.data(), m);
            const std::span<float> models(list.model.data(), m);
            const std::span<const friedel_half> classes = group.halves ? std::span<const friedel_half>(both_halves)
                                                                       : std::span<const friedel_half>(whole_class);
            for (const friedel_half half : classes) {
                const weighted_mean r = reject(half, signs, intensities, models, in.q, rejection_level::one_percent);
                if (r.kept >= 2) add_residuals(list, m, half, sums);
            }
            for (std::size_t j = 0; j < m; ++j)
                if (list.model[j] <= 0.0f) marks[static_cast<std::size_t>(list.position[j])] = 1;
        }
    }
}

// The most observations that one unique reflection of the block has in one selected group.
std::size_t block_capacity(const scaling_problem& problem, std::span<const group_classes> groups, std::int32_t first,
                           std::int32_t last)
{
    std::size_t largest = 0;
    for (std::int32_t u = first; u <= last; ++u) {
        for (const group_classes& group : groups) {
            std::size_t n = 0;
            for (const std::int32_t k : group.sets) n += static_cast<std::size_t>(problem.run_count(u, k));
            largest = std::max(largest, n);
        }
    }
    return largest;
}

// Refits (a, b) of every data set from its combined sums; returns the largest relative change
// of a over the data sets that got a new one, 0 when none did.
float fit(std::span<const double> sums, const std::vector<data_set>& sets, std::vector<std::array<float, 2>>& model)
{
    float largest = 0.0f;
    for (std::size_t k = 0; k < model.size(); ++k) {
        const double* s = &sums[sums_per_set * k];
        if (s[0] <= 1.0) continue;
        const double y = s[1] / s[0], x = s[2] / s[0];
        const double sxy = s[3] - s[0] * y * x;
        const double sxx = s[4] - s[0] * x * x;
        const float slope = sxx > 1.0 ? static_cast<float>(sxy / sxx) : 0.0f;
        const auto a = static_cast<float>(y - static_cast<double>(slope) * x);
        if (a <= 0.0f) continue;
        float b = slope / a;
        if (b <= sets[k].ranges.b_lower) b = sets[k].ranges.b_lower;
        largest = std::max(largest, std::abs(model[k][0] - a) / a);
        model[k] = {a, b};
    }
    return largest;
}

}  // namespace

std::int32_t refine_error_model(const scaling_problem& problem, std::span<const float> g,
                                std::vector<std::array<float, 2>>& error_model, std::vector<std::uint8_t>& rejected)
{
    QEM_CHECK(problem.obs != nullptr && problem.tables != nullptr, "ASSERT VIOLATION IN \"VARSCA\"");
    const std::size_t nobs = problem.obs->keys.size();
    const auto n = static_cast<std::size_t>(problem.set_count());
    QEM_CHECK(g.size() == nobs && error_model.size() == n && problem.block_first.size() == problem.block_last.size(),
              "ASSERT VIOLATION IN \"VARSCA\"");

    std::vector<group_classes> groups;
    for (const selected_group& selected : problem.selected) {
        group_classes group;
        for (std::int32_t k = 0; k < problem.set_count(); ++k)
            if (problem.sets[static_cast<std::size_t>(k)].group == selected.group) group.sets.push_back(k);
        group.halves = std::abs(problem.groups[static_cast<std::size_t>(selected.group)].friedel_code) == 2;
        groups.push_back(std::move(group));
    }

    const auto nb = static_cast<std::int32_t>(problem.block_first.size());
    std::vector<work_list> lists;
    lists.reserve(static_cast<std::size_t>(nb));
    for (std::int32_t j = 0; j < nb; ++j)
        lists.emplace_back(block_capacity(problem, groups, problem.block_first[static_cast<std::size_t>(j)],
                                          problem.block_last[static_cast<std::size_t>(j)]));
    const std::size_t slice = sums_per_set * n;
    std::vector<double> sums(slice * static_cast<std::size_t>(std::max(nb, 1)));
    const std::span<double> all_sums(sums);
    rejected.assign(nobs, 0);

    float q = 0.0f;
    for (std::int32_t cycle = 1;;) {
        std::fill(rejected.begin(), rejected.end(), std::uint8_t{0});
        const cycle_input in{problem, g, error_model, groups, q};
        const std::span<std::uint8_t> marks(rejected);
#pragma omp parallel for schedule(static)
        for (std::int32_t j = 0; j < nb; ++j) {
            const auto b = static_cast<std::size_t>(j);
            chiqres(in, problem.block_first[b], problem.block_last[b], lists[b], all_sums.subspan(b * slice, slice),
                    marks);
        }
        for (std::size_t b = 1; b < static_cast<std::size_t>(nb); ++b)
            for (std::size_t i = 0; i < slice; ++i) sums[i] += sums[b * slice + i];

        const float change = fit(all_sums.first(slice), problem.sets, error_model);
        if (change < converged && cycle >= least_cycles) return cycle;
        ++cycle;
        q = problem.wfac1;
        if (cycle > most_cycles) return most_cycles;
    }
}

}  // namespace qem::scaling
