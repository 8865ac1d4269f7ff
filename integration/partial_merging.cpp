// Partial merging: the parts of one observation brought together across batches and tasks,
// their sums turned into the 21 items of a VIVOVADOD.HKL data line, and the file itself.
#include "integration/partial_merging.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string_view>

#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/text.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::dvec3;
using toolkit::fortran_format;

constexpr const char* merge_assertion = "\"MERGHKL\": ASSERT VIOLATION";
constexpr const char* cannot_write = "CANNOT WRITE \"VIVOVADOD.HKL\"";

// Recorded fractions and vector lengths at or below this count as nothing.
constexpr double negligible = 0x1p-23;
// No peak value above this is trusted (overloaded or corrupt pixels).
constexpr double largest_peak = 2e9;
// The most parts the index sort orders.
constexpr std::size_t max_parts = 2000000000;

constexpr double radians_per_degree = std::numbers::pi / 180.0;

// atan2 can return exactly -pi; folding it to +180 leaves one value for that direction.
double degrees(double radians)
{
    const double a = radians / radians_per_degree;
    return a <= -180.0 ? a + 360.0 : a;  // (-180, 180]
}

// A vector along the z axis has no azimuth and gets 0. The explicit test matters because atan2
// looks at the sign of a zero and could return 180 there.
double azimuth(const dvec3& u)
{
    if (u[0] == 0 && u[1] == 0) return 0;
    return degrees(std::atan2(u[1], u[0]));
}

// The angle from the +z axis. The first argument of atan2 is a root and cannot be negative, so the
// result lies between 0 and 180.
double polar_angle(const dvec3& u) { return degrees(std::atan2(std::sqrt(u[0] * u[0] + u[1] * u[1]), u[2])); }

// `v` divided by its length; a vector of no length breaks an invariant of the batch records.
dvec3 unit(const dvec3& v)
{
    // A length of zero would otherwise spread NaN or infinity into the angles of the data line;
    // the check stops the merge instead.
    const double length = toolkit::norm(v);
    QEM_CHECK(length > negligible, merge_assertion);
    return {v[0] / length, v[1] / length, v[2] / length};
}

