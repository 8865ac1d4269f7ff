// Completeness and quality of the corrected data by resolution shell, for cumulative subsets
// of the images.
#include "scaling/quality_statistics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "scaling/outlier_rejection.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::scaling {

namespace {

// Prints completeness, R-factors and correlations by resolution shell for growing subsets of the
// images, and returns the shell values of the last subset, which takes all images. For each unique
// reflection gather_observations collects the scaled observations, and add_unique_reflection adds
// their terms to the slot of its shell. After the loop the shells are summed into the last slot,
// and the writers print from the slots. Slots and counts start afresh in each subset, while one
// half_set_generator is handed through all of them in turn. Titles and reflection lines go
// straight to the report, so the order of calls is the order on the page.
constexpr int shell_count = 9;
constexpr int slot_count = shell_count + 1;  // the last slot: beyond the last limit, then the total
// The cut is in units of the sigma of the mean: a merged mean of -8 with sigma 2 lies at -4 and is
// left out, one of -5 stays. The table header prints this same constant.
constexpr float signal_cut = -3.0f;

// What one slot accumulates over a subset. These are raw sums; ratios and correlations are formed
// only in write_shell_table and write_absences_and_reference, which is why slots can be added
// together to give a total.
struct slot_sums {
    std::int32_t observed = 0, unique = 0, compared = 0;
    float signal = 0, intensity = 0, deviation = 0, deviation_meas = 0, expected = 0;
    std::array<double, 6> half_sets{};  // n, x, y, x^2, xy, y^2 of the half-set means
    std::array<double, 6> anomalous{};  // the weighted sums of anomalous_sums
    double sig_ano = 0;
    // Counts reflections in steps of 1.0; the table rounds it back to an integer and also divides
    // sig_ano by it.
    float anomalous_count = 0;
    std::int32_t reference_count = 0;
    float reference_difference = 0, reference_sum = 0;

    // A new field of slot_sums needs its line here too, or it would be lacking from the total row
    // while the shell rows show it.
    void add(const slot_sums& o)
    {
        observed += o.observed;
        unique += o.unique;
        compared += o.compared;
        signal += o.signal;
        intensity += o.intensity;
        deviation += o.deviation;
        deviation_meas += o.deviation_meas;
        expected += o.expected;
        for (std::size_t i = 0; i < 6; ++i) {
            half_sets[i] += o.half_sets[i];
            anomalous[i] += o.anomalous[i];
        }
        sig_ano += o.sig_ano;
        anomalous_count += o.anomalous_count;
        reference_count += o.reference_count;
        reference_difference += o.reference_difference;
        reference_sum += o.reference_sum;
    }
};

// Counts over a whole subset, without regard to shells. The accepted numbers include means below
// signal_cut, so they can exceed the totals of the shell table.
struct subset_counts {
    std::int32_t list_observations = 0, misfits = 0, absent_observations = 0, accepted_observations = 0,
                 accepted_unique = 0;
    // mean_sum adds one merged mean per accepted reflection, whereas absent_sum weights each
    // absent reflection's mean by its number of observations; each is later divided by its
    // matching count.
    float mean_sum = 0, absent_sum = 0;
};

void write_lines(toolkit::report_sink& report, std::string_view text)
{
    // The slashes in the formats yield text of several lines, which is passed on to the sink one
    // line at a time.
    for (const std::string& line : qem::split_lines(text)) report.line(line);
}

// The default, with sigma -1 and weight 0, stands for a mean without observations.
struct plain_mean {
    float mean = 0, sigma = -1;
    float weight = 0;
};

// Takes sum(w I) and sum(w) with w = 1/sigma^2. Intensities 10 and 20 with sigmas 1 and 2 have
// weights 1 and 0.25, so the sums are 15 and 1.25, the mean is 12 and its sigma 0.894.
plain_mean mean_of(float weighted, float weight)
{
    if (weight <= 0.0f) return {};
    return {weighted / weight, 1.0f / std::sqrt(weight), weight};
}

void write_explanation(toolkit::report_sink& report, bool anomalous)
{
    for (const char* l : {"", "          COMPLETENESS AND QUALITY OF DATA SET", "          ------------------------------------", ""})
        report.line(l);
    for (const char* l : quality_definitions()) report.line(l);
    static const toolkit::fortran_format note("(6X,' NOTE:      Friedel pairs are treated as different reflections.')");
    if (anomalous) report.line(note());
}

}  // namespace

