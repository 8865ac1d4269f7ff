// QEMEXPORT.INP: the line buffer, the keyword search and the checks of every value.
#include "export/export_input.hpp"

#include <array>
#include <memory>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/text.hpp"

namespace qem::exporter {

namespace {

// Turns the keyword lines of the input file into export_parameters. read_export_input hands the
// lines in file order to apply_input_line, which copies each into a keyword_line and looks for the
// known keywords in a fixed sequence, so a keyword given again on a later line replaces the
// earlier value. Values are checked as they are read, and a bad one ends the run through the
// report sink. finish_input must run after the last line, because it settles values that depend on
// several keywords.
constexpr std::string_view input_type_words = " UNIQUE OLDHKL ANOMAL NORMAL QEM_ASCII ";

// One line in a 512-character buffer whose first character is a blank, so that a keyword at
// the very start of the line is found like any other, as a blank followed by its name.
struct keyword_line {
    // The leading blank takes one place, so at most 511 characters of a line are used; the rest is
    // dropped without a message.
    static constexpr std::size_t length = 512;
    std::string buf;
    std::size_t end = 0;  // characters before the first "!" up to the last non-blank one
    int equals = 0;       // "=" among them

    // Tabs become blanks because the keyword and word searches know no other separator. For
    // "MERGE=TRUE ! x" `end` is 11 (the leading blank and ten characters) and `equals` is 1; an
    // "=" after the "!" is not counted.
    explicit keyword_line(std::string_view text) : buf(length, ' ')
    {
        const std::size_t n = std::min(text.size(), length - 1);
        for (std::size_t i = 0; i < n; ++i) buf[i + 1] = text[i] == '\t' ? ' ' : text[i];
        for (std::size_t i = 0; i < length && buf[i] != '!'; ++i) {
            if (buf[i] != ' ') end = i + 1;
            if (buf[i] == '=') ++equals;
        }
    }
    std::string_view significant() const { return std::string_view(buf).substr(0, end); }
    // The position just after " KEY=" at its first occurrence, or npos.
    std::size_t value_start(std::string_view key) const
    {
        // The blank in front makes a keyword match only at the start of a word. A blank between
        // the name and its "=" prevents a match, and that "=" then stays unaccounted for in
        // apply_input_line.
        std::string pattern = " ";
        pattern += key;
        const std::size_t at = significant().find(pattern);
        return at == std::string_view::npos ? at : at + pattern.size();
    }
    // The value runs to the end of the significant text, later keywords on the same line included,
    // so callers take only the leading words or numbers. The view points into `buf` and is valid
    // only as long as this object.
    std::string_view value(std::size_t start) const { return start >= end ? std::string_view() : significant().substr(start); }
};

// The words of a value: the first and the second, blank-delimited.
std::array<std::string_view, 2> two_words(std::string_view value)
{
    // A word that is not there comes back as an empty view, which the callers use to detect a
    // missing value.
    std::array<std::string_view, 2> w{};
    std::size_t pos = 0;
    for (std::string_view& word : w) {
        while (pos < value.size() && value[pos] == ' ') ++pos;
        const std::size_t start = pos;
        while (pos < value.size() && value[pos] != ' ') ++pos;
        word = value.substr(start, pos - start);
    }
    return w;
}

bool read_real_values(std::string_view value, float* out, int count)
{
    return formats::read_free_values(value, out, count) == formats::number_status::ok;
}

bool read_int_value(std::string_view value, std::int32_t& out)
{
    return formats::read_free_values(value, &out, 1) == formats::number_status::ok;
}

// MERGE= and WILSON_STATISTICS=: TRUE anywhere in the word gives 1, FALSE anywhere gives 0
// and wins.
bool read_truth_word(std::string_view value, std::int32_t& flag)
{
    // Only the first word counts, since the value may go on with the next keyword. With neither
    // TRUE nor FALSE in it `flag` keeps its value and the result is false.
    const std::string_view w = two_words(value)[0];
    bool any = false;
    if (w.find("TRUE") != std::string_view::npos) {
        flag = 1;
        any = true;
    }
    if (w.find("FALSE") != std::string_view::npos) {
        flag = 0;
        any = true;
    }
    return any;
}

[[noreturn]] void fail_illegal(toolkit::report_sink& report) { report.fatal("ILLEGAL KEYWORD OR PARAMETER VALUE"); }

// Both 0 and 1 are accepted, and `out` changes only after the checks have passed.
void read_fraction(std::string_view value, float& out, toolkit::report_sink& report)
{
    float f = 0;
    if (!read_real_values(value, &f, 1) || f < 0 || f > 1) fail_illegal(report);
    out = f;
}

}  // namespace

package package_of_word(std::string_view word)
{
    // The last match wins, so a name contained in another must stand before it. "CCP4_I+F" matches
    // CCP4, then CCP4_I, then CCP4_I+F, and ends as ccp4_i_f.
    static constexpr std::pair<std::string_view, package> words[] = {
        {"CCP4", package::ccp4}, {"CCP4_F", package::ccp4_f}, {"CCP4_I", package::ccp4_i},
        {"CCP4_I+F", package::ccp4_i_f}, {"CNS", package::cns}, {"SHELX", package::shelx},
        {"XtalView", package::xtalview},
    };
    package p = package::none;
    for (const auto& [w, pk] : words)
        if (word.find(w) != std::string_view::npos) p = pk;
    return p;
}

// The result is a view into `text`, which must outlive it; a blank text gives an empty view.
std::string_view first_word(std::string_view text) { return two_words(text)[0]; }

void stop_unreadable(toolkit::report_sink& report, std::string_view value_text)
{
    const std::string message = " !!! ERROR !!! CANNOT OPEN OR READ  FILE " + std::string(rtrim(value_text));
    report.console("");
    report.console("");
    toolkit::console_line(message);
    report.flush();
    throw fatal_error(message, 1, true);
}

void apply_input_line(std::string_view text, export_parameters& p, toolkit::report_sink& report)
{
    const keyword_line line(text);
    toolkit::console_line(line.significant());
    if (line.equals == 0) return;
    report.line(line.significant());
    // Every "=" must belong to a keyword found below, and each successful find takes one off. What
    // is left over at the end is an unknown keyword, one repeated on the line, or an "=" inside a
    // value.
    int unaccounted = line.equals;
    auto find = [&](std::string_view key) {
        const std::size_t at = line.value_start(key);
        if (at != std::string_view::npos) --unaccounted;
        return at;
    };
    using formats::reflection_file_type;

    if (std::size_t at = find("INPUT_FILE="); at != std::string_view::npos) {
        const std::string_view v = trim(line.value(at));
        if (v.empty()) report.fatal("MISSING PARAMETER VALUE FOR \"INPUT_FILE=\"");
        p.input_text = std::string(v);
        // Set anew with each INPUT_FILE=, so that the type given with an earlier file does not
        // carry over.
        p.input_type = reflection_file_type::qem_ascii;
        // A second word holding an "=" is taken as the next keyword, not as a type:
        // "INPUT_FILE=a.hkl MERGE=TRUE" keeps QEM_ASCII.
        const std::string_view second = two_words(v)[1];
        if (!second.empty() && second.find('=') == std::string_view::npos) {
            // The blanks on both sides force a whole-word match; "OLD" alone is not found in "
            // OLDHKL ".
            const std::string padded = " " + std::string(second) + " ";
            if (input_type_words.find(padded) == std::string_view::npos) {
                const std::vector<std::string> lines = {"", " !!! ERROR !!! FILE TYPE MUST BE: QEM_ASCII, NORMAL, ANOMAL, UNIQUE, OLDHKL", ""};
                report.fatal_lines(lines);
            }
            // The result is dereferenced without a test, so every word in input_type_words must be
            // one that parse_file_type knows.
            p.input_type = *formats::parse_file_type(second);
        }
    }
    if (std::size_t at = find("INCLUDE_RESOLUTION_RANGE="); at != std::string_view::npos) {
        float d[2] = {0, 0};
        // The larger d comes first. The negated comparisons also refuse a NaN. For 50 and 2 the
        // limits become d2low = 1/2500 = 0.0004 and d2high = 1/4 = 0.25.
        if (!read_real_values(line.value(at), d, 2) || !(d[1] > 0) || !(d[1] < d[0]))
            report.fatal("ILLEGAL RESOLUTION RANGE FOR ACCEPTING DATA");
        p.d2low = 1.0f / (d[0] * d[0]);
        p.d2high = 1.0f / (d[1] * d[1]);
    }
    if (std::size_t at = find("OUTPUT_FILE="); at != std::string_view::npos) {
        const std::string_view v = trim(line.value(at));
        if (v.empty()) report.fatal("MISSING PARAMETER VALUE FOR \"OUTPUT_FILE=\"");
        p.output_text = std::string(v);
        const std::string_view second = two_words(v)[1];
        // The package word is required, so unlike INPUT_FILE= a keyword that directly follows the
        // file name is an error here.
        p.output_package = second.empty() ? package::none : package_of_word(second);
        if (p.output_package == package::none) report.fatal("NAME OF SOFTWARE PACKAGE EXPECTED");
    }
    if (std::size_t at = find("INHERIT_TEST_REFLECTIONS_FROM_FILE="); at != std::string_view::npos) {
        const std::string_view v = trim(line.value(at));
        if (v.empty()) report.fatal("NAME OF FILE CONTAINING TEST-REFLECTIONS EXPECTED");
        p.inherit_text = std::string(v);
        const std::string_view second = two_words(v)[1];
        // The names are sought anywhere in the second word, and SHELX wins where both occur.
        p.inherit_type = test_file_type::none;
        if (second.find("CNS") != std::string_view::npos) p.inherit_type = test_file_type::cns;
        if (second.find("SHELX") != std::string_view::npos) p.inherit_type = test_file_type::shelx;
        if (second.empty() || p.inherit_type == test_file_type::none) {
            const std::vector<std::string> lines = {" !!! ERROR !!! NAME OF SOFTWARE PACKAGE EXPECTED", "     CAN BE: CNS, SHELX"};
            report.fatal_lines(lines);
        }
    }
    if (std::size_t at = find("INHERIT_FRACTION_OF_TEST_REFLECTIONS="); at != std::string_view::npos)
        read_fraction(line.value(at), p.inherit_fraction, report);
    if (std::size_t at = find("GENERATE_FRACTION_OF_TEST_REFLECTIONS="); at != std::string_view::npos)
        read_fraction(line.value(at), p.generate_fraction, report);
    if (std::size_t at = find("SPACE_GROUP_NUMBER="); at != std::string_view::npos) {
        std::int32_t sg = 0;
        if (!read_int_value(line.value(at), sg) || sg < 1 || sg > 230) report.fatal("ILLEGAL SPACE GROUP OR CELL CONSTANTS");
        p.space_group = sg;
    }
    if (std::size_t at = find("UNIT_CELL_CONSTANTS="); at != std::string_view::npos) {
        toolkit::cell_constants c{};
        // Six numbers that give no cell of positive volume are refused, a NaN volume included;
        // `p.cell` is set only afterwards.
        if (!read_real_values(line.value(at), c.data(), 6) || !(toolkit::invert_cell(c).volume > 0))
            fail_illegal(report);
        p.cell = c;
    }
    if (std::size_t at = find("FRIEDEL'S_LAW="); at != std::string_view::npos) {
        const std::string_view w = two_words(line.value(at))[0];
        // The word must match exactly, unlike that of MERGE=. TRUE gives 0 because the flag says
        // whether mates are kept apart.
        if (w == "TRUE")
            p.friedel = 0;
        else if (w == "FALSE")
            p.friedel = 1;
        else
            fail_illegal(report);
    }
    if (std::size_t at = find("MERGE="); at != std::string_view::npos)
        if (!read_truth_word(line.value(at), p.merge)) fail_illegal(report);
    if (std::size_t at = find("NEGATIVE_INTENSITY_CUTOFF="); at != std::string_view::npos)
        if (!read_real_values(line.value(at), &p.cutoff, 1)) fail_illegal(report);
    if (std::size_t at = find("WILSON_STATISTICS="); at != std::string_view::npos)
        if (!read_truth_word(line.value(at), p.wilson)) fail_illegal(report);
    // "MERGE=TRUE FOO=1" holds two "=", of which MERGE= accounts for one; the remaining 1 stops
    // the run.
    if (unaccounted != 0) fail_illegal(report);
}

void finish_input(export_parameters& p, toolkit::report_sink& report)
{
    // Only the two files are required here; the space group and the Friedel and merge flags may
    // leave as -1, not given.
    if (p.input_text.empty()) report.fatal("MISSING PARAMETER VALUE FOR \"INPUT_FILE=\"");
    if (p.output_text.empty()) report.fatal("MISSING PARAMETER VALUE FOR \"OUTPUT_FILE=\"");
    // No test reflections for XtalView. This must come before the next test, which sees the
    // cleared text and sets the inherited fraction to 0 as well.
    if (p.output_package == package::xtalview) {
        p.inherit_text.clear();
        p.inherit_type = test_file_type::none;
        p.generate_fraction = 0;
    }
    if (p.inherit_text.empty()) p.inherit_fraction = 0;
    // The CCP4 and XtalView files hold one line per unique reflection.
    if (is_ccp4(p.output_package) || p.output_package == package::xtalview) p.merge = 1;
}

export_parameters read_export_input(const std::string& path, toolkit::report_sink& report)
{
    export_parameters p;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(toolkit::open_regular_file(path, "r"), &std::fclose);
    if (!f) report.fatal("CANNOT OPEN OR READ \"QEMEXPORT.INP\"");
    report.both("");
    report.both(" ========== CONTROL CARDS ==========");
    report.both("");
    std::string text;
    for (;;) {
        const formats::record_status st = formats::read_text_record(f.get(), text);
        if (st == formats::record_status::end_of_file) break;
        if (st == formats::record_status::error) report.fatal("CANNOT OPEN OR READ \"QEMEXPORT.INP\"");
        apply_input_line(text, p, report);
    }
    finish_input(p, report);
    return p;
}

}  // namespace qem::exporter
