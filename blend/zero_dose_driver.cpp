/*
 * Runs the zero-dose extrapolation from the first decay fits to the rescaled sigmas.
 * zero_dose_correction starts from the input dose parameters and calls check_common_decay, which
 * fits every set on its own, writes the decay factors that sets have in common to a scratch file
 * and flags the pairs of sets that correlate. Flags and file let refine_dose_rates adjust the
 * rates within each crystal, and the starting doses follow. Without common factors the input
 * parameters stay in force. The correction then uses the settled doses, and the sigma factors are
 * derived last, from the corrected data.
 */
#include "blend/zero_dose_driver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "blend/decay_fit.hpp"
#include "blend/dose_refinement.hpp"
#include "blend/dose_start.hpp"
#include "blend/zero_dose_apply.hpp"
#include "scaling/half_set_statistics.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/packed_solver.hpp"

namespace qem::blend {
namespace {

using toolkit::fortran_format;
using toolkit::packed_index;

// Closes a file still owned when its handle goes out of scope. The result of fclose is dropped
// here, which is why check_common_decay releases its handle and closes the file itself.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

std::string rule()
{
    return " " + std::string(78, '*');
}

std::string scratch_field(const std::string& path)
{
    return text_field(path, max_output_name);
}

// A scratch file that could not be written in full is of no use to anyone.
[[noreturn]] void cannot_write(toolkit::report_sink& lp, const std::string& path)
{
    std::remove(path.c_str());
    lp.fatal("CANNOT OPEN OR WRITE " + scratch_field(path));
}

[[noreturn]] void cannot_read(toolkit::report_sink& lp, const std::string& path)
{
    lp.fatal("CANNOT OPEN OR READ  " + scratch_field(path));
}

// A record is a 32-bit count followed, for each entry, by the set number counted from 1, b and
// sigma_b, all in the machine's own layout. read_decay_records expects the same fields in the same
// order, so the two have to change together.
bool write_record(std::FILE* f, std::span<const decay_entry> entries)
{
    const auto n = static_cast<std::int32_t>(entries.size());
    if (std::fwrite(&n, sizeof n, 1, f) != 1) return false;
    for (const auto& e : entries) {
        const std::int32_t set = e.set + 1;
        if (std::fwrite(&set, sizeof set, 1, f) != 1 || std::fwrite(&e.b, sizeof e.b, 1, f) != 1 ||
            std::fwrite(&e.sigma_b, sizeof e.sigma_b, 1, f) != 1)
            return false;
    }
    return true;
}

// Sums of the decay factors of one pair of sets in one shell.
struct pair_sums {
    // see sums the squares of the earlier set of the pair, sll those of the later one and sel the
    // products.
    double sll = 0.0, sel = 0.0, see = 0.0;
    std::int32_t n = 0;
    float cc() const
    {
        if (n <= 0 || !(sll * see > 0.0)) return 0.0f;
        // No means are subtracted, so this measures proportionality through the origin: factors 1,
        // 2 against 2, 4 give 10 / sqrt(20 * 5) = 1.
        float c = static_cast<float>(sel / std::sqrt(sll * see));
        // The limit keeps 1 - c and 1 + c away from 0 for the logarithm and the divisions in
        // pair_flag; an exact 1 becomes 0.9999.
        if (std::fabs(c) >= 0.9999f) c = std::copysign(0.9999f, c);
        return c;
    }
};

void explain(toolkit::report_sink& lp, float alpha)
{
    static const char* const text[] = {
        " Radiation damage can lead to localized modifications of the structure.",
        " To correct for this effect, QEMBLEND modifies the intensity measurements",
        " I(h,i) by individual correction factors,",
        "",
        "                      exp{-b(h)*dose(h,i)}",
        "",
        " where h,i denotes the i-th observation with unique reflection indices",
        " h, and dose(h,i) the X-ray dose accumulated by the crystal when the",
        " reflection was recorded. Assuming a constant dose for each image",
        " (dose_rate), the accumulated dose when recording image_number(i), on",
        " which I(h,i) was observed, is then",
        "",
        " dose(h,i) = starting_dose + dose_rate * (image_number(i)-first_image)",
        "",
        " The decay factor b(h) is determined from the assumption that symmetry",
        " related reflections in a data set taken from the same crystal should",
        " have the same intensity after correction. Moreover, b(h) is assumed to",
        " be the same for Friedel-pairs and independent of the X-ray wavelength.",
        "",
        " To avoid overfitting the data, QEMBLEND starts with the hypothesis that",
    };
    lp.line("");
    lp.line("");
    lp.line(rule());
    lp.line("          RESULTS FROM ZERO-DOSE EXTRAPOLATION OF REFLECTION INTENSITIES");
    lp.line("");
    lp.line("                       for reference on this subject see:");
    lp.line("    Zero-dose extrapolation as part of macromolecular synchrotron data reduction");
    lp.line("                       Acta Cryst. D59, 903-909 (2003)");
    lp.line(rule());
    lp.line("");
    for (const char* t : text) lp.line(t);
    static const fortran_format level("(' b(h)=0 and rejects this assumption if its probability is below',F5.1,'%.')");
    lp.line(level(100.0 * alpha));
    lp.line("");
    lp.line("");
}

void correlation_report(toolkit::report_sink& lp, const zero_dose_inputs& in, std::span<const pair_sums> sums,
                        std::span<const std::int32_t> flags)
{
    static const fortran_format shell_line("(F9.2,I12,F13.3)");
    static const fortran_format total_line("('    total',I12,F13.3)");
    const std::int32_t n = in.sets(), m = in.run.nshell;
    lp.line("");
    lp.line(" CORRELATION OF COMMON DECAY-FACTORS BETWEEN INPUT DATA SETS");
    lp.line(" -----------------------------------------------------------");
    for (std::int32_t j = 1; j < n; ++j) {
        for (std::int32_t i = 0; i < j; ++i) {
            const auto& si = in.run.inputs[static_cast<std::size_t>(i)];
            const auto& sj = in.run.inputs[static_cast<std::size_t>(j)];
            lp.line("");
            lp.line("");
            lp.line(" First  INPUT_FILE= " + sj.inname);
            lp.line("      CRYSTAL_NAME= " + sj.cryname);
            lp.line(" Second INPUT_FILE= " + si.inname);
            lp.line("      CRYSTAL_NAME= " + si.cryname);
            lp.line("");
            lp.line(" RESOLUTION    NUMBER    CORRELATION");
            lp.line("   LIMIT      OF PAIRS      FACTOR");
            lp.line("");
            const std::size_t base = packed_index(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) *
                                     static_cast<std::size_t>(m + 1);
            for (std::int32_t k = 0; k < m; ++k) {
                const pair_sums& s = sums[base + static_cast<std::size_t>(k)];
                // Shells without pairs are left out, while the total line is printed for every
                // pair of sets, even with a count of 0.
                if (s.n > 0)
                    lp.line(shell_line(static_cast<double>(in.run.shells[static_cast<std::size_t>(k)]),
                                       static_cast<long long>(s.n), static_cast<double>(s.cc())));
            }
            const pair_sums& t = sums[base + static_cast<std::size_t>(m)];
            lp.line(total_line(static_cast<long long>(t.n), static_cast<double>(t.cc())));
            // Only sets of one crystal are expected to share their decay, so a poor correlation
            // between different crystals needs no warning.
            if (si.crystal != sj.crystal) continue;
            const std::int32_t flag = flags[packed_index(static_cast<std::size_t>(i), static_cast<std::size_t>(j))];
            if (flag == 0) {
                lp.line("");
                lp.line(" !!! WARNING !!! INSIGNIFICANT CORRELATION");
                lp.line("");
            } else if (flag < 0) {
                lp.line("");
                lp.line(" !!! WARNING !!! DECAY FACTORS OF THE TWO DATA SETS TAKEN");
                lp.line("                 FROM THE SAME CRYSTAL ANTI-CORRELATE.");
                lp.line("");
            }
        }
    }
}

// The dose rates of crystal c from the decay factors its sets have in common.
void refine_dose_rates(toolkit::report_sink& lp, const std::string& scratch_path, const zero_dose_inputs& in,
                       std::span<const std::int32_t> flags, std::int32_t c, std::span<dose_pair> dosefit)
{
    std::vector<std::int32_t> members, fixed;
    // Maps a set to its column among the sets of this crystal; -1 marks a set that belongs
    // elsewhere.
    std::vector<std::int32_t> position(static_cast<std::size_t>(in.sets()), -1);
    for (std::int32_t s = 0; s < in.sets(); ++s) {
        if (in.crystal(s) != c) continue;
        position[static_cast<std::size_t>(s)] = static_cast<std::int32_t>(members.size());
        members.push_back(s);
        // dosefix[1] concerns the rate; dosefix[0] is for the starting dose and plays no part
        // here.
        fixed.push_back(in.run.inputs[static_cast<std::size_t>(s)].dosefix[1] != 0 ? 1 : 0);
    }
    const auto m = static_cast<std::int32_t>(members.size());
    if (m < 2) return;
    const std::string name = in.crystal_name(c);

    // Relative rates can be determined only if the sets hang together through correlating pairs.
    // Otherwise the scale between two separate parts would be arbitrary.
    if (!decay_connected(flags, members)) {
        lp.line("");
        lp.line(" !!! ERROR !!! INSUFFICIENT NUMBER OF COMMON DECAY-FACTORS BETWEEN");
        lp.line("               DATA SETS OF CRYSTAL_NAME= " + name);
        lp.line("               UNREFINED \"DOSE_RATE=\" PARAMETERS WILL BE USED INSTEAD.");
        lp.line("");
        return;
    }

    std::vector<float> b, sb;
    std::int32_t rows = 0;
    // The file holds the records of all crystals, so it is read again for each crystal and
    // filtered through position.
    for (const auto& record : read_decay_records(lp, scratch_path)) {
        // A negative sigma marks a set without a value in this row, and the 0 in rb beside it is a
        // filler. With three sets and entries for the first and third, the sigmas read s1, -1, s3.
        std::vector<float> rb(static_cast<std::size_t>(m), 0.0f), rs(static_cast<std::size_t>(m), -1.0f);
        std::int32_t entries = 0;
        for (const auto& e : record) {
            const std::int32_t k = position[static_cast<std::size_t>(e.set)];
            if (k < 0) continue;
            rb[static_cast<std::size_t>(k)] = e.b;
            rs[static_cast<std::size_t>(k)] = e.sigma_b;
            ++entries;
        }
        // A record can hold sets of different crystals, leaving one entry or none for this
        // crystal, which says nothing about a ratio of rates.
        if (entries < 2) continue;
        b.insert(b.end(), rb.begin(), rb.end());
        sb.insert(sb.end(), rs.begin(), rs.end());
        ++rows;
    }
    std::vector<float> x(static_cast<std::size_t>(m), 1.0f);
    const std::int32_t code = refine_relative_dose_rates(m, fixed, rows, b, sb, x);
    if (code < 0) {
        static const fortran_format code_line("('               RETURN CODE IS  IER=',I3)");
        lp.line("");
        lp.line(" !!! ERROR !!! UNABLE TO REFINE \"DOSE_RATE=\" PARAMETERS FOR");
        lp.line("               CRYSTAL_NAME= " + name);
        lp.line(code_line(static_cast<long long>(code)));
        lp.line("               -1: rank of normal matrix lower than expected");
        lp.line("               -2: non-positive starting values \"DOSE_RATE=\"");
        lp.line("               -3: not enough common decay-factors          ");
        lp.line("               -4: refinement did not converge              ");
        lp.line("               THE UNREFINED PARAMETERS WILL BE USED INSTEAD.");
        lp.line("");
        return;
    }
    // x holds multipliers of the present rates: a rate of 0.5 with a multiplier of 1.2 becomes
    // 0.6. After a failure this step is not reached and the rates stay as they came.
    for (std::int32_t k = 0; k < m; ++k)
        dosefit[static_cast<std::size_t>(members[static_cast<std::size_t>(k)])][1] *= x[static_cast<std::size_t>(k)];
}

// Lists input and final values side by side; an asterisk marks a parameter whose dosefix flag is
// set. Sets without a crystal do not appear.
void dose_table(toolkit::report_sink& lp, const zero_dose_inputs& in, std::span<const dose_pair> dosefit)
{
    static const fortran_format row("(2X,E10.3,A1,1X,E10.3,2X,E10.3,A1,1X,E10.3,2X,A)");
    lp.line("");
    lp.line("");
    lp.line("           X-RAY DOSE PARAMETERS USED FOR EACH INPUT DATA SET");
    lp.line("           " + std::string(50, '-'));
    for (std::int32_t c = 1; c <= in.run.ncrystal; ++c) {
        lp.line("");
        lp.line("");
        lp.line(" CRYSTAL_NAME= " + in.crystal_name(c));
        lp.line("        STARTING_DOSE             DOSE_RATE       NAME OF INPUT FILE");
        lp.line("     initial    refined      initial    refined");
        lp.line("");
        for (std::int32_t s = 0; s < in.sets(); ++s) {
            if (in.crystal(s) != c) continue;
            const auto& set = in.run.inputs[static_cast<std::size_t>(s)];
            const dose_pair& fit = dosefit[static_cast<std::size_t>(s)];
            const std::string_view start_mark = set.dosefix[0] != 0 ? "*" : " ";
            const std::string_view rate_mark = set.dosefix[1] != 0 ? "*" : " ";
            lp.line(row(static_cast<double>(set.dosepar[0]), start_mark, static_cast<double>(fit[0]),
                        static_cast<double>(set.dosepar[1]), rate_mark, static_cast<double>(fit[1]),
                        std::string_view(set.inname)));
        }
    }
}

}  // namespace

// Tells whether the members form one connected group when pairs with flag 1 are taken as links;
// flags 0 and -1 do not link. A chain is enough: with links 0-2 and 1-2, member 2 takes label 0
// and then hands it to member 1, although 0 and 1 have no link. An empty list counts as connected.
bool decay_connected(std::span<const std::int32_t> flags, std::span<const std::int32_t> members)
{
    const auto m = members.size();
    std::vector<std::size_t> label(m);
    for (std::size_t k = 0; k < m; ++k) label[k] = k;
    // Labels only go down, so the sweeps come to an end. Another sweep follows each change because
    // a lowered label may still have to reach members handled earlier.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t k = 1; k < m; ++k)
            for (std::size_t l = 0; l < k; ++l) {
                const auto lo = static_cast<std::size_t>(members[l]), hi = static_cast<std::size_t>(members[k]);
                if (flags[packed_index(lo, hi)] != 1 || label[k] == label[l]) continue;
                label[k] = label[l] = std::min(label[k], label[l]);
                changed = true;
            }
    }
    return std::all_of(label.begin(), label.end(), [](std::size_t l) { return l == 0; });
}

