// Reading VIVOVADOD.HKL and the truth file of the reflection-file generator in the tests.
#include "tests/generator/tests/reflection_file_support.hpp"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace qem::generator::testing {

namespace {

// Turns the text of a reflection file and of its truth file into records that tests can compare.
// For the reflection file, header lines go through the keyword table into a multimap, whose item
// count then decides how blank-separated data lines are split; lines with an "&" far enough along
// are cut by fixed columns instead. Nothing throws on a malformed header or record: header faults
// collect in `problems` and unreadable data lines in `bad_records`. The truth reader is a separate
// pass that moves through three sections, keywords, observations and unique reflections, and drops
// incomplete rows.
struct keyword_rule {
    const char* key;
    int numbers;  // values taken; 0: the whole text, -1: the first word
};

// The keywords of the VIVOVADOD.HKL header and how many values each takes.
const keyword_rule keyword_rules[] = {
    {"NAME_TEMPLATE_OF_DATA_FRAMES", 0}, {"STARTING_FRAME", 1}, {"STARTING_ANGLE", 1}, {"OSCILLATION_RANGE", 1},
    {"ROTATION_AXIS", 3}, {"X-RAY_WAVELENGTH", 1}, {"INCIDENT_BEAM_DIRECTION", 3}, {"SPACE_GROUP_NUMBER", 1},
    {"UNIT_CELL_CONSTANTS", 6}, {"UNIT_CELL_A-AXIS", 3}, {"UNIT_CELL_B-AXIS", 3}, {"UNIT_CELL_C-AXIS", 3},
    {"BEAM_DIVERGENCE_E.S.D.", 1}, {"REFLECTING_RANGE_E.S.D.", 1}, {"PROFILE_FITTING", -1}, {"MINPK", 1},
    {"CUT", 1}, {"VARIANCE_MODEL", 2}, {"MAXIMUM_IMAGE_GAP_FOR_ADDING_PARTIALS", 1}, {"DETECTOR", -1}, {"NX", 1},
    {"NY", 1}, {"QX", 1}, {"QY", 1}, {"ORGX", 1}, {"ORGY", 1}, {"DETECTOR_DISTANCE", 1},
    {"DIRECTION_OF_DETECTOR_X-AXIS", 3}, {"DIRECTION_OF_DETECTOR_Y-AXIS", 3}, {"SEGMENT", 4}, {"SEGMENT_ORGX", 1},
    {"SEGMENT_ORGY", 1}, {"SEGMENT_DISTANCE", 1}, {"DIRECTION_OF_SEGMENT_X-AXIS", 3},
    {"DIRECTION_OF_SEGMENT_Y-AXIS", 3}, {"NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD", 1},
};

// Commas separate words just as blanks do, so "1,2 3" gives three words and an empty or blank text
// gives none.
std::vector<std::string> words(const std::string& text)
{
    std::string t = text;
    for (char& c : t)
        if (c == ',') c = ' ';
    std::istringstream in(t);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// The whole word must be consumed: "12x" fails because strtod stops at the x. The empty test is
// needed since strtod consumes nothing there and `end` would equal the end of the string.
bool is_number(const std::string& s)
{
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size();
}

// Every "=" left on the line is counted, and each keyword found claims one. A remainder means that
// some "=" had no known keyword or no usable value.
void read_header_line(const std::string& raw, hkl_file& f)
{
    std::string line = raw;
    // BUILT is not in the keyword table, so its "=" would otherwise be reported as unclaimed.
    if (line.find("BUILT=") != std::string::npos) return;
    // The caller passes only lines holding a "!", so index 0 exists. Blanking it lets "!NX=" match
    // the search for " NX=" and makes the next find stop at a later "!".
    line[0] = ' ';
    const std::size_t bang = line.find('!');
    if (bang != std::string::npos) line.erase(bang);
    const std::size_t last = line.find_last_not_of(' ');
    line.erase(last == std::string::npos ? 0 : last + 1);
    long unclaimed = 0;
    for (char c : line) unclaimed += c == '=';
    if (unclaimed == 0) return;
    for (const keyword_rule& k : keyword_rules) {
        // The leading blank keeps ORGX from matching inside SEGMENT_ORGX. Only the first
        // occurrence on a line is taken, so a repeat stays unclaimed.
        const std::size_t at = line.find(std::string(" ") + k.key + "=");
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at + std::string(k.key).size() + 2);
        std::vector<std::string> w = words(rest);
        // A keyword with no value does not claim its "=", so the line ends up in `problems`.
        if (w.empty()) continue;
        if (k.numbers == 0) {
            // Taken from `rest`, not from the words, so commas and inner blanks of the text
            // survive.
            w = {rest.substr(rest.find_first_not_of(' '))};
        } else if (k.numbers < 0) {
            w.resize(1);
        } else {
            if (static_cast<int>(w.size()) < k.numbers) {
                f.problems.push_back("short value of " + std::string(k.key) + ": " + raw);
                // Skips the claim as well, so a short value adds a second problem for the
                // unclaimed "=".
                continue;
            }
            // Cuts off whatever follows the value, such as the next keyword: for "QX= 0.1 QY= 0.2"
            // the words after QX shrink to "0.1".
            w.resize(static_cast<std::size_t>(k.numbers));
            for (const std::string& s : w)
                if (!is_number(s)) f.problems.push_back("unreadable value of " + std::string(k.key) + ": " + raw);
        }
        f.keywords.insert({k.key, w});
        --unclaimed;
    }
    if (unclaimed != 0) f.problems.push_back("an \"=\" of no keyword: " + raw);
}

// A fixed field of `width` columns from `first` (1-based); a real without a decimal point has
// `decimals` implied decimals.
double field(const std::string& line, std::size_t first, std::size_t width, int decimals, bool& ok)
{
    // `ok` is only ever cleared here, so one flag can gather the result of many fields. A blank
    // field or one holding two words clears it.
    const std::string s = line.substr(first - 1, width);
    const std::vector<std::string> w = words(s);
    if (w.size() != 1 || !is_number(w[0])) {
        ok = false;
        return 0;
    }
    double v = std::strtod(w[0].c_str(), nullptr);
    // With 3 implied decimals "12345" reads as 12.345, while "12.5" stays as written.
    if (w[0].find('.') == std::string::npos)
        for (int i = 0; i < decimals; ++i) v /= 10;
    return v;
}

// The real items of the 128-column form: first column, width and implied decimals.
struct fixed_column {
    double hkl_record::*item;
    std::size_t first, width;
    int decimals;
};

// Together with the integer fields in `read_fixed` these cover columns 1 to 127 without gap or
// overlap; column 128 holds the "&".
const fixed_column fixed_reals[] = {
    {&hkl_record::iobs, 19, 10, 3},  {&hkl_record::sigma, 29, 10, 3}, {&hkl_record::xcal, 39, 7, 1},
    {&hkl_record::ycal, 46, 7, 1},   {&hkl_record::zcal, 53, 7, 1},   {&hkl_record::rlp, 60, 8, 5},
    {&hkl_record::peak, 68, 3, 0},   {&hkl_record::xobs, 81, 7, 1},   {&hkl_record::yobs, 88, 7, 1},
    {&hkl_record::zobs, 95, 7, 1},   {&hkl_record::alf0, 102, 7, 2},  {&hkl_record::bet0, 109, 6, 2},
    {&hkl_record::alf1, 115, 7, 2},  {&hkl_record::bet1, 122, 6, 2},
};

// `psi` and `iseg` have no column in this form and keep their defaults, 0 and 1.
bool read_fixed(const std::string& line, hkl_record& r)
{
    bool ok = true;
    const auto i = [&](std::size_t first, std::size_t width) { return static_cast<int>(field(line, first, width, 0, ok)); };
    r.hkl = {i(1, 6), i(7, 6), i(13, 6)};
    r.corr = i(71, 3);
    r.maxc = i(74, 7);
    for (const fixed_column& c : fixed_reals) r.*c.item = field(line, c.first, c.width, c.decimals, ok);
    return ok;
}

bool read_free(const std::string& line, std::size_t items, hkl_record& r)
{
    const std::vector<std::string> w = words(line);
    if (w.size() != items) return false;
    for (const std::string& s : w)
        if (!is_number(s)) return false;
    std::vector<double> v;
    for (const std::string& s : w) v.push_back(std::strtod(s.c_str(), nullptr));
    // Indices, counts and the segment number must be written as integers; "3.0" or "3e0" rejects
    // the record.
    const auto integer = [&](std::size_t k) { return w[k].find_first_of(".eE") == std::string::npos; };
    if (!integer(0) || !integer(1) || !integer(2) || !integer(10) || !integer(11) || (items == 21 && !integer(20)))
        return false;
    r.hkl = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2])};
    r.iobs = v[3], r.sigma = v[4], r.xcal = v[5], r.ycal = v[6], r.zcal = v[7], r.rlp = v[8], r.peak = v[9];
    r.corr = static_cast<int>(v[10]);
    r.maxc = static_cast<long long>(v[11]);
    r.xobs = v[12], r.yobs = v[13], r.zobs = v[14], r.alf0 = v[15], r.bet0 = v[16], r.alf1 = v[17], r.bet1 = v[18];
    if (items >= 20) r.psi = v[19];
    if (items == 21) r.iseg = static_cast<int>(v[20]);
    return true;
}

