// Rejection of alien reflections after the final error model.
#include "scaling/alien_rejection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "scaling/merged_reflections.hpp"
#include "scaling/wilson_statistics.hpp"

namespace qem::scaling {

// Marks reflections that are too strong for their resolution, one output group at a time. A first
// pass averages the usable I*g of each unique reflection and adds it to a shell. The second pass
// needs the finished shell means: it scores each reflection against its own shell and negates the
// sigmas of those above the limit.
constexpr int alien_shells = 20;

std::int32_t mark_alien_reflections(float limit, std::span<const toolkit::symmetry_operator_record> operators,
                                    std::span<const std::string> output_names, std::span<const std::int32_t> set_group,
                                    std::span<const float> set_ss_min, std::span<const float> set_ss_max,
                                    const observation_tables& tables, std::span<const float> g,
                                    std::span<const float> intensities, std::span<float> sigmas)
{
    std::int32_t aliens = 0;
    const std::size_t nu = tables.unique.size();

    // Per unique reflection of the group: its shell (-1 when not taken) and mean I*g / epsilon.
    std::vector<int> shell_of(nu);
    // Reused from group to group: an entry belongs to the current group only where shell_of is not
    // negative.
    std::vector<float> reduced(nu);
    for (std::size_t group = 0; group < output_names.size(); ++group) {
        const std::vector<std::int32_t> sets =
            sets_of_group(output_names, set_group, static_cast<std::int32_t>(group));
        float lo = 0, hi = 0;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            const std::size_t k = static_cast<std::size_t>(sets[i]);
            lo = i == 0 ? set_ss_min[k] : std::min(lo, set_ss_min[k]);
            hi = i == 0 ? set_ss_max[k] : std::max(hi, set_ss_max[k]);
        }
        if (sets.empty() || !(hi > lo)) continue;
        // Dividing by 19, not 20, leaves the last shell for values beyond hi: with lo 0 and hi
        // 0.19 the width is about 0.01, so 0.055 gets index 5 and hi itself, just under 19 widths,
        // index 18.
        const float width = (hi - lo + 1e-6f) / 19;

        std::array<float, alien_shells> count{}, mean{};
        for (std::size_t u = 0; u < nu; ++u) {
            shell_of[u] = -1;
            if (tables.unique[u][3] < 0) continue;
            std::int32_t n = 0;
            float sum = 0;
            for_each_usable_observation(tables, sets, u, sigmas, g, [&](std::size_t p) {
                ++n;
                sum += intensities[p] * g[p];
            });
            if (n == 0) continue;
            const toolkit::hkl_record& key = tables.unique[u];
            const reflection_class rc = classify_reflection({key[0], key[1], key[2]}, operators);
            if (rc.absent) continue;
            // Clamped before the cast, since converting a float too large for int is undefined.
            // Values below lo end in index 0.
            const float t = std::clamp((tables.ss[u] - lo) / width, -1.0f, static_cast<float>(alien_shells));
            const int shell = std::clamp(static_cast<int>(t) + 1, 1, alien_shells) - 1;
            shell_of[u] = shell;
            reduced[u] = sum / static_cast<float>(n) / static_cast<float>(rc.epsilon);
            count[static_cast<std::size_t>(shell)] += 1;
            mean[static_cast<std::size_t>(shell)] += reduced[u];
        }
        for (std::size_t s = 0; s < alien_shells; ++s)
            if (count[s] >= 2) mean[s] /= count[s];

        for (std::size_t u = 0; u < nu; ++u) {
            if (shell_of[u] < 0) continue;
            const std::size_t s = static_cast<std::size_t>(shell_of[u]);
            // A weak shell (mean <= 0) or a shell of one reflection gives no Z, and a
            // non-positive intensity is never improbably large.
            if (!(count[s] >= 2 && mean[s] > 0 && reduced[u] > 0)) continue;
            // The reflection is part of the mean it is compared with: reduced values 1, 1, 1 and
            // 97 give a mean of 25 and a Z of 3.88 for the strongest.
            const float z = reduced[u] / mean[s];
            const float score = alien_score(z, tables.unique[u][3] > 0);
            if (!(score > limit)) continue;
            ++aliens;
            // The negative sign takes these observations out of use, while the size of sigma is
            // kept.
            for_each_usable_observation(tables, sets, u, sigmas, g,
                                        [&](std::size_t p) { sigmas[p] = -std::fabs(sigmas[p]); });
        }
    }
    return aliens;
}

}  // namespace qem::scaling
