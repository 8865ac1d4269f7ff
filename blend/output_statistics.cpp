// The statistics of the output files.
#include "blend/output_statistics.hpp"

#include <cmath>

#include "scaling/quality_statistics.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::blend {

namespace {

using scaling::friedel_half;
using toolkit::fortran_format;

// Collects per-shell statistics for each named output file and prints them. Each output is written
// first, then its reflections are gathered and rejected again so that the figures describe what
// the file holds. Sums go into resolution shells, for the output as a whole and for each member
// set, with one extra element at the end for the total. R-factors and correlations are formed from
// these sums only when the report is printed. One random generator passes through all outputs in
// turn, so the order of the work affects the half-set figures.
const std::string rule = " " + std::string(78, '*');

// The shell of 1/d^2 = ss: the first whose limit d is reached, none (-1) beyond the last.
std::int32_t shell_of(const blend_setup& run, float ss)
{
    const float d_inverse = std::sqrt(ss);
    // Limits are d-spacings, and limit / d <= 1 means that d reaches the limit. With limits 10, 5,
    // 3 and ss = 0.0625, d is 4: the products are 2.5, 1.25 and 0.75, so shell 2 is taken. The
    // search needs limits in falling order.
    for (std::int32_t s = 0; s < run.nshell; ++s)
        if (run.shells[static_cast<std::size_t>(s)] * d_inverse <= 1.0f) return s;
    return -1;
}

void count_possible(const blend_setup& run, bool friedel, std::vector<output_shell_sums>& shells)
{
    const toolkit::cell_basis basis = toolkit::standard_basis(toolkit::invert_cell(run.cell).cell);
    float s_lo = 0;
    for (std::int32_t s = 0; s < run.nshell; ++s) {
        const float limit = run.shells[static_cast<std::size_t>(s)];
        if (limit <= 0) break;
        const float s_hi = 1.0f / (limit * limit);
        const scaling::possible_reflections p = scaling::count_possible_reflections(s_lo, s_hi, run.operators, basis);
        // Without Friedel's law a reflection and its mate count as two, but a centric one is its
        // own equivalent and counts once: 100 reflections with 20 centric give 180.
        if (p.count > 0) shells[static_cast<std::size_t>(s)].possible = friedel ? p.count : 2 * p.count - p.centric;
        // Each shell starts where the last one ended; limits 10 and 5 give 0 to 0.01 and 0.01 to
        // 0.04 in 1/d^2.
        s_lo = s_hi;
    }
}

}  // namespace

