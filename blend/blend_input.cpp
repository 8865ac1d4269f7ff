// QEMBLEND.INP: every "=" before the "!" of a line must belong to one keyword of the table,
// found in table order as " KEYWORD=" (so it starts the line or follows a blank).
#include "blend/blend_input.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "control/keyword_line.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::blend {

namespace {

using control::value_status;
using toolkit::report_sink;

constexpr int buffer_length = 512;
// The blanks at both ends let a word padded with blanks match only as a whole: " QEM " is not
// found, " QEM_ASCII " is. The same string is printed as the list of choices in stop_type_words.
constexpr std::string_view type_words = " QEM_ASCII DIRECT UNIQUE OLDHKL NORMAL ANOMAL ";

// A message written as a free-format record: one more blank in front.
[[noreturn]] void stop(report_sink& lp, std::string_view text)
{
    const std::string l = "  !!! ERROR !!! " + std::string(text);
    lp.fatal_lines(std::span<const std::string>(&l, 1));
}

[[noreturn]] void stop_illegal(report_sink& lp) { stop(lp, "ILLEGAL OR MISPLACED KEYWORD OR VALUE"); }

[[noreturn]] void stop_name_too_long(report_sink& lp, std::size_t limit)
{
    std::string l = " !!! ERROR !!! NAME TOO LONG (>";
    toolkit::put_i(l, static_cast<long long>(limit), 3);
    l += " CHARACTERS)";
    const std::vector<std::string> lines = {"", l};
    lp.fatal_lines(lines);
}

[[noreturn]] void stop_type_words(report_sink& lp)
{
    std::string list(type_words);
    // The list is 46 characters long, so the resize only pads it with blanks and cuts nothing off.
    list.resize(80, ' ');
    const std::vector<std::string> lines = {"", " !!! ERROR !!! POSSIBLE FORMAT KEYWORDS ARE:", " " + list};
    lp.fatal_lines(lines);
}

// The word that starts at the first non-blank character at or after `pos`; `pos` moves past it.
std::string_view next_word(std::string_view text, std::size_t& pos)
{
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // At the end of the text start equals the size, which substr accepts, and the result is empty;
    // callers take an empty word as "nothing more given". The word is a view into `text`, and
    // input_file relies on that to work out its position.
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    return text.substr(start, pos - start);
}

// Whatever follows the first word is ignored, so "TRUE X" reads as TRUE.
std::string_view first_word(std::string_view text)
{
    std::size_t pos = 0;
    return next_word(text, pos);
}

bool is_true_or_false(std::string_view word) { return word == "TRUE" || word == "FALSE"; }

formats::reflection_file_type type_of_word(report_sink& lp, std::string_view word)
{
    const std::string padded = " " + std::string(word) + " ";
    // This test must come before the dereference below, which also relies on parse_file_type
    // knowing each word of type_words. A word added to that list has to be known there too.
    if (word.empty() || type_words.find(padded) == std::string_view::npos) stop_type_words(lp);
    return *formats::parse_file_type(word);
}

template <typename T>
value_status read_numbers(std::string_view value, T* out, std::size_t count)
{
    // Callers that test for ok refuse every other status. Those that test only for unreadable let
    // the remaining statuses through and go on with whatever the destination then holds, often a
    // default. `count` must not exceed the storage behind `out`.
    return control::read_values(value, std::span<T>(out, count));
}

// Doses are in the user's units, from grays to megagrays per image. Within these bounds the
// decay fits in dose coordinates stay far from the single-precision range; beyond them they
// would overflow it.
constexpr float max_dose_rate = 1.0e6f, min_dose_rate = 1.0e-6f;
constexpr float max_starting_dose = 1.0e9f;
// Reindexing matrices and offsets are small integers; bounded, no product of three overflows.
constexpr std::int32_t max_reindex_entry = 1000;

// STARTING_DOSE= and DOSE_RATE=: a number, fixed when a "*" follows it, glued or not. Returns
// the number's word as given.
std::string_view read_dose(report_sink& lp, std::string_view value, float& v, std::int32_t& fixed)
{
    std::size_t pos = 0;
    std::string_view word = next_word(value, pos);
    if (word.empty()) stop_illegal(lp);
    bool star = false;
    // For "0.5*" the star is cut off and "0.5" is read as the number. The size test keeps a lone
    // "*" from turning into an empty word.
    if (word.size() > 1 && word.back() == '*') {
        word.remove_suffix(1);
        star = true;
    }
    if (read_numbers(word, &v, 1) != value_status::ok) stop_illegal(lp);
    if (!star) {
        // `pos` stands just behind the first word, so "0.5 *" is recognised here by its next
        // non-blank character.
        const std::size_t next = value.find_first_not_of(' ', pos);
        star = next != std::string_view::npos && value[next] == '*';
    }
    // Without a star `fixed` keeps the value it had.
    if (star) fixed = 1;
    return word;
}

[[noreturn]] void stop_out_of_range(report_sink& lp, std::string_view key, std::string_view given,
                                    std::string_view range)
{
    stop(lp, "PARAMETER " + std::string(key) + " " + std::string(given) + " IS OUTSIDE " + std::string(range));
}

// REIDX= and REIDX_ISET=: twelve integers of bounded size.
void read_reindexing(report_sink& lp, std::string_view key, std::string_view value, reindex_matrix& m)
{
    if (read_numbers(value, m.data(), 12) != value_status::ok) stop_illegal(lp);
    // The bounds are inclusive: 1000 passes and 1001 stops the run. Three factors of 1000 give
    // 1.0E9, below the 32-bit limit of about 2.147E9. The matrix is already filled at this point,
    // but a refused entry ends the run.
    for (const std::int32_t v : m)
        if (v < -max_reindex_entry || v > max_reindex_entry)
            stop_out_of_range(lp, key, std::to_string(v),
                              std::to_string(-max_reindex_entry) + " .. " + std::to_string(max_reindex_entry));
}

// Applies the keyword lines to the setup one at a time. apply() finds the keywords of a line and
// hands each value to the global, set or output handler. Set keywords act on the input set added
// last and output keywords on the output file added last, so the order of lines in the file
// matters. One reader has to serve the whole file, because shells_seen carries over from line to
// line.
struct card_reader {
    report_sink& lp;
    blend_setup& run;
    bool shells_seen = false;

