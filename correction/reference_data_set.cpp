// Reading the reference data set: the form of the file from its first line, free-format values,
// the Friedel merge of ANOMAL files, and the resolution window of the new data.
#include "correction/reference_data_set.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "control/input_reader.hpp"
#include "scaling/observation_lists.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "formats/reflection_file_header.hpp"
#include "formats/reflection_records.hpp"
#include "toolkit/text.hpp"

namespace qem::correction {

namespace {

enum class reference_form { qem_ascii, anomal, normal };

// The form as the report names it, in 10 characters; blank when the file has no first line.
std::string_view form_name(std::optional<reference_form> form)
{
    if (!form) return "          ";
    switch (*form) {
    case reference_form::qem_ascii: return "QEM_ASCII ";
    case reference_form::anomal: return "ANOMAL    ";
    case reference_form::normal: break;
    }
    return "NORMAL    ";
}

// Header lines are read as this many characters.
constexpr std::size_t header_line_width = 200;

// The NORMAL and ANOMAL forms end at a reflection with this h.
constexpr std::int32_t end_of_data_h = 10000;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using input_file = std::unique_ptr<std::FILE, file_closer>;

// Data lines are read whole.
constexpr std::size_t whole_line = std::string::npos;

// The free-format items of a line, as many as a form can use; beyond them only their count
// matters.
constexpr std::size_t most_items = 8;
struct line_items {
    std::array<std::string_view, most_items> item;
    std::size_t count = 0;
};

line_items items_of(std::string_view line)
{
    line_items items;
    items.count = formats::free_tokens(line, items.item);
    return items;
}

// The form of a file from its first line: QEM_ASCII by its format keyword, otherwise a line
// of exactly five numbers is NORMAL and one of exactly seven ANOMAL; any other line is ANOMAL
// when columns 71 to 80 hold a non-blank character, NORMAL otherwise.
reference_form form_of(std::string_view first)
{
    if (formats::is_qem_ascii_format_line(first)) return reference_form::qem_ascii;
    const line_items items = items_of(first);
    bool numbers = true;
    for (std::size_t n = 0; n < std::min(items.count, most_items); ++n) {
        float v = 0;
        numbers = numbers && control::parse_real_token(items.item[n], v);
    }
    if (numbers && items.count == 5) return reference_form::normal;
    if (numbers && items.count == 7) return reference_form::anomal;
    if (first.size() > 70 && !is_blank(first.substr(70, 10))) return reference_form::anomal;
    return reference_form::normal;
}

struct reference_values {
    std::int32_t h = 0, k = 0, l = 0;
    float i = 0, sigma = 0;
};

bool read_index(std::string_view item, std::int32_t& v)
{
    return control::parse_int_token(item, v) && v >= -32768 && v <= 32767;
}

// h, k, l and the intensities of one data line; false when the line holds fewer items than
// its form takes or one of them is not a number of its kind.
bool read_values(std::string_view line, reference_form form, reference_values& out)
{
    const line_items items = items_of(line);
    const std::size_t count = form == reference_form::anomal ? 7 : 5;
    if (items.count < count) return false;
    const auto& item = items.item;
    if (!read_index(item[0], out.h) || !read_index(item[1], out.k) || !read_index(item[2], out.l)) return false;
    float v[4] = {};
    for (std::size_t n = 3; n < count; ++n)
        if (!control::parse_real_token(item[n], v[n - 3])) return false;
    if (form != reference_form::anomal) {
        out.i = v[0];
        out.sigma = v[1];
        return true;
    }
    // The two Friedel parities, weighted by their inverse variances where they have one.
    double weight = 0, weighted = 0;
    for (std::size_t p = 0; p < 2; ++p) {
        const double s = v[2 * p + 1];
        if (!(s > 0)) continue;
        weight += 1 / (s * s);
        weighted += v[2 * p] / (s * s);
    }
    out.i = weight > 0 ? static_cast<float>(weighted / weight) : 0.0f;
    out.sigma = weight > 0 ? static_cast<float>(1 / std::sqrt(weight)) : 0.0f;
    return true;
}

[[noreturn]] void cannot_read(toolkit::report_sink& report, const std::string& name)
{
    const std::string lines[] = {"", " !!! ERROR !!! CANNOT READ FILE  " + name};
    report.fatal_lines(lines);
}

void warn_empty(toolkit::report_sink& report)
{
    report.both("");
    report.both("");
    report.warning("EMPTY OR NON-EXISTING REFERENCE DATA SET");
    report.both("");
}

// The first blank-delimited word of a text; empty for an all-blank text.
std::string_view first_word(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find(' ', first) - first);
}

struct reference_pass {
    std::int32_t accepted = 0;
    std::int32_t unusable = 0;  // records whose intensity or sigma is no measurement
    std::optional<reference_form> form;  // none for a file without a first line
};

// Appends the accepted reflections of the open reference file to the observations.
reference_pass append_reflections(toolkit::report_sink& report, observation_records& observations, std::FILE* file,
                                  const std::string& name, const toolkit::cell_basis& basis, double dstar2_min,
                                  double dstar2_max)
{
    reference_pass pass;
    std::string line;
    // Reads the next line into `line`; false at the end of the file.
    auto next = [&]() {
        const formats::line_status r = formats::read_text_line(file, whole_line, line);
        if (r == formats::line_status::error) cannot_read(report, name);
        return r == formats::line_status::ok;
    };
    if (!next()) return pass;
    const reference_form form = form_of(line);
    pass.form = form;
    std::rewind(file);
    if (form == reference_form::qem_ascii) {
        // A header that ends before its end line leaves no data to read.
        const formats::reflection_file_header header = formats::read_reflection_file_header(file, header_line_width);
        if (header.status == formats::header_status::cannot_read) cannot_read(report, name);
        if (header.status != formats::header_status::ok) return pass;
    }

    while (next() && line.find("!END_OF_DATA") == std::string::npos) {
        reference_values v;
        if (!read_values(line, form, v)) cannot_read(report, name);
        if (form != reference_form::qem_ascii && v.h == end_of_data_h) break;
        if (!formats::usable_measurement(v.i, v.sigma)) {
            ++pass.unusable;
            continue;
        }
        if (!(v.sigma > 0)) continue;
        double dstar2 = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const double x = double(v.h) * basis[i] + double(v.k) * basis[3 + i] + double(v.l) * basis[6 + i];
            dstar2 += x * x;
        }
        if (dstar2 < dstar2_min || dstar2 > dstar2_max) continue;
        const auto record = correct_observation_record::reference(
            static_cast<std::int16_t>(v.h), static_cast<std::int16_t>(v.k), static_cast<std::int16_t>(v.l), v.i, v.sigma);
        observations.push_back(record);
        ++pass.accepted;
    }
    return pass;
}

}  // namespace