// Returns 1 for a significant positive correlation, -1 for a significant negative one and 0
// otherwise, also for fewer than 3 pairs. cc must lie strictly between -1 and 1, which
// pair_sums::cc() ensures.
std::int32_t pair_flag(std::int32_t n, float cc, float alpha)
{
    std::int32_t flag = 0;
    if (n > 10) {
        // Larger samples use Fisher's transform with a limit of 2. For cc = 0.5, n = 27 gives 0.5
        // * 5 * ln 3 = 2.75 and passes, while n = 11 gives 1.65 and does not.
        const double z = std::fabs(0.5 * std::sqrt(static_cast<double>(n - 2)) *
                                   std::log((1.0 + static_cast<double>(cc)) / (1.0 - static_cast<double>(cc))));
        if (z > 2.0) flag = 1;
    } else if (n > 2) {
        // Samples of 3 to 10 pairs use Student's t with n - 1 degrees of freedom, as no mean was
        // subtracted. For n = 5 and cc = 0.6, t is 0.6 * sqrt(4 / 0.64) = 1.5.
        const float t = cc * std::sqrt(static_cast<float>(n - 1) / (1.0f - cc * cc));
        const float a = scaling::student_t_probability(n - 1, std::fabs(t));
        if ((1.0f - a) / 2.0f < alpha) flag = 1;
    }
    return flag == 1 && cc < 0.0f ? -1 : flag;
}