// The frame position in tenths of an image, as the integer the parts are sorted by: 12.34 becomes
// 123. Out-of-range values are clamped before the cast, which would be undefined for them; a NaN
// fails the first comparison and gets the lowest key.
std::int32_t frame_key(float z)
{
    const float key = std::round(10.0f * z);  // halves away from zero
    if (!(key > -2e9f)) return -2000000000;
    if (!(key < 2e9f)) return 2000000000;
    return static_cast<std::int32_t>(key);
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t nearest(double v) { return static_cast<std::int64_t>(std::round(v)); }

// The running sums of one group; w is the recorded fraction R14 of a part.
struct group_sums {
    std::array<double, 7> weighted{};  // w * R1 ... w * R7
    double weighted_cos = 0, weighted_sin = 0;  // of PSI
    dvec3 weighted_beam{};                      // w * S0 of the part's batch
    std::array<double, 9> sums{};               // R10 ... R18
    double largest_peak = 0;
    bool negative_r13 = false;
};

// Positions, directions and angles are summed with the weight w, so dividing by the summed w later
// gives means dominated by the parts that recorded most. R10 to R18 are added unweighted.
void add_part(group_sums& g, const integrate_reflection_record& p, const batch_geometry_record& batch)
{
    const double w = p.sums[4];
    const float r[7] = {p.x, p.y, p.z, p.s[0], p.s[1], p.s[2], p.inverse_lp};
    for (std::size_t i = 0; i < 7; ++i) g.weighted[i] += w * r[i];
    // PSI is averaged through its cosine and sine because it wraps around: 179 and -179 degrees
    // with equal weights give 180, where a plain mean would give 0.
    const double psi = p.psi * radians_per_degree;
    g.weighted_cos += w * std::cos(psi);
    g.weighted_sin += w * std::sin(psi);
    for (std::size_t i = 0; i < 3; ++i) g.weighted_beam[i] += w * batch.experiment.incident_beam[i];
    for (std::size_t i = 0; i < 9; ++i) g.sums[i] += p.sums[i];
    g.largest_peak = std::max(g.largest_peak, static_cast<double>(p.peak));
    // The flag sticks: one part with a negative R13 withdraws the observed position of the whole
    // group, even when the sum of R13 ends up positive.
    g.negative_r13 = g.negative_r13 || p.sums[3] < 0;
}

// The observation of a group, or false when the group is rejected.
bool observation(const group_sums& g, const integrate_reflection_record& first, double minimum_fraction,
                 merged_observation& o)
{
    const auto& s = g.sums;
    const double fraction = s[4];
    // Must come before the calls of `unit`: a group whose parts were all skipped has zero vectors,
    // which would stop the whole merge instead of dropping one group.
    if (fraction <= negligible) return false;
    const dvec3 diffracted = unit({g.weighted[3], g.weighted[4], g.weighted[5]});
    const dvec3 beam = unit(g.weighted_beam);
    const double r16 = s[6], r17 = s[7], r18 = s[8];
    // Written as a negated conjunction so that a NaN in R16, R17 or R18 also rejects the group.
    // R16 > 0 gives a positive sigma, and R17 + R18 > 0 keeps the quotient of the correlation
    // defined.
    if (!(r17 >= 0 && r18 >= 0 && std::min(r16, r17 + r18) > 0 && g.largest_peak <= largest_peak &&
          fraction >= minimum_fraction))
        return false;

    const variance_model& v = hkl_variance_model;
    o.h = first.h;
    o.k = first.k;
    o.l = first.l;
    o.segment = first.segment;
    // The recorded intensity is scaled up to the full reflection: R15 = 8000 at a fraction of 0.8
    // gives 10000.
    o.iobs = s[5] / fraction;
    // With the same numbers and R16 = 3600, the root of 4 * (3600 + 0.0001 * 8000^2) is 200, and
    // dividing by 0.8 gives a sigma of 250.
    o.sigma = std::sqrt(v.a * (r16 + v.b * s[5] * s[5])) / fraction;
    o.xcal = g.weighted[0] / fraction;
    o.ycal = g.weighted[1] / fraction;
    o.zcal = g.weighted[2] / fraction;
    o.rlp = g.weighted[6] / fraction;
    // The fractions of the parts can add up to slightly more than 1; the percentage stops at 100.
    o.peak = 100.0 * std::min(fraction, 1.0);
    // R17 = 3 and R18 = 1 give 0.5. The root has no sign, so the correlation takes that of the
    // summed intensity.
    o.correlation = (s[5] < 0 ? -1.0 : 1.0) * std::sqrt(r18 / (r17 + r18));
    // Only the lower end is clamped: -1.0 would round to -100 and is written as -99, while +1.0
    // stays 100.
    o.corr = static_cast<std::int32_t>(std::max<std::int64_t>(-99, nearest(100.0 * o.correlation)));
    o.maxc = nearest(g.largest_peak);
    // The observed centroid is the quotient of R10 to R12 and R13, so it needs a positive R13.
    // Three zeros stand for a position that was not observed.
    if (s[3] > 0 && !g.negative_r13) {
        o.xobs = s[0] / s[3];
        o.yobs = s[1] / s[3];
        o.zobs = s[2] / s[3];
    } else {
        o.xobs = o.yobs = o.zobs = 0;
    }
    o.alf0 = azimuth(beam);
    o.bet0 = polar_angle(beam);
    o.alf1 = azimuth(diffracted);
    o.bet1 = polar_angle(diffracted);
    o.psi = degrees(std::atan2(g.weighted_sin, g.weighted_cos));
    return true;
}

}  // namespace