    blend_input_set& current_set()
    {
        // A set keyword before the first INPUT_FILE= has nothing to act on and ends the run.
        if (run.inputs.empty()) stop(lp, "MISPLACED PARAMETER");
        return run.inputs.back();
    }
    blend_output_set& current_output()
    {
        // Output keywords keep acting on the last OUTPUT_FILE= even after input files have been
        // listed under it.
        if (run.outputs.empty()) stop_illegal(lp);
        return run.outputs.back();
    }

    // Reads limits until the value runs out. "10 5 3" gives three shells; "10 5 5" stops, because
    // each limit must be smaller than the one before it.
    void resolution_shells(std::string_view value)
    {
        if (shells_seen) stop(lp, "ILLEGAL RESOLUTION SHELL CARD");
        shells_seen = true;
        std::size_t pos = 0;
        int n = 0;
        for (std::string_view w = next_word(value, pos); !w.empty(); w = next_word(value, pos)) {
            // Tested before the store below, so that a 21st limit cannot be written past the end
            // of the shells array.
            if (n == max_shells) stop(lp, "TOO MANY RESOLUTION SHELLS");
            float v = 0;
            if (read_numbers(w, &v, 1) != value_status::ok || v <= 0 || (n > 0 && v >= run.shells[n - 1]))
                stop(lp, "ILLEGAL RESOLUTION SHELL CARD");
            run.shells[n++] = v;
        }
        if (n == 0) stop(lp, "ILLEGAL RESOLUTION SHELL CARD");
        // The count is set only once the whole card has been accepted.
        run.nshell = n;
    }