std::span<const char* const> quality_definitions()
{
    // Static storage keeps the returned span valid after the call.
    static const char* const lines[] = {
        " R-FACTOR",
        " observed = (SUM(ABS(I(h,i)-I(h))))/(SUM(I(h,i)))",
        " expected = expected R-FACTOR derived from Sigma(I)",
        "",
        " COMPARED = number of reflections used for calculating R-FACTOR",
        " I/SIGMA  = mean of intensity/Sigma(I) of unique reflections",
        "            (after merging symmetry-related observations)",
        " Sigma(I) = standard deviation of reflection intensity I",
        "            estimated from sample statistics",
        "",
        " R-meas   = redundancy independent R-factor (intensities)",
        "            Nature Struct. Biol. 4 (1997) 269-275",
        "",
        " CC(1/2)  = percentage of correlation between intensities from",
        "            random half-datasets. Correlation significant at",
        "            the 0.1% level is marked by an asterisk.",
        "            Science 336 (2012) 1030-1033",
        " Anomal   = percentage of correlation between random half-sets",
        "  Corr      of anomalous intensity differences. Correlation",
        "            significant at the 0.1% level is marked.",
        " SigAno   = mean anomalous difference in units of its estimated",
        "            standard deviation (|F(+)-F(-)|/Sigma). F(+), F(-)",
        "            are structure factor estimates obtained from the",
        "            merged intensity observations in each parity class.",
        "  Nano    = Number of unique reflections used to calculate",
        "            Anomal_Corr & SigAno. At least two observations",
        "            for each (+ and -) parity are required.",
        "",
    };
    return lines;
}

std::int32_t image_subset_count(std::int32_t first_image, std::int32_t last_image, float oscillation_range)
{
    // Both end images belong to the range, hence the + 1.
    const float rotation = float(last_image - first_image + 1) * oscillation_range;
    // One subset for every 10 units of rotation: 90 images of 0.5 give 45, and 4.5 rounds away
    // from zero to 5. The clamp then keeps the count from 1 to 9, so a short range of 3 units,
    // which rounds to 0, still gets one subset.
    const long n = std::lround(rotation / 10.0f);
    return static_cast<std::int32_t>(std::clamp(n, 1L, 9L));
}

