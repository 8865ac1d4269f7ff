// Inheriting and generating the flags of the test set.
#include "export/test_set.hpp"

#include <algorithm>
#include <memory>

#include "formats/reflection_records.hpp"
#include "control/input_reader.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::exporter {

namespace {

// What one line means to the reading loop: ok false ends the run, end stops the pass, and a line
// without test is skipped. The indices travel separately, through the hkl argument, because they
// must outlive a single CNS line.
struct test_line {
    bool ok = true;
    bool test = false;
    bool end = false;  // the SHELX terminating line
};

bool read_free_ints(std::string_view text, std::int32_t* out, int count)
{
    return formats::read_free_values(text, out, count) == formats::number_status::ok;
}

// A fixed-width integer field; blanks do not count, an empty field is 0.
bool read_fixed_int(std::string_view field, std::int32_t& out)
{
    // Blanks are dropped wherever they stand, so the field "- 1 " reads as -1 and " 1 2" as 12.
    std::string digits;
    for (char c : field)
        if (c != ' ') digits.push_back(c);
    if (digits.empty()) {
        out = 0;
        return true;
    }
    return control::parse_int_token(digits, out);
}

// One CNS line: "INDE" gives h, k, l (a continuation line keeps those of the line before),
// " TEST=" the flag.
test_line cns_line(std::string_view line, std::array<std::int32_t, 3>& hkl)
{
    test_line r;
    if (const std::size_t at = line.find("INDE"); at != std::string_view::npos) {
        // The offset 5 skips "INDE" and the character after it: in " INDE 1 2 3" the word is found
        // at 1 and reading starts at 6. The min keeps substr from throwing when the line ends
        // right after the word.
        if (!read_free_ints(line.substr(std::min(line.size(), at + 5)), hkl.data(), 3)) r.ok = false;
    }
    if (const std::size_t at = line.find(" TEST="); at != std::string_view::npos && r.ok) {
        std::int32_t t = 0;
        if (!read_free_ints(line.substr(at + 6), &t, 1)) r.ok = false;
        // A flag other than 1 leaves the reflection out of the test set, and so does a line
        // without " TEST=".
        r.test = t == 1;
    }
    return r;
}

// One SHELX line: the sigma field ends where the first word from column 25 on ends; h, k, l
// stand in the 12 columns 16 before it, the batch number in the 4 columns after it.
test_line shelx_line(std::string_view line, std::array<std::int32_t, 3>& hkl)
{
    test_line r;
    std::size_t start = 24;
    while (start < line.size() && line[start] == ' ') ++start;
    // A line that is blank from column 25 on is an error, not the end of the list; the terminating
    // line needs a sigma field too.
    if (start >= line.size()) {
        r.ok = false;
        return r;
    }
    std::size_t j = start;  // 0-based position of the word's last character
    while (j + 1 < line.size() && line[j + 1] != ' ') ++j;
    // As a 1-based number this is the column where sigma ends; as a 0-based index it is the first
    // character after it. In the standard layout sigma ends in column 28, so h, k, l are read from
    // offsets 0, 4 and 8 and the batch number from offset 28. If sigma ends in column 30, all of
    // them move right by 2.
    const std::size_t column = j + 1;
    // The unsigned subtraction column - 28 below would wrap around for a smaller value.
    if (column < 28) {
        r.ok = false;
        return r;
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (!read_fixed_int(line.substr(column - 28 + 4 * i, 4), hkl[i])) {
            r.ok = false;
            return r;
        }
    if (hkl[0] == 0 && hkl[1] == 0 && hkl[2] == 0) {
        r.end = true;
        return r;
    }
    r.test = line.substr(column, 4).find("-1") != std::string_view::npos;
    return r;
}

}  // namespace

// The file is read twice with the same tests: the first pass counts the reflections to keep, the
// second stores them. Entries are mapped to the asymmetric unit but may repeat, as equivalent
// reflections give the same key; define_test_set removes the duplicates.
inherited_test_set read_inherited_test_set(toolkit::report_sink& report, const export_symmetry& sym,
                                           const std::string& name, std::string_view value_text, test_file_type type,
                                           float d2low, float d2high)
{
    inherited_test_set set;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(
        name.empty() ? nullptr : toolkit::open_regular_file(name, "r"), &std::fclose);
    if (!f) stop_unreadable(report, value_text);
    std::size_t counted = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass starts again at the first line; rewind also clears the end-of-file state
        // left by the first.
        std::rewind(f.get());
        if (pass == 1) {
            set.hkl.resize(counted);
            set.d2.resize(counted);
        }
        std::size_t n = 0;
        set.d2max = 0;
        // Declared outside the line loop so that a CNS line with a flag but no indices uses those
        // read before. It starts from zero in each pass, which keeps both passes alike.
        std::array<std::int32_t, 3> hkl{};
        std::string line;
        for (;;) {
            const formats::record_status st = formats::read_text_record(f.get(), line);
            if (st == formats::record_status::end_of_file) break;
            if (st == formats::record_status::error) stop_unreadable(report, value_text);
            // Padding to a fixed length lets the column arithmetic work on short lines as well.
            line.resize(formats::text_record_length, ' ');
            const test_line t = type == test_file_type::cns ? cns_line(line, hkl) : shelx_line(line, hkl);
            if (!t.ok) stop_unreadable(report, value_text);
            if (t.end) break;
            if (!t.test) continue;
            // Indices beyond the 16-bit keys cannot be held, never wrapped.
            for (std::int32_t x : hkl)
                if (x < -32767 || x > 32767) stop_unreadable(report, value_text);
            if (toolkit::symmetry_multiplicity(hkl, sym.operators) < 0) continue;
            const toolkit::unique_reflection_key key = toolkit::unique_reflection_of(hkl, sym.operators);
            const float d2 = inverse_d2(sym, key.h, key.k, key.l);
            // Taken before the range check, so it covers the old set's full extent. If that set
            // reaches 0.25 and the run stops at 0.16, d2max is still 0.25.
            set.d2max = std::max(set.d2max, d2);
            if (d2 < d2low || d2 > d2high) continue;
            // The bound protects the arrays if the file has grown since the first pass.
            if (pass == 1 && n < counted) {
                set.hkl[n] = {static_cast<std::int16_t>(key.h), static_cast<std::int16_t>(key.k),
                              static_cast<std::int16_t>(key.l)};
                set.d2[n] = d2;
            }
            ++n;
        }
        if (pass == 0) counted = n;
    }
    return set;
}