    void reference_data_set(std::string_view value)
    {
        std::size_t pos = 0;
        const std::string_view name = next_word(value, pos);
        // Unlike a bad INPUT_FILE= name, this is only a warning: the run goes on with the
        // reference fields as they were.
        if (name.empty() || name.size() > max_input_name) {
            lp.both("");
            lp.both(" !!! WARNING !!! ILLEGAL FILE NAME OF REFERENCE DATA SET");
            lp.both("                 REFERENCE DATA SET WILL BE IGNORED");
            lp.both("");
            return;
        }
        run.reference_name = name;
        // The type is set back to the default first, so a repeated card without a type does not
        // inherit the type of the earlier one.
        run.reference_type = formats::reflection_file_type::qem_ascii;
        const std::string_view type = next_word(value, pos);
        if (!type.empty()) run.reference_type = type_of_word(lp, type);
    }

    void input_file(std::string_view value)
    {
        // A set stores the number of the output file it belongs to, so there must be one by now.
        if (run.outputs.empty()) stop(lp, "OUTPUT-FILE MUST BE SPECIFIED FIRST");
        std::size_t pos = 0;
        std::string_view name = next_word(value, pos);
        // The 1-based number this set gets when it is appended below.
        const auto set_number = static_cast<std::int32_t>(run.inputs.size()) + 1;
        // A "*" before the name makes this the set that the others are scaled to; with several
        // stars the last one wins. The name is then read again from just behind the star, so
        // "*A.HKL" and "* A.HKL" both give "A.HKL".
        if (!name.empty() && name.front() == '*') {
            run.iref = set_number;
            pos = static_cast<std::size_t>(name.data() - value.data()) + 1;
            name = next_word(value, pos);
        }
        if (name.empty()) stop(lp, "FILE NAME MISSING FOR \"INPUT_FILE=\"");
        if (name.size() > max_input_name) stop_name_too_long(lp, max_input_name);
        if (set_number > run.ncap) stop(lp, "TOO MANY DATA SETS");
        blend_input_set s;
        s.inname = name;
        // The number of outputs so far is also the 1-based number of the latest one.
        s.outidx = static_cast<std::int32_t>(run.outputs.size());
        const std::string_view type = next_word(value, pos);
        if (!type.empty()) s.intype = type_of_word(lp, type);
        run.inputs.push_back(std::move(s));
    }

    void output_file(std::string_view value)
    {
        const std::string_view name = first_word(value);
        if (name.empty()) stop(lp, "FILE NAME MISSING FOR \"OUTPUT_FILE=\"");
        if (name.size() > max_output_name) stop_name_too_long(lp, max_output_name);
        for (const blend_output_set& o : run.outputs)
            if (o.outname == name) stop(lp, "DUPLICATE NAME FOR \"OUTPUT_FILE=\"");
        // prescan_capacity counts the lines naming an output file, so a capacity taken from it
        // leaves room here.
        QEM_CHECK(static_cast<std::int32_t>(run.outputs.size()) < run.ncap, "TOO MANY OUTPUT FILES");
        blend_output_set o;
        o.outname = name;
        run.outputs.push_back(std::move(o));
    }