output_statistics collect_statistics(const blend_output_data& d, std::int32_t output, const output_counts& counts,
                                     scaling::half_set_generator& generator)
{
    const blend_setup& run = *d.run;
    const blend_output_set& o = run.outputs[static_cast<std::size_t>(output - 1)];
    const bool friedel = std::abs(o.outcode) != 2;
    const auto shells = static_cast<std::size_t>(run.nshell + 1);
    output_statistics s;
    s.counts = counts;
    s.shells.assign(shells, {});
    // Maps an input set to its row in s.sets. Sets of other outputs stay at -1, which is never
    // used as an index because only members are gathered below.
    std::vector<std::int32_t> slot(run.inputs.size(), -1);
    for (std::size_t k = 0; k < run.inputs.size(); ++k)
        if (run.inputs[k].outidx == output) {
            slot[k] = static_cast<std::int32_t>(s.members.size());
            s.members.push_back(static_cast<std::int32_t>(k));
        }
    s.sets.assign(s.members.size(), std::vector<input_shell_sums>(shells));
    count_possible(run, friedel, s.shells);

    const scaling::observation_tables& t = *d.tables;
    gathered_reflection g;
    std::vector<float> expected;
    for (std::size_t u = 0; u < t.unique.size(); ++u) {
        const class_means means = gather_and_reject(d, output, u, "RSTAT", g);
        if (g.size() == 0) continue;
        const std::int32_t shell = shell_of(run, t.ss[u]);
        // Reflections beyond the last limit may be in the file and are in counts, yet enter no
        // shell and so no total.
        if (shell < 0) continue;
        const auto sh = static_cast<std::size_t>(shell);
        output_shell_sums& acc = s.shells[sh];
        const std::span<const friedel_half> classes = parity_classes(o.outcode);
        bool accepted = false;
        for (std::size_t c = 0; c < classes.size(); ++c) {
            const scaling::weighted_mean& m = means.mean[c];
            if (m.kept == 0) continue;
            accepted = true;
            const friedel_half half = classes[c];
            expected.assign(g.size(), 0.0f);
            // expected is zeroed for each class and filled by rest; its entries are later read
            // only for kept observations of this class.
            scaling::rest(half, g.sign, g.sigma, expected);
            // The generator is shared with anomalous_sums and with later outputs, so an added,
            // dropped or moved call can change the splits that follow.
            const scaling::half_set_means h = scaling::random_half_split(half, g.sign, g.intensity, g.sigma, generator);
            // With the mates kept apart one reflection can add two here, which matches the doubled
            // possible count.
            ++acc.unique;
            acc.ios += m.mean / m.sigma;
            if (h.used >= 2) {
                const double x = h.mean1, y = h.mean2;
                acc.cc[0] += 1;
                acc.cc[1] += x;
                acc.cc[2] += y;
                acc.cc[3] += x * x;
                acc.cc[4] += x * y;
                acc.cc[5] += y * y;
            }
            const float n = static_cast<float>(m.kept);
            // The factor sqrt(n / (n - 1)) makes up for the deviations being taken from a mean
            // that contains the observation itself: 1.41 for n = 2, 1.15 for n = 4. A single
            // observation gets 0 and is not compared.
            const float meas = m.kept >= 2 ? std::sqrt(n / (n - 1.0f)) : 0.0f;
            for (std::size_t i = 0; i < g.size(); ++i) {
                if (!scaling::in_half(half, g.sign[i]) || g.sigma[i] <= 0) continue;
                ++acc.observed;
                // A lone observation counts as observed but has nothing to be compared with, so it
                // adds to no R-factor sum.
                if (m.kept < 2) continue;
                const float deviation = std::fabs(g.intensity[i] - m.mean);
                ++acc.compared;
                acc.sa += deviation;
                acc.se += expected[i];
                acc.si += g.intensity[i];
                acc.sm += meas * deviation;
                input_shell_sums& in =
                    s.sets[static_cast<std::size_t>(slot[static_cast<std::size_t>(g.iset[i] - 1)])][sh];
                ++in.compared;
                in.sa += deviation;
                in.se += expected[i];
                in.si += g.intensity[i];
            }
        }
        if (!accepted) continue;
        const scaling::anomalous_terms a = scaling::anomalous_sums(g.sign, g.intensity, g.sigma, generator);
        // The first six sums are pooled over reflections, while the seventh is divided by the
        // eighth per reflection, so that ano[6] / nano is a mean of ratios. The test on sums[7]
        // guards that division.
        if (a.formed && a.sums[7] > 0) {
            for (std::size_t j = 0; j < 6; ++j) acc.ano[j] += a.sums[j];
            acc.ano[6] += a.sums[6] / a.sums[7];
            acc.nano += 1;
        }
    }

    output_shell_sums& total = s.shells.back();
    // The loop stops before the last element, which is the total itself. Because sums and not
    // ratios are added, total R-factors and correlations come from pooled data, not from an
    // average over shells.
    for (std::size_t sh = 0; sh + 1 < shells; ++sh) {
        const output_shell_sums& x = s.shells[sh];
        total.possible += x.possible;
        total.unique += x.unique;
        total.observed += x.observed;
        total.compared += x.compared;
        total.sa += x.sa;
        total.se += x.se;
        total.si += x.si;
        total.sm += x.sm;
        total.ios += x.ios;
        for (std::size_t j = 0; j < total.cc.size(); ++j) total.cc[j] += x.cc[j];
        for (std::size_t j = 0; j < total.ano.size(); ++j) total.ano[j] += x.ano[j];
        total.nano += x.nano;
    }
    for (std::vector<input_shell_sums>& set : s.sets) {
        input_shell_sums& t_in = set.back();
        for (std::size_t sh = 0; sh + 1 < shells; ++sh) {
            t_in.compared += set[sh].compared;
            t_in.sa += set[sh].sa;
            t_in.se += set[sh].se;
            t_in.si += set[sh].si;
        }
    }
    return s;
}