// Fits and tests a decay for each set by itself and correlates the accepted values between sets.
// Returns the flag of each pair and the number of records left in the scratch file.
decay_check check_common_decay(toolkit::report_sink& lp, const std::string& scratch_path, const zero_dose_inputs& in,
                               const blend_observations& data)
{
    const std::int32_t n = in.sets(), ncrystal = in.run.ncrystal, m = in.run.nshell;
    decay_check result;
    result.flags.assign(toolkit::packed_size(static_cast<std::size_t>(std::max(n, 0))), 0);
    if (ncrystal < 1 || n < 1) return result;
    std::vector<std::int32_t> per_crystal(static_cast<std::size_t>(ncrystal + 1), 0);
    for (std::int32_t s = 0; s < n; ++s)
        if (in.crystal(s) >= 1) ++per_crystal[static_cast<std::size_t>(in.crystal(s))];
    // Without two sets on one crystal no relative rate can be refined, so neither the scratch file
    // nor the report is made.
    bool any_pair = false;
    for (std::int32_t c = 1; c <= ncrystal; ++c) any_pair = any_pair || per_crystal[static_cast<std::size_t>(c)] >= 2;
    if (!any_pair) return result;

    file_handle file(std::fopen(scratch_path.c_str(), "wb"));
    if (!file) cannot_write(lp, scratch_path);

    const auto positions = static_cast<std::size_t>(m + 1);
    std::vector<pair_sums> sums(result.flags.size() * positions);
    std::vector<std::uint8_t> take(static_cast<std::size_t>(n));
    // Each set is fitted alone here, so it goes in with a starting dose of 0 and its input rate.
    std::vector<float> offset(static_cast<std::size_t>(n), 0.0f), rate(static_cast<std::size_t>(n));
    for (std::int32_t s = 0; s < n; ++s) {
        take[static_cast<std::size_t>(s)] = in.crystal(s) >= 1 ? 1 : 0;
        rate[static_cast<std::size_t>(s)] = in.run.inputs[static_cast<std::size_t>(s)].dosepar[1];
    }
    const float alpha = in.run.zero_dose_level;

    group_points g;
    std::vector<float> f, a, sa;
    std::vector<decay_entry> list, record;
    // The slopes of each set are tested together: a first pass gathers their probabilities, which
    // set the level of the set's tests in the second pass.
    family_levels levels(static_cast<std::size_t>(n), alpha);
    for_each_kept_in_two_passes(in, data, levels, take, offset, rate, [&](std::int32_t u, auto kept) {
        const std::int32_t shell = in.shell(u);
        if (shell < 0) return;
        list.clear();
        for (std::size_t lo = 0; lo < kept.size();) {
            const std::span<const kept_observation> points = next_set(kept, lo);
            const std::int32_t s = points.front().set;
            if (points.size() < 3 || !spans_three_images(points, rate[static_cast<std::size_t>(s)])) continue;
            g.clear();
            for (const auto& p : points) g.add(p);
            g.counts.push_back(static_cast<std::int32_t>(points.size()));
            const auto ss = static_cast<std::size_t>(s);
            const group_fit r = fit_groups(g, levels.level(ss), a, sa, f);
            // list stays empty in the first pass, so the callback returns further down before it
            // touches the sums or the file.
            if (!levels.settled()) {
                if (r.fit.nu >= 1) levels.note(ss, r.test.p);
                continue;
            }
            if (r.test.flag == decay_accepted) list.push_back({s, r.fit.b * r.test.s, r.fit.sigma_b * r.test.s});
        }
        if (list.size() < 2) return;
        for (std::size_t q = 1; q < list.size(); ++q)
            for (std::size_t p = 0; p < q; ++p) {
                const auto i = static_cast<std::size_t>(list[p].set), j = static_cast<std::size_t>(list[q].set);
                pair_sums& ps = sums[packed_index(i, j) * positions + static_cast<std::size_t>(shell)];
                const double bi = list[p].b, bj = list[q].b;
                ps.sll += bj * bj;
                ps.sel += bi * bj;
                ps.see += bi * bi;
                ++ps.n;
            }
        record.clear();
        // Pairs from different crystals count in the report, but the file serves the refinement
        // within crystals, so a set that is alone on its crystal is left out.
        for (const auto& e : list)
            if (per_crystal[static_cast<std::size_t>(in.crystal(e.set))] >= 2) record.push_back(e);
        if (record.size() < 2) return;
        if (!write_record(file.get(), record)) cannot_write(lp, scratch_path);
        ++result.records;
    });
    // The handle is released so that the result of fclose can be seen; a failure to write buffered
    // data may show only at this point.
    const bool closed = std::fclose(file.release()) == 0;
    if (result.records == 0)
        std::remove(scratch_path.c_str());
    else if (!closed)
        cannot_write(lp, scratch_path);

    for (std::size_t pair = 0; pair < result.flags.size(); ++pair) {
        // The flag rests on the total over all shells, which therefore has to be summed first. Its
        // coefficient comes from pooled sums and not from an average over the shells.
        pair_sums& total = sums[pair * positions + static_cast<std::size_t>(m)];
        for (std::int32_t k = 0; k < m; ++k) {
            const pair_sums& s = sums[pair * positions + static_cast<std::size_t>(k)];
            total.sll += s.sll;
            total.sel += s.sel;
            total.see += s.see;
            total.n += s.n;
        }
        result.flags[pair] = pair_flag(total.n, total.cc(), alpha);
    }
    // A set is not a pair with itself.
    for (std::int32_t s = 0; s < n; ++s)
        result.flags[packed_index(static_cast<std::size_t>(s), static_cast<std::size_t>(s))] = 0;
    correlation_report(lp, in, sums, result.flags);
    return result;
}

