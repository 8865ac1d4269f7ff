// A given space group whose centring or screw axes the data contradict, on reflection files
// made by the generator from a known group: VODIDAZ names the contradiction and the group that
// fits, and says nothing where the given group is the truth or claims no absence it lacks. The
// thresholds of the check on classes of merged intensities at either side of each limit.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "correction/absence_check.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace {

using qem::testing::built_program;
using qem::testing::run_program;

std::vector<qem::toolkit::symmetry_operator_record> operators_of(int sg, const qem::toolkit::cell_constants& cell)
{
    return qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cell, sg).operators;
}

bool absent(const std::vector<qem::toolkit::symmetry_operator_record>& ops, int h, int k, int l)
{
    return qem::toolkit::symmetry_multiplicity({h, k, l}, ops) == -1;
}

// The file as the integration step would have written it in the group `given`: the truth's
// records, and records of pure noise for the reflections that the truth lacks and the lattice
// of `given` has (the integration predicts every lattice point, screw-axis absences included),
// made from neighbouring records with one index one larger.
void integrate_as(const qem::testing::temp_dir& dir, int truth, int given, const qem::toolkit::cell_constants& cell)
{
    const auto truth_ops = operators_of(truth, cell), given_ops = operators_of(given, cell);
    const std::int32_t given_centring =
        qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cell, given).centring;
    ASSERT_FALSE(truth_ops.empty());
    ASSERT_FALSE(given_ops.empty());
    ASSERT_GT(given_centring, -1);
    std::istringstream in(dir.read("VIVOVADOD.HKL"));
    std::string out, line, added;
    std::set<std::array<int, 3>> made;
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 1);
    bool data = false;
    while (std::getline(in, line)) {
        if (line.rfind("!SPACE_GROUP_NUMBER=", 0) == 0) line = "!SPACE_GROUP_NUMBER=" + std::to_string(given);
        if (line.rfind("!END_OF_DATA", 0) == 0) {
            out += added;
            data = false;
        }
        out += line + "\n";
        if (line.rfind("!END_OF_HEADER", 0) == 0) {
            data = true;
            continue;
        }
        if (!data || line.empty() || line[0] == '!') continue;
        std::istringstream s(line);
        std::vector<std::string> items;
        for (std::string w; s >> w;) items.push_back(w);
        ASSERT_GT(items.size(), 5u) << line;
        const int h = std::stoi(items[0]), k = std::stoi(items[1]), l = std::stoi(items[2]);
        const double sigma = std::stod(items[4]);
        for (const std::array<int, 3>& shift : {std::array<int, 3>{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}) {
            const std::array<int, 3> hkl{h + shift[0], k + shift[1], l + shift[2]};
            if (!absent(truth_ops, hkl[0], hkl[1], hkl[2]) ||
                qem::toolkit::centring_absence(given_centring, {hkl[0], hkl[1], hkl[2]}) != 0)
                continue;
            if (!made.insert(hkl).second) continue;
            std::vector<std::string> copy = items;
            for (int i = 0; i < 3; ++i) copy[std::size_t(i)] = std::to_string(hkl[std::size_t(i)]);
            std::ostringstream iobs;
            iobs.precision(3);
            iobs << std::scientific << sigma * noise(random);
            copy[3] = iobs.str();
            for (const std::string& w : copy) added += " " + w;
            added += "\n";
        }
    }
    dir.write("VIVOVADOD.HKL", out);
    std::string inp = dir.read("QEM.INP");
    const std::size_t at = inp.find("SPACE_GROUP_NUMBER=");
    ASSERT_NE(at, std::string::npos);
    inp.replace(at, inp.find('\n', at) - at, "SPACE_GROUP_NUMBER= " + std::to_string(given));
    // The geometry is the generator's own: refining it changes no intensity that the check
    // looks at and would take most of the step's time.
    dir.write("QEM.INP", inp + "REFINE(VODIDAZ)=\n");
}

struct absence_case {
    const char* what;
    int truth;
    int given;
    std::array<float, 6> cell;
    const char* extra;                   // further generator options
    std::vector<std::string> expected;   // lines (or their starts) on standard output; none: silent
};

const std::array<float, 6> orthorhombic{40.3f, 52.1f, 68.7f, 90, 90, 90};
const std::array<float, 6> centred_monoclinic{104.2f, 49.2f, 65.6f, 90, 104.7f, 90};
const std::array<float, 6> monoclinic{40, 50, 60, 90, 105, 90};
const std::string screw = " !!! WARNING !!! THE DATA CONTRADICT THE SCREW AXIS ALONG ";
const std::string centred = " !!! WARNING !!! THE DATA SHOW A C-CENTRED LATTICE, WHICH SPACE_GROUP_NUMBER=";