// The parts stay where they are; a sorted index brings parts of the same reflection next to each
// other, and one pass over it forms the groups. `accept` runs during that pass, so an exception it
// throws ends the merge.
void merge_partials(const partial_merge_input& input, float minpk, float maxgap,
                    const std::function<void(const merged_observation&)>& accept)
{
    // ends[b]: one past the last part of batch b.
    std::vector<std::size_t> ends;
    ends.reserve(input.part_counts.size());
    std::size_t total = 0;
    // Counts of 3, -1 and 2 give ends of 3, 3 and 5: a batch without parts repeats the end before
    // it.
    for (std::int32_t m : input.part_counts) ends.push_back(total += static_cast<std::size_t>(std::max(m, 0)));
    // The rest relies on this check: it lets each part find a geometry record and lets part
    // numbers fit the 32-bit entries of `order`.
    QEM_CHECK(total == input.parts.size() && input.geometry.size() == input.part_counts.size() &&
                  total <= max_parts,
              merge_assertion);

    const std::size_t n = input.parts.size();
    std::vector<std::array<std::int16_t, 4>> indices(n);
    std::vector<std::int32_t> keys(n), order(n);
    for (std::size_t p = 0; p < n; ++p) {
        const integrate_reflection_record& r = input.parts[p];
        indices[p] = {r.h, r.k, r.l, r.segment};
        keys[p] = frame_key(r.z);
        order[p] = static_cast<std::int32_t>(p);
    }
    toolkit::index_sort_by_fields(indices, keys, order);

    const double minimum_fraction = static_cast<double>(minpk) / 100.0;
    merged_observation o;
    for (std::size_t i = 0; i < n;) {
        // The group is measured from its opening part: indices, frame key and inverse_lp all come
        // from it, even if its own recorded fraction is too small to be summed.
        const std::size_t first = static_cast<std::size_t>(order[i]);
        const integrate_reflection_record& opening = input.parts[first];
        group_sums g;
        std::size_t j = i;
        for (; j < n; ++j) {
            const std::size_t p = static_cast<std::size_t>(order[j]);
            // The opening part skips the tests, so `j` moves past `i` in each round and the outer
            // loop cannot stall.
            if (j > i) {
                if (indices[p] != indices[first]) break;
                // Keys 123 and 131 with an inverse_lp of 0.5 give 0.1 * 8 * 0.5 = 0.4 images.
                // Measuring from the opening part, not from the previous one, stops a chain of
                // close parts from stretching a group without limit.
                const double gap = 0.1 * std::abs(static_cast<double>(keys[p]) - keys[first]) * opening.inverse_lp;
                // The negated form also closes the group on a NaN distance.
                if (!(gap <= maxgap)) break;
            }
            const integrate_reflection_record& part = input.parts[p];
            // The part still belongs to the group and is consumed; it only adds nothing to the
            // sums.
            if (!(part.sums[4] > negligible)) continue;
            // The first end beyond p names the batch. With ends 3, 3 and 5, part 2 gives batch 0
            // and part 3 gives batch 2, passing over the empty one.
            const std::size_t batch = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), p) - ends.begin());
            add_part(g, part, input.geometry[batch]);
        }
        if (observation(g, opening, minimum_fraction, o)) accept(o);
        i = j;
    }
}

// Two scales meet at a ratio of 3: 2.5 gives trunc(5.5) = 5 on the unit steps, 3 gives trunc(1) +
// 5 = 6 on the steps of three, and 59 gives 19 + 5 = 24.
std::size_t correlation_bin(double q)
{
    const double low = std::trunc(q + 3.0);
    if (!(low >= 0)) return 0;  // also a NaN ratio
    if (low < 6) return static_cast<std::size_t>(low);
    const double high = std::trunc(q / 3.0) + 5.0;
    // The comparison precedes the cast, so a huge or infinite ratio lands in the last bin and is
    // not converted to an integer.
    return high >= 25 ? 25 : static_cast<std::size_t>(high);
}

// Takes observations that `observation` accepted: their sigma is positive, so the ratio is
// defined.
void add_observation(correlation_bins& bins, const merged_observation& o)
{
    const std::size_t b = correlation_bin(o.iobs / o.sigma);
    bins.count[b] += 1;
    bins.sum_iobs[b] += o.iobs;
    bins.sum_corr[b] += o.correlation;
    bins.sum_corr2[b] += o.correlation * o.correlation;
}

