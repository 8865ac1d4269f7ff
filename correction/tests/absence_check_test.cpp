// A given space group whose centring or screw axes the data contradict, on reflection files
// made by the generator from a known group: VODIDAZ names the contradiction and the group that
// fits, and says nothing where the given group is the truth or claims no absence it lacks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
