// Reading the settings of a synthetic VIVOVADOD.HKL.
#include "tests/generator/reflection_file_options.hpp"

#include <cmath>
#include <functional>

#include "tests/generator/option_words.hpp"
#include "toolkit/error.hpp"

namespace qem::generator {

namespace {

using values = std::vector<std::string>;
using O = reflection_file_options;

// One key of the reflection file: the word before "=", its help line and the action that stores
// its values. parse_reflection_file_settings finds the entry by key and calls set with the key and
// the values, so that an error can name both.
struct option_entry {
    const char* key;
    const char* help;
    std::function<void(O&, const std::string&, const values&)> set;
};

// Returns a setter for one double member; the pointer to member picks the field, so a table row
// needs no code of its own. Limits are not tested here but in check(), once the last word has been
// read.
auto real(double O::*field)
{
    return [field](O& o, const std::string& k, const values& v) {
        expect_count(k, v, 1);
        o.*field = to_double(k, v, 0);
    };
}

// As real(), for a key that fills two members in the order of its values. Both must be given,
// since expect_count asks for exactly two.
auto pair(double O::*first, double O::*second)
{
    return [first, second](O& o, const std::string& k, const values& v) {
        expect_count(k, v, 2);
        o.*first = to_double(k, v, 0);
        o.*second = to_double(k, v, 1);
    };
}

// The value of an option that names one of several choices.
template <typename Choice>
auto one_of(Choice O::*field, std::initializer_list<std::pair<const char*, Choice>> choices)
{
    // The choices are copied into a vector because the array behind an initializer_list ends with
    // the call, while the returned setter lives on in the static table of entries(). The setter
    // captures the vector by value for the same reason.
    const std::vector<std::pair<const char*, Choice>> table(choices);
    return [field, table](O& o, const std::string& k, const values& v) {
        expect_count(k, v, 1);
        // The comparison is exact and respects case: reference= takes "none" but "NORMAL", and
        // "normal" falls through to bad_value.
        for (const auto& [word, choice] : table)
            if (v[0] == word) {
                o.*field = choice;
                return;
            }
        bad_value(k, v);
    };
}

// Value i as a whole number from 0 to 1000000. The range is tested on the long long, before the
// cast, so that the int holds the number unchanged.
int count(const std::string& k, const values& v, std::size_t i)
{
    const long long n = to_integer(k, v, i);
    if (n < 0 || n > 1000000) bad_value(k, v);
    return static_cast<int>(n);
}

// The table is built on the first call and shared by the parser and the help text. A new key needs
// a row here and, when its value has limits, a line in check().
const std::vector<option_entry>& entries()
{
    static const std::vector<option_entry> table = {
        {"record_form", "data records: 21 (default), 20 (no ISEG), 19 (no PSI, ISEG) items, or 128 (fixed columns, &)",
         one_of(&O::form, {{"21", record_form::items21}, {"20", record_form::items20},
                           {"19", record_form::items19}, {"128", record_form::fixed128}})},
        {"decay", "DECAY: scale change over the sweep (> -1), B at its end (A^2); default -0.2 4, 0 0 is off",
         pair(&O::decay_scale, &O::decay_b)},
        {"modulation", "MODULATION amplitude over the detector, |value| <= 0.5; default 0.1, 0 is off", real(&O::modulation)},
        {"absorption", "ABSORPTION amplitude over rotation and detector, |value| <= 0.9; default 0.1, 0 is off",
         real(&O::absorption)},
        {"air", "air absorption coefficient (1/mm) of the diffracted beams; AIR= of QEM.INP; default 0", real(&O::air)},
        {"silicon", "absorption coefficient of the detector sensor (1/mm); SILICON= of QEM.INP; default 0", real(&O::silicon)},
        {"sensor_thickness", "sensor thickness (mm); SENSOR_THICKNESS= of QEM.INP; default 0", real(&O::sensor_thickness)},
        {"background_counts", "background photons under a reflection at |zeta| = 1 (grows as 1/|zeta|); default 400",
         real(&O::background_counts)},
        {"error_model", "a b: IOBS has the variance a*(SIGMA^2 + b*E^2) about its expectation E; default 1.2 0.0004", pair(&O::error_a, &O::error_b)},
        {"variance_model", "a_h b_h of the header's VARIANCE_MODEL=; default 4 0.0001", pair(&O::variance_a, &O::variance_b)},
        {"partials", "fraction of records with PEAK below 75 (IOBS is PEAK percent of the full one); default 0.02",
         real(&O::partial_fraction)},
        {"overloads", "fraction of records given a MAXC above OVERLOAD=; default 0.01", real(&O::overload_fraction)},
        {"outliers", "fraction of records whose IOBS is 6 to 10 model E.S.D.s off; default 0.002", real(&O::outlier_fraction)},
        {"position_error", "E.S.D.s of XOBS, YOBS (pixels) and ZOBS (frames) about XCAL, YCAL, ZCAL; default 0.3 0.1",
         pair(&O::position_error_xy, &O::position_error_z)},
        {"filter", "FILTER.HKL: n boxes that each remove a record [and m that match none; default m = n]",
         [](O& o, const std::string& k, const values& v) {
             if (v.size() != 1 && v.size() != 2) bad_value(k, v);
             o.filter_hits = count(k, v, 0);
             // A single number sets both counts: 5 gives 5 boxes that hit and 5 that miss, while 5
             // and 0 give hits alone.
             o.filter_misses = v.size() == 2 ? count(k, v, 1) : o.filter_hits;
         }},
        {"remove", "REMOVE.HKL: number of unique reflections listed (QEM.INP then states the space group)",
         [](O& o, const std::string& k, const values& v) {
             expect_count(k, v, 1);
             o.remove = count(k, v, 0);
         }},
        {"reference", "reference data set: none, NORMAL, ANOMAL or QEM_ASCII",
         one_of(&O::reference, {{"none", reference_type::none}, {"NORMAL", reference_type::normal},
                                {"ANOMAL", reference_type::anomal}, {"QEM_ASCII", reference_type::qem_ascii}})},
        {"reference_name", "file name of the reference data set; default REFERENCE.HKL",
         [](O& o, const std::string& k, const values& v) {
             expect_count(k, v, 1);
             // Taken as it stands; check() later tests its characters and compares it with the
             // names of the other files.
             o.reference_name = v[0];
         }},
        {"reference_scale", "K B: the reference holds K*exp(-B*s/2)*J, s = 1/d^2; default 2 5", pair(&O::reference_k, &O::reference_b)},
        {"reference_noise", "relative error of the reference intensities; default 0.03", real(&O::reference_noise)},
        {"qem_inp", "yes: write QEM.INP for the correction step",
         [](O& o, const std::string& k, const values& v) { o.qem_inp = to_yes_no(k, v); }},
    };
    return table;
}

// Letters, digits, ".", "-" and "_": the name stands in QEM.INP, where a blank would end it.
bool plain_file_name(const std::string& name)
{
    // The empty name is tested first because front() needs a character. A leading "-" and the
    // names "." and ".." consist of permitted characters, so the loop below would let them pass.
    if (name.empty() || name.front() == '-' || name == "." || name == "..") return false;
    // The ranges are spelled out so that the result does not depend on the locale. A "/" is not
    // among them, which keeps a directory out of the name.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            return false;
    return true;
}

void require(bool ok, const std::string& what)
{
    if (!ok) fail(what);
}

// Runs after all words are stored, so the order of the words does not matter and the defaults are
// tested too. Each numeric limit is stated as what must hold; a NaN makes such a comparison false
// and is therefore refused.
void check(const reflection_file_settings& s)
{
    const reflection_file_options& o = s.file;
    const auto fraction = [](double f) { return f >= 0 && f <= 1; };
    // The scale change is relative: -0.2 leaves 0.8 of the starting scale at the end of the sweep,
    // and -1 would leave nothing.
    require(o.decay_scale > -1 && std::fabs(o.decay_b) <= 100,
            "decay= MUST HAVE A SCALE CHANGE ABOVE -1 AND |B| <= 100");
    require(std::fabs(o.modulation) <= 0.5, "modulation= MUST LIE IN -0.5..0.5");
    require(std::fabs(o.absorption) <= 0.9, "absorption= MUST LIE IN -0.9..0.9");
    require(o.air >= 0 && o.silicon >= 0 && o.sensor_thickness >= 0,
            "air=, silicon= AND sensor_thickness= MUST NOT BE NEGATIVE");
    require(o.background_counts > 0, "background_counts= MUST BE POSITIVE");
    require(o.error_a > 0 && o.error_b >= 0, "error_model= NEEDS a > 0 AND b >= 0");
    // a must not be 0 here because reflection_truth_text divides by variance_a for
    // COMBINED_ERROR_MODEL=.
    require(o.variance_a > 0 && o.variance_b >= 0, "variance_model= NEEDS a > 0 AND b >= 0");
    require(fraction(o.partial_fraction) && fraction(o.overload_fraction) && fraction(o.outlier_fraction),
            "partials=, overloads= AND outliers= MUST LIE IN 0..1");
    require(o.position_error_xy >= 0 && o.position_error_z >= 0, "position_error= MUST NOT BE NEGATIVE");
    require(o.reference_k > 0 && std::fabs(o.reference_b) <= 100 && o.reference_noise > 0,
            "reference_scale= NEEDS K > 0 AND |B| <= 100, reference_noise= MUST BE POSITIVE");
    require(plain_file_name(o.reference_name),
            "reference_name= MUST BE A PLAIN FILE NAME (LETTERS, DIGITS, '.', '-', '_')");
    // make_reflection_files uses these names itself, and get_file_text returns the first match, so
    // a second file of the same name could not be told apart. The names are refused even when the
    // settings do not ask for that companion file.
    for (const char* fixed : {"VIVOVADOD.HKL", "FILTER.HKL", "REMOVE.HKL", "QEM.INP"})
        require(o.reference_name != fixed && s.data_set.truth_name != fixed,
                std::string("reference_name= AND truth= MUST NOT NAME ") + fixed);
    // Also tested with reference=none, so truth=REFERENCE.HKL fails unless reference_name= is
    // changed as well.
    require(o.reference_name != s.data_set.truth_name, "reference_name= AND truth= MUST DIFFER");
}

}  // namespace

// Two tables share one list of words. The simulator's parser takes the keys it knows and hands
// back the rest, which are looked up in entries() here; a key present in both tables would thus
// reach only the simulator.
reflection_file_settings parse_reflection_file_settings(std::span<const std::string> words)
{
    // This program's defaults come first, so that every word of the caller overrides them.
    std::vector<std::string> all{"truth=VIVOVADOD_TRUTH.TXT", "polarization=0.5", "mean_intensity=1000"};
    // A size= among the caller's words does not undo the defaults above, because parse_options
    // applies size= before it stores any other word.
    all.insert(all.end(), words.begin(), words.end());
    std::vector<option_word> others;
    reflection_file_settings s;
    // The keys decay_scale= and decay_b= are the simulator's and end in data_set; the members of
    // the same names in s.file are set by decay= alone.
    s.data_set = parse_options(read_option_words(all), &others);
    for (const option_word& w : others) {
        const option_entry* e = find_option(entries(), w.key);
        // Neither table knows the key; passing `others` above put off this error until now.
        if (!e) fail("UNKNOWN OPTION " + w.key + "=");
        e->set(s.file, w.key, w.values);
    }
    // Must follow the loop, since it compares values from both halves of the settings, such as the
    // names of the truth and the reference file.
    check(s);
    return s;
}

// Covers the keys of this table only; those of the simulator come from option_help().
std::string reflection_file_option_help() { return options_help(entries()); }

}  // namespace qem::generator