std::vector<std::string> correlation_table(const correlation_bins& bins)
{
    static const fortran_format heading(
        "(/,/,'      CORRELATION BETWEEN OBSERVED AND EXPECTED PROFILES',/,/,"
        "'  I/Sigma  = mean of intensity/Sigma, where',/,"
        "'  Sigma^2  =',F5.1,'*[variance(I; from counting statistics)',/,"
        "'                   +',F8.5,'*I^2]',/,"
        "'  CORR     = mean correlation factor between observed and',/,"
        "'             expected reflection profiles.',/,"
        "'  E.S.D.   = estimated standard deviation of CORR.',/,"
        "'  <I>      = mean LP-corrected reflection intensity,',/,"
        "'             assuming unpolarized incident beam.',/,"
        "'  NUMBER   = number of accepted reflections used to calculate',/,"
        "'             I/Sigma, CORR, E.S.D., and <I>.',/,/,"
        "'       I/Sigma        CORR      E.S.D.      <I>      NUMBER',/)");
    static const fortran_format row("(I9,'...',I2,F12.3,F11.3,F11.0,I11)");

    std::vector<std::string> lines = split_lines(heading(hkl_variance_model.a, hkl_variance_model.b));
    for (std::size_t b = 0; b < correlation_bin_count; ++b) {
        const std::int32_t n = bins.count[b];
        // An empty bin has no mean; skipping it also avoids dividing by zero.
        if (n <= 0) continue;
        const int bin = static_cast<int>(b);
        // Inverts `correlation_bin`: bin 0 prints -3...-2, bin 5 prints 2...3, bin 6 prints 3...6.
        // The first and last bins are open-ended, so bin 25 prints 60...63 but also holds larger
        // ratios.
        const int lower = bin < 6 ? bin - 3 : 3 * bin - 15;
        const double mean = bins.sum_corr[b] / n;
        // Equal correlations can leave a variance a rounding error below zero; it is zero.
        const double v = (bins.sum_corr2[b] - bins.sum_corr[b] * bins.sum_corr[b] / n) / n;
        lines.push_back(row(lower, lower + (bin < 6 ? 1 : 3), mean, std::sqrt(std::max(v, 0.0)), bins.sum_iobs[b] / n, n));
    }
    return lines;
}

namespace {

// Each observation goes to the file as soon as it is accepted, so the merged list is not held in
// memory; only the line count and the bin sums remain for the report.
merge_report write_hkl_file(const std::string& path, const formats::vivovadod_hkl_header& header,
                            const partial_merge_input& input)
{
    formats::vivovadod_hkl_writer file(path, header);
    if (!file.ok()) fail(cannot_write);

    merge_report report;
    correlation_bins bins;
    merge_partials(input, header.minpk, header.maxgap, [&](const merged_observation& o) {
        // The exception leaves through `merge_partials`, so the merge stops at the first line that
        // cannot be written.
        if (!file.append(o)) fail(cannot_write);
        ++report.lines;
        add_observation(bins, o);
    });
    // The temporary file goes with `file` when this throws.
    if (report.lines == 0) fail("USELESS DATA SET");
    // Comes after the test for an empty result, so a run without an accepted observation does not
    // replace the file.
    if (!file.commit()) fail(cannot_write);

    static const fortran_format saved("(/,I8,' REFLECTIONS SAVED ON FILE \"VIVOVADOD.HKL\"',/)");
    report.table = correlation_table(bins);
    report.saved = split_lines(saved(report.lines));
    return report;
}

}  // namespace

merge_report write_integrated_reflections(const std::string& path, const formats::vivovadod_hkl_header& header,
                                          const partial_merge_input& input)
{
    try {
        return write_hkl_file(path, header, input);
    } catch (const fatal_error&) {
        // A file of an earlier run must not stand in for the result of this one.
        std::remove(path.c_str());
        // Passes on the same exception, with its message and exit status, once the old file is
        // gone. The result of the removal is ignored because there may be no such file.
        throw;
    }
}

}  // namespace qem::integration
