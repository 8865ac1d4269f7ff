// The standard-error table: chi^2 and R-factors of equivalent observations by resolution shell.
#include "scaling/standard_error_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scaling/half_set_statistics.hpp"
#include "scaling/outlier_rejection.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::scaling {

namespace {

// Tabulates, per resolution shell, how well equivalent observations of an output group agree. For
// each group with a non-blank name, report_standard_errors collects the lists that belong to it
// and hands them to group_table. That routine goes over the reflections twice, because the number
// and width of the shells must be known before an observation can be assigned to one. The second
// pass adds raw sums to one shell_sums per shell. Only when a row is printed are these sums
// divided into means, chi^2 and R-factors.
struct shell_sums {
    double signal = 0;    // sum I'/sigma' of accepted observations
    std::int64_t accepted = 0, rejected = 0;
    double chi2 = 0, deviation = 0, expected = 0, intensity = 0;  // observations of classes of >= 2
    std::int64_t number = 0, freedom = 0;

    // Adds sums, not finished ratios, so the total row weights each shell by what it holds instead
    // of averaging shell averages.
    void add(const shell_sums& o)
    {
        signal += o.signal;
        accepted += o.accepted;
        rejected += o.rejected;
        chi2 += o.chi2;
        deviation += o.deviation;
        expected += o.expected;
        intensity += o.intensity;
        number += o.number;
        freedom += o.freedom;
    }
};

// The formatted header is one text with many line breaks, while the report is fed line by line.
void write_lines(toolkit::report_sink& report, std::string_view text)
{
    for (const std::string& line : qem::split_lines(text)) report.line(line);
}

void group_table(toolkit::report_sink& report, const output_group& group, std::span<const std::int32_t> lists,
                 const observation_tables& tables, const observation_arrays& obs, std::span<const float> g,
                 std::span<const float> sigmas)
{
    const std::int32_t nu = static_cast<std::int32_t>(tables.unique.size());
    // Each unique reflection owns 2 * lists entries of runs: the counts of all lists, then their
    // first positions. With 3 lists, reflection 1 and list 2 have their count at 8 and their first
    // position at 11.
    const auto count = [&](std::int32_t u, std::int32_t k) { return tables.runs[std::size_t(2 * tables.lists * u + k)]; };
    const auto first = [&](std::int32_t u, std::int32_t k) {
        return tables.runs[std::size_t(2 * tables.lists * u + tables.lists + k)];
    };

    // The range of the shells: reflections with observations in the group's lists.
    float ss_min = 1e10f, ss_max = -1e10f;
    std::int64_t positive = 0;
    for (std::int32_t u = 0; u < nu; ++u) {
        for (const std::int32_t k : lists) {
            const std::int32_t n = count(u, k);
            if (n < 1) continue;
            ss_min = std::min(ss_min, tables.ss[std::size_t(u)]);
            ss_max = std::max(ss_max, tables.ss[std::size_t(u)]);
            for (std::int32_t p = first(u, k); p < first(u, k) + n; ++p)
                if (sigmas[std::size_t(p)] > 0.0f) ++positive;
        }
    }
    // About 200 positive sigmas are wanted per shell: 5000 give 25 shells, 20000 or more give 100,
    // and 199 give 0, which the test below turns into one shell. The minimum is taken in 64 bits,
    // before narrowing.
    std::int32_t nb = static_cast<std::int32_t>(std::min<std::int64_t>(100, positive / 200));
    float width = nb > 0 ? (ss_max - ss_min) / static_cast<float>(nb) : 0.0f;
    // A zero width arises when all reflections share one 1/d^2; the width of 1 keeps the shell
    // index below from dividing by zero.
    if (nb < 1 || width <= 0.0f) {
        nb = 1;
        width = 1.0f;
    }

    // The extra last element takes the totals over all shells.
    std::vector<shell_sums> shells(std::size_t(nb) + 1);
    std::vector<std::int16_t> signs;
    std::vector<float> values, errors, deviations;
    const bool halves_apart = std::abs(group.friedel_code) == 2;
    for (std::int32_t u = 0; u < nu; ++u) {
        if (tables.unique[std::size_t(u)][3] < 0) continue;  // systematically absent
        std::int32_t observed = 0;
        for (const std::int32_t k : lists) observed += count(u, k);
        if (observed == 0) continue;  // outside the group's range
        const float s = tables.ss[std::size_t(u)];
        // The cut to nb keeps the upper end of the range in the last shell. With ss_min 0, ss_max
        // 0.25 and two shells of 0.125, s = 0.25 gives 2 + 1 = 3, cut to 2, hence index 1.
        const auto b = std::size_t(std::min(nb, static_cast<std::int32_t>((s - ss_min) / width) + 1) - 1);
        shell_sums& sh = shells[b];
        signs.clear();
        values.clear();
        errors.clear();
        for (const std::int32_t k : lists) {
            for (std::int32_t p = first(u, k); p < first(u, k) + count(u, k); ++p) {
                const auto pp = std::size_t(p);
                const float sigma = sigmas[pp] * g[pp], value = obs.intensities[pp] * g[pp];
                // A factor g of zero also ends here, before sigma is used as a divisor.
                if (sigma <= 0.0f) {
                    ++sh.rejected;
                    continue;
                }
                // signs, values and errors grow together, so index i means the same observation in
                // each; the sign later decides its Friedel half.
                signs.push_back(obs.keys[pp][3]);
                values.push_back(value);
                errors.push_back(sigma);
                ++sh.accepted;
                sh.signal += value / sigma;
            }
        }
        // A lone observation has no scatter to measure. It has already entered the accepted count
        // and I/Sigma, so NUMBER can be smaller than ACCEPTED.
        if (values.size() < 2) continue;
        deviations.resize(values.size());
        const friedel_half both[] = {friedel_half::all};
        const friedel_half apart[] = {friedel_half::minus, friedel_half::plus};
        for (const friedel_half half : halves_apart ? std::span<const friedel_half>(apart) : std::span<const friedel_half>(both)) {
            // A plain weighted mean: no rejection test, so nothing is marked.
            const weighted_mean m = reject(half, signs, values, errors, 0.0f, rejection_level::tenth_percent);
            // Needed besides the size test above: two observations split between the halves leave
            // one in each, and neither half contributes.
            if (m.kept < 2) continue;
            // The mean is taken from the same observations, which costs one degree of freedom per
            // class. Values 10 and 12 with sigma 1 have mean 11 and add 2 to chi2, 1 to freedom, 2
            // to deviation and 22 to intensity: chi^2 is 2 and the observed R-factor 9.1 %.
            sh.freedom += m.kept - 1;
            rest(half, signs, errors, deviations);
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (!in_half(half, signs[i])) continue;
                const float d = values[i] - m.mean;
                const float z = d / errors[i];
                sh.chi2 += z * z;
                sh.expected += deviations[i];
                sh.deviation += std::fabs(d);
                sh.intensity += values[i];
                ++sh.number;
            }
        }
    }
    // Must follow the filling of all shells and precede the last row, which prints this element.
    for (std::int32_t b = 0; b < nb; ++b) shells[std::size_t(nb)].add(shells[std::size_t(b)]);