const absence_case absence_cases[] = {
    {"P222(1) given as P2(1)2(1)2", 17, 18, orthorhombic, "",
     {screw + "A OF SPACE_GROUP_NUMBER=  18 (P2(1)2(1)2):", screw + "B OF SPACE_GROUP_NUMBER=  18 (P2(1)2(1)2):",
      "                 THE DATA FIT SPACE_GROUP_NUMBER=  17 (P222(1))."}},
    {"P2(1)2(1)2 given as P222(1)", 18, 17, orthorhombic, "",
     {screw + "C OF SPACE_GROUP_NUMBER=  17 (P222(1)):",
      "                 THE DATA FIT SPACE_GROUP_NUMBER=  18 (P2(1)2(1)2)."}},
    {"P222(1) given as P2(1)2(1)2(1)", 17, 19, orthorhombic, "",
     {screw + "A OF SPACE_GROUP_NUMBER=  19 (P2(1)2(1)2(1)):", screw + "B OF SPACE_GROUP_NUMBER=  19 (P2(1)2(1)2(1)):",
      "                 THE DATA FIT SPACE_GROUP_NUMBER=  17 (P222(1))."}},
    {"P2 given as P2(1)", 3, 4, monoclinic, "",
     {screw + "B OF SPACE_GROUP_NUMBER=   4 (P2(1)):", "                 THE DATA FIT SPACE_GROUP_NUMBER=   3 (P2)."}},
    {"C2 given as P2(1) with the centred cell", 5, 4, centred_monoclinic, "",
     {centred + "   4 (P2(1)) LACKS:", "                 THE DATA FIT SPACE_GROUP_NUMBER=   5 (C2)."}},
    {"C2 given as P2 with the centred cell", 5, 3, centred_monoclinic, "",
     {centred + "   3 (P2) LACKS:", "                 THE DATA FIT SPACE_GROUP_NUMBER=   5 (C2)."}},
    // Right groups, and groups that claim fewer absences than the crystal has: no warning.
    {"P222(1) given as itself", 17, 17, orthorhombic, "", {}},
    {"P2(1)2(1)2(1) given as itself", 19, 19, orthorhombic, "", {}},
    {"P2(1)2(1)2(1) given as P222", 19, 16, orthorhombic, "", {}},
    {"C2 given as itself", 5, 5, centred_monoclinic, "", {}},
    {"P2(1) given as itself, weak", 4, 4, monoclinic, "mean_intensity=3", {}},
    {"P2(1)2(1)2(1) given as itself, weak", 19, 19, orthorhombic, "mean_intensity=3", {}},
};