// A missing key or index gives NaN, which compares unequal to everything, whereas a value that is
// text gives 0. For a repeated key only one entry is consulted.
double number_of(const std::multimap<std::string, std::vector<std::string>>& m, const std::string& key, std::size_t i)
{
    const auto it = m.find(key);
    if (it == m.end() || i >= it->second.size()) return std::nan("");
    return std::strtod(it->second[i].c_str(), nullptr);
}

}  // namespace

std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

double hkl_file::number(const std::string& key, std::size_t i) const { return number_of(keywords, key, i); }
double reflection_truth::number(const std::string& key, std::size_t i) const { return number_of(items, key, i); }

hkl_file read_hkl(const std::string& text)
{
    hkl_file f;
    const std::vector<std::string> lines = text_lines(text);
    std::size_t n = 0;
    // Stops with `n` on the end-of-header line, or at `lines.size()` if there is none, in which
    // case the data loop below does not run.
    for (; n < lines.size(); ++n) {
        f.header.push_back(lines[n]);
        if (lines[n].find("!END_OF_HEADER") != std::string::npos) break;
        if (n == 0) {
            if (lines[n].find("!OUTPUT_FILE=VIVOVADOD.HKL") == std::string::npos) f.problems.push_back("line 1");
            continue;
        }
        if (lines[n].find('!') == std::string::npos) {
            f.problems.push_back("no ! on a header line: " + lines[n]);
            continue;
        }
        read_header_line(lines[n], f);
    }
    if (n == lines.size()) f.problems.push_back("no !END_OF_HEADER");
    const double items_keyword = f.number("NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD");
    // A missing keyword yields NaN, fails both comparisons and falls back to 19 items.
    const std::size_t items = items_keyword == 21 ? 21 : items_keyword == 20 ? 20 : 19;
    for (++n; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (line.find("!END_OF_DATA") != std::string::npos) {
            f.ended = true;
            break;
        }
        f.lines.push_back(line);
        hkl_record r;
        const std::size_t amp = line.find('&');
        // The 128-column window ends at the "&", wherever the record starts: an "&" in column 130
        // selects columns 3 to 130. With an "&" before column 128 the line goes to `read_free`,
        // which rejects it.
        const bool ok = amp != std::string::npos && amp + 1 >= 128 ? read_fixed(line.substr(amp + 1 - 128, 128), r)
                                                                   : read_free(line, items, r);
        if (ok)
            f.records.push_back(r);
        else
            f.bad_records.push_back(line);
    }
    return f;
}

