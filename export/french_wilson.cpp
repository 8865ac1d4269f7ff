// French-Wilson amplitudes of the export program.
#include "export/french_wilson.hpp"

#include <cfloat>
#include <cmath>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::exporter {

// Works in units of sigma with x = sqrt(J / sigma). The exponential of a Wilson prior only moves
// the centre e of the Gaussian, so one set of weights serves the three prior types, and its
// normalised sums give means and variances. An early return leaves the deviations at -1, which
// french_wilson_amplitudes counts as suspicious.
french_wilson_result french_wilson_estimate(std::int32_t prior_type, float mean_i, float iobs, float sigma)
{
    french_wilson_result r;
    // The negated comparisons refuse a NaN as well; without a Wilson prior mean_i is not looked
    // at.
    if (!(sigma > 0) || (prior_type >= 0 && !(mean_i > 0))) return r;
    double e = static_cast<double>(iobs / sigma);
    // Completing the square gives the shift: with iobs 30, sigma 10 and mean_i 20, e is 3 - 0.5 =
    // 2.5 for the acentric and 2.75 for the centric prior.
    if (prior_type == prior::acentric)
        e -= static_cast<double>(sigma / mean_i);
    else if (prior_type > 0)
        e -= static_cast<double>(sigma / (2 * mean_i));
    // The range is cut at J = 0 and its upper end held at 2 or more, so it keeps a positive width
    // however negative e is. For e = 10, x runs from 2 to 4; for e = -10, from 0 to sqrt(2).
    const double a = std::max(0.0, e - 6), b = std::max(2.0, e + 6);
    const double x0 = std::sqrt(a), h = (std::sqrt(b) - x0) / 28;
    // For the acentric and the flat prior the Jacobian dJ = 2x dx stays; for the centric prior
    // it cancels the J^(-1/2) of the prior.
    const bool jacobian = prior_type <= 0;
    double w[29], x[29];
    double m = 0;
    for (int k = 0; k <= 28; ++k) {
        x[k] = x0 + k * h;
        // Simpson's rule needs an even number of intervals, here 28; its factor h/3 is left out
        // because it cancels on division by m.
        const double c = (k == 0 || k == 28) ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0);
        const double d = x[k] * x[k] - e;
        w[k] = c * std::exp(-d * d / 2);
        if (jacobian) w[k] *= x[k];
        m += w[k];
    }
    // Reached for e near -38 or below, where the quotients that follow would have no meaning.
    if (m < DBL_MIN) return r;
    double mx = 0, mx2 = 0;
    for (int k = 0; k <= 28; ++k) {
        mx += w[k] * x[k];
        mx2 += w[k] * x[k] * x[k];
    }
    mx /= m;
    mx2 /= m;
    double vx = 0, vx2 = 0;
    for (int k = 0; k <= 28; ++k) {
        vx += w[k] * (x[k] - mx) * (x[k] - mx);
        const double d2 = x[k] * x[k] - mx2;
        vx2 += w[k] * d2 * d2;
    }
    vx /= m;
    vx2 /= m;
    // With sigma 4 and a mean x of 3 the amplitude is 2 * 3 = 6. The intensity uses the mean of x
    // * x, which exceeds 9 by vx.
    const double root_sigma = std::sqrt(static_cast<double>(sigma));
    r.f = static_cast<float>(root_sigma * mx);
    r.sigf = static_cast<float>(root_sigma * std::sqrt(vx));
    r.i = static_cast<float>(sigma * mx2);
    r.sigi = static_cast<float>(sigma * std::sqrt(vx2));
    return r;
}