TEST(AbsenceCheck, AGivenGroupThatTheAbsencesContradictIsNamedWithTheGroupThatFits)
{
    for (const absence_case& c : absence_cases) {
        SCOPED_TRACE(c.what);
        const qem::testing::temp_dir dir;
        std::ostringstream options;
        options << "frames=180 oscillation=1 resolution=4 qem_inp=yes state_space_group=yes seed=5 misset=0,35.26,45 space_group="
                << c.truth << " cell=" << c.cell[0] << "," << c.cell[1] << "," << c.cell[2] << "," << c.cell[3] << ","
                << c.cell[4] << "," << c.cell[5] << " " << c.extra;
        const auto sim = run_program(dir.path(), built_program("qem_simulate_hkl"), options.str());
        ASSERT_EQ(sim.status, 0) << sim.output;
        integrate_as(dir, c.truth, c.given, {c.cell[0], c.cell[1], c.cell[2], c.cell[3], c.cell[4], c.cell[5]});
        const auto run = run_program(dir.path(), built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(std::filesystem::exists(dir / "QEM_ASCII.HKL"));
        const std::string report = dir.read("VODIDAZ.LP");
        if (c.expected.empty()) {
            EXPECT_EQ(run.output.find("!!! WARNING !!! THE DATA"), std::string::npos) << run.output;
            continue;
        }
        for (const std::string& line : c.expected) {
            EXPECT_NE(run.output.find("\n" + line), std::string::npos) << line << "\n" << run.output;
            EXPECT_NE(report.find("\n" + line), std::string::npos) << line;
        }
    }
}

// Merged intensities at one resolution: `n` reflections of each index triple that `index`
// gives for 1 .. n, with intensity `i` and sigma `sigma`.
void add_class(std::vector<qem::correction::merged_intensity>& data, int n, float i, float sigma,
               std::array<std::int32_t, 3> (*index)(int))
{
    for (int j = 1; j <= n; ++j) data.push_back({index(j), 0.01f, i, sigma});
}

bool warns(const std::vector<std::string>& lines, const std::string& start)
{
    for (const std::string& l : lines)
        if (l.rfind(start, 0) == 0) return true;
    return false;
}

const qem::toolkit::cell_constants monoclinic_cell{40, 50, 60, 90, 105, 90};

// P2(1) against the reflections 0,K,0 of odd K, the others strong (I/sigma 50, intensity 1000):
// a screw axis is contradicted only by a class that stays strong without its strongest
// reflection, at I/sigma 5 and 30 % of the others' intensity.
TEST(AbsenceCheck, AScrewAxisIsContradictedByMoreThanOneStrongReflection)
{
    struct axial { float i, sigma; };
    struct screw_case {
        const char* what;
        std::vector<axial> odd;  // 0,1,0 0,3,0 ...
        bool contradicted;
    } cases[] = {
        {"three strong", {{600, 60}, {600, 60}, {600, 60}}, true},
        {"two strong", {{600, 60}, {600, 60}}, false},
        {"one far stronger than two absent", {{1500, 50}, {0, 50}, {0, 50}}, false},
        {"three at I/sigma 5.1", {{600, 117.6f}, {600, 117.6f}, {600, 117.6f}}, true},
        {"three at I/sigma 4.9", {{600, 122.4f}, {600, 122.4f}, {600, 122.4f}}, false},
        {"three at 31 % of the others", {{310, 31}, {310, 31}, {310, 31}}, true},
        {"three at 29 % of the others", {{290, 29}, {290, 29}, {290, 29}}, false},
        {"two strong of four, one far stronger", {{5000, 50}, {600, 60}, {0, 50}, {0, 50}}, false},
        {"three strong of four", {{5000, 50}, {600, 60}, {600, 60}, {0, 50}}, true},
    };
    const std::string warning = " !!! WARNING !!! THE DATA CONTRADICT THE SCREW AXIS ALONG B OF SPACE_GROUP_NUMBER=   4";
    for (const screw_case& t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<qem::correction::merged_intensity> data;
        add_class(data, 40, 1000, 20, [](int j) { return std::array<std::int32_t, 3>{1, j - 1, 1}; });
        for (std::size_t j = 0; j < t.odd.size(); ++j)
            data.push_back({{0, 2 * std::int32_t(j) + 1, 0}, 0.01f, t.odd[j].i, t.odd[j].sigma});
        const std::vector<std::string> lines = qem::correction::absence_contradictions(4, monoclinic_cell, data);
        EXPECT_EQ(warns(lines, warning), t.contradicted) << (lines.empty() ? "" : lines.front());
    }
}

// P2 (or P2(1)) against C-centred data: the reflections H,0,L of H = 1 are the class, those of
// H = 2 the others. A centring is named when 20 or more reflections the group allows are weak
// (I/sigma at most 2, at most 10 % of the others' intensity) beside others of I/sigma 3 at
// least; the given group's own absences take no part in that comparison.
TEST(AbsenceCheck, ACentringIsNamedOnTwentyWeakReflectionsBesideMeasuredOnes)
{
    struct centring_case {
        const char* what;
        std::int32_t given;
        int n;
        float i, sigma;                        // of the class
        float reference_i, reference_sigma;    // of the others
        int given_absences;                    // 0,K,0 of odd K, I = 0, sigma 10
        bool named;
    } cases[] = {
        {"20 absent", 3, 20, 5, 10, 1000, 20, 0, true},
        {"19 absent", 3, 19, 5, 10, 1000, 20, 0, false},
        {"20 at I/sigma 1.9", 3, 20, 19, 10, 1000, 20, 0, true},
        {"20 at I/sigma 2.1", 3, 20, 21, 10, 1000, 20, 0, false},
        {"20 at 9 % of the others", 3, 20, 90, 90, 1000, 20, 0, true},
        {"20 at 11 % of the others", 3, 20, 110, 110, 1000, 20, 0, false},
        {"20 absent beside others of I/sigma 3.1", 3, 20, 0, 10, 31, 10, 0, true},
        {"20 absent beside others of I/sigma 2.9", 3, 20, 0, 10, 29, 10, 0, false},
        // As many absences of the screw axis of P2(1) as measured reflections in the shell.
        {"20 absent beside the absences of the given group", 4, 20, 0, 10, 35, 10, 20, true},
    };
    for (const centring_case& t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<qem::correction::merged_intensity> data;
        add_class(data, 25, t.reference_i, t.reference_sigma, [](int l) { return std::array<std::int32_t, 3>{2, 0, l}; });
        add_class(data, t.n, t.i, t.sigma, [](int l) { return std::array<std::int32_t, 3>{1, 0, l}; });
        add_class(data, t.given_absences, 0, 10, [](int j) { return std::array<std::int32_t, 3>{0, 2 * j - 1, 0}; });
        const std::vector<std::string> lines = qem::correction::absence_contradictions(t.given, monoclinic_cell, data);
        EXPECT_EQ(warns(lines, " !!! WARNING !!! THE DATA SHOW A C-CENTRED LATTICE"), t.named)
            << (lines.empty() ? "" : lines.front());
        EXPECT_FALSE(warns(lines, " !!! WARNING !!! THE DATA CONTRADICT")) << lines.front();
    }
}

}  // namespace
