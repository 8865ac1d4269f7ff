// The given space group's absences against the data: merged intensities of the reflections a
// centring or a screw axis extinguishes, each class against the other reflections at its
// resolution, and the search of the protein groups of the same rotations for the one that fits.
#include "correction/absence_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "toolkit/fortran_format.hpp"
#include "toolkit/lattice_character.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/text.hpp"

namespace qem::correction {

namespace {

using toolkit::fortran_format;
using toolkit::miller_index;

// A class of extinguished reflections contradicts the group when it is clearly measured, and
// not by one reflection alone (an overlap, a spot of multiple diffraction): without its
// strongest reflection it still holds two or more whose mean I/sigma is at least 5 and whose
// mean intensity is at least 30 % of that of the other reflections at the same resolution. It
// agrees with an absence when its mean I/sigma is at most 2 and its mean intensity at most 10 %
// of the others', which must have a mean I/sigma of at least 3 for the comparison to mean
// anything; a centring class must hold 20 reflections at least.
constexpr float strong_i_over_sigma = 5.0f;
constexpr float strong_fraction = 0.3f;
constexpr float weak_i_over_sigma = 2.0f;
constexpr float weak_fraction = 0.1f;
constexpr float min_reference_i_over_sigma = 3.0f;
constexpr int min_centring_class = 20;
constexpr int min_axis_class = 2;

// Classes of extinguished reflections: along a, b, c, any other, and the centring.
constexpr int other_class = 3;
constexpr int centring_class = 4;
constexpr int class_count = 5;

struct class_sums {
    int n = 0;
    double i_over_sigma = 0, intensity = 0;
    double max_i_over_sigma = -std::numeric_limits<double>::max(), max_intensity = -std::numeric_limits<double>::max();
    float ss_min = std::numeric_limits<float>::max(), ss_max = 0;
    // The reflections outside the class within its resolution range, widened by a quarter.
    int reference_n = 0;
    double reference_i_over_sigma = 0, reference_intensity = 0;