std::vector<std::vector<decay_entry>> read_decay_records(toolkit::report_sink& lp, const std::string& scratch_path)
{
    file_handle file(std::fopen(scratch_path.c_str(), "rb"));
    if (!file) cannot_read(lp, scratch_path);
    std::vector<std::vector<decay_entry>> records;
    std::int32_t n = 0;
    while (std::fread(&n, sizeof n, 1, file.get()) == 1) {
        // check_common_decay writes no record with fewer than 2 entries, so a smaller count means
        // a damaged file; a negative one would also give an absurd size below.
        if (n < 2) cannot_read(lp, scratch_path);
        std::vector<decay_entry> record(static_cast<std::size_t>(n));
        for (auto& e : record) {
            std::int32_t set = 0;
            if (std::fread(&set, sizeof set, 1, file.get()) != 1 || std::fread(&e.b, sizeof e.b, 1, file.get()) != 1 ||
                std::fread(&e.sigma_b, sizeof e.sigma_b, 1, file.get()) != 1)
                cannot_read(lp, scratch_path);
            e.set = set - 1;
        }
        records.push_back(std::move(record));
    }
    // fread comes back short at the end of the file and on an error alike; ferror tells which it
    // was.
    if (std::ferror(file.get())) cannot_read(lp, scratch_path);
    return records;
}

