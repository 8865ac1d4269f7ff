// A translational pseudo-symmetry (0, 0, 1/2): the reflections of odd l are weak, the strong
// spots span the sublattice of a cell with c halved, and the lattice search finds that cell.
// The step tries the cell twice as large on the spots it leaves at half-integer indices and
// takes it, or, with the half cell given, names them and keeps them from the second-lattice
// search; a true half cell with false spots among its own stays as it is.
#include "formats/geometry_file.hpp"
#include "indexing/tests/vazadu_test_support.hpp"

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace {

using namespace qem::indexing::testing;

const char* const crystal = "space_group=4 misset=\"10 20 30\" frames=30 oscillation=1 resolution=2.0";
const char* const full_cell = " cell=\"44.6 51.3 70.4 90 97.2 90\"";
const char* const half_cell = " cell=\"44.6 51.3 35.2 90 97.2 90\"";
const char* const pseudo = " pseudo_translation=\"0 0 0.5\"";
// Spots of at least 150 photons of a crystal this weak: about one in seven spots is one of odd
// l at 10 times weaker, enough for the second-lattice search, too few for the lattice search
// to see the true cell.
const char* const weak_spot_intensity = " mean_intensity=300";
constexpr double min_photons = 150;

// The determinant of the transformation from the true indices to those of the solution: 1 for
// the true cell, 1/2 for a cell of half its volume.
double index_determinant(const solution_check& c)
{
    const auto& t = c.transform;
    return t[0][0] * (t[1][1] * t[2][2] - t[1][2] * t[2][1]) - t[0][1] * (t[1][0] * t[2][2] - t[1][2] * t[2][0]) +
           t[0][2] * (t[1][0] * t[2][1] - t[1][1] * t[2][0]);
}

// The number after `label` in `text` from `from` on; -1 where the label is missing.
double number_after(const std::string& text, const std::string& label, std::size_t from = 0)
{
    const std::size_t p = text.find(label, from);
    if (p == std::string::npos) return -1;
    std::istringstream s(text.substr(p + label.size()));
    double v = -1;
    s >> v;
    return v;
}

struct outcome {
    std::string report;
    solution_check check;
    indexing_count count;
    std::size_t weak_spots = 0;  // spots of odd l (of the simulated cell)
};

// Simulates `options`, derives the spots above `min_photons` with `false_fraction` false ones,
// and runs the step with `input` added to QEM.INP.
outcome run_case(const std::string& options, double min_photons, double false_fraction, const std::string& input)
{
    outcome o;
    qem::testing::temp_dir dir(true);
    if (!simulate(dir, options)) {
        ADD_FAILURE() << "the generator did not run";
        return o;
    }
    const truth t = read_truth(dir / "TRUTH.TXT");
    const derived_spots d = derive_spots(t, min_photons, 0.15, 0.05, false_fraction, 11);
    for (const int origin : d.origin)
        if (origin >= 0 && t.reflections[std::size_t(origin)].hkl[2] % 2 != 0) ++o.weak_spots;
    EXPECT_TRUE(qem::formats::write_spot_file("SPOT.QEM", d.spots, 1, qem::formats::spot_form::found));
    append_text(dir / "QEM.INP", "JOB= VAZADU\n" + input);
    const step_run r = run_vazadu();
    o.report = read_text(dir / "VAZADU.LP");
    EXPECT_TRUE(r.ok) << (r.message.empty() ? "" : r.message.front()) << "\n" << o.report;
    const qem::formats::geometry_file_result xparm = qem::formats::read_geometry_file("XPARM.QEM");
    EXPECT_TRUE(xparm);
    if (!r.ok || !xparm) return o;
    o.check = check_solution(xparm.parameters, t);
    o.count = count_correct(read_text(dir / "SPOT.QEM"), d, t, o.check);
    EXPECT_FALSE(std::filesystem::exists(dir / "SECOND_LATTICE.QEM")) << options;
    return o;
}

// Both sides of the decision: the pseudo-translation at 10 and 20 times weaker ends in the true
// cell with every spot indexed as the truth says, the true half cell with a few or many false
// spots keeps its cell and says nothing of half-integer indices.
TEST(VazaduPseudoTranslation, TheDoubledCellIsTakenOnlyWhereTheSpotsAskForIt)
{
    struct row {
        const char* name;
        std::string options;
        double false_fraction;
        bool doubled;
    };
    const row rows[] = {
        {"10 times weaker", std::string(crystal) + full_cell + pseudo + " pseudo_weakness=10 seed=61", 0.0, true},
        {"20 times weaker", std::string(crystal) + full_cell + pseudo + " pseudo_weakness=20 seed=62", 0.0, true},
        {"half cell, 3 % false spots", std::string(crystal) + half_cell + " seed=63", 0.03, false},
        {"half cell, 15 % false spots", std::string(crystal) + half_cell + " seed=64", 0.15, false},
    };
    for (const row& r : rows) {
        const outcome o = run_case(r.options + weak_spot_intensity, min_photons, r.false_fraction, "");
        if (o.report.empty()) continue;
        const std::size_t warning = o.report.find(" !!! WARNING !!! A PSEUDO-TRANSLATION:");
        EXPECT_EQ(warning != std::string::npos, r.doubled) << r.name << "\n" << o.report;
        if (!r.doubled) {
            EXPECT_EQ(o.report.find("HALF-INTEGER"), std::string::npos) << r.name << "\n" << o.report;
        }
        EXPECT_NEAR(index_determinant(o.check), 1.0, 1e-6) << r.name << ": not the simulated cell";
        EXPECT_LT(o.check.cell_length_error, 0.003) << r.name;
        EXPECT_GE(double(o.count.correct), 0.995 * double(o.count.true_spots)) << r.name;
        std::printf(" %s: %zu of %zu true spots indexed as the truth (%zu of odd l)\n", r.name, o.count.correct,
                    o.count.true_spots, o.weak_spots);
    }
}

// The half cell given: the spots of odd l are named with their count, their index and the
// cell to give instead, the given cell is kept, and no second lattice is named among them,
// though they are more than enough for its search.
TEST(VazaduPseudoTranslation, AGivenHalfCellNamesTheSpotsAtHalfIntegerIndices)
{
    const outcome o = run_case(std::string(crystal) + full_cell + pseudo + " pseudo_weakness=10 seed=65" +
                                   weak_spot_intensity,
                               min_photons, 0.0, "SPACE_GROUP_NUMBER= 4\nUNIT_CELL_CONSTANTS= 44.6 51.3 35.2 90 97.2 90\n");
    if (o.report.empty()) return;
    const std::size_t warning = o.report.find(" !!! WARNING !!! SPOTS AT HALF-INTEGER INDICES");
    ASSERT_NE(warning, std::string::npos) << o.report;
    EXPECT_EQ(o.report.find("SECOND LATTICE"), std::string::npos) << o.report;
    EXPECT_EQ(o.report.find("A PSEUDO-TRANSLATION:"), std::string::npos) << o.report;
    EXPECT_NEAR(index_determinant(o.check), 0.5, 1e-6) << "the given cell is not kept";
    EXPECT_GE(double(o.count.correct), 0.995 * double(o.count.true_spots - o.weak_spots));

    const double half = number_after(o.report, "LEAVES UNINDEXED", warning);
    EXPECT_LE(half, double(o.weak_spots));
    EXPECT_GE(half, 0.95 * double(o.weak_spots)) << o.report.substr(warning, 800);
    // Along one axis of the reduced cell printed with them.
    const std::size_t along = o.report.find("LIE AT HALF-INTEGER ", warning);
    ASSERT_NE(along, std::string::npos);
    EXPECT_EQ(o.report.find_first_of("\n", along) - along, std::string("LIE AT HALF-INTEGER H").size())
        << o.report.substr(warning, 800);
    const std::size_t advice = o.report.find("UNIT_CELL_CONSTANTS=", warning);
    ASSERT_NE(advice, std::string::npos);
    std::istringstream s(o.report.substr(advice + 20));
    double c[6] = {};
    for (double& v : c) s >> v;
    const double rad = 0.017453292519943295;
    const double ca = std::cos(c[3] * rad), cb = std::cos(c[4] * rad), cg = std::cos(c[5] * rad);
    const double volume = c[0] * c[1] * c[2] * std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
    const double true_volume = 44.6 * 51.3 * 70.4 * std::sin(97.2 * rad);
    EXPECT_NEAR(volume, true_volume, 0.003 * true_volume) << o.report.substr(warning, 800);
    std::printf(" %.0f of the %zu spots of odd l named; the cell to give of volume %.0f (true %.0f)\n", half,
                o.weak_spots, volume, true_volume);
}

}  // namespace