namespace {

// The result is one character wider than w, so w must be one less than the field it goes into: 11
// for A12 in the output table.
std::string percent(double v, int w)
{
    std::string s = toolkit::fmt_f(v, w, 1);
    s += '%';
    return s;
}

// 100 * SA / SI and the like; -99.9 when there is no intensity to compare with.
double r_factor(float sum, float si) { return si > 0 ? 100.0 * sum / si : -99.9; }

struct correlation {
    double cc = 0;
    bool marked = false;
};

// The correlation of the pairs in the sums count, x, y, x^2, xy, y^2.
correlation half_set_correlation(const std::array<double, 6>& c)
{
    correlation r;
    const auto n = static_cast<std::int32_t>(std::lround(c[0]));
    // Two points lie on a line whatever their values, so at most two pairs leave the correlation
    // at 0 and unmarked.
    if (n <= 2) return r;
    const double mx = c[1] / n, my = c[2] / n;
    // Variances and covariance as mean product minus product of means: pairs (1,2), (2,4), (3,6)
    // give 0.667, 2.667 and 1.333, hence a correlation of 1. A zero variance leaves it at 0.
    const double vx = c[3] / n - mx * mx, vy = c[5] / n - my * my, cxy = c[4] / n - mx * my;
    if (vx > 0 && vy > 0) r.cc = cxy / std::sqrt(vx * vy);
    // The fixed floor of 0.1 keeps a weak correlation unmarked even where many pairs make it
    // significant.
    r.marked = r.cc > std::max<double>(scaling::significant_correlation(n), 0.1);
    return r;
}

struct anomalous_summary {
    correlation corr;
    double sigano = 0;
    std::int32_t count = 0;
};

anomalous_summary anomalous_of(const output_shell_sums& s)
{
    anomalous_summary r;
    r.count = static_cast<std::int32_t>(std::lround(s.nano));
    if (r.count <= 1) return r;
    const std::array<double, 7>& a = s.ano;
    r.sigano = a[6] / r.count;
    const double mx = a[1] / a[0], my = a[2] / a[0];
    // Sums about the means, not divided by the count a[0], which would cancel in the quotient.
    const double sxx = a[3] - mx * mx * a[0], sxy = a[4] - mx * my * a[0], syy = a[5] - my * my * a[0];
    if (sxx > 0 && syy > 0) {
        r.corr.cc = sxy / std::sqrt(sxx * syy);
        r.corr.marked = r.corr.cc > std::max<double>(scaling::significant_correlation(r.count), 0.1);
    }
    return r;
}

std::string limit_field(const blend_setup& run, std::size_t s)
{
    if (s == static_cast<std::size_t>(run.nshell)) return "    total";
    return toolkit::fmt_f(run.shells[s], 9, 2);
}

void report_summary(toolkit::report_sink& lp, const blend_output_set& o, const output_counts& counts)
{
    static const fortran_format flags("(' ',' FILE TYPE:         QEM_ASCII      MERGE=',A5,10X,'FRIEDEL''S_LAW=',A5)");
    static const fortran_format rejected("(I10,' OUT OF',I10,' REFLECTIONS REJECTED')");
    static const fortran_format written("(I10,' REFLECTIONS ON OUTPUT FILE ')");
    const std::string_view merge = o.outcode < 0 ? "FALSE" : "TRUE ";
    const std::string_view friedel = std::abs(o.outcode) == 2 ? "FALSE" : "TRUE ";
    lp.both("");
    lp.both("");
    lp.both(rule);
    lp.both("  STATISTICS OF SCALED OUTPUT DATA SET : " + std::string(rtrim(o.outname)));
    lp.both(flags(merge, friedel));
    lp.both("");
    lp.both(rejected(counts.rejected, counts.considered));
    lp.both(written(counts.written));
    lp.both("");
    lp.both(rule);
    lp.both(" DEFINITIONS:");
    for (const char* l : scaling::quality_definitions()) lp.both(l);
    if (std::abs(o.outcode) == 2) lp.both("       NOTE:      Friedel pairs are treated as different reflections.");
}

}  // namespace

