// Writing QEM_ASCII.HKL, the last stage of the correction step.
#include "correction/final_reflection_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "formats/qem_ascii_writer.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/text.hpp"

namespace qem::correction {

namespace {

using toolkit::fortran_format;

constexpr std::string_view cannot_write = "CANNOT WRITE \"QEM_ASCII.HKL\"";

// 1/sqrt of the largest 1/d^2 among the unique reflections that data set 1 observes,
// systematic absences left out; 0 (no limit) when there is none.
float highest_resolution(const scaling::observation_tables& t)
{
    // Each unique reflection has a row of 2 * lists entries in runs: first the observation count
    // of every data set, then the start of every run. With 3 lists, the reflection u = 2 has its
    // count for data set 1 at 12 and the start of that run at 15.
    const std::size_t row = 2 * static_cast<std::size_t>(t.lists);
    float largest = 0;
    for (std::size_t u = 0; u < t.unique.size(); ++u)
        if (t.runs[row * u] > 0 && t.unique[u][3] != -1 && t.ss[u] > largest) largest = t.ss[u];
    // The table holds 1/d^2, so a largest value of 0.25 gives a limit of 2.0.
    return largest > 0 ? 1.0f / std::sqrt(largest) : 0.0f;
}

// The header through "!END_OF_HEADER", with `highest` as the high resolution limit; a value
// that does not fit its field ends the step before the file is begun.
std::string header_text(toolkit::report_sink& report, const formats::qem_ascii_header& h, float highest)
{
    static const fortran_format output_file("('!OUTPUT_FILE=QEM_ASCII.HKL        DATE=',A11)");
    // The order is that of the values in write_record, and the number of names must agree with the
    // 12 written into the header below; a change to one needs the others changed too.
    static constexpr std::string_view items[] = {"H",  "K",  "L",   "IOBS", "SIGMA(IOBS)", "XD",
                                                 "YD", "ZD", "RLP", "PEAK", "CORR",        "PSI"};
    // A copy, so that the caller's header keeps its own resolution range.
    formats::qem_ascii_header keys = h;
    keys.resolution_range[1] = highest;
    // Only an explicit false_value counts as false here; any other state of the flag is passed as
    // true.
    std::string text = formats::format_line(false, h.friedels_law != formats::header_flag::false_value);
    text += '\n';
    text += output_file(h.date);
    text += '\n';
    text += formats::generated_by_line("VODIDAZ", h.version);
    text += '\n';
    // A text that comes back non-empty names the value that did not fit. The header is still only
    // in memory at this point, so the fatal error leaves no begun file.
    const std::string overflow = formats::append_experiment_lines(text, keys);
    if (!overflow.empty()) report.fatal("CANNOT WRITE \"QEM_ASCII.HKL\": " + overflow);
    text += "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=12\n";
    formats::append_item_lines(text, items);
    text += formats::end_of_header_line;
    text += '\n';
    return text;
}

// The nearest integer, halves away from zero; values beyond any field width stay beyond it.
long long nearest(float v)
{
    const double r = std::round(static_cast<double>(v));
    // The negated comparison also catches a value that is no number, which gives +1000000000.
    // Without the limit, converting a value too large for long long would be undefined.
    if (!(std::fabs(r) < 1e9)) return r < 0 ? -1000000000LL : 1000000000LL;
    return static_cast<long long>(r);
}

// Writes one observation as a line of 91 columns; c points to the companion words of that
// observation. The intensity and sigma come already scaled, and the result is false when the
// writer fails.
bool write_record(formats::qem_ascii_writer& file, const toolkit::miller_index& hkl, float iobs, float sigma,
                  const float* c)
{
    static const fortran_format record("(3I6,2ES11.3,2F8.1,F9.1,1X,F9.5,2I4,F8.2)");
    // CORR, a correlation in percent, keeps a blank before it in I4.
    const long long corr = std::min(nearest(c[companion::corr]), 999LL);
    // Every angle above 999 is written as the single value 9999.00, which fits F8.2 whatever the
    // size of the stored number.
    const float psi = c[companion::psi] > 999.0f ? 9999.0f : c[companion::psi];
    return file.record(record, hkl[0], hkl[1], hkl[2], iobs, sigma, c[companion::xcal], c[companion::ycal],
                       c[companion::zcal], c[companion::rlp], nearest(c[companion::peak]), corr < -99 ? -99LL : corr,
                       psi);
}

// Checks everything the writer later indexes without a test: the array lengths, the shape of the
// runs table and the run of data set 1 for each unique reflection. Runs of other data sets are not
// looked at, since the writer does not use them.
bool consistent(const scaling::observation_arrays& obs, const scaling::observation_tables& t, std::span<const float> g,
                std::span<const float> final_sigma)
{
    const std::size_t n = obs.keys.size();
    if (obs.companion_words != companion::words || t.lists < 1) return false;
    if (obs.intensities.size() != n || obs.companions.size() != n * companion::words) return false;
    if (g.size() != n || final_sigma.size() != n) return false;
    const std::size_t row = 2 * static_cast<std::size_t>(t.lists);
    if (t.runs.size() != row * t.unique.size() || t.ss.size() != t.unique.size()) return false;
    for (std::size_t u = 0; u < t.unique.size(); ++u) {
        // The sum is taken in 64 bits so that it cannot wrap round and pass the test. An empty run
        // may start at n, just past the last observation.
        const std::int64_t count = t.runs[row * u], first = t.runs[row * u + static_cast<std::size_t>(t.lists)];
        if (count < 0 || first < 0 || first + count > static_cast<std::int64_t>(n)) return false;
    }
    return true;
}

}  // namespace

// Writes the observations of data set 1 in the order of the unique reflections, rejected ones
// included. The input is checked and the header completed before the file is opened, so errors
// found there leave no partial output.
final_file_counts write_final_reflection_file(toolkit::report_sink& report, const formats::qem_ascii_header& header,
                                              std::span<const toolkit::symmetry_operator_record> operators,
                                              const scaling::observation_arrays& obs,
                                              const scaling::observation_tables& tables, std::span<const float> g,
                                              std::span<const float> final_sigma)
{
    if (!consistent(obs, tables, g, final_sigma)) report.fatal("ASSERT VIOLATION IN \"QEM_ASCII.HKL\" WRITER");
    const std::size_t row = 2 * static_cast<std::size_t>(tables.lists);
    const std::size_t first_column = static_cast<std::size_t>(tables.lists);
    std::int64_t observations = 0;
    // Column 0 of each row is the count for data set 1; when all are zero, the step ends here
    // instead of writing a file with a header alone.
    for (std::size_t u = 0; u < tables.unique.size(); ++u) observations += tables.runs[row * u];
    if (observations == 0) report.fatal("NO REFLECTION TO WRITE ON \"QEM_ASCII.HKL\"");

    // The inverse operators exist for every list look_up_space_group gives (at most 192 operators); observed_indices
    // refuses a key whose operator has none.
    const std::vector<std::int32_t> inverse = toolkit::inverse_operators(operators);

    const std::string header_lines = header_text(report, header, highest_resolution(tables));
    formats::qem_ascii_writer file{std::string(final_reflection_file_name)};
    if (!file.ok()) report.fatal(cannot_write);
    file.lines(header_lines);

    final_file_counts counts;
    for (std::size_t u = 0; u < tables.unique.size(); ++u) {
        // The run of this reflection is [first, end) in the observation arrays; a count of zero
        // skips the inner loop.
        const std::size_t first = static_cast<std::size_t>(tables.runs[row * u + first_column]);
        const std::size_t end = first + static_cast<std::size_t>(tables.runs[row * u]);
        for (std::size_t p = first; p < end; ++p) {
            const scaling::hkl_record& k = obs.keys[p];
            toolkit::miller_index hkl{};
            try {
                hkl = toolkit::observed_indices(operators, inverse, {k[0], k[1], k[2], k[3]});
            } catch (const fatal_error& e) {
                report.fatal_lines(e.lines());  // the partial file goes with `file`
            }
            // Intensity and sigma take the same factor, which leaves their ratio unchanged. The
            // sign carries the rejection: with g = 1.5, an intensity of 200 and a final sigma of
            // -8 are written as 300 and -12.
            const float sigma = final_sigma[p] * g[p];
            if (!write_record(file, hkl, obs.intensities[p] * g[p], sigma,
                              &obs.companions[p * static_cast<std::size_t>(companion::words)]))
                report.fatal(cannot_write);
            ++counts.records;
            // A sigma of exactly zero counts as rejected as well, not only the negative ones.
            if (sigma <= 0) ++counts.rejected;
        }
    }
    // The closing line has to succeed before the counts are reported, so the summary never
    // describes an incomplete file.
    if (!file.finish("!END_OF_DATA")) report.fatal(cannot_write);

    static const fortran_format summary(
        "(/' NUMBER OF REFLECTION RECORDS ON OUTPUT FILE \"QEM_ASCII.HKL\"    ',I8/"
        "' NUMBER OF ACCEPTED OBSERVATIONS (INCLUDING SYSTEMATIC ABSENCES)',I8/"
        "' NUMBER OF REJECTED MISFITS & ALIENS (marked by -1*SIGMA(IOBS)) ',I8/)");
    // Accepted is the difference of the two counts: 1000 records with 40 rejected are reported as
    // 1000, 960 and 40. The slashes in the format make several lines, which go to the report one
    // at a time.
    for (const std::string& l : split_lines(summary(counts.records, counts.records - counts.rejected, counts.rejected)))
        report.line(l);
    return counts;
}

}  // namespace qem::correction