void define_test_set(toolkit::report_sink& report, const export_symmetry& sym, const export_parameters& p,
                     export_reflection_table& t)
{
    const std::size_t nuni = static_cast<std::size_t>(t.nuni);
    t.test.assign(nuni, 0);
    std::int32_t inherited = 0, generated = 0;
    float d2max = 0;
    if (p.inherit_fraction > 0) {
        inherited_test_set set = read_inherited_test_set(report, sym, std::string(first_word(p.inherit_text)),
                                                         p.inherit_text, p.inherit_type, p.d2low, p.d2high);
        d2max = set.d2max;
        sort_by_indices(set.hkl, set.d2);
        // std::unique drops equal neighbours only, so the sort must come first. It moves the
        // indices alone: from here on set.d2 no longer matches set.hkl.
        const auto distinct = static_cast<std::size_t>(std::unique(set.hkl.begin(), set.hkl.end()) - set.hkl.begin());
        // Thinning keeps the first entry and then one whenever the share falls behind.
        std::vector<std::array<std::int16_t, 3>> kept;
        // With a fraction of 0.5, entries 0, 2 and 4 are kept: 0 < 0.5 holds, 1 < 1 fails, 1 < 1.5
        // holds. With a fraction of 1 every entry stays.
        for (std::size_t m = 0; m < distinct; ++m)
            if (static_cast<float>(kept.size()) < static_cast<float>(m + 1) * p.inherit_fraction) kept.push_back(set.hkl[m]);
        std::size_t u = 0, j = 0;
        // Both lists are walked in step, which relies on both being in ascending index order. On a
        // match only u advances, so a following unique reflection with the same three indices is
        // flagged as well. A kept entry that the data lack is passed over.
        while (u < nuni && j < kept.size()) {
            const hkl_key& k = t.hkls[static_cast<std::size_t>(t.first[u])];
            const std::array<std::int16_t, 3> h = {k[0], k[1], k[2]};
            if (h < kept[j]) {
                ++u;
            } else if (kept[j] < h) {
                ++j;
            } else {
                t.test[u] = 1;
                ++inherited;
                ++u;
            }
        }
    }
    if (p.generate_fraction > 0 && nuni > 0) {
        // The search looks for the first reflection beyond the inherited set and relies on t.order
        // running by rising 1/d^2. If there is none, the start stays at the last reflection, where
        // only m = 0 is tried and nothing is generated.
        std::size_t i0 = nuni - 1;
        for (std::size_t i = 0; i < nuni; ++i)
            if (t.d2[static_cast<std::size_t>(t.first[static_cast<std::size_t>(t.order[i])])] > d2max) {
                i0 = i;
                break;
            }
        // With a fraction of 0.25, the steps m = 1, 5 and 9 are flagged: 0.25 > 0, 1.25 > 1, 2.25
        // > 2. The first reflection, m = 0, is never chosen.
        for (std::size_t m = 0; i0 + m < nuni; ++m)
            if (static_cast<float>(m) * p.generate_fraction > static_cast<float>(generated)) {
                t.test[static_cast<std::size_t>(t.order[i0 + m])] = 1;
                ++generated;
            }
    }
    // The sum relies on the two groups not overlapping, which is why generation starts beyond
    // d2max.
    t.ntest = inherited + generated;
    static const toolkit::fortran_format total_line("(' NUMBER OF UNIQUE REFLECTIONS ASSIGNED TO TEST SET ',I8)");
    static const toolkit::fortran_format inherited_line("(' NUMBER OF UNIQUE TEST REFLECTIONS INHERITED       ',I8)");
    static const toolkit::fortran_format generated_line("(' NUMBER OF UNIQUE TEST REFLECTIONS NEWLY GENERATED ',I8)");
    report.both(total_line(t.ntest));
    report.both(inherited_line(inherited));
    report.both(generated_line(generated));
    report.both("");
}

}  // namespace qem::exporter