    void set_keyword(int k, std::string_view value)
    {
        // Looked up before the switch, so a misplaced set keyword stops the run even where its
        // value would have been ignored.
        blend_input_set& s = current_set();
        switch (k) {
        case 14: read_reindexing(lp, "REIDX_ISET=", value, s.reidxset); break;
        case 15: {
            // The larger limit comes first: "50 1.5" passes, "1.5 50" stops. An untouched default
            // of -1 fails the sign test. A second limit of 0 is allowed and sets no lower bound on
            // d, since the record test in block_reader.cpp drops a record only when this limit
            // times s exceeds 1.
            if (read_numbers(value, s.resrange.data(), 2) == value_status::unreadable || s.resrange[1] < 0 ||
                s.resrange[0] <= s.resrange[1])
                stop(lp, "ILLEGAL RESOLUTION RANGE FOR ACCEPTING DATA");
            break;
        }
        case 16: {
            // The block reader multiplies each sigma by this factor, so a weight of 2 doubles the
            // sigmas of the set; it must therefore stay positive.
            float w = s.weight;
            const value_status st = read_numbers(value, &w, 1);
            if (st == value_status::unreadable || (st == value_status::ok && w <= 0)) stop(lp, "INCORRECT WEIGHTING FACTOR");
            s.weight = w;
            break;
        }
        case 17: {
            // For the other file types the value is skipped without being read, so even an
            // unreadable one raises no error. The type is known already, as it stands on the
            // INPUT_FILE= line.
            if (s.intype != formats::reflection_file_type::direct && s.intype != formats::reflection_file_type::qem_ascii) break;
            std::int32_t n = 0;
            const value_status st = read_numbers(value, &n, 1);
            if (st == value_status::unreadable) stop(lp, "WRONG VALUE FOR NBATCH=");
            // Anything below 2 becomes 1: 0 and -3 give 1, while 5 stays 5.
            if (st == value_status::ok) s.nbatch = n < 2 ? 1 : n;
            break;
        }
        case 18: {
            std::string text(value.substr(0, max_corrections));
            const std::size_t eq = text.find('=');
            // The value runs to the end of the line and may take in a further keyword. Everything
            // from the next "=" on is blanked with the length kept: "DECAY WEIGHT=2" becomes
            // "DECAY WEIGHT" and two blanks.
            if (eq != std::string::npos) text.replace(eq, text.size() - eq, text.size() - eq, ' ');
            s.corrections = text;
            break;
        }
        case 19: {
            const std::string_view name = first_word(value);
            if (name.empty()) stop(lp, "NAME MISSING FOR \"CRYSTAL_NAME=\"");
            if (name.size() > max_crystal_name) stop_name_too_long(lp, max_crystal_name);
            s.cryname = name;
            break;
        }
        case 20: {
            const std::string_view given = read_dose(lp, value, s.dosepar[0], s.dosefix[0]);
            // Written as a negated comparison so that a NaN, which fails every comparison, is
            // stopped as well.
            if (!(std::fabs(s.dosepar[0]) <= max_starting_dose))
                stop_out_of_range(lp, "STARTING_DOSE=", given, "-1.0E+09 .. 1.0E+09");
            break;
        }
        case 21: {
            const std::string_view given = read_dose(lp, value, s.dosepar[1], s.dosefix[1]);
            // Zero and negative rates get their own message. A NaN passes this test and is caught
            // by the negated one below.
            if (s.dosepar[1] <= 0) stop(lp, "PARAMETER DOSE_RATE= MUST BE POSITIVE");
            if (!(s.dosepar[1] >= min_dose_rate && s.dosepar[1] <= max_dose_rate))
                stop_out_of_range(lp, "DOSE_RATE=", given, "1.0E-06 .. 1.0E+06");
            break;
        }
        default: break;
        }
    }

    void output_keyword(int k, std::string_view value)
    {
        blend_output_set& o = current_output();
        const std::string_view word = first_word(value);
        if (k == 25) {
            // Only a word shorter than two characters is refused here; a longer one other than
            // TRUE leaves the flag unchanged.
            if (word.size() < 2) stop_illegal(lp);
            if (word == "TRUE") o.strictabs = true;
            return;
        }
        if (!is_true_or_false(word)) stop_illegal(lp);
        // The two codes run opposite ways: TRUE is 0 for Friedel's law but 1 for merging. A field
        // left at -1 means that the keyword was not given.
        if (k == 23) o.friedel_given = word == "TRUE" ? 0 : 1;
        if (k == 24) o.merge_given = word == "TRUE" ? 1 : 0;
    }

