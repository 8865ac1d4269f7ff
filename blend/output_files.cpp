// The output reflection files: header, rejection on copies, merged and unmerged data lines.
#include "blend/output_files.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "formats/qem_ascii_writer.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/text.hpp"

namespace qem::blend {

namespace {

using scaling::friedel_half;
using toolkit::fortran_format;

// Turns the scaled observations of one output into a reflection file. For each unique reflection
// the observations of the member sets are gathered as scaled copies and outliers are rejected
// class by class, a rejected copy being marked by a negative sigma. The writer then either
// averages what is left into one line per class or writes each kept observation with its measured
// indices and geometry. The header must be built first, because it decides whether data lines
// carry a decay item. The writer returns its failures as a message, and blank means success.
constexpr friedel_half one_class[] = {friedel_half::all};
constexpr friedel_half two_classes[] = {friedel_half::minus, friedel_half::plus};

std::string trimmed(std::string_view s) { return std::string(rtrim(s)); }

// The output name as the 50-character field of the header and the messages.
std::string name_field(const std::string& name) { return fixed(name, max_output_name); }

const char* flag_text(bool on) { return on ? "TRUE " : "FALSE"; }

bool in_output(const blend_input_set& s, std::int32_t output) { return s.outidx == output; }

// The compressed copies that an older run may have left beside the file.
bool remove_compressed_copies(const std::string& name)
{
    for (const char* suffix : {".Z", ".z", ".gz"}) {
        const std::filesystem::path p(name + suffix);
        std::error_code ec;
        // The status is taken of the link itself, not its target, so a dangling link is still
        // found and removed. A name that does not exist, or whose status cannot be read, is passed
        // over without an error.
        const std::filesystem::file_status st = std::filesystem::symlink_status(p, ec);
        if (ec || !std::filesystem::exists(st)) continue;
        // Only a file or a link is taken away; a directory of that name is an error.
        if (std::filesystem::is_directory(st) || !std::filesystem::remove(p, ec) || ec) return false;
    }
    return true;
}

}  // namespace

std::span<const friedel_half> parity_classes(std::int32_t outcode)
{
    if (std::abs(outcode) == 2) return two_classes;
    return one_class;
}

// The vectors of g are cleared but keep their capacity, so one object can serve a whole loop over
// reflections. All copies come from d, which stays unchanged, so the writer and the statistics get
// the same rejections from separate calls.
class_means gather_and_reject(const blend_output_data& d, std::int32_t output, std::size_t u,
                                                      const char* assert_name, gathered_reflection& g)
{
    const blend_setup& run = *d.run;
    const scaling::observation_tables& t = *d.tables;
    const blend_observations& data = *d.data;
    const std::size_t lists = static_cast<std::size_t>(t.lists);
    g.intensity.clear();
    g.sigma.clear();
    g.iset.clear();
    g.record.clear();
    g.sign.clear();
    g.accepted = 0;
    for (std::size_t k = 0; k < run.inputs.size(); ++k) {
        if (!in_output(run.inputs[k], output)) continue;
        // Each unique reflection owns 2 * lists entries of runs: first the counts per input set,
        // then the index of each set's first observation. With lists = 3, u = 2 and k = 1 the
        // count is at 13 and the first index at 16.
        const auto count = static_cast<std::size_t>(t.runs[2 * lists * u + k]);
        const auto first = static_cast<std::size_t>(t.runs[2 * lists * u + lists + k]);
        for (std::size_t j = first; j < first + count; ++j) {
            // Tested before the copy is added, so exactly maxobs observations still pass and the
            // next one throws.
            if (g.size() >= static_cast<std::size_t>(d.maxobs))
                throw fatal_error(std::string(" !!! ERROR !!! ASSERT VIOLATION IN \"") + assert_name + "\"");
            const float f = data.factor[j];
            g.intensity.push_back(data.obs.intensities[j] * f);
            g.sigma.push_back(data.obs.sigmas[j] * f);
            g.iset.push_back(static_cast<std::int32_t>(k + 1));
            g.record.push_back(static_cast<std::int32_t>(j));
            g.sign.push_back(data.obs.keys[j][3]);
        }
    }
    class_means means;
    if (g.size() == 0) return means;
    const std::int32_t outcode = run.outputs[static_cast<std::size_t>(output - 1)].outcode;
    for (const friedel_half half : parity_classes(outcode)) {
        scaling::weighted_mean m = scaling::reject(half, g.sign, g.intensity, g.sigma, run.wfac1,
                                                   scaling::rejection_level::one_percent);
        // A strongly negative mean condemns the class: mean -40 with sigma 10 lies below -30.
        // Taking -fabs keeps the sigmas already negated by the rejection negative, where a plain
        // sign change would bring those observations back. With kept = 0 the statistics skip the
        // class as well.
        if (m.kept > 0 && m.mean < -3.0f * m.sigma) {
            for (std::size_t i = 0; i < g.size(); ++i)
                if (scaling::in_half(half, g.sign[i])) g.sigma[i] = -std::fabs(g.sigma[i]);
            m.kept = 0;
        }
        g.accepted += m.kept;
        means.mean[means.count++] = m;
    }
    return means;
}

std::string output_record_format(std::int32_t ninp)
{
    int width = 7;
    std::int32_t limit = 10;
    // The extra column keeps a blank before the set number: 9 sets give width 2, 10 give 3, 99999
    // give 6, and anything larger stays at 7.
    for (int w = 2; w < 7; ++w, limit *= 10)
        if (ninp < limit) {
            width = w;
            break;
        }
    return "(3I6,2ES11.3,3F8.1,F8.2,I" + std::to_string(width) + ",ES11.3)";
}

header_result blend_output_header(std::string& out, const blend_output_data& d, std::int32_t output)
{
    static const fortran_format file_line("('! ISET=',I7,' INPUT_FILE=',A)");
    static const fortran_format wavelength_line("('! ISET=',I7,' X-RAY_WAVELENGTH=',F10.5,' (<0 if unknown)')");
    static const fortran_format cell_line("('! ISET=',I7,' UNIT_CELL_CONSTANTS=',3F10.2,3F8.3)");
    static const fortran_format flags_line("('! ISET=',I7,' MERGE=',A5,' FRIEDEL''S_LAW=',A5)");
    static const fortran_format dose_line(
        "('! ISET=',I7,' STARTING_DOSE=',E10.3,' DOSE_RATE=',E10.3,' FIRST_IMAGE=',I5,"
        "' CRYSTAL_NAME= ',A)");
    static const fortran_format run_cell_line("('!UNIT_CELL_CONSTANTS=',3F10.2,3F8.3)");
    static const fortran_format items_line("('!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=',I4)");
    const blend_setup& run = *d.run;
    const blend_output_set& o = run.outputs[static_cast<std::size_t>(output - 1)];
    header_result r;
    // The failure text is set in advance and cleared only at the end, so each early return reports
    // an error.
    r.message = " !!! ERROR !!! CANNOT OPEN OR WRITE " + name_field(o.outname).substr(0, 40);
    if (is_blank(o.outname) || !remove_compressed_copies(trimmed(o.outname))) return r;
    std::error_code ec;
    if (std::filesystem::is_directory(trimmed(o.outname), ec)) return r;

    // The sign of outcode chooses merged (positive) or unmerged, its size Friedel's law: 1 keeps
    // it, 2 separates the mates.
    const bool merged = o.outcode > 0;
    const bool friedel = std::abs(o.outcode) == 1;
    const auto put = [&out](std::string_view line) {
        out += line;
        out += '\n';
    };
    put(formats::format_line(merged, friedel));
    put("!DATE=" + fixed(d.date, 11));
    put(formats::generated_by_line("QEMBLEND", d.version));
    put("!OUTPUT_FILE=" + name_field(o.outname));
    put("!COMPRISES THE FOLLOWING SCALED INPUT FILES:");
    std::vector<std::size_t> members;
    for (std::size_t k = 0; k < run.inputs.size(); ++k)
        if (in_output(run.inputs[k], output)) members.push_back(k);
    const auto iset = [](std::size_t k) { return static_cast<long long>(k + 1); };
    for (std::size_t k : members) put(file_line(iset(k), std::string_view(trimmed(run.inputs[k].inname))));
    for (std::size_t k : members) put(wavelength_line(iset(k), d.sets[k].wavelength));
    for (std::size_t k : members) {
        const toolkit::cell_constants& c = d.sets[k].cell;
        put(cell_line(iset(k), c[0], c[1], c[2], c[3], c[4], c[5]));
    }
    for (std::size_t k : members)
        put(flags_line(iset(k), std::string_view(flag_text(run.inputs[k].mergein == 1)),
                       std::string_view(flag_text(run.inputs[k].friedelin == 1))));

    // Only data that the zero-dose correction did correct are declared corrected.
    if (!merged && d.dose_corrected)
        for (std::size_t k : members)
            if (run.inputs[k].crystal > 0) r.dose = true;
    if (r.dose) {
        put("!");
        put("!Reflections of the following input data sets were corrected");
        put("!individually for radiation damage.");
        for (std::size_t k : members) {
            if (run.inputs[k].crystal <= 0) continue;
            const std::array<float, 2>& fit = d.dosefit[k];
            // The lower limit of the third range is rounded to an image number; the dose formula
            // written below counts images from it.
            const auto first_image = static_cast<long long>(std::lround(d.ranges[k].lower[2]));
            put(dose_line(iset(k), fit[0], fit[1], first_image, std::string_view(trimmed(run.inputs[k].cryname))));
        }
        put("!The accumulated x-ray dose when image_number i was recorded is");
        put("!    dose(i) = starting_dose + dose_rate * ( i - first_image ).");
        put("!Intensities of reflections h recorded on i have been corrected");
        put("!by the factor exp{-b(h)*dose(i)}, with the decay constant b(h)");
        put("!shown as ITEM_DCY for each data record below.");
    }
    put("!");
    put(formats::space_group_line(run.space_group));
    const toolkit::cell_constants& c = run.cell;
    put(run_cell_line(c[0], c[1], c[2], c[3], c[4], c[5]));
    // The count and the names below use the same choice, which must also match the data lines: 5
    // items merged, 10 unmerged, 11 with the decay.
    put(items_line(merged ? 5 : (r.dose ? 11 : 10)));
    static constexpr std::string_view items[] = {"H",  "K",  "L",   "IOBS", "SIGMA(IOBS)", "XD",
                                                 "YD", "ZD", "PSI", "ISET", "DCY"};
    formats::append_item_lines(out, std::span(items).first(merged ? 5 : (r.dose ? 11 : 10)));
    put(formats::end_of_header_line);
    r.message.clear();
    return r;
}

output_counts write_blend_output(const blend_output_data& d, std::int32_t output)
{
    static const fortran_format merged_line("(3I6,2ES11.3)");
    const blend_setup& run = *d.run;
    const blend_output_set& o = run.outputs[static_cast<std::size_t>(output - 1)];
    output_counts counts;
    if (is_blank(o.outname)) return counts;
    const fortran_format record_line(output_record_format(static_cast<std::int32_t>(run.inputs.size())));
    std::vector<std::int32_t> inverse;
    if (!run.operators.empty() && run.operators.size() <= 192) inverse = toolkit::inverse_operators(run.operators);

    std::string text;
    const header_result header = blend_output_header(text, d, output);
    if (!is_blank(header.message)) {
        counts.message = header.message;
        return counts;
    }
    formats::qem_ascii_writer file(trimmed(o.outname));
    if (file.ok()) file.lines(text);
    // The header is flushed before the loop so that a file that cannot be written is reported
    // before any reflection is processed.
    if (!file.ok() || !file.flush()) {
        counts.message = " !!! ERROR !!! CANNOT OPEN OR WRITE " + name_field(o.outname).substr(0, 40);
        return counts;
    }
    const std::string write_failure = " !!! ERROR !!! CANNOT WRITE " + name_field(o.outname).substr(0, 40);
    const bool merged = o.outcode > 0;
    const std::span<const scaling::friedel_half> classes = parity_classes(o.outcode);
    const scaling::observation_tables& t = *d.tables;
    const blend_observations& data = *d.data;
    gathered_reflection g;
    for (std::size_t u = 0; u < t.unique.size(); ++u) {
        try {
            gather_and_reject(d, output, u, "QBLHKL", g);
        } catch (const fatal_error& e) {
            // The overflow of maxobs becomes a message here, so the caller handles it like a write
            // failure.
            counts.message = e.lines().front();
            return counts;
        }
        if (g.size() == 0) continue;
        // Counted before the test for accepted observations, so a reflection lost completely still
        // enters both totals: 7 gathered and 5 accepted add 7 and 2.
        counts.considered += static_cast<std::int32_t>(g.size());
        counts.rejected += static_cast<std::int32_t>(g.size()) - g.accepted;
        if (g.accepted == 0) continue;
        const toolkit::hkl_record& key = t.unique[u];
        if (merged) {
            for (const scaling::friedel_half half : classes) {
                float s1 = 0, s0 = 0;
                std::int32_t c = 0;
                for (std::size_t i = 0; i < g.size(); ++i) {
                    // Rejected copies carry a negative sigma; leaving out zero as well prevents a
                    // division by zero in the weight.
                    if (!scaling::in_half(half, g.sign[i]) || g.sigma[i] <= 0) continue;
                    // Weights are 1/sigma^2. Intensities 100 and 130 with sigmas 10 and 20 get
                    // weights 0.01 and 0.0025, so the mean is 1.325 / 0.0125 = 106 and its sigma 1
                    // / sqrt(0.0125), about 8.9.
                    const float w = 1.0f / (g.sigma[i] * g.sigma[i]);
                    s1 += g.intensity[i] * w;
                    s0 += w;
                    ++c;
                }
                if (c == 0 || s0 <= 0) continue;
                // The mates are written with all indices negated, so that the two classes give
                // distinct lines: 2 3 4 for plus, -2 -3 -4 for minus.
                const int m = half == scaling::friedel_half::minus ? -1 : 1;
                if (!file.record(merged_line, m * key[0], m * key[1], m * key[2], s1 / s0, 1.0f / std::sqrt(s0))) {
                    counts.message = write_failure;
                    return counts;
                }
                ++counts.written;
            }
        } else {
            for (std::size_t i = 0; i < g.size(); ++i) {
                if (g.sigma[i] <= 0) continue;
                const auto j = static_cast<std::size_t>(g.record[i]);
                const toolkit::hkl_record& k = data.obs.keys[j];
                // The stored key holds unique indices and a signed operator number; the operator
                // is undone here so that the line shows the indices as measured.
                const toolkit::miller_index h =
                    toolkit::observed_indices(run.operators, inverse, {k[0], k[1], k[2], k[3]});
                const float* geom = &data.obs.companions[j * geometry_words];
                // The choice follows the header's dose flag, not the data, so the number of items
                // agrees with the declared count. Without it the last field of the format gets no
                // value.
                const bool written = header.dose
                                         ? file.record(record_line, h[0], h[1], h[2], g.intensity[i], g.sigma[i],
                                                       geom[0], geom[1], geom[2], geom[3], g.iset[i], data.dcy[j])
                                         : file.record(record_line, h[0], h[1], h[2], g.intensity[i], g.sigma[i],
                                                       geom[0], geom[1], geom[2], geom[3], g.iset[i]);
                if (!written) {
                    counts.message = write_failure;
                    return counts;
                }
                ++counts.written;
            }
        }
    }
    if (!file.finish("!END_OF_DATA ")) {
        counts.message = write_failure;
        return counts;
    }
    return counts;
}

}  // namespace qem::blend