// Needs FIRST, LAST, CENTRIC and ORDER from find_unique_reflections, which also sizes F and SIGF.
void french_wilson_amplitudes(toolkit::report_sink& report, const export_symmetry& sym, std::int32_t wilson,
                              export_reflection_table& t)
{
    const std::size_t nuni = static_cast<std::size_t>(t.nuni);
    t.nsusp = 0;
    if (nuni == 0) return;
    QEM_CHECK(!sym.operators.empty(), "ASSERT VIOLATION IN \"FBAYES\"");
    std::vector<float> avi(nuni), shell(nuni);
    for (std::size_t u = 0; u < nuni; ++u) {
        const hkl_key& k = t.hkls[static_cast<std::size_t>(t.first[u])];
        const std::int32_t epsilon = toolkit::symmetry_multiplicity({k[0], k[1], k[2]}, sym.operators);
        QEM_CHECK(epsilon >= 1, "ASSERT VIOLATION IN \"FBAYES\"");
        double w = 0, s = 0;
        for (std::int32_t r = t.first[u]; r <= t.last[u]; ++r) {
            const float sigma = t.sigi[static_cast<std::size_t>(r)];
            QEM_CHECK(sigma > 0, "ASSERT VIOLATION IN \"FBAYES\"");
            const float wr = 1.0f / (sigma * sigma);
            w += wr;
            s += t.iobs[static_cast<std::size_t>(r)] * wr;
        }
        // Division by epsilon makes reflections of different multiplicity comparable before they
        // are averaged. Intensities 100 and 130 with sigmas 10 and 5 weigh 0.01 and 0.04 and give
        // 124, or 62 for epsilon 2.
        avi[u] = static_cast<float>(s / (epsilon * w));
    }
    // The local mean is a running window of w unique reflections centred on each one in
    // resolution order, held at the ends of the range.
    const std::size_t width = std::min<std::size_t>(nuni, 100);
    double sum = 0;
    for (std::size_t i = 0; i < width; ++i) sum += avi[static_cast<std::size_t>(t.order[i])];
    for (std::size_t i = 1; i <= nuni; ++i) {
        const std::int64_t lo = static_cast<std::int64_t>(i) - static_cast<std::int64_t>(width - width / 2);
        const std::size_t hi = i + width / 2;
        // With 1000 reflections the window first moves at i = 51, taking in position 101 and
        // losing position 1, and last at i = 950. With 100 or fewer the two conditions never hold
        // together, so each reflection gets the overall mean.
        if (lo > 0 && hi <= nuni) {
            sum += avi[static_cast<std::size_t>(t.order[hi - 1])];
            sum -= avi[static_cast<std::size_t>(t.order[static_cast<std::size_t>(lo - 1)])];
        }
        shell[static_cast<std::size_t>(t.order[i - 1])] = static_cast<float>(sum / static_cast<double>(width));
    }

    static const toolkit::fortran_format listed("(4I5,3G12.4)");
    static const toolkit::fortran_format score_field("(F10.2)");
    for (std::size_t u = 0; u < nuni; ++u) {
        const std::int32_t type = wilson == 1 ? t.centric[u] : prior::none;
        for (std::int32_t r = t.first[u]; r <= t.last[u]; ++r) {
            const auto ri = static_cast<std::size_t>(r);
            const french_wilson_result fw = french_wilson_estimate(type, shell[u], t.iobs[ri], t.sigi[ri]);
            t.f[ri] = fw.f;
            t.sigf[ri] = fw.sigf;
            // cns_file skips records by the same test and subtracts NSUSP in its header, so the
            // two must agree.
            if (fw.sigf > 0) continue;
            ++t.nsusp;
            if (t.nsusp == 1) {
                report.both("");
                report.both(" SUSPICIOUS REFLECTIONS NOT INCLUDED IN OUTPUT DATA SET");
                report.both("                (at most 100 are listed below)");
                report.both("");
                report.both("    Type     = 2 for centric, 1 for acentric reflections");
                report.both(" <Intensity> = Mean intensity in resolution shell");
                report.both(wilson == 1 ? "    Score    = Intensity/Sigma - Sigma/(Type*<Intensity>)"
                                        : "    Score    = Intensity/Sigma");
                report.both("               negative score indicate suspicious reflections");
                report.both("");
                report.both("   h    k    l  Type  Intensity     Sigma    <Intensity>   Score");
                report.both("");
            }
            if (t.nsusp > 100) continue;
            const hkl_key& k = t.hkls[ri];
            const toolkit::miller_index h =
                toolkit::observed_indices(sym.operators, sym.inverse, {k[0], k[1], k[2], k[3]});
            std::string line = listed(h[0], h[1], h[2], t.centric[u] + 1, t.iobs[ri], t.sigi[ri], shell[u]);
            const float ratio = t.iobs[ri] / t.sigi[ri];
            if (wilson == 1) {
                // Intensity -8, sigma 2 and mean 10 score -4 - 0.2 = -4.2 if acentric; a mean of
                // zero or less has no finite score.
                const float q = t.centric[u] > 0 ? 2 * shell[u] : shell[u];
                if (q <= 0)
                    line += " -infinity";
                else
                    line += score_field(ratio - t.sigi[ri] / q);
            } else {
                line += score_field(ratio);
            }
            report.both(line);
        }
    }
    if (t.nsusp > 0) {
        static const toolkit::fortran_format total("(' TOTAL NUMBER OF SUSPICIOUS REFLECTIONS REMOVED',I8)");
        report.both("");
        report.both(total(t.nsusp));
        report.both("");
    }
}

}  // namespace qem::exporter
