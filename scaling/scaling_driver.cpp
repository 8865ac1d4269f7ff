// The scaling driver.
#include "scaling/scaling_driver.hpp"

#include <algorithm>
#include <cmath>

#include "scaling/correction_grids.hpp"
#include "scaling/error_model.hpp"
#include "scaling/factor_solver.hpp"
#include "scaling/factor_tables.hpp"
#include "scaling/inter_set_scaling.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::scaling {

namespace {

bool strict_group(const output_group& g) { return std::abs(g.friedel_code) == 2 && g.strict_absorption; }

void make_blocks(scaling_problem& p) { cut_blocks(p.unique_count(), p.block_first, p.block_last); }

// The groups that get correction factors: a non-blank name and a data set with at least two
// correction factors' worth of usable observations.
void select_groups(scaling_problem& p)
{
    p.selected.clear();
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(p.groups.size()); ++k) {
        const output_group& g = p.groups[static_cast<std::size_t>(k)];
        if (is_blank(g.name)) continue;
        bool enough = false;
        for (std::int32_t s = 0; s < p.set_count(); ++s)
            if (p.sets[static_cast<std::size_t>(s)].group == k &&
                static_cast<std::int32_t>(static_cast<float>(p.usable[static_cast<std::size_t>(s)]) /
                                          static_cast<float>(p.minref)) >= 2)
                enough = true;
        if (enough) p.selected.push_back({k, strict_group(g)});
    }
}

// The data sets whose DECAY B was fixed at 0 because the data did not determine it, with the
// change of B over the sweep that their fit had found.
struct decay_fallback {
    std::vector<std::int32_t> sets;
    std::vector<float> trend, esd;
};

// A DECAY correction that the data do not determine moves the intensities all the same: a tilt
// of the B of the image bins that a few outliers give becomes, through the B of the least
// damaged frames, a B of the whole data set. Where the change of B over the sweep of a data set
// lies within three of its standard deviations of none, the DECAY factors `f` (and `fit`) are
// fitted again on the intensities without them, with the B of that data set's bins fixed at 0.
decay_fallback fall_back_where_undetermined(const scaling_problem& p, scaling_results& r, std::vector<float>& f,
                                            factor_fit& fit)
{
    decay_fallback out;
    decay_options options;
    options.fixed_b.assign(p.sets.size(), false);
    for (std::size_t k = 0; k < fit.b_trend.size() && k < options.fixed_b.size(); ++k) {
        const float trend = fit.b_trend[k], esd = fit.b_trend_esd[k];
        if (!std::isfinite(trend) || !std::isfinite(esd) || std::fabs(trend) >= 3.0f * esd) continue;
        options.fixed_b[k] = true;
        out.sets.push_back(static_cast<std::int32_t>(k));
        out.trend.push_back(trend);
        out.esd.push_back(esd);
    }
    if (out.sets.empty()) return out;
    restore_correction_factors(p, factor_type::decay, f, r.g);
    fit = fit_correction_factors(p, factor_type::decay, r.error_model, r.rejected, r.g, options);
    f = fit.factors;
    return out;
}

void report_decay_fallback(const scaling_problem& p, const decay_fallback& f)
{
    static const toolkit::fortran_format trend_line(
        "(' DATA SET',I4,': THE CHANGE OF B OVER THE SWEEP,',F8.2,' +-',F6.2,' A**2, IS NOT DETERMINED:')");
    for (std::size_t i = 0; i < f.sets.size(); ++i) {
        p.report->line("");
        p.report->line(trend_line(f.sets[i] + 1, f.trend[i], f.esd[i]));
        p.report->line(" ITS DECAY CORRECTION HAS A SCALE PER IMAGE BIN AND NO B-FACTOR.");
    }
    if (!f.sets.empty()) p.report->line("");
}

}  // namespace

void cut_blocks(std::int32_t unique, std::vector<std::int32_t>& first, std::vector<std::int32_t>& last)
{
    first.clear();
    last.clear();
    if (unique < 1) return;
    const std::int32_t length = (unique - 1) / std::min(unique_blocks, unique) + 1;
    for (std::int32_t u = 0; u < unique; u += length) {
        first.push_back(u);
        last.push_back(std::min(u + length, unique) - 1);
    }
}

std::vector<std::int32_t> select_scaling_observations(const scaling_problem& p)
{
    const std::int32_t n = p.set_count();
    std::vector<std::int32_t> usable(static_cast<std::size_t>(n), 0);
    const observation_arrays& obs = *p.obs;
    struct collected {
        std::int32_t set;
        std::int16_t sign;
    };
    std::vector<collected> list;
    list.reserve(static_cast<std::size_t>(std::max(p.max_observations, 1)));
    std::vector<std::int32_t> per_set(static_cast<std::size_t>(n), 0);
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(p.groups.size()); ++k) {
        const output_group& g = p.groups[static_cast<std::size_t>(k)];
        if (is_blank(g.name)) continue;
        const bool strict = strict_group(g);
        std::vector<std::int32_t> members;
        for (std::int32_t s = 0; s < n; ++s)
            if (p.sets[static_cast<std::size_t>(s)].group == k) members.push_back(s);
        for (std::int32_t u = 0; u < p.unique_count(); ++u) {
            if (p.tables->unique[static_cast<std::size_t>(u)][3] < 0) continue;
            list.clear();
            for (std::int32_t s : members) {
                const std::int32_t first = p.run_first(u, s);
                for (std::int32_t o = first; o < first + p.run_count(u, s); ++o) {
                    const std::size_t i = static_cast<std::size_t>(o);
                    if (obs.intensities[i] > p.snrc * obs.sigmas[i]) list.push_back({s, obs.keys[i][3]});
                }
            }
            if (list.size() < 2) continue;
            // A group that keeps the Friedel halves apart counts each half on its own; an
            // observation of operator number 0 belongs to both.
            const int halves[][2] = {{-1, 1}, {0, 0}};
            for (int selector : strict ? halves[0] : halves[1]) {
                std::fill(per_set.begin(), per_set.end(), 0);
                std::int32_t total = 0;
                for (const collected& c : list) {
                    if ((selector < 0 && c.sign > 0) || (selector > 0 && c.sign < 0)) continue;
                    ++per_set[static_cast<std::size_t>(c.set)];
                    ++total;
                }
                if (total >= 2)
                    for (std::int32_t s : members) usable[static_cast<std::size_t>(s)] += per_set[static_cast<std::size_t>(s)];
                if (!strict) break;
            }
        }
    }
    return usable;
}

