// Reindexing, merging and Rmeas of one candidate space group over the test reflections.
#include "correction/candidate_evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "scaling/decay_surface.hpp"
#include "scaling/observation_lists.hpp"
#include "toolkit/error.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace qem::correction {

namespace {

// The shells have equal width in 1/d^2, from 0 to the largest value of list 1. The correlation is
// taken relative to each shell's own mean, so the common fall of intensity with resolution does
// not count as agreement.
constexpr int correlation_shells = 20;

// For one shell, x is the merged intensity of list 1 and y that of the reference data set, summed
// over the reflections present in both.
struct shell_sums {
    std::int32_t count = 0;
    double x = 0, y = 0, xy = 0, xx = 0, yy = 0;
};


// Rmeas with its count and the correlation with the reference data set of one set of
// intensities and standard deviations over the candidate's merge tables.
struct agreement {
    // Sum of m - 1 over the reflections with m usable observations, not a number of reflections:
    // one measured four times adds 3.
    std::int32_t compared = 0;
    float rmeas = 0;
    float correlation = 0;
    // Counts only pairs from shells that entered the correlation; pairs of skipped shells are left
    // out.
    std::int32_t npair = 0;
};

// Reads the tables purely as positions into the two spans, so the same tables serve the
// intensities as integrated and the rescaled ones, provided both keep the sorted order of the
// observations.
agreement agreement_of(std::span<const float> intensities, std::span<const float> sigmas,
                       const scaling::observation_tables& tables, const test_lists& lists)
{
    agreement result;
    // With smax 0 the factor is 0 and every pair falls into the first shell, which avoids a
    // division by zero.
    const float shell_factor = lists.smax > 0 ? float(correlation_shells) / lists.smax : 0.0f;
    const std::int32_t nl = lists.count;
    std::array<shell_sums, correlation_shells> shells{};
    double sum_i = 0, sum_d = 0;
    for (std::size_t u = 0; u < tables.ss.size(); ++u) {
        // Each unique reflection owns 2 * nl entries: nl run lengths, then nl first positions.
        // With two lists and u = 3, entries 12 and 13 are the lengths, 14 and 15 the first
        // positions.
        const std::int32_t count = tables.runs[2 * nl * u];
        const std::int32_t first = tables.runs[2 * nl * u + nl];
        std::int32_t m = 0;
        float w = 0, s = 0;
        for (std::int32_t p = first; p < first + count; ++p) {
            const float sig = sigmas[std::size_t(p)];
            // Observations without a positive sigma carry no weight and must be skipped here and
            // in the deviation loop below alike, or m would not match the terms summed.
            if (sig <= 0) continue;
            const float wp = 1.0f / (sig * sig);
            w += wp;
            s += wp * intensities[std::size_t(p)];
            ++m;
        }
        if (m == 0) continue;
        const float x = s / w;
        // Only a reference run of exactly one position gives a pair, which is why list 2 is merged
        // before the tables are built.
        if (nl > 1 && tables.runs[2 * nl * u + 1] == 1) {
            const std::int32_t r = tables.runs[2 * nl * u + nl + 1];
            if (sigmas[std::size_t(r)] > 0) {
                // With smax 0.25 the factor is 80: a reflection at 0.11 gives floor(8.8) + 1 = 9,
                // so element 8. One at 0.25 gives 21 and is held at 20 by the minimum.
                const int shell = std::min(correlation_shells, int(std::floor(shell_factor * tables.ss[u])) + 1);
                shell_sums& sh = shells[std::size_t(shell - 1)];
                const float y = intensities[std::size_t(r)];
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
            // Corrects for the mean being drawn from the same m observations. Two values 90 and
            // 110 of equal sigma have mean 100 and deviations summing to 20; times 1.414 and over
            // 200 this is 14.1 percent.
            const float f = std::sqrt(float(m) / float(m - 1));
            for (std::int32_t p = first; p < first + count; ++p) {
                if (sigmas[std::size_t(p)] <= 0) continue;
                const float i = intensities[std::size_t(p)];
                sum_i += i;
                sum_d += f * std::abs(i - x);
            }
        }
    }
    // An rmeas of 0 can therefore also mean that nothing was compared or that the intensities did
    // not sum to a positive value; it is not proof of perfect agreement.
    if (result.compared > 0 && sum_i > 0) result.rmeas = float(100.0 * sum_d / sum_i);

    if (nl == 2) {
        double sxy = 0, sxx = 0, syy = 0;
        for (const shell_sums& sh : shells) {
            // A single pair has no deviation from its own mean, and a mean that is not positive
            // cannot serve as a divisor.
            if (sh.count <= 1 || sh.x <= 0 || sh.y <= 0) continue;
            const double xm = sh.x / sh.count, ym = sh.y / sh.count;
            result.npair += sh.count;
            // Equals the sum of (x/xm - 1)(y/ym - 1). For x = 1, 3 and y = 2, 6 the means are 2
            // and 4, and 20/8 - 2 = 0.5; the two squares also give 0.5, so the correlation is 1.
            sxy += sh.xy / (xm * ym) - sh.count;
            sxx += sh.xx / (xm * xm) - sh.count;
            syy += sh.yy / (ym * ym) - sh.count;
        }
        if (result.npair > 1 && sxx > 0 && syy > 0) result.correlation = float(sxy / std::sqrt(sxx * syy));
    }
    return result;
}

// The factor of every position by which its intensity is divided to put list 1 on one scale in
// the candidate's symmetry (exp(u - B s / 2) of its image bin), or nothing when too few
// reflections are compared to fit one. The image coordinate is the positions' companion word.
std::vector<float> decay_factors(const scaling::observation_arrays& obs, const scaling::observation_tables& tables,
                                 const test_lists& lists)
{
    constexpr int shells = 4;
    constexpr int rounds = 8;
    const std::int32_t nl = lists.count;
    // The unique reflections with two or more observations in list 1: only they bear on a scale.
    std::vector<std::size_t> compared_uniques;
    // Counts observations, unlike the m - 1 of agreement_of; the number of bins follows from it.
    std::int64_t compared = 0;
    float z_lo = 0, z_hi = 0, s_lo = 0, s_hi = 0;
    for (std::size_t u = 0; u < tables.ss.size(); ++u) {
        const std::int32_t count = tables.runs[2 * nl * u];
        const std::int32_t first = tables.runs[2 * nl * u + nl];
        std::int32_t m = 0;
        for (std::int32_t p = first; p < first + count; ++p) m += obs.sigmas[std::size_t(p)] > 0;
        if (m < 2) continue;
        for (std::int32_t p = first; p < first + count; ++p) {
            if (!(obs.sigmas[std::size_t(p)] > 0)) continue;
            const float z = obs.companions[std::size_t(p)];
            z_lo = compared == 0 ? z : std::min(z_lo, z);
            z_hi = compared == 0 ? z : std::max(z_hi, z);
            ++compared;
        }
        s_lo = compared_uniques.empty() ? tables.ss[u] : std::min(s_lo, tables.ss[u]);
        s_hi = compared_uniques.empty() ? tables.ss[u] : std::max(s_hi, tables.ss[u]);
        compared_uniques.push_back(u);
    }
    // Integer division: 1500 observations give 5 bins, 599 give 1 and so no fit, and 6000 or more
    // give the maximum of 20.
    const int bins = int(std::min<std::int64_t>(max_decay_bins, compared / reflections_per_decay_bin));
    if (bins < 2 || !(z_hi > z_lo)) return {};
    const double bin_width = (double(z_hi) - z_lo) / bins;
    const double shell_width = s_hi > s_lo ? (double(s_hi) - s_lo) / shells : 0;
    // The largest z would land one past the end and is pulled into the last bin. Nothing guards
    // the lower end, so only observations of compared_uniques, whose range set z_lo, may be
    // passed.
    auto bin_of = [&](float z) { return std::min(bins - 1, int((z - z_lo) / bin_width)); };
    auto shell_of = [&](float ss) { return shell_width > 0 ? std::min(shells - 1, int((ss - s_lo) / shell_width)) : 0; };

    // The 1/d^2 of each grid point is the mean of its observations', and the weight of a bin in
    // the normalisation the number of its observations.
    std::vector<double> point_ss(std::size_t(bins * shells), 0.0), point_count(std::size_t(bins * shells), 0.0);
    std::vector<double> bin_count(std::size_t(bins), 0.0);
    for (std::size_t u : compared_uniques) {
        const std::int32_t count = tables.runs[2 * nl * u];
        const std::int32_t first = tables.runs[2 * nl * u + nl];
        for (std::int32_t p = first; p < first + count; ++p) {
            if (!(obs.sigmas[std::size_t(p)] > 0)) continue;
            const int b = bin_of(obs.companions[std::size_t(p)]);
            const std::size_t g = std::size_t(b * shells + shell_of(tables.ss[u]));
            point_ss[g] += tables.ss[u];
            point_count[g] += 1;
            bin_count[std::size_t(b)] += 1;
        }
    }
    // A grid point without observations takes the middle of its shell: g = 6 is shell 2 of bin 1,
    // hence s_lo + 2.5 shell widths.
    std::vector<float> ss(point_ss.size(), 0.0f);
    for (std::size_t g = 0; g < ss.size(); ++g)
        ss[g] = point_count[g] > 0 ? float(point_ss[g] / point_count[g]) : float(s_lo + (double(g % shells) + 0.5) * shell_width);

    std::vector<scaling::bin_decay> decay(static_cast<std::size_t>(bins));
    std::vector<scaling::point_quadratic> points(std::size_t(bins * shells));
    // Captures decay by reference, so each call uses the parameters as last updated, including in
    // the final loop that fills the factors.
    auto factor_of = [&](std::size_t u, std::int32_t p) {
        const scaling::bin_decay& d = decay[std::size_t(bin_of(obs.companions[std::size_t(p)]))];
        return std::exp(d.log_scale - 0.5 * d.b_factor * tables.ss[u]);
    };
    // Alternates two steps: estimate each true intensity j with the current factors, then refit
    // each bin's factor against those estimates. The number of rounds is fixed; there is no
    // convergence test.
    for (int round = 0; round < rounds; ++round) {
        std::fill(points.begin(), points.end(), scaling::point_quadratic{});
        for (std::size_t u : compared_uniques) {
            const std::int32_t count = tables.runs[2 * nl * u];
            const std::int32_t first = tables.runs[2 * nl * u + nl];
            double num = 0, den = 0;
            for (std::int32_t p = first; p < first + count; ++p) {
                const double sig = obs.sigmas[std::size_t(p)];
                if (!(sig > 0)) continue;
                const double g = factor_of(u, p);
                num += g * obs.intensities[std::size_t(p)] / (sig * sig);
                den += g * g / (sig * sig);
            }
            if (!(den > 0)) continue;
            // The j that minimises the sum of (I - g j)^2 / sigma^2. With g = 1 and 0.5, I = 100
            // and 50 and unit sigmas, it is 125 / 1.25 = 100.
            const double j = num / den;
            for (std::int32_t p = first; p < first + count; ++p) {
                const double sig = obs.sigmas[std::size_t(p)];
                if (!(sig > 0)) continue;
                scaling::point_quadratic& q =
                    points[std::size_t(bin_of(obs.companions[std::size_t(p)]) * shells + shell_of(tables.ss[u]))];
                // For a fixed j, a / b is the best single factor of the grid point, and b is the
                // weight with which it is known.
                q.a += j * obs.intensities[std::size_t(p)] / (sig * sig);
                q.b += j * j / (sig * sig);
            }
        }
        for (int b = 0; b < bins; ++b) {
            scaling::bin_decay& d = decay[std::size_t(b)];
            // Reset so that a success in an earlier round does not linger as this round's.
            d.fitted = false;
            scaling::fit_bin_decay(std::span(points).subspan(std::size_t(b * shells), shells),
                                   std::span<const float>(ss).subspan(std::size_t(b * shells), shells), d);
        }
        scaling::fill_unfitted_bins(decay);
        // A shift of u or B common to all bins changes every observation of a reflection by the
        // same factor, which j absorbs, so the means must be pinned. Counts 300 and 100 with u =
        // 0.1 and 0.3 have mean 0.15, leaving -0.05 and 0.15.
        double weight = 0, mean_u = 0, mean_b = 0;
        for (int b = 0; b < bins; ++b) {
            weight += bin_count[std::size_t(b)];
            mean_u += bin_count[std::size_t(b)] * decay[std::size_t(b)].log_scale;
            mean_b += bin_count[std::size_t(b)] * decay[std::size_t(b)].b_factor;
        }
        for (scaling::bin_decay& d : decay) {
            d.log_scale -= mean_u / weight;
            d.b_factor -= mean_b / weight;
        }
    }

    // Positions outside the compared observations, among them all of list 2, keep the factor 1.
    std::vector<float> factors(obs.intensities.size(), 1.0f);
    for (std::size_t u : compared_uniques) {
        const std::int32_t count = tables.runs[2 * nl * u];
        const std::int32_t first = tables.runs[2 * nl * u + nl];
        for (std::int32_t p = first; p < first + count; ++p) {
            const float g = float(factor_of(u, p));
            // One unusable factor discards the whole fit, and the caller then judges the
            // intensities as integrated.
            if (!std::isfinite(g) || !(g > 0)) return {};
            factors[std::size_t(p)] = g;
        }
    }
    return factors;
}

}  // namespace

// Order matters: reindex list 1, reduce all keys to the asymmetric unit, sort each list, merge the
// reference, then build the tables that both agreement passes share. The arrays of data must hold
// at least lists.records entries. Only fatal_error from the table building becomes a status here;
// a memory failure passes on to the caller.
candidate_result evaluate_candidate(std::int32_t space_group, const toolkit::cell_constants& cell,
                                    const reindexing_matrix& reidx, std::int32_t idxv, const test_lists& lists,
                                    const test_reflections& data)
{
    const std::int32_t n = lists.records;
    candidate_result result;
    // Stands until the census replaces it, so a candidate that fails earlier reports the number of
    // records.
    result.unique = n;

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
    // The z values go in before the sort because decay_factors looks them up by sorted position.
    if (data.z.size() >= std::size_t(n)) {
        obs.companion_words = 1;
        obs.companions.assign(data.z.begin(), data.z.begin() + n);
    }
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
    // Only list 1 is reindexed; the reference indices are used as they come, so they must already
    // be in the candidate's setting.
    for (std::int32_t p = 0; p < lists.lengths[0]; ++p) {
        const auto& hkl = data.hkl[std::size_t(p)];
        scaling::hkl_record& key = obs.keys[std::size_t(p)];
        for (int i = 0; i < 3; ++i) {
            const std::int32_t num = reidx[4 * i] * hkl[0] + reidx[4 * i + 1] * hkl[1] + reidx[4 * i + 2] * hkl[2];
            // With idxv = 2 and row 1 1 0 0, reflection (1,3,0) gives 4 / 2 = 2, while (1,2,0)
            // gives 3 and rejects the candidate. The offset is added after the division and is not
            // scaled by idxv.
            if (num % idxv != 0) {
                result.status = candidate_status::non_integral_index;
                return result;
            }
            key[i] = static_cast<std::int16_t>(num / idxv + reidx[4 * i + 3]);
        }
    }
    // Friedel mates are always merged here, whatever the data's anomalous setting.
    for (scaling::hkl_record& key : obs.keys) {
        // End records must keep their marker index, so symmetry reduction passes them by.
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
        // List 1 stays unmerged, since Rmeas needs its separate observations.
        if (lists.count == 2) scaling::merge_observation_runs(obs, lists.starts[1], n - 1);
        const scaling::list_census census = scaling::census_of_lists(obs.keys, starts);
        result.unique = census.unique_reflections;
        tables = scaling::build_observation_tables(sg.operators, basis, obs.keys, starts, census.unique_reflections);
    } catch (const fatal_error&) {
        result.status = candidate_status::inconsistent_tables;
        return result;
    }

    const bool with_images = data.z.size() >= std::size_t(n);
    const std::vector<float> factors =
        with_images ? decay_factors(obs, tables, lists) : std::vector<float>{};
    const agreement raw = agreement_of(obs.intensities, obs.sigmas, tables, lists);
    result.rmeas_as_integrated = raw.rmeas;
    agreement judged = raw;
    if (!factors.empty()) {
        std::vector<float> intensities(obs.intensities.size()), sigmas(obs.sigmas.size());
        for (std::size_t p = 0; p < intensities.size(); ++p) {
            // Intensity and sigma are divided alike, which keeps each I/sigma.
            intensities[p] = obs.intensities[p] / factors[p];
            sigmas[p] = obs.sigmas[p] / factors[p];
        }
        judged = agreement_of(intensities, sigmas, tables, lists);
    }
    // From here on the rescaled values count, the correlation included; without factors they equal
    // the raw ones.
    result.compared = judged.compared;
    result.rmeas = judged.rmeas;
    result.correlation = judged.correlation;
    result.npair = judged.npair;
    return result;
}

}  // namespace qem::correction