std::int32_t read_reference_data_set(toolkit::report_sink& report, observation_records& observations,
                                     std::string_view reference, const toolkit::cell_constants& cell, double dstar2_min,
                                     double dstar2_max)
{
    const toolkit::inverted_cell reciprocal = toolkit::invert_cell(cell);
    if (!(reciprocal.volume > 0)) report.fatal("UNIT CELL VOLUME MUST BE POSITIVE");
    const toolkit::cell_basis basis = toolkit::standard_basis(reciprocal.cell);

    std::int32_t appended = 0;
    const std::string name(first_word(reference));
    if (!name.empty()) {
        input_file file(toolkit::open_regular_file(name, "rb"));
        if (!file) {
            warn_empty(report);
        } else {
            const reference_pass pass =
                append_reflections(report, observations, file.get(), name, basis, dstar2_min, dstar2_max);
            file.reset();
            observations.push_back(correct_observation_record::end_record());
            appended = pass.accepted + 1;
            report.both("");
            report.both(toolkit::fmt_i(pass.accepted, 8) + " REFLECTIONS ACCEPTED FROM REFERENCE DATA SET");
            report.both("         TYPE OF FILE=" + std::string(form_name(pass.form)));
            report.both("");
            if (pass.unusable > 0) {
                report.warning(std::to_string(pass.unusable) + " UNUSABLE RECORDS OF " + name + " (IGNORED)");
                report.both("");
            }
            if (pass.accepted == 0) warn_empty(report);
        }
    }
    return appended;
}

}  // namespace qem::correction