scaling_results scale_data_sets(scaling_problem& p)
{
    const observation_arrays& obs = *p.obs;
    const std::size_t positions = obs.keys.size();
    const std::int32_t n = p.set_count();
    QEM_CHECK(p.report && p.unique_count() >= 1 && p.minref > 0, "ASSERT VIOLATION IN \"SCALSETS\"");

    scaling_results r;
    r.g.assign(positions, 1.0f);
    r.rejected.assign(positions, 0);
    r.error_model.assign(static_cast<std::size_t>(n), {1.0f, 0.0f});
    r.sigma = obs.sigmas;

    make_blocks(p);
    p.usable = select_scaling_observations(p);
    select_groups(p);

    if (n >= 2) {
        const inter_set_scale s = scale_sets_to_reference(p, r.error_model, r.rejected, r.g);
        QEM_CHECK(s.status == n, "CANNOT SCALE DATA SETS");
    }
    if (p.selected.empty()) return r;

    p.grids = lay_out_grids(p);
    std::array<std::vector<float>, factor_type_count> factors;
    std::array<factor_fit, factor_type_count> fits;
    std::vector<std::vector<bin_decay>> decay_bins;  // the DECAY scale and B of the first cycle
    decay_fallback fallback;
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (int t = 0; t < factor_type_count; ++t) {
            decay_options options;
            const bool decay = static_cast<factor_type>(t) == factor_type::decay;
            if (decay && cycle == 1) options.earlier = decay_bins;
            fits[static_cast<std::size_t>(t)] =
                fit_correction_factors(p, static_cast<factor_type>(t), r.error_model, r.rejected, r.g, options);
            std::vector<float>& f = factors[static_cast<std::size_t>(t)];
            const std::vector<float>& c = fits[static_cast<std::size_t>(t)].factors;
            if (cycle == 0) f.assign(c.size(), 1.0f);
            for (std::size_t i = 0; i < f.size(); ++i) f[i] *= c[i];
            if (decay && cycle == 0) decay_bins = fits[static_cast<std::size_t>(t)].bins;
            if (decay && cycle == 1) fallback = fall_back_where_undetermined(p, r, f, fits[static_cast<std::size_t>(t)]);
        }
        refine_error_model(p, r.g, r.error_model, r.rejected);
    }

    // The final standard deviations, in the scale of the uncorrected intensity.
    for (std::int32_t u = 0; u < p.unique_count(); ++u)
        for (std::int32_t s = 0; s < n; ++s) {
            const data_set& set = p.sets[static_cast<std::size_t>(s)];
            if (is_blank(p.groups[static_cast<std::size_t>(set.group)].name)) continue;
            const float a = r.error_model[static_cast<std::size_t>(s)][0];
            const float b = r.error_model[static_cast<std::size_t>(s)][1];
            const std::int32_t first = p.run_first(u, s);
            for (std::int32_t o = first; o < first + p.run_count(u, s); ++o) {
                const std::size_t i = static_cast<std::size_t>(o);
                const float sigma = obs.sigmas[i];
                const float magnitude = std::fabs(sigma);
                float model = -1;
                if (magnitude != 0) {
                    const float q = obs.intensities[i] / magnitude;
                    const float v = a * b * q * q + a;
                    if (v > 0) model = std::sqrt(v) * magnitude;
                }
                if (r.rejected[i] == 1 || sigma < 0) model = -std::fabs(model);
                r.sigma[i] = model;
            }
        }

    // A fit that ended at its cycle limit still moved: its factors are not yet those of the data.
    static const char* const type_names[factor_type_count] = {"DECAY", "MODULATION", "ABSORPTION"};
    static const toolkit::fortran_format not_converged(
        "(' THE ',A,' CORRECTION FACTORS DID NOT CONVERGE IN',I3,' CYCLES: RMS CHANGE',ES10.3,' IN THE LAST')");
    for (int t = 0; t < factor_type_count; ++t) {
        const factor_fit& f = fits[static_cast<std::size_t>(t)];
        if (f.converged) continue;
        p.report->warning(not_converged(type_names[t], f.cycles, f.change).substr(1));
    }
    report_decay_fallback(p, fallback);

    for (int t = 0; t < factor_type_count; ++t)
        write_factor_images(p, static_cast<factor_type>(t), factors[static_cast<std::size_t>(t)],
                            fits[static_cast<std::size_t>(t)].chi2, fits[static_cast<std::size_t>(t)].dof,
                            fits[static_cast<std::size_t>(t)].cycles);
    return r;
}

}  // namespace qem::scaling