    void add(const merged_intensity& r)
    {
        ++n;
        i_over_sigma += r.i / r.sigma;
        intensity += r.i;
        max_i_over_sigma = std::max(max_i_over_sigma, double(r.i / r.sigma));
        max_intensity = std::max(max_intensity, double(r.i));
        ss_min = std::min(ss_min, r.ss);
        ss_max = std::max(ss_max, r.ss);
    }
    void add_reference(const merged_intensity& r)
    {
        // A class of one reflection still has a resolution shell to compare with.
        if (n == 0 || r.ss < 0.8f * ss_min || r.ss > 1.25f * ss_max) return;
        ++reference_n;
        reference_i_over_sigma += r.i / r.sigma;
        reference_intensity += r.i;
    }
    double mean_i_over_sigma() const { return n > 0 ? i_over_sigma / n : 0; }
    double fraction() const
    {
        const double ref = reference_n > 0 ? reference_intensity / reference_n : 0;
        return ref > 0 ? (intensity / n) / ref : 0;
    }
    bool strong() const
    {
        if (n < min_axis_class + 1 || reference_n == 0) return false;
        const double reference = reference_intensity / reference_n;
        const double rest = n - 1;
        return reference > 0 && (i_over_sigma - max_i_over_sigma) / rest >= strong_i_over_sigma &&
               (intensity - max_intensity) / rest >= strong_fraction * reference;
    }
    bool weak(int min_n) const
    {
        return n >= min_n && reference_n > 0 && reference_i_over_sigma / reference_n >= min_reference_i_over_sigma &&
               mean_i_over_sigma() <= weak_i_over_sigma && fraction() <= weak_fraction;
    }
};

// A space group in the axes of the data: the table group `number` with its axis i along the
// data's axis perm[i], its symbol written in the data's axes.
struct candidate {
    std::int32_t number = 0;
    std::string symbol;
    std::array<int, 3> perm{0, 1, 2};
    std::vector<toolkit::symmetry_operator_record> operators;
    std::int32_t centring = 0;
};

miller_index in_candidate_axes(const candidate& c, const std::array<std::int32_t, 3>& hkl)
{
    return {hkl[std::size_t(c.perm[0])], hkl[std::size_t(c.perm[1])], hkl[std::size_t(c.perm[2])]};
}

// The class of a reflection that the candidate extinguishes, or -1.
int extinction_class(const candidate& c, const merged_intensity& r)
{
    const miller_index hkl = in_candidate_axes(c, r.hkl);
    if (toolkit::centring_absence(c.centring, hkl) != 0) return centring_class;
    if (toolkit::symmetry_multiplicity(hkl, c.operators) != -1) return -1;
    const int zeros = (r.hkl[0] == 0) + (r.hkl[1] == 0) + (r.hkl[2] == 0);
    if (zeros == 2)
        for (int a = 0; a < 3; ++a)
            if (r.hkl[std::size_t(a)] != 0) return a;
    return other_class;
}

std::array<class_sums, class_count> classes_of(const candidate& c, std::span<const merged_intensity> data)
{
    std::array<class_sums, class_count> sums;
    std::vector<int> cls(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        cls[i] = extinction_class(c, data[i]);
        if (cls[i] >= 0) sums[std::size_t(cls[i])].add(data[i]);
    }
    for (std::size_t i = 0; i < data.size(); ++i)
        if (cls[i] < 0)
            for (class_sums& s : sums) s.add_reference(data[i]);
    return sums;
}

// The candidate agrees with every absence it claims; its score is the number of them.
bool fits(const std::array<class_sums, class_count>& sums)
{
    for (const class_sums& s : sums)
        if (s.n > 0 && !s.weak(1)) return false;
    return true;
}

// The protein space groups of the table of Bravais lattices, with their symbols.
std::vector<std::pair<std::int32_t, std::string>> protein_groups()
{
    std::vector<std::pair<std::int32_t, std::string>> out;
    for (std::string_view line : toolkit::bravais_space_group_table)
        for (std::size_t a = line.find('['); a != std::string_view::npos; a = line.find('[', a + 1)) {
            const std::size_t comma = line.find(',', a), b = line.find(']', a);
            if (comma == std::string_view::npos || b == std::string_view::npos || comma > b) continue;
            if (comma == a + 1 || line.substr(a + 1, comma - a - 1).find_first_not_of("0123456789") != std::string_view::npos)
                continue;  // the heading of the table
            out.emplace_back(std::stoi(std::string(line.substr(a + 1, comma - a - 1))),
                             std::string(line.substr(comma + 1, b - comma - 1)));
        }
    return out;
}

std::string symbol_of(std::int32_t number)
{
    for (const auto& [n, s] : protein_groups())
        if (n == number) return s;
    return "";
}

// An orthorhombic symbol with its axes taken to the data's axes: the lattice letter and the
// three axis parts ("2", "2(1)") move with the axes.
std::string permuted_symbol(const std::string& symbol, const std::array<int, 3>& perm)
{
    std::vector<std::string> parts;
    for (std::size_t i = 1; i < symbol.size(); ++i) {
        if (symbol[i] == '(' && !parts.empty()) {
            const std::size_t close = symbol.find(')', i);
            parts.back() += symbol.substr(i, close - i + 1);
            i = close;
        } else {
            parts.emplace_back(1, symbol[i]);
        }
    }
    if (parts.size() != 3) return symbol;
    std::array<std::string, 3> moved;
    for (int i = 0; i < 3; ++i) moved[std::size_t(perm[std::size_t(i)])] = parts[std::size_t(i)];
    char letter = symbol[0];
    if (letter == 'C') {
        // The centred face of candidate axes 0 and 1 in the data's axes.
        const int other = 3 - perm[0] - perm[1];
        letter = other == 2 ? 'C' : other == 0 ? 'A' : 'B';
    }
    return std::string(1, letter) + moved[0] + moved[1] + moved[2];
}

std::vector<toolkit::rotation_record> sorted_rotations(const toolkit::cell_constants& cell, std::int32_t sg)
{
    std::vector<toolkit::rotation_record> r =
        toolkit::look_up_space_group(toolkit::xsymy_mode::rotations, cell, sg).rotations;
    std::sort(r.begin(), r.end());
    return r;
}

candidate make_candidate(std::int32_t number, const std::string& symbol, const toolkit::cell_constants& cell,
                         const std::array<int, 3>& perm)
{
    candidate c;
    c.number = number;
    c.perm = perm;
    c.symbol = perm == std::array<int, 3>{0, 1, 2} ? symbol : permuted_symbol(symbol, perm);
    toolkit::cell_constants own = cell;
    for (int i = 0; i < 3; ++i) own[std::size_t(i)] = cell[std::size_t(perm[std::size_t(i)])];
    const toolkit::space_group_lookup g = toolkit::look_up_space_group(toolkit::xsymy_mode::operators, own, number);
    c.operators = g.operators;
    c.centring = g.centring;
    return c;
}

// The groups of the given group's rotations, the orthorhombic ones in every order of the axes.
std::vector<candidate> candidates_for(std::int32_t given, const toolkit::cell_constants& cell)
{
    const std::vector<toolkit::rotation_record> rotations = sorted_rotations(cell, given);
    std::vector<candidate> out;
    const bool orthorhombic = given >= 16 && given <= 74;
    const std::array<std::array<int, 3>, 6> perms{{{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {2, 1, 0}}};
    for (const auto& [number, symbol] : protein_groups()) {
        if (sorted_rotations(cell, number) != rotations) continue;
        for (std::size_t p = 0; p < (orthorhombic ? perms.size() : 1); ++p) {
            candidate c = make_candidate(number, symbol, cell, perms[p]);
            const bool seen = std::any_of(out.begin(), out.end(),
                                          [&c](const candidate& o) { return o.symbol == c.symbol; });
            if (!c.operators.empty() && !seen) out.push_back(std::move(c));
        }
    }
    return out;
}

std::string_view centring_name(std::int32_t code)
{
    constexpr std::string_view names[] = {"P", "C", "B", "A", "I", "R", "F"};
    return code >= 0 && code <= 6 ? names[code] : "?";
}

std::string_view centring_condition(std::int32_t code)
{
    constexpr std::string_view conditions[] = {"",          "H+K ODD", "H+L ODD", "K+L ODD", "H+K+L ODD",
                                               "-H+K+L NOT 3N", "H,K,L MIXED"};
    return code >= 0 && code <= 6 ? conditions[code] : "";
}

std::string_view axial_reflections(int axis)
{
    constexpr std::string_view names[] = {"H,0,0", "0,K,0", "0,0,L", "OF OTHER KINDS"};
    return names[std::size_t(axis)];
}

std::string group_text(std::int32_t number, const std::string& symbol)
{
    static const fortran_format f("('SPACE_GROUP_NUMBER=',I4)");
    return symbol.empty() ? f(number) : f(number) + " (" + symbol + ")";
}

// Whether the group extinguishes the first reflection along the data's axis `axis` (a screw
// axis along it).
bool extinguishes_along(const candidate& c, int axis)
{
    std::array<std::int32_t, 3> hkl{0, 0, 0};
    hkl[std::size_t(axis)] = 1;
    return toolkit::symmetry_multiplicity(in_candidate_axes(c, hkl), c.operators) == -1;
}

// The group that fits the absences best: every absence it claims agrees with the data, and it
// claims the most of them; among equals, the one that keeps most of the given group's screw
// axes along directions the data say nothing about.
std::vector<std::string> fitting_group_lines(const std::vector<candidate>& candidates, const candidate& given,
                                             std::span<const merged_intensity> data, const toolkit::cell_constants& cell)
{
    const candidate* best = nullptr;
    std::pair<int, int> best_score{-1, -1};
    for (const candidate& c : candidates) {
        const std::array<class_sums, class_count> sums = classes_of(c, data);
        if (!fits(sums)) continue;
        std::pair<int, int> score{0, 0};
        for (const class_sums& s : sums) score.first += s.n;
        for (int a = 0; a < 3; ++a) score.second += extinguishes_along(c, a) == extinguishes_along(given, a);
        if (score > best_score) {
            best = &c;
            best_score = score;
        }
    }
    if (!best)
        return {"                 NO PROTEIN SPACE GROUP OF THESE ROTATIONS AGREES WITH ALL ABSENCES OF THE DATA."};
    std::vector<std::string> lines;
    if (best->perm == std::array<int, 3>{0, 1, 2}) {
        lines.push_back("                 THE DATA FIT " + group_text(best->number, best->symbol) + ".");
    } else {
        static const fortran_format axes("('                 WITH THE CELL AXES REORDERED: UNIT_CELL_CONSTANTS=',3F9.2,3F8.2)");
        lines.push_back("                 THE DATA FIT " + best->symbol + ", THAT IS " +
                        group_text(best->number, symbol_of(best->number)));
        lines.push_back(axes(cell[std::size_t(best->perm[0])], cell[std::size_t(best->perm[1])],
                             cell[std::size_t(best->perm[2])], 90.0f, 90.0f, 90.0f));
    }
    lines.emplace_back("                 GIVE IT IN QEM.INP AND REPEAT THE VODIDAZ STEP.");
    return lines;
}

}  // namespace

std::vector<std::string> absence_contradictions(std::int32_t space_group, const toolkit::cell_constants& cell,
                                                std::span<const merged_intensity> data)
{
    std::vector<std::string> lines;
    if (space_group < 1 || space_group > 230 || data.empty()) return lines;
    const std::vector<candidate> candidates = candidates_for(space_group, cell);
    candidate given = make_candidate(space_group, symbol_of(space_group), cell, {0, 1, 2});
    if (given.operators.empty()) return lines;
    const std::string given_text = group_text(space_group, given.symbol);
    static const fortran_format measured(
        "('                 THE',I8,' REFLECTIONS ',A,' HAVE A MEAN I/SIGMA OF',F8.2,' AND',F8.1,"
        "' % OF THE MEAN INTENSITY',/,'                 OF THE OTHER REFLECTIONS AT THEIR RESOLUTION.')");
    const auto add_block = [&lines](const std::string& text) {
        for (std::string& l : split_lines(text)) lines.push_back(std::move(l));
    };

    // Screw axes (and other absences) of the group that the data contradict.
    const std::array<class_sums, class_count> own = classes_of(given, data);
    for (int k = 0; k < centring_class; ++k) {
        const class_sums& s = own[std::size_t(k)];
        if (!s.strong()) continue;
        static const char* const along[] = {"A", "B", "C"};
        lines.push_back(" !!! WARNING !!! THE DATA CONTRADICT " +
                        std::string(k < 3 ? std::string("THE SCREW AXIS ALONG ") + along[k] : "ABSENCES") + " OF " +
                        given_text + ":");
        add_block(measured(s.n, std::string(axial_reflections(k)) + " IT EXTINGUISHES", float(s.mean_i_over_sigma()),
                           float(100.0 * s.fraction())));
    }

    // A centring the group lacks: a class of the reflections it allows that the data do not have.
    std::vector<bool> given_absent(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        const miller_index hkl{data[i].hkl[0], data[i].hkl[1], data[i].hkl[2]};
        given_absent[i] = toolkit::centring_absence(given.centring, hkl) != 0 ||
                          toolkit::symmetry_multiplicity(hkl, given.operators) == -1;
    }
    std::int32_t found = -1;
    class_sums found_sums;
    for (std::int32_t code = 1; code <= 6; ++code) {
        if (code == given.centring) continue;
        class_sums s;
        std::vector<bool> in_class(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (given_absent[i]) continue;
            const miller_index hkl{data[i].hkl[0], data[i].hkl[1], data[i].hkl[2]};
            if (toolkit::centring_absence(code, hkl) != 0) {
                in_class[i] = true;
                s.add(data[i]);
            }
        }
        // The reference is what the given group allows: its own absences would pull the shell's
        // mean down and hide a centring.
        for (std::size_t i = 0; i < data.size(); ++i)
            if (!in_class[i] && !given_absent[i]) s.add_reference(data[i]);
        if (s.weak(min_centring_class) && s.n > found_sums.n) {
            found = code;
            found_sums = s;
        }
    }
    if (found > 0) {
        lines.push_back(" !!! WARNING !!! THE DATA SHOW A " + std::string(centring_name(found)) +
                        "-CENTRED LATTICE, WHICH " + given_text + " LACKS:");
        add_block(measured(found_sums.n, "WITH " + std::string(centring_condition(found)),
                           float(found_sums.mean_i_over_sigma()), float(100.0 * found_sums.fraction())));
        lines.emplace_back("                 THEY ARE NO REFLECTIONS OF THE CRYSTAL, YET THEY ARE IN QEM_ASCII.HKL.");
    }
    if (lines.empty()) return lines;
    for (std::string& l : fitting_group_lines(candidates, given, data, cell)) lines.push_back(std::move(l));
    return lines;
}

}  // namespace qem::correction