namespace {

using toolkit::fortran_format;

// The shells' resolution limits from low to high resolution and the reflections possible in
// each; the slot after the last shell holds the total.
struct resolution_shells {
    std::array<float, shell_count> limit{};
    std::array<std::int32_t, slot_count> possible{};
};

resolution_shells shells_of(const quality_statistics_setup& setup, float step)
{
    resolution_shells shells;
    std::array<float, shell_count>& limit = shells.limit;
    std::array<std::int32_t, slot_count>& possible = shells.possible;
    // The first shell counts from 0 rather than from ss_min, so possible reflections of lower
    // resolution than the data are included and lower its completeness.
    float s_lower = 0.0f;
    for (int i = 0; i < shell_count; ++i) {
        // Shells have equal width in 1/d^2, not in d. With ss_min 0.01 and step 0.02 the first
        // limit is 1/sqrt(0.03) = 5.77 and the ninth 1/sqrt(0.19) = 2.29.
        limit[std::size_t(i)] = 1.0f / std::sqrt(setup.ss_min + float(i + 1) * step);
        // The bound is formed again from the rounded limit, the value shell_slot compares with, so
        // that counting and sorting into shells use the same border. It then becomes the next
        // shell's lower bound.
        const float s_upper = 1.0f / (limit[std::size_t(i)] * limit[std::size_t(i)]);
        const possible_reflections p =
            count_possible_reflections(s_lower, s_upper, setup.operators, setup.reciprocal_basis);
        // When Friedel mates count apart, each acentric reflection is possible twice but a centric
        // one only once: 100 reflections with 20 centric ones give 2 * 100 - 20 = 180.
        possible[std::size_t(i)] = setup.anomalous ? 2 * p.count - p.centric : p.count;
        possible[shell_count] += possible[std::size_t(i)];
        s_lower = s_upper;
    }
    return shells;
}

// The accepted observations of one unique reflection in a subset, as corrected intensities,
// and the weighted sums of the first two lists (the data and the reference data).
struct unique_observations {
    // signs, values and errors run in parallel, one entry per accepted observation of any list;
    // the fourth vector, deviations, gets its size in add_merged_means.
    std::vector<std::int16_t> signs;
    std::vector<float> values, errors, deviations;
    std::array<std::int32_t, 2> list_n{};
    std::array<float, 2> list_weighted{}, list_weight{};
};

// What the observations of the subset are read from.
struct subset_input {
    // These members refer to the caller's data and own nothing, so the data must outlive this
    // struct.
    const quality_statistics_setup& setup;
    const observation_tables& tables;
    const observation_arrays& obs;
    // Both are indexed by the same positions as the arrays in obs. The sigmas used for the
    // statistics are these, not obs.sigmas.
    std::span<const float> g, sigmas;
};

// Gathers the observations of unique reflection u on the images up to `upper` (all of them
// for the last subset), counting those of the data list and the misfits.
void gather_observations(const subset_input& in, std::int32_t u, std::int32_t upper, bool last_subset,
                         subset_counts& counts, unique_observations& o)
{
    const observation_tables& tables = in.tables;
    const observation_arrays& obs = in.obs;
    const std::int32_t lists = tables.lists;
    // The same object serves one reflection after another; clearing drops the old entries but
    // keeps the allocated memory.
    o.signs.clear();
    o.values.clear();
    o.errors.clear();
    o.list_n = {};
    o.list_weighted = {};
    o.list_weight = {};
    for (std::int32_t k = 0; k < lists; ++k) {
        // Row u of the run table holds one count per list, then one first position per list. With
        // 2 lists and u = 3 the row starts at 12: counts at 12 and 13, first positions at 14 and
        // 15.
        const std::int32_t count = tables.runs[std::size_t(2 * lists * u + k)];
        const std::int32_t begin = tables.runs[std::size_t(2 * lists * u + lists + k)], end = begin + count;
        for (std::int32_t p = begin; p < end; ++p) {
            const auto pp = std::size_t(p);
            // The third companion word is compared with the image limit. The last subset never
            // reads it, so only earlier subsets need companion records of at least three words.
            // This test precedes the counting, so observations beyond the limit do not appear
            // among the misfits either.
            if (!last_subset && obs.companions[pp * std::size_t(obs.companion_words) + 2] > float(upper)) continue;
            if (k == 0) ++counts.list_observations;
            if (in.g[pp] <= 0.0f || in.sigmas[pp] <= 0.0f) {
                ++counts.misfits;
                continue;
            }
            // The scale factor applies to intensity and error alike, so the ratio of the two is
            // unchanged.
            const float value = obs.intensities[pp] * in.g[pp], error = in.sigmas[pp] * in.g[pp];
            o.signs.push_back(obs.keys[pp][3]);
            o.values.push_back(value);
            o.errors.push_back(error);
            // The per-list arrays have two entries; observations of further lists enter only the
            // common vectors.
            if (k < 2) {
                const float w = 1.0f / (error * error);
                ++o.list_n[std::size_t(k)];
                o.list_weighted[std::size_t(k)] += value * w;
                o.list_weight[std::size_t(k)] += w;
            }
        }
    }
}

// The slot of the shell that holds a reflection of resolution 1 / root_s.
std::size_t shell_slot(float root_s, const std::array<float, shell_count>& limit)
{
    // Limits fall from shell to shell, so the first one that fits is the right shell. For limits
    // 5.77 and 4.47 a reflection of 5 gives 5.77 / 5 > 1, then 4.47 / 5 <= 1, hence slot 1. What
    // fits nowhere, if only through rounding at the outer edge, goes to the last slot.
    for (std::size_t i = 0; i < std::size_t(shell_count); ++i)
        if (root_s * limit[i] <= 1.0f) return i;
    return shell_count;
}

// The merged means of the reflection (of each Friedel half when they count apart), its
// agreement among observations and between random half-sets.
void add_merged_means(bool anomalous, unique_observations& o, slot_sums& slot, subset_counts& counts,
                      half_set_generator& generator)
{
    // Gives deviations one entry per observation before it is passed on as a buffer alongside
    // signs and errors.
    o.deviations.resize(o.values.size());
    const friedel_half together[] = {friedel_half::all};
    const friedel_half apart[] = {friedel_half::minus, friedel_half::plus};
    for (const friedel_half half :
         anomalous ? std::span<const friedel_half>(apart) : std::span<const friedel_half>(together)) {
        // A plain weighted mean: no rejection test, nothing marked.
        const weighted_mean m = reject(half, o.signs, o.values, o.errors, -1.0f, rejection_level::tenth_percent);
        const std::int32_t n = m.kept;
        // reject reports no kept observation for an empty half, as when only one Friedel mate was
        // measured; such a half does not count as a reflection.
        if (n == 0) continue;
        ++counts.accepted_unique;
        counts.accepted_observations += n;
        counts.mean_sum += m.mean;
        rest(half, o.signs, o.errors, o.deviations);
        // The split is made before the signal cut, so the calls that receive the generator do not
        // depend on that cut.
        const half_set_means split = random_half_split(half, o.signs, o.values, o.errors, generator);
        if (m.mean < signal_cut * m.sigma) continue;
        ++slot.unique;
        slot.signal += m.mean / m.sigma;
        // A pair of half-set means enters the correlation only if the split used more than one
        // observation. The six sums are n, x, y, x^2, xy and y^2, enough to form the correlation
        // later without keeping the pairs.
        if (split.used > 1) {
            slot.half_sets[0] += 1.0;
            slot.half_sets[1] += split.mean1;
            slot.half_sets[2] += split.mean2;
            slot.half_sets[3] += split.mean1 * split.mean1;
            slot.half_sets[4] += split.mean1 * split.mean2;
            slot.half_sets[5] += split.mean2 * split.mean2;
        }
        // The R-meas weight: the deviation from a mean of n is sqrt((n-1)/n) of the one
        // from the true value.
        const float meas = n >= 2 ? std::sqrt(float(n) / float(n - 1)) : 0.0f;
        for (std::size_t i = 0; i < o.values.size(); ++i) {
            if (!in_half(half, o.signs[i])) continue;
            ++slot.observed;
            // A single observation equals its own mean; its zero deviation would lower the
            // R-factors, so it counts as observed but not as compared.
            if (n < 2) continue;
            const float d = std::fabs(o.values[i] - m.mean);
            ++slot.compared;
            slot.intensity += o.values[i];
            slot.deviation += d;
            slot.deviation_meas += meas * d;
            slot.expected += o.deviations[i];
        }
    }
}

// The anomalous terms come from the Friedel halves of the whole class, whether or not the
// halves count as different reflections in the merged means.
void add_anomalous_terms(const unique_observations& o, slot_sums& slot, half_set_generator& generator)
{
    // The mean over both Friedel halves together serves only for the signal cut below.
    float weighted = 0, weight = 0;
    for (std::size_t i = 0; i < o.values.size(); ++i) {
        const float w = 1.0f / (o.errors[i] * o.errors[i]);
        weighted += o.values[i] * w;
        weight += w;
    }
    if (weight <= 0.0f) return;
    const plain_mean whole = mean_of(weighted, weight);
    const anomalous_terms a = anomalous_sums(o.signs, o.values, o.errors, generator);
    // The cut is applied to the whole class, so a reflection whose separate halves failed in
    // add_merged_means may still contribute here, and the other way round.
    if (a.formed && whole.mean >= signal_cut * whole.sigma) {
        for (std::size_t i = 0; i < 6; ++i) slot.anomalous[i] += a.sums[i];
        // Adds one ratio per reflection; the table later divides by anomalous_count to get the
        // mean.
        slot.sig_ano += a.sums[6] / a.sums[7];
        slot.anomalous_count += 1.0f;
    }
}

// One unique reflection's part of the subset's sums; in the last subset the axial and
// absent reflections are listed as well.
void add_unique_reflection(toolkit::report_sink& report, const subset_input& in, std::int32_t u, bool last_subset,
                           const resolution_shells& shells, unique_observations& o,
                           std::array<slot_sums, slot_count>& slots, subset_counts& counts,
                           half_set_generator& generator)
{
    static const fortran_format list_line("(3I5,F10.3,E13.4,E12.4,F13.2,I12,A1)");
    // ss is 1/d^2, so this is 1/d, and its inverse is the resolution printed in the list.
    const float root_s = std::sqrt(in.tables.ss[std::size_t(u)]);
    slot_sums& slot = slots[shell_slot(root_s, shells.limit)];
    // The caller passes only reflections with at least one accepted observation in the data list,
    // so the weight is positive and own.sigma is a true sigma rather than -1.
    const plain_mean own = mean_of(o.list_weighted[0], o.list_weight[0]);
    // This comparison precedes the return for absent reflections, so they take part in it as well.
    if (o.list_n[1] > 0) {
        const plain_mean ref = mean_of(o.list_weighted[1], o.list_weight[1]);
        ++slot.reference_count;
        slot.reference_difference += std::fabs(own.mean - ref.mean);
        slot.reference_sum += own.mean + ref.mean;
    }
    const hkl_record& hkl = in.tables.unique[std::size_t(u)];
    const bool absent = hkl[3] < 0;
    if (absent) {
        counts.absent_observations += o.list_n[0];
        counts.absent_sum += float(o.list_n[0]) * own.mean;
    }
    // Exactly two zero indices mark an axial reflection: (0, 0, 6) is listed, (0, 2, 6) only if it
    // is absent.
    const int zeros = (hkl[0] == 0) + (hkl[1] == 0) + (hkl[2] == 0);
    if (last_subset && (zeros == 2 || absent))
        report.line(list_line(hkl[0], hkl[1], hkl[2], 1.0f / root_s, own.mean, own.sigma, own.mean / own.sigma,
                              o.list_n[0], std::string_view(absent ? "*" : " ")));
    // Absent reflections contribute nothing to the merged, half-set or anomalous sums.
    if (absent) return;
    add_merged_means(in.setup.anomalous, o, slot, counts, generator);
    add_anomalous_terms(o, slot, generator);
}

void write_subset_title(toolkit::report_sink& report, const quality_statistics_setup& setup, std::int32_t upper,
                        bool last_subset)
{
    static const fortran_format subset_header(
        "(/,/,1X,39('**'),/,1X,' SUMMARY OF DATA SET STATISTICS FOR',' IMAGE   DATA_RANGE=',2I8,/,1X,39('**'),/)");
    static const fortran_format saved_header(
        "(/,/,1X,39('**'),/,1X,' STATISTICS OF SAVED DATA SET',' \"QEM_ASCII.HKL\" (DATA_RANGE=',2I8,')',/,"
        "' FILE TYPE:        ',' QEM_ASCII      MERGE=FALSE',10X,'FRIEDEL''S_LAW=',A5,/,1X,39('**'))");
    static const fortran_format list_header(
        "(/,2X,' REFLECTIONS OF TYPE H,0,0  0,K,0 ',' 0,0,L OR EXPECTED TO BE ABSENT (*)',/,3X,68('-'),/,/,"
        "'   H    K    L  RESOLUTION  INTENSITY','     SIGMA    INTENSITY/SIGMA  #OBSERVED',/)");
    // list_header ends with the column titles for the lines that add_unique_reflection writes, so
    // the title must be printed before the reflections are worked.
    if (last_subset) {
        // Both texts fill the five places of the A5 field, hence the blank after TRUE.
        write_lines(report,
                    saved_header(setup.first_image, upper, std::string_view(setup.anomalous ? "FALSE" : "TRUE ")));
        write_lines(report, list_header());
    } else {
        write_lines(report, subset_header(setup.first_image, upper));
    }
}

// The mean intensity of the absent reflections and the comparison with the reference data.
void write_absences_and_reference(toolkit::report_sink& report, std::int32_t lists, const subset_counts& counts,
                                  const resolution_shells& shells, const std::array<slot_sums, slot_count>& slots)
{
    static const fortran_format absent_lines(
        "(/,' AVERAGE INTENSITY FOR',I8,' REFLECTIONS WHICH SHOULD',/,' BE SYSTEMATICALLY ABSENT IS',F8.1,"
        "'% OF MEAN INTENSITY',/)");
    static const fortran_format reference_header(
        "(/,10X,'COMPARISON OF DATA WITH REFERENCE DATA SET',/,10X,42('-'),/,/,"
        "' R-SCALE  = SUM(ABS(I(h,1)-I(h,2)))/SUM(0.5*(I(h,1)+I(h,2)))',/,/,' RESOLUTION  R-SCALE   NUMBER OF REFLECTIONS')");
    static const fortran_format reference_line("(F9.2,F10.1,'%',I14)");
    static const fortran_format reference_total("('    total',F10.1,'%',I14)");
    if (counts.absent_observations > 0 && counts.mean_sum > 0.0f && counts.accepted_unique > 0) {
        // The absent mean is taken as a percentage of this one: 20 absent observations with a sum
        // of 40 average 2, which is 2 % of a mean of 100.
        const float mean = counts.mean_sum / float(counts.accepted_unique);
        write_lines(report, absent_lines(counts.absent_observations,
                                         100.0f * counts.absent_sum / (float(counts.absent_observations) * mean)));
    }
    if (lists <= 1) return;
    const slot_sums& total = slots[shell_count];
    write_lines(report, reference_header());
    // The 200 combines the percentage with the factor 0.5 in the printed definition: intensities
    // 100 and 110 give 200 * 10 / 210 = 9.5 %. A slot without a positive sum shows -99.9.
    const auto r_scale = [](const slot_sums& s) {
        return s.reference_sum > 0.0f ? 200.0f * s.reference_difference / s.reference_sum : -99.9f;
    };
    for (int i = 0; i < shell_count; ++i)
        report.line(reference_line(shells.limit[std::size_t(i)], r_scale(slots[std::size_t(i)]),
                                   slots[std::size_t(i)].reference_count));
    report.line(reference_total(r_scale(total), total.reference_count));
}

// The table of completeness and quality by shell, the total last.
quality_summary write_shell_table(toolkit::report_sink& report, const resolution_shells& shells,
                                  const std::array<slot_sums, slot_count>& slots)
{
    static const fortran_format table_header(
        "(/,' SUBSET OF INTENSITY DATA WITH SIGNAL/NOISE >=',F5.1,' AS FUNCTION OF RESOLUTION',/,"
        "' RESOLUTION     NUMBER OF',' REFLECTIONS    COMPLETENESS R-FACTOR  R-FACTOR COMPARED',"
        "' I/SIGMA   R-meas  CC(1/2)  Anomal  SigAno   Nano',/,"
        "'   LIMIT     OBSERVED  UNIQUE  POSSIBLE     OF DATA   observed ',' expected',37X,' Corr',/)");
    static const fortran_format shell_row(
        "(F9.2,I12,I8,I10,F11.1,'%',F10.1,'%',F9.1,'%',I9,F8.2,F9.1,'%',F8.1,A1,I6,A1,F8.3,I8)");
    static const fortran_format total_row(
        "('    total',I12,I8,I10,F11.1,'%',F10.1,'%',F9.1,'%',I9,F8.2,F9.1,'%',F8.1,A1,I6,A1,F8.3,I8)");
    const std::array<std::int32_t, slot_count>& possible = shells.possible;
    quality_summary summary;
    write_lines(report, table_header(signal_cut));
    for (int j = 0; j < slot_count; ++j) {
        // A slot without possible reflections gets no row and no summary entry, which also keeps
        // the completeness from dividing by zero.
        if (possible[std::size_t(j)] <= 0) continue;
        const slot_sums& s = slots[std::size_t(j)];
        const float completeness = 100.0f * float(s.unique) / float(possible[std::size_t(j)]);
        float i_sigma = 0.0f, r_obs = -99.9f, r_exp = -99.9f, r_meas = -99.9f;
        // Only compared observations add to the intensity sum, so a positive value implies at
        // least one unique reflection and the division by s.unique is defined. Otherwise I/SIGMA
        // stays 0 and the R-factors stay at -99.9.
        if (s.intensity > 0.0f) {
            i_sigma = s.signal / float(s.unique);
            r_obs = 100.0f * s.deviation / s.intensity;
            r_exp = 100.0f * s.expected / s.intensity;
            r_meas = 100.0f * s.deviation_meas / s.intensity;
        }
        // Weighted correlation of the anomalous differences of independent halves.
        const auto n_a = static_cast<std::int32_t>(std::lround(s.anomalous_count));
        std::int32_t anomalous_cc = 0;
        std::string_view anomalous_mark = " ";
        float sig_ano = 0.0f;
        if (n_a >= 2) {
            const auto& w = s.anomalous;
            // The weighted moments are left as sums: vx is sum(w x^2) - W mx^2, with W = w[0]. The
            // common factor W cancels in the correlation.
            const double mx = w[1] / w[0], my = w[2] / w[0];
            const double vx = w[3] - mx * mx * w[0], cov = w[4] - mx * w[0] * my, vy = w[5] - w[0] * my * my;
            // Equal values, or rounding, can make a variance zero or negative; the correlation
            // then stays 0 and unmarked.
            if (vx > 0 && vy > 0) {
                const double r = cov / std::sqrt(vx * vy);
                anomalous_cc = static_cast<std::int32_t>(std::lround(100.0 * r));
                // The asterisk needs a correlation above both the significance limit and 0.1, so a
                // tiny correlation gets none however many reflections support it.
                if (r > std::max(double(significant_correlation(n_a)), 0.1)) anomalous_mark = "*";
            }
            sig_ano = float(s.sig_ano / double(s.anomalous_count));
        }
        const auto n_c = static_cast<std::int32_t>(std::lround(s.half_sets[0]));
        double cc = 0;
        std::string_view cc_mark = " ";
        // For the pairs (1,2), (2,3) and (3,5) the sums are 3, 6, 10, 14, 23 and 38. That gives vx
        // 0.667, vy 1.556 and cov 1, so cc is 0.982, printed as 98.2.
        if (n_c >= 3) {
            const auto& h = s.half_sets;
            const double mx = h[1] / n_c, my = h[2] / n_c;
            const double vx = h[3] / n_c - mx * mx, vy = h[5] / n_c - my * my, cov = h[4] / n_c - mx * my;
            if (vx > 0 && vy > 0) cc = cov / std::sqrt(vx * vy);
            if (cc > std::max(double(significant_correlation(n_c)), 0.1)) cc_mark = "*";
        }
        const auto nano = static_cast<std::int32_t>(std::lround(s.anomalous_count));
        // The total is printed but not returned. Since empty shells are skipped, an entry's place
        // need not equal its shell number; its limit identifies it. cc is kept as a fraction, not
        // a percentage.
        if (j < shell_count)
            summary.shells.push_back({shells.limit[std::size_t(j)], s.unique, n_c, i_sigma, r_meas, cc});
        if (j < shell_count)
            report.line(shell_row(shells.limit[std::size_t(j)], s.observed, s.unique, possible[std::size_t(j)],
                                  completeness, r_obs, r_exp, s.compared, i_sigma, r_meas, 100.0 * cc, cc_mark,
                                  anomalous_cc, anomalous_mark, sig_ano, nano));
        else
            report.line(total_row(s.observed, s.unique, possible[std::size_t(j)], completeness, r_obs, r_exp,
                                  s.compared, i_sigma, r_meas, 100.0 * cc, cc_mark, anomalous_cc, anomalous_mark,
                                  sig_ano, nano));
    }
    return summary;
}

}  // namespace