reflection_truth read_reflection_truth(const std::string& text)
{
    reflection_truth t;
    // The two count lines only switch the section; their numbers are not stored.
    enum { keywords, observations, unique } part = keywords;
    for (const std::string& line : text_lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        if (line.find("NUMBER_OF_OBSERVATIONS=") == 0) {
            part = observations;
            continue;
        }
        if (line.find("NUMBER_OF_UNIQUE_REFLECTIONS=") == 0) {
            part = unique;
            continue;
        }
        if (part == keywords) {
            std::string word;
            // Reset for each line, so words before the first keyword are dropped. A word ending in
            // "=" opens a new entry and later words are appended to it, which allows several
            // keywords on one line.
            auto current = t.items.end();
            while (s >> word)
                if (word.back() == '=')
                    current = t.items.insert({word.substr(0, word.size() - 1), {}});
                else if (current != t.items.end())
                    current->second.push_back(word);
        } else if (part == observations) {
            truth_observation o;
            // Read as integers so that any nonzero value sets the flag. A short or unreadable row
            // fails the stream and is not added.
            int flags[4] = {};
            s >> o.record >> o.hkl[0] >> o.hkl[1] >> o.hkl[2] >> o.intensity >> o.decay >> o.modulation >> o.absorption >>
                o.physical >> o.peak >> o.expected >> o.sigma >> o.iobs >> o.s >> o.zeta >> o.segment >> flags[0] >>
                flags[1] >> flags[2] >> flags[3];
            o.outlier = flags[0] != 0, o.overloaded = flags[1] != 0, o.filtered = flags[2] != 0, o.removed = flags[3] != 0;
            if (s) t.observations.push_back(o);
        } else {
            truth_unique u;
            int removed = 0;
            s >> u.hkl[0] >> u.hkl[1] >> u.hkl[2] >> u.intensity >> u.s >> u.observations >> removed >> u.reference >>
                u.reference_sigma;
            u.removed = removed != 0;
            if (s) t.unique.push_back(u);
        }
    }
    return t;
}

}  // namespace qem::generator::testing
