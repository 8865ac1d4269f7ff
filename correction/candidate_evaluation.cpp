// Reindexing, merging and Rmeas of one candidate space group over the test reflections.
#include "correction/candidate_evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "scaling/observation_lists.hpp"
#include "toolkit/error.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace qem::correction {

namespace {

constexpr int correlation_shells = 20;

struct shell_sums {
    std::int32_t count = 0;
    double x = 0, y = 0, xy = 0, xx = 0, yy = 0;
};

}  // namespace

candidate_result evaluate_candidate(std::int32_t space_group, const toolkit::cell_constants& cell,
                                    const reindexing_matrix& reidx, std::int32_t idxv, const test_lists& lists,
                                    const test_reflections& data)
{
    const std::int32_t n = lists.records;
    candidate_result result;
    result.unique = n;
    const float shell_factor = lists.smax > 0 ? float(correlation_shells) / lists.smax : 0.0f;

    const toolkit::space_group_lookup sg =
        toolkit::look_up_space_group(toolkit::xsymy_mode::operators, cell, space_group);
    const toolkit::inverted_cell reciprocal = toolkit::invert_cell(cell);
    if (sg.system < 1 || reciprocal.volume <= 0) {
        result.status = candidate_status::lookup_failed;
        return result;
    }
    // Only the metric matters for 1/d^2, so the standard orientation serves.
    const toolkit::cell_basis basis = toolkit::standard_basis(reciprocal.cell);

    scaling::observation_arrays obs;
    obs.keys.resize(std::size_t(n));
    obs.intensities.assign(data.iobs.begin(), data.iobs.begin() + n);
    obs.sigmas.assign(data.sigma.begin(), data.sigma.begin() + n);
    for (std::int32_t p = 0; p < n; ++p) {
        const auto& hkl = data.hkl[std::size_t(p)];
        obs.keys[std::size_t(p)] = {hkl[0], hkl[1], hkl[2], 0};
    }
    if (idxv < 1) {
        result.status = candidate_status::non_integral_index;
        return result;
    }
    for (std::int32_t p = 0; p < lists.lengths[0]; ++p) {
        const auto& hkl = data.hkl[std::size_t(p)];
        scaling::hkl_record& key = obs.keys[std::size_t(p)];
        for (int i = 0; i < 3; ++i) {
            const std::int32_t num = reidx[4 * i] * hkl[0] + reidx[4 * i + 1] * hkl[1] + reidx[4 * i + 2] * hkl[2];
            if (num % idxv != 0) {
                result.status = candidate_status::non_integral_index;
                return result;
            }
            key[i] = static_cast<std::int16_t>(num / idxv + reidx[4 * i + 3]);
        }
    }
    // Friedel mates are always merged here, whatever the data's anomalous setting.
    for (scaling::hkl_record& key : obs.keys) {
        if (key[0] == scaling::end_record_h) continue;
        const toolkit::unique_reflection_key u = toolkit::unique_reflection_of({key[0], key[1], key[2]}, sg.operators);
        key = {static_cast<std::int16_t>(u.h), static_cast<std::int16_t>(u.k), static_cast<std::int16_t>(u.l),
               static_cast<std::int16_t>(u.s)};
    }
    for (int k = 0; k < lists.count; ++k)
        scaling::sort_observation_range(obs, lists.starts[std::size_t(k)], lists.lengths[std::size_t(k)]);

    std::vector<std::int32_t> starts(lists.starts.begin(), lists.starts.begin() + lists.count);
    scaling::observation_tables tables;
    try {
        if (lists.count == 2) scaling::merge_observation_runs(obs, lists.starts[1], n - 1);
        const scaling::list_census census = scaling::census_of_lists(obs.keys, starts);
        result.unique = census.unique_reflections;
        tables = scaling::build_observation_tables(sg.operators, basis, obs.keys, starts, census.unique_reflections);
    } catch (const fatal_error&) {
        result.status = candidate_status::inconsistent_tables;
        return result;
    }

    const std::int32_t nl = lists.count;
    std::array<shell_sums, correlation_shells> shells{};
    double sum_i = 0, sum_d = 0;
    for (std::size_t u = 0; u < tables.ss.size(); ++u) {
        const std::int32_t count = tables.runs[2 * nl * u];
        const std::int32_t first = tables.runs[2 * nl * u + nl];
        std::int32_t m = 0;
        float w = 0, s = 0;
        for (std::int32_t p = first; p < first + count; ++p) {
            const float sig = obs.sigmas[std::size_t(p)];
            if (sig <= 0) continue;
            const float wp = 1.0f / (sig * sig);
            w += wp;
            s += wp * obs.intensities[std::size_t(p)];
            ++m;
        }
        if (m == 0) continue;
        const float x = s / w;
        if (nl > 1 && tables.runs[2 * nl * u + 1] == 1) {
            const std::int32_t r = tables.runs[2 * nl * u + nl + 1];
            if (obs.sigmas[std::size_t(r)] > 0) {
                const int shell = std::min(correlation_shells, int(std::floor(shell_factor * tables.ss[u])) + 1);
                shell_sums& sh = shells[std::size_t(shell - 1)];
                const float y = obs.intensities[std::size_t(r)];
                ++sh.count;
                sh.x += x;
                sh.y += y;
                sh.xy += x * y;
                sh.xx += x * x;
                sh.yy += y * y;
            }
        }
        if (m >= 2) {
            result.compared += m - 1;
            const float f = std::sqrt(float(m) / float(m - 1));
            for (std::int32_t p = first; p < first + count; ++p) {
                if (obs.sigmas[std::size_t(p)] <= 0) continue;
                const float i = obs.intensities[std::size_t(p)];
                sum_i += i;
                sum_d += f * std::abs(i - x);
            }
        }
    }
    if (result.compared > 0 && sum_i > 0) result.rmeas = float(100.0 * sum_d / sum_i);

    if (nl == 2) {
        double sxy = 0, sxx = 0, syy = 0;
        for (const shell_sums& sh : shells) {
            if (sh.count <= 1 || sh.x <= 0 || sh.y <= 0) continue;
            const double xm = sh.x / sh.count, ym = sh.y / sh.count;
            result.npair += sh.count;
            sxy += sh.xy / (xm * ym) - sh.count;
            sxx += sh.xx / (xm * xm) - sh.count;
            syy += sh.yy / (ym * ym) - sh.count;
        }
        if (result.npair > 1 && sxx > 0 && syy > 0) result.correlation = float(sxy / std::sqrt(sxx * syy));
    }
    return result;
}

}  // namespace qem::correction