    static const toolkit::fortran_format header(
        "(/,1X,39('**'),/,6X,'STANDARD ERROR OF REFLECTION INTENSITIES',' AS FUNCTION OF RESOLUTION',/,"
        "6X,'FOR DATA SET  ',A50,/,1X,39('**'),/,/,'  I/Sigma  = mean intensity/Sigma of a reflection in shell',/,"
        "'  Chi^2    = goodness of fit between sample variances of',/,"
        "'             symmetry-related intensities and their errors',/,'             (Chi^2 = 1 for perfect agreement)',/,"
        "'  R-FACTOR',/,'  observed = (SUM(ABS(I(h,i)-I(h))))/(SUM(I(h,i)))',/,"
        "'  expected = expected R-FACTOR derived from Sigma(I)',/,/,"
        "'   NUMBER  = number of reflections in resolution shell',/,'             used for calculation of R-FACTOR',/,"
        "'  ACCEPTED = number of accepted reflections',/,'  REJECTED = number of rejected reflections (MISFITS),',/,"
        "'             recognized by comparison with symmetry-related',/,'             reflections.',/,/,"
        "' RESOLUTION RANGE  I/Sigma  Chi^2  R-FACTOR  R-FACTOR  NUMBER ','ACCEPTED REJECTED',/,"
        "35X,'observed  expected',/)");
    // Nine fields, in the order in which row passes its values; a change to one needs the same
    // change in the other.
    static const toolkit::fortran_format shell_line("(F9.3,F8.3,F9.2,F7.2,2F10.2,I8,I8,I8)");
    static const toolkit::fortran_format rule("(3X,74('-'))");

    // A shell without accepted observations or degrees of freedom prints its sum, still 0, in
    // place of a quotient.
    const auto row = [&](const shell_sums& sh, float d_low, float d_high) {
        const double signal = sh.accepted > 0 ? sh.signal / double(sh.accepted) : sh.signal;
        const double chi2 = sh.freedom > 0 ? sh.chi2 / double(sh.freedom) : sh.chi2;
        // These values stay in the R-factor columns when the intensity sum is zero or negative, as
        // in a shell without classes of two or more.
        double r_obs = -99.9, r_exp = -99.9;
        if (sh.intensity > 0) {
            r_obs = 100.0 * sh.deviation / sh.intensity;
            r_exp = 100.0 * sh.expected / sh.intensity;
        }
        report.line(shell_line(d_low, d_high, signal, chi2, r_obs, r_exp, sh.number, sh.accepted, sh.rejected));
    };

    // The name is a text of 50 characters, blank-filled.
    const std::string name = qem::fixed(group.name, 50);
    write_lines(report, header(std::string_view(name)));
    // Shell limits are equally spaced in 1/d^2 and printed as d, so rows run from large d to small
    // and their spans in d are uneven; 1/d^2 = 0.04 prints as 5.000.
    for (std::int32_t b = 0; b < nb; ++b)
        row(shells[std::size_t(b)], 1.0f / std::sqrt(ss_min + float(b) * width),
            1.0f / std::sqrt(ss_min + float(b + 1) * width));
    report.line(rule());
    // The total row takes the observed upper limit, which differs from ss_min + nb * width when
    // the width was set to 1.
    row(shells[std::size_t(nb)], 1.0f / std::sqrt(ss_min), 1.0f / std::sqrt(ss_max));
    report.line("");
}

}  // namespace

void report_standard_errors(toolkit::report_sink& report, std::span<const output_group> groups,
                            std::span<const std::int32_t> list_groups, const observation_tables& tables,
                            const observation_arrays& obs, std::span<const float> g, std::span<const float> sigmas)
{
    if (tables.lists < 1 || tables.unique.empty()) return;
    for (std::size_t group = 0; group < groups.size(); ++group) {
        if (qem::is_blank(groups[group].name)) continue;
        std::vector<std::int32_t> lists;
        // Stops at the shorter of the two list counts, so list_groups is not read past its end.
        for (std::int32_t k = 0; k < tables.lists && std::size_t(k) < list_groups.size(); ++k)
            if (list_groups[std::size_t(k)] == std::int32_t(group)) lists.push_back(k);
        group_table(report, groups[group], lists, tables, obs, g, sigmas);
    }
}

}  // namespace qem::scaling