quality_summary report_quality_statistics(toolkit::report_sink& report, const quality_statistics_setup& setup,
                               const observation_tables& tables, const observation_arrays& obs,
                               std::span<const float> g, std::span<const float> sigmas, half_set_generator& generator)
{
    static const fortran_format introduction(
        "(/,/,1X,39('**'),/,1X,' SUMMARY OF DATA SET STATISTICS FOR',' VARIOUS SUBSETS OF INCLUDED DATA IMAGES',/,"
        "1X,39('**'),/,/,' Data set statistics is reported below several times, each with',' a different',/,"
        "' upper limit on the number of images included.',' This provides the user with',/,"
        "' the information for deciding',' which data images should be excluded from the',/,' final data',"
        "' set because of radiation damage or other defects. If the user',/,"
        "' decides for a subset of \"good\" images that differs from the',' specification',/,"
        "' as given by the input parameter (see',' DATA_RANGE= in QEM.INP) the VODIDAZ-',/,"
        "' step of QEM must be',' repeated with the new parameter values for DATA_RANGE=.')");
    static const fortran_format summary("(/,/,' NUMBER OF REFLECTIONS IN SELECTED SUBSET OF IMAGES',I10,/,"
                                        "' NUMBER OF REJECTED MISFITS                        ',I10,/,"
                                        "' NUMBER OF SYSTEMATIC ABSENT REFLECTIONS           ',I10,/,"
                                        "' NUMBER OF ACCEPTED OBSERVATIONS                   ',I10,/,"
                                        "' NUMBER OF UNIQUE ACCEPTED REFLECTIONS             ',I10,/)");

    const std::int32_t lists = tables.lists;
    const float step = (setup.ss_max - setup.ss_min) / 9.0f;
    // Without a list, or with a resolution range of no width, nothing is printed and the summary
    // is empty.
    if (lists < 1 || step <= 0.0f) return {};
    const resolution_shells shells = shells_of(setup, step);

    write_lines(report, introduction());
    if (setup.subsets < 1) return {};

    const subset_input in{setup, tables, obs, g, sigmas};
    const std::int32_t nu = static_cast<std::int32_t>(tables.unique.size());
    unique_observations o;
    quality_summary all_images;
    for (std::int32_t subset = 1; subset <= setup.subsets; ++subset) {
        const bool last_subset = subset == setup.subsets;
        // Limits are spread evenly over the range: images 1 to 30 in 3 subsets give 1 + 10 = 11, 1
        // + 19 = 20 and 1 + 29 = 30. The last limit always equals last_image.
        const std::int32_t upper =
            setup.first_image + static_cast<std::int32_t>(std::lround(
                                    float(subset * (setup.last_image - setup.first_image)) / float(setup.subsets)));
        write_subset_title(report, setup, upper, last_subset);

        std::array<slot_sums, slot_count> slots{};
        subset_counts counts;
        for (std::int32_t u = 0; u < nu; ++u) {
            gather_observations(in, u, upper, last_subset, counts, o);
            // Reflections found only in other lists are left out here, though their misfits have
            // already been counted.
            if (o.list_n[0] == 0) continue;
            add_unique_reflection(report, in, u, last_subset, shells, o, slots, counts, generator);
        }
        // The last slot may already hold reflections beyond the outer limit, so the total starts
        // from them. This must be done before the writers run, as they read that slot as the
        // total.
        slot_sums total = slots[shell_count];
        for (int i = 0; i < shell_count; ++i) total.add(slots[std::size_t(i)]);
        slots[shell_count] = total;

        write_absences_and_reference(report, lists, counts, shells, slots);
        write_explanation(report, setup.anomalous);
        quality_summary shell_table = write_shell_table(report, shells, slots);
        // Each subset is printed, but only the table of all images is returned.
        if (last_subset) all_images = std::move(shell_table);
        write_lines(report, summary(counts.list_observations, counts.misfits, counts.absent_observations,
                                    counts.accepted_observations, counts.accepted_unique));
    }
    return all_images;
}

}  // namespace qem::scaling