    void global_keyword(int k, std::string_view value)
    {
        switch (k) {
        case 1: {
            std::int32_t n = 0;
            if (read_numbers(value, &n, 1) != value_status::ok) stop_illegal(lp);
            // Out-of-range counts are adjusted, not refused: 0 becomes 1 and 200 becomes 99.
            run.max_processors = std::clamp(n, 1, 99);
            break;
        }
        case 2: resolution_shells(value); break;
        case 3:
            // The default of -1 lies outside 1..230, so a card that leaves it untouched stops the
            // run too.
            if (read_numbers(value, &run.space_group, 1) == value_status::unreadable || run.space_group < 1 ||
                run.space_group > 230)
                stop(lp, "ILLEGAL SPACE GROUP OR CELL CONSTANTS");
            break;
        case 4:
            if (read_numbers(value, run.cell.data(), 6) == value_status::unreadable || !valid_cell(run.cell))
                stop(lp, "ILLEGAL SPACE GROUP OR CELL CONSTANTS");
            break;
        case 5:
            read_reindexing(lp, "REIDX=", value, run.reidx);
            break;
        case 6:
            // Only FALSE has an effect; other words are passed over silently. The leading blank
            // keeps the text at six characters, as in " TRUE ".
            if (first_word(value) == "FALSE") run.save_images = " FALSE";
            break;
        case 7:
            if (first_word(value) == "FALSE") run.print_correlations = false;
            break;
        case 8:
            if (read_numbers(value, &run.snrc, 1) != value_status::ok) stop_illegal(lp);
            break;
        case 9: {
            std::int32_t n = 0;
            if (read_numbers(value, &n, 1) != value_status::ok) stop_illegal(lp);
            // Zero or a negative count leaves the value in force, which is 50 unless an earlier
            // card changed it.
            if (n > 0) run.minref = n;
            break;
        }
        case 10:
            if (read_numbers(value, &run.batchsize, 1) != value_status::ok || run.batchsize < 0.1f || run.batchsize > 180.0f)
                stop_illegal(lp);
            break;
        case 11:
            if (read_numbers(value, &run.zero_dose_level, 1) != value_status::ok || run.zero_dose_level <= 0) stop_illegal(lp);
            break;
        case 12: reference_data_set(value); break;
        case 13: input_file(value); break;
        case 22: output_file(value); break;
        case 26: {
            // Starts from the current factor, so a status other than ok or unreadable stores back
            // whatever the read left in w.
            float w = run.wfac1;
            const value_status st = read_numbers(value, &w, 1);
            if (st == value_status::unreadable || (st == value_status::ok && w <= 0)) stop(lp, "INCORRECT VALUE FOR WFAC1=");
            run.wfac1 = w;
            break;
        }
        default: break;
        }
    }

    void apply(const control::keyword_line& line)
    {
        struct keyword {
            std::string_view name;
            bool alone;
        };
        // The order of the search; numbers 1.. are the cases of the handlers above.
        static const keyword keywords[] = {
            {" MAXIMUM_NUMBER_OF_PROCESSORS=", false}, {" RESOLUTION_SHELLS=", true},
            {" SPACE_GROUP_NUMBER=", false},           {" UNIT_CELL_CONSTANTS=", false},
            {" REIDX=", false},                        {" SAVE_CORRECTION_IMAGES=", false},
            {" PRINT_CORRELATIONS=", false},           {" SNRC=", false},
            {" REFLECTIONS/CORRECTION_FACTOR=", false}, {" BATCHSIZE=", false},
            {" 0-DOSE_SIGNIFICANCE_LEVEL=", false},    {" REFERENCE_DATA_SET=", true},
            {" INPUT_FILE=", true},                    {" REIDX_ISET=", false},
            {" INCLUDE_RESOLUTION_RANGE=", false},     {" WEIGHT=", false},
            {" NBATCH=", false},                       {" CORRECTIONS=", false},
            {" CRYSTAL_NAME=", false},                 {" STARTING_DOSE=", false},
            {" DOSE_RATE=", false},                    {" OUTPUT_FILE=", true},
            {" FRIEDEL'S_LAW=", false},                {" MERGE=", false},
            {" STRICT_ABSORPTION_CORRECTION=", false}, {" WFAC1=", false},
        };
        // Counts the "=" signs not yet claimed by a keyword. For " FRIEDEL'S_LAW=FALSE MERGE=TRUE"
        // it goes from 2 to 1 to 0. A misspelt keyword leaves its sign unclaimed, and the check
        // after the loop ends the run. Keywords are applied in table order, not in the order they
        // have on the line.
        int neq = line.equals;
        for (int k = 1; k <= static_cast<int>(std::size(keywords)); ++k) {
            const keyword& kw = keywords[k - 1];
            // Positions are 1-based, so 0 is free to mean "not found".
            const int p = control::find_keyword(line, kw.name, 1, line.end);
            if (p == 0) continue;
            if (kw.alone && neq != 1) stop(lp, "ONLY ONE PARAMETER ALLOWED IN THIS LINE");
            --neq;
            // The value reaches to the end of the line, including any later keywords. Handlers
            // therefore take just the leading words or numbers they need.
            const std::string_view value = line.range(p + static_cast<int>(kw.name.size()), line.end);
            // These ranges and the case labels are positions in the table. Inserting or moving an
            // entry shifts the numbers behind it, and both have to follow. 22 and 26 go to the
            // global handler.
            if (k >= 14 && k <= 21)
                set_keyword(k, value);
            else if (k >= 23 && k <= 25)
                output_keyword(k, value);
            else
                global_keyword(k, value);
        }
        if (neq != 0) stop_illegal(lp);
    }
};

}  // namespace

