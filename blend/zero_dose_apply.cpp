/*
 * Corrects intensities for radiation damage with one shared decay per unique reflection and
 * crystal, then adjusts the sigmas in two steps. apply_zero_dose_correction goes twice over the
 * kept observations, first to settle the test level of each crystal and then to multiply accepted
 * factors into data.factor and mark the records in data.misfit. The marks select the sigmas that
 * take their crystal's ratio. scale_standard_deviations reads those factors and sigmas through
 * sigma_scale_sums, so it has to run afterwards; it compares the scatter about class means with
 * the expected scatter, per set and resolution bin.
 */
#include "blend/zero_dose_apply.hpp"

#include <algorithm>
#include <cmath>

#include "blend/decay_fit.hpp"
#include "scaling/outlier_rejection.hpp"
#include "scaling/scaling_driver.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/threads.hpp"

namespace qem::blend {
namespace {

using toolkit::fortran_format;

// Per crystal and shell (the last position the total).
struct shell_statistics {
    std::int32_t nunique = 0, n0dose = 0;
    double sump = 0.0, sumchi0 = 0.0, sumchi1 = 0.0;
    // sumnu1 belongs to sumchi0 and sumnu to sumchi1. The fit without decay has one degree of
    // freedom more per reflection, because it has no slope.
    std::int32_t sumnu1 = 0, sumnu = 0;
    void add(const shell_statistics& o)
    {
        nunique += o.nunique;
        n0dose += o.n0dose;
        sump += o.sump;
        sumchi0 += o.sumchi0;
        sumchi1 += o.sumchi1;
        sumnu1 += o.sumnu1;
        sumnu += o.sumnu;
    }
    // The means per degree of freedom, the ratio N0-DOSE/NERROR and the sigma ratio.
    float finish()
    {
        // The fields turn from sums into means here, so add() may not follow. With sumchi0 = 40
        // over sumnu1 = 10 and sumchi1 = 9 over sumnu = 9 the means are 4 and 1, and the sigma
        // ratio is sqrt(1 / 4) = 0.5.
        if (sumnu > 0) {
            sumchi0 /= sumnu1;
            sumchi1 /= sumnu;
        }
        // The summed probabilities stand for the number of decays expected to be accepted by
        // chance: 50 accepted reflections with a sum of 2.5 give 20. A sum of 0 is left as it is
        // to avoid the division.
        if (n0dose > 0 && sump > 0.0) sump = n0dose / sump;
        return sumnu > 0 ? static_cast<float>(std::sqrt(sumchi1 / sumchi0)) : 1.0f;
    }
};

void statistics_header(toolkit::report_sink& lp)
{
    static const char* const text[] = {
        " NUNIQUE = Number of unique reflections with enough symmetry-",
        "           related observations to determine a decay factor b(h)",
        " N0-DOSE = Number of 0-dose extrapolated unique reflections",
        " NERROR  = Number of unique extrapolated reflections expected",
        "           to be overfitted. A large ratio of N0-DOSE/NERROR",
        "           justifies the data correction as carried out here.",
        " S_corr  = mean value of Sigma(I) for 0-dose extrapolated data",
        " S_norm  = mean value of Sigma(I) for the same data but",
        "           without 0-dose extrapolation.",
        " NFREE   = degrees of freedom for calculating S_corr",
    };
    lp.line("");
    lp.line("");
    lp.line("           STATISTICS OF 0-DOSE CORRECTED DATA FROM EACH CRYSTAL");
    lp.line("           " + std::string(53, '-'));
    lp.line("");
    for (const char* t : text) lp.line(t);
}

// The resolution bin of 1/d^2 = q in set k, from 0.
std::int32_t bin_of(const scaling::data_set_ranges& r, float q, std::int32_t bins)
{
    if (!(r.ss_max > r.ss_min)) return 0;
    // With ss_min = 0, ss_max = 0.25 and 10 bins, q = 0.125 falls in bin 5. q = 0.25 gives 10,
    // which the clamp brings back to bin 9; values outside the range land in the end bins.
    const auto b = static_cast<std::int32_t>((q - r.ss_min) * static_cast<float>(bins) / (r.ss_max - r.ss_min));
    return std::clamp(b, 0, bins - 1);
}

bool named_output(const zero_dose_inputs& in, std::int32_t set)
{
    const std::int32_t o = in.run.inputs[static_cast<std::size_t>(set)].outidx - 1;
    return !in.run.outputs[static_cast<std::size_t>(o)].outname.empty();
}

}  // namespace

std::vector<float> apply_zero_dose_correction(toolkit::report_sink& lp, const zero_dose_inputs& in,
                                              std::span<const dose_pair> dosefit, blend_observations& data,
                                              std::int32_t nobs)
{
    const std::int32_t n = in.sets(), ncrystal = in.run.ncrystal, m = in.run.nshell;
    // The marks are cleared before the early return, so a run without crystals leaves no stale
    // crystal number behind.
    if (nobs >= 1) std::fill_n(data.misfit.begin(), nobs, std::int8_t{0});
    if (nobs < 1 || ncrystal < 1 || n < 1) return {};
    const auto positions = static_cast<std::size_t>(m + 1);
    std::vector<shell_statistics> stats(static_cast<std::size_t>(ncrystal) * positions);

    std::vector<std::uint8_t> take(static_cast<std::size_t>(n));
    std::vector<float> offset(static_cast<std::size_t>(n)), rate(static_cast<std::size_t>(n));
    for (std::int32_t s = 0; s < n; ++s) {
        take[static_cast<std::size_t>(s)] = in.crystal(s) > 0 ? 1 : 0;
        offset[static_cast<std::size_t>(s)] = dosefit[static_cast<std::size_t>(s)][0];
        rate[static_cast<std::size_t>(s)] = dosefit[static_cast<std::size_t>(s)][1];
    }
    const float alpha = in.run.zero_dose_level;
    group_points g;
    std::vector<std::int32_t> members;  // records of the group points
    std::vector<float> a, sa, f, cx;
    std::vector<const kept_observation*> candidate;
    // The first pass only gathers the probabilities of the slopes of each crystal, which set the
    // level its reflections are tested at in the second pass, the one that corrects.
    family_levels levels(static_cast<std::size_t>(ncrystal), alpha);
    // The same callback serves both passes. What lies beyond the settled() test runs in the second
    // pass only, so reflections are not counted or corrected twice.
    for_each_kept_in_two_passes(in, data, levels, take, offset, rate, [&](std::int32_t u, auto kept) {
        const std::int32_t shell = in.shell(u);
        if (shell < 0) return;
        for (std::int32_t c = 1; c <= ncrystal; ++c) {
            g.clear();
            members.clear();
            // next_set moves lo past the run of one set, which is why the loop has no increment
            // and the continue for a set of another crystal still makes progress.
            for (std::size_t lo = 0; lo < kept.size();) {
                const std::span<const kept_observation> points = next_set(kept, lo);
                const std::int32_t s = points.front().set;
                if (in.crystal(s) != c) continue;
                static constexpr std::int32_t all_classes[] = {0};
                static constexpr std::int32_t friedel_classes[] = {-1, 1};
                // With split Friedel mates the two signs form separate groups, each with its own
                // level, but they still share the slope. Without the split a set gives one group.
                const std::span<const std::int32_t> classes =
                    in.split_friedel(s) ? std::span<const std::int32_t>(friedel_classes) : all_classes;
                for (const std::int32_t cls : classes) {
                    candidate.clear();
                    cx.clear();
                    for (const auto& p : points) {
                        // The product is negative just when the sign of the record opposes the
                        // class: -1 * 1 is dropped, while class 0 makes every product 0 and takes
                        // all points.
                        if (data.obs.keys[static_cast<std::size_t>(p.pos)][3] * cls < 0) continue;
                        candidate.push_back(&p);
                        cx.push_back(p.x);
                    }
                    // A class that fails this test adds neither a group nor members, so it takes
                    // no part in the fit or the correction.
                    if (!spans_three_images(cx, rate[static_cast<std::size_t>(s)])) continue;
                    for (const auto* p : candidate) {
                        g.add(*p);
                        // members runs parallel to the points in g, so f[q] from the fit belongs
                        // to record members[q].
                        members.push_back(p->pos);
                    }
                    g.counts.push_back(static_cast<std::int32_t>(candidate.size()));
                }
            }
            const auto groups = static_cast<std::int32_t>(g.counts.size());
            // One level per group and the common slope are fitted, so two groups of 3 and 4 points
            // leave 7 - 2 - 1 = 4 degrees of freedom. With no groups the value is -1 and the
            // crystal is skipped.
            if (g.total() - groups - 1 < 1) continue;
            const group_fit r = fit_groups(g, levels.level(static_cast<std::size_t>(c - 1)), a, sa, f);
            if (r.fit.nu < 1) continue;
            // The first pass only notes the probability; the level is not final until the slopes
            // of all reflections have been seen.
            if (!levels.settled()) {
                levels.note(static_cast<std::size_t>(c - 1), r.test.p);
                continue;
            }
            shell_statistics& st = stats[static_cast<std::size_t>(c - 1) * positions + static_cast<std::size_t>(shell)];
            ++st.nunique;
            if (r.test.flag != decay_accepted) continue;
            const line_fit& fit = r.fit;
            const decay_test& test = r.test;
            ++st.n0dose;
            // The series can leave a probability a rounding below 0.
            st.sump += std::max(test.p, 0.0f);
            st.sumchi0 += test.chi0;
            st.sumchi1 += test.chi1;
            st.sumnu1 += fit.nu + 1;
            st.sumnu += fit.nu;
            const float damped = fit.b * test.s;
            for (std::size_t q = 0; q < members.size(); ++q) {
                const auto j = static_cast<std::size_t>(members[q]);
                // The factor is multiplied in, so a scale already held there is kept. The crystal
                // number in misfit decides later which ratio the sigma takes.
                data.factor[j] *= f[q];
                data.dcy[j] = damped;
                data.misfit[j] = static_cast<std::int8_t>(c);
            }
        }
    });

    std::vector<float> ratio(static_cast<std::size_t>(ncrystal), 1.0f), shell_ratio(stats.size(), 1.0f);
    for (std::int32_t c = 0; c < ncrystal; ++c) {
        const std::size_t base = static_cast<std::size_t>(c) * positions;
        // The total is built from the raw shell sums, so this has to come before finish() replaces
        // them with means. Its ratio is therefore one of pooled sums and not an average of the
        // shell ratios.
        for (std::int32_t k = 0; k < m; ++k)
            stats[base + static_cast<std::size_t>(m)].add(stats[base + static_cast<std::size_t>(k)]);
        for (std::size_t k = 0; k < positions; ++k) shell_ratio[base + k] = stats[base + k].finish();
        ratio[static_cast<std::size_t>(c)] = shell_ratio[base + static_cast<std::size_t>(m)];
    }
    // The sigmas can change only now, because the ratio needs the sums of all reflections. The
    // ratio of the whole crystal is used, not that of the shell.
    for (std::int32_t j = 0; j < nobs; ++j) {
        const std::int8_t c = data.misfit[static_cast<std::size_t>(j)];
        if (c > 0) data.obs.sigmas[static_cast<std::size_t>(j)] *= ratio[static_cast<std::size_t>(c - 1)];
    }

    static const fortran_format shell_line("(F9.2,I10,I8,F10.1,F12.3,I9)");
    static const fortran_format total_line("('    total',I10,I8,F10.1,F12.3,I9)");
    static const fortran_format name_line("(' CRYSTAL_NAME= ',A80)");
    statistics_header(lp);
    for (std::int32_t c = 0; c < ncrystal; ++c) {
        lp.line("");
        lp.line("");
        lp.line(name_line(std::string_view(text_field(in.crystal_name(c + 1), 80))));
        lp.line("");
        lp.line(" RESOLUTION  NUNIQUE  N0-DOSE  N0-DOSE/   S_corr/    NFREE");
        lp.line("   LIMIT                        NERROR    S_norm");
        const std::size_t base = static_cast<std::size_t>(c) * positions;
        for (std::size_t k = 0; k <= static_cast<std::size_t>(m); ++k) {
            const shell_statistics& st = stats[base + k];
            if (st.nunique <= 0) continue;
            const auto values = [&](const fortran_format& fmt, auto... lead) {
                return fmt(lead..., static_cast<long long>(st.nunique), static_cast<long long>(st.n0dose), st.sump,
                           static_cast<double>(shell_ratio[base + k]), static_cast<long long>(st.sumnu));
            };
            if (k < static_cast<std::size_t>(m))
                lp.line(values(shell_line, static_cast<double>(in.run.shells[k])));
            else
                lp.line(values(total_line));
        }
    }
    return ratio;
}

// For each reflection and named output the observations of all sets feeding that output are
// gathered, so the scatter of a set is measured against a mean shared with the other sets.
void sigma_scale_sums(const zero_dose_inputs& in, const blend_observations& data, std::int32_t bins,
                      std::int32_t u_first, std::int32_t u_last, std::span<double> sdev, std::span<double> sexp)
{
    std::fill(sdev.begin(), sdev.end(), 0.0);
    std::fill(sexp.begin(), sexp.end(), 0.0);
    const float q = in.run.wfac1;
    std::vector<float> iv, sv, work;
    std::vector<std::int16_t> sign;
    std::vector<std::int32_t> cell;  // k * bins + b of each gathered observation
    iv.reserve(static_cast<std::size_t>(in.maxobs));
    const auto outputs = static_cast<std::int32_t>(in.run.outputs.size());
    for (std::int32_t u = u_first; u < u_last; ++u) {
        if (in.absent(u)) continue;
        const float ud2 = in.tables.ss[static_cast<std::size_t>(u)];
        for (std::int32_t o = 0; o < outputs; ++o) {
            const auto& out = in.run.outputs[static_cast<std::size_t>(o)];
            if (out.outname.empty()) continue;
            iv.clear();
            sv.clear();
            sign.clear();
            cell.clear();
            for (std::int32_t k = 0; k < in.sets(); ++k) {
                if (in.run.inputs[static_cast<std::size_t>(k)].outidx != o + 1) continue;
                const std::int32_t cnt = in.count(u, k), p0 = in.first(u, k);
                if (cnt < 1) continue;
                const std::int32_t b = bin_of(in.ranges[static_cast<std::size_t>(k)], ud2, bins);
                for (std::int32_t p = p0; p < p0 + cnt; ++p) {
                    const auto j = static_cast<std::size_t>(p);
                    const float sigma = data.obs.sigmas[j] * data.factor[j];
                    if (!(sigma > 0.0f)) continue;
                    iv.push_back(data.obs.intensities[j] * data.factor[j]);
                    sv.push_back(sigma);
                    sign.push_back(data.obs.keys[j][3]);
                    // The cell is remembered because the mean mixes sets, while each deviation is
                    // charged to the set and bin it came from.
                    cell.push_back(k * bins + b);
                }
            }
            if (iv.size() < 2) continue;
            static constexpr scaling::friedel_half all_halves[] = {scaling::friedel_half::all};
            static constexpr scaling::friedel_half split_halves[] = {scaling::friedel_half::minus,
                                                                     scaling::friedel_half::plus};
            // Outputs with an outcode of 2 or -2 get a separate mean for each Friedel half, so
            // that a real difference between the halves is not counted as scatter.
            const std::span<const scaling::friedel_half> halves =
                std::abs(out.outcode) == 2 ? std::span<const scaling::friedel_half>(split_halves) : all_halves;
            // reject is given a copy of the sigmas; entries that are not positive afterwards are
            // left out of the sums below.
            work = sv;
            for (const auto half : halves) {
                const scaling::weighted_mean mean =
                    scaling::reject(half, sign, iv, work, q, scaling::rejection_level::one_percent);
                for (std::size_t i = 0; i < iv.size(); ++i) {
                    if (!scaling::in_half(half, sign[i]) || !(work[i] > 0.0f)) continue;
                    // With intensities 10 and 14, sigmas of 2, a mean of 12 and a mean sigma of
                    // sqrt(2), d is -1 and 1 and e * e is 0.5, which adds 2 to sdev and 1 to sexp.
                    // Subtracting e * e allows for the mean being drawn from the same
                    // observations.
                    const double d = (static_cast<double>(iv[i]) - mean.mean) / work[i];
                    const double e = static_cast<double>(mean.sigma) / work[i];
                    sdev[static_cast<std::size_t>(cell[i])] += d * d;
                    sexp[static_cast<std::size_t>(cell[i])] += 1.0 - e * e;
                }
            }
        }
    }
}

std::vector<float> scale_standard_deviations(toolkit::report_sink& lp, const zero_dose_inputs& in,
                                             blend_observations& data, std::int32_t bins, std::int32_t threads)
{
    const std::int32_t n = in.sets(), nuniq = in.uniques();
    if (n < 1 || nuniq < 1) return {};
    std::vector<std::int32_t> first, last;
    scaling::cut_blocks(nuniq, first, last);
    const auto blocks = static_cast<std::int32_t>(first.size());
    const auto cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(bins);
    // Every block has its own slice of cells, so the threads write to disjoint memory and need no
    // lock.
    std::vector<double> sdev(cells * static_cast<std::size_t>(blocks)), sexp(sdev.size());
    // An exception must not leave an OpenMP region, so it is held here and thrown again after the
    // loop.
    threads::first_exception failure;
#pragma omp parallel for schedule(static) num_threads(std::max(1, std::min(threads, blocks)))
    for (std::int32_t blk = 0; blk < blocks; ++blk) {
        const auto b = static_cast<std::size_t>(blk);
        try {
            sigma_scale_sums(in, data, bins, first[b], last[b] + 1, std::span<double>(sdev.data() + b * cells, cells),
                             std::span<double>(sexp.data() + b * cells, cells));
        } catch (...) {
            failure.capture();  // its working lists could not be allocated
        }
    }
    failure.rethrow();
    for (std::size_t b = 1; b < first.size(); ++b)
        for (std::size_t i = 0; i < cells; ++i) {
            sdev[i] += sdev[b * cells + i];
            sexp[i] += sexp[b * cells + i];
        }
    (void)threads;
    // The expected sum of a class of n equivalents is n - 1, so one pair adds exactly 1; the
    // single-precision mean makes it 1 plus or minus a rounding, which must not decide whether
    // a bin of one pair gets a factor.
    constexpr double single_pair = 1.0 + 1e-5;
    // Bins without enough data keep a factor of 1. With sdev = 18 and sexp = 8 the factor is
    // sqrt(2.25) = 1.5, which widens sigmas that were too small for the scatter.
    std::vector<float> fac(cells, 1.0f);
    for (std::size_t i = 0; i < cells; ++i)
        if (sdev[i] > 0.0 && sexp[i] > single_pair) fac[i] = static_cast<float>(std::sqrt(sdev[i] / sexp[i]));

    // A set with an empty resolution range is left unscaled, since bin_of would put all its
    // reflections into bin 0.
    std::vector<std::uint8_t> gets(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) {
        const auto& r = in.ranges[static_cast<std::size_t>(k)];
        gets[static_cast<std::size_t>(k)] = named_output(in, k) && r.ss_max > r.ss_min ? 1 : 0;
    }
    for (std::int32_t u = 0; u < nuniq; ++u) {
        const float ud2 = in.tables.ss[static_cast<std::size_t>(u)];
        for (std::int32_t k = 0; k < n; ++k) {
            if (!gets[static_cast<std::size_t>(k)]) continue;
            const float factor =
                fac[static_cast<std::size_t>(k * bins + bin_of(in.ranges[static_cast<std::size_t>(k)], ud2, bins))];
            const std::int32_t p0 = in.first(u, k);
            for (std::int32_t j = p0; j < p0 + in.count(u, k); ++j)
                data.obs.sigmas[static_cast<std::size_t>(j)] *= factor;
        }
    }

    lp.line("");
    lp.line(" " + std::string(78, '*'));
    lp.line("              SCALING FACTORS FOR Sigma(I) AS FUNCTION OF RESOLUTION");
    lp.line(" " + std::string(78, '*'));
    std::string res, row;
    for (std::int32_t k = 0; k < n; ++k) {
        if (!named_output(in, k)) continue;
        const auto& r = in.ranges[static_cast<std::size_t>(k)];
        lp.line("");
        lp.line(" SCALING FACTORS FOR Sigma(I) FOR DATA SET " +
                text_field(in.run.inputs[static_cast<std::size_t>(k)].inname, max_input_name));
        lp.line(std::string(34, ' ') + " RESOLUTION (ANGSTROM)  ");
        res.assign(8, ' ');
        row = " FACTOR ";
        for (std::int32_t b = 0; b < bins; ++b) {
            // The bins are equal steps in 1/d^2, so the centre is taken there and then turned into
            // d. With a range from 0.01 to 0.14 and 13 bins, bin 3 is centred at 0.045 and printed
            // as 4.71.
            const double centre = r.ss_min + (b + 0.5) * (static_cast<double>(r.ss_max) - r.ss_min) / bins;
            toolkit::put_f(res, 1.0 / std::sqrt(centre), 6, 2);
            toolkit::put_f(row, fac[static_cast<std::size_t>(k * bins + b)], 6, 2);
        }
        lp.line(res);
        lp.line(row);
    }
    return fac;
}

}  // namespace qem::blend