void report_statistics(toolkit::report_sink& lp, const blend_output_data& d, std::int32_t output,
                       const output_statistics& s)
{
    static const fortran_format head("(' SUBSET OF INTENSITY DATA WITH SIGNAL/NOISE >=',F5.1,' AS FUNCTION OF RESOLUTION')");
    static const fortran_format row("(A9,I12,I8,I10,A12,A11,A10,I9,F8.2,A10,F8.1,A1,I6,A1,F8.3,I8)");
    static const fortran_format input_row("(A9,A13,A11,I10)");
    const blend_setup& run = *d.run;
    const blend_output_set& o = run.outputs[static_cast<std::size_t>(output - 1)];
    report_summary(lp, o, s.counts);

    lp.line("");
    lp.line(head(-3.0));
    lp.line(" RESOLUTION     NUMBER OF REFLECTIONS    COMPLETENESS R-FACTOR  R-FACTOR COMPARED I/SIGMA   R-meas  CC(1/2)"
            "  Anomal  SigAno   Nano");
    lp.line("   LIMIT     OBSERVED  UNIQUE  POSSIBLE     OF DATA   observed  expected" + std::string(37, ' ') + " Corr");
    lp.line("");
    for (std::size_t sh = 0; sh < s.shells.size(); ++sh) {
        const output_shell_sums& x = s.shells[sh];
        // Shells without possible reflections are left out, which also prevents a division by zero
        // below.
        if (x.possible <= 0) continue;
        const double completeness = 100.0 * x.unique / x.possible;
        const bool any = x.si > 0;
        const double i_sigma = any && x.unique > 0 ? x.ios / x.unique : 0.0;
        const correlation cc = half_set_correlation(x.cc);
        const anomalous_summary ano = anomalous_of(x);
        lp.line(row(std::string_view(limit_field(run, sh)), x.observed, x.unique, x.possible,
                    std::string_view(percent(completeness, 11)), std::string_view(percent(r_factor(x.sa, x.si), 10)),
                    std::string_view(percent(r_factor(x.se, x.si), 9)), x.compared, i_sigma,
                    std::string_view(percent(r_factor(x.sm, x.si), 9)), 100.0 * cc.cc,
                    std::string_view(cc.marked ? "*" : " "),
                    static_cast<long long>(std::lround(100.0 * ano.corr.cc)),
                    std::string_view(ano.corr.marked ? "*" : " "), ano.sigano, ano.count));
    }

    lp.line("");
    lp.line("");
    lp.line(" ========== STATISTICS OF INPUT DATA SET ==========");
    lp.line("");
    for (std::size_t m = 0; m < s.members.size(); ++m) {
        const blend_input_set& in = run.inputs[static_cast<std::size_t>(s.members[m])];
        lp.line("");
        lp.line("  R-FACTORS FOR INTENSITIES OF DATA SET " + std::string(rtrim(in.inname)));
        lp.line("");
        lp.line(" RESOLUTION   R-FACTOR   R-FACTOR   COMPARED");
        lp.line("   LIMIT      observed   expected");
        lp.line("");
        for (std::size_t sh = 0; sh < s.sets[m].size(); ++sh) {
            const input_shell_sums& x = s.sets[m][sh];
            lp.line(input_row(std::string_view(limit_field(run, sh)), std::string_view(percent(r_factor(x.sa, x.si), 12)),
                              std::string_view(percent(r_factor(x.se, x.si), 10)), x.compared));
        }
    }
}

void write_outputs_and_statistics(toolkit::report_sink& lp, const blend_output_data& d)
{
    const blend_setup& run = *d.run;
    if (run.inputs.empty() || run.outputs.empty()) return;
    // Started once from a fixed seed, before the loop, so repeated runs on the same data draw the
    // same random sequence while the outputs do not restart it.
    scaling::half_set_generator generator(scaling::default_half_set_seed);
    for (std::size_t o = 0; o < run.outputs.size(); ++o) {
        if (is_blank(run.outputs[o].outname)) continue;
        const auto output = static_cast<std::int32_t>(o + 1);
        output_counts counts;
        output_statistics s;
        try {
            counts = write_blend_output(d, output);
            if (!is_blank(counts.message)) {
                const std::string lines[] = {fixed(counts.message, 80)};
                lp.fatal_lines(lines);
            }
            // Runs only after the file is written, since it takes over the counts of the writer.
            s = collect_statistics(d, output, counts, generator);
        } catch (const fatal_error& e) {
            // Messages of the lower routines reach the report too; ours are already there.
            if (!e.reported()) lp.fatal_lines(e.lines());
            throw;
        }
        report_statistics(lp, d, output, s);
    }
}

}  // namespace qem::blend