[[noreturn]] void stop_unreadable_input(report_sink& lp) { stop(lp, "CANNOT OPEN OR READ QEMBLEND.INP"); }

// Counts table slots by plain text search. A reference data set takes a slot in both tables, and
// an output file is also counted as an input. Two outputs, three inputs and a reference give nin =
// 2 + 3 + 1 = 6 and nou = 2 + 1 = 3, hence 6.
std::int32_t prescan_capacity(std::FILE* inp, report_sink& lp)
{
    std::int32_t nin = 0, nou = 0;
    std::string text;
    for (;;) {
        const formats::record_status st = formats::read_text_record(inp, text);
        if (st == formats::record_status::end_of_file) break;
        if (st == formats::record_status::error) stop_unreadable_input(lp);
        // Without a "!" find returns npos, and substr then keeps the whole line.
        const std::string_view significant = std::string_view(text).substr(0, text.find('!'));
        const bool reference = significant.find("REFERENCE_DATA_SET=") != std::string_view::npos;
        if (significant.find("INPUT_FILE=") != std::string_view::npos || reference) ++nin;
        if (significant.find("OUTPUT_FILE=") != std::string_view::npos) {
            ++nou;
            ++nin;
        }
        if (reference) ++nou;
    }
    return std::max(nin, nou);
}

void read_control_cards(std::FILE* inp, report_sink& lp, blend_setup& run)
{
    lp.both("");
    lp.both(" " + std::string(78, '*'));
    lp.both(std::string(30, ' ') + "CONTROL CARDS");
    lp.both(" " + std::string(78, '*'));
    lp.both("");
    // The pre-scan reads the same file to its end, so reading has to start again from the top.
    std::rewind(inp);
    card_reader reader{lp, run};
    control::keyword_line line;
    for (;;) {
        const control::line_status st = control::read_keyword_line(inp, buffer_length, true, line);
        if (st == control::line_status::end_of_file) break;
        if (st == control::line_status::error) stop_unreadable_input(lp);
        // Echoed before it is applied, so an error message follows the line that caused it. For a
        // blank line npos + 1 wraps to 0 and an empty line is written.
        lp.both(std::string_view(line.buf).substr(0, line.buf.find_last_not_of(' ') + 1));
        // A line with no "=" to claim, such as a blank one, is echoed and otherwise ignored.
        if (line.equals == 0) continue;
        reader.apply(line);
    }
}

blend_setup read_blend_input(std::FILE* inp, report_sink& lp, std::int32_t ncap)
{
    blend_setup run;
    run.ncap = ncap;
    // `ncap` must not be negative, because the cast would turn it into a huge size. While the
    // tables stay within this capacity, appending does not move their entries.
    run.inputs.reserve(static_cast<std::size_t>(ncap));
    run.outputs.reserve(static_cast<std::size_t>(ncap));
    read_control_cards(inp, lp, run);
    // Runs only after the last card, since keywords for a set or an output may stand on lines well
    // below the one that names it.
    complete_setup(lp, run);
    return run;
}

}  // namespace qem::blend