zero_dose_result zero_dose_correction(toolkit::report_sink& lp, const std::string& scratch_path,
                                      const zero_dose_inputs& in, blend_observations& data, std::int32_t nobs,
                                      std::int32_t threads)
{
    zero_dose_result result;
    if (in.run.ncrystal < 1 || in.sets() < 1 || in.run.outputs.empty() || nobs < 1) return result;
    result.ran = true;
    explain(lp, in.run.zero_dose_level);
    // dosefit starts as a copy of the input parameters, so a crystal whose rate refinement fails
    // or is skipped goes on with the rates it was given.
    for (const auto& s : in.run.inputs) result.dosefit.push_back(s.dosepar);

    const decay_check check = check_common_decay(lp, scratch_path, in, data);
    if (check.records > 0) {
        {
            // The scratch file goes also when a read error ends the run.
            struct remover {
                const std::string& path;
                ~remover() { std::remove(path.c_str()); }
            } scratch{scratch_path};
            // The rates of all crystals are settled first. The inner block then ends and removes
            // the file, before the starting doses are refined with the new rates.
            for (std::int32_t c = 1; c <= in.run.ncrystal; ++c)
                refine_dose_rates(lp, scratch_path, in, check.flags, c, result.dosefit);
        }
        refine_starting_doses(lp, in, data, result.dosefit);
    }
    dose_table(lp, in, result.dosefit);
    apply_zero_dose_correction(lp, in, result.dosefit, data, nobs);
    // This has to follow the correction, because its sums use the new factors and the sigmas
    // already multiplied by the crystal ratios.
    scale_standard_deviations(lp, in, data, sigma_factor_bins, threads);
    return result;
}

}  // namespace qem::blend
