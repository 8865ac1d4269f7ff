// The indexing of the input sets: REIDX_ISET= determinants and cells, the other indexings of a
// lattice, and whole runs with sets indexed in two settings of a tetragonal lattice.
#include "blend/index_settings.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include <limits>

#include <gtest/gtest.h>

#include "blend/tests/blend_fixtures.hpp"
#include "blend/tests/sample_correlation.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace qem::blend {
namespace {

using qem::testing::built_program;
using qem::testing::run_program;
using qem::testing::temp_dir;

constexpr reindex_matrix swap_ab = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0};

std::vector<toolkit::symmetry_operator_record> operators_of(int space_group, const toolkit::cell_constants& cell)
{
    return toolkit::look_up_space_group(toolkit::xsymy_mode::operators, cell, space_group).operators;
}

TEST(IndexSettings, DeterminantAndReindexedCell)
{
    struct cell_case {
        reindex_matrix m;
        std::int64_t determinant;
        toolkit::cell_constants in, out;
    };
    const cell_case cases[] = {
        {identity_reindex, 1, {45, 58, 78, 90, 90, 90}, {45, 58, 78, 90, 90, 90}},
        {swap_ab, 1, {45, 58, 78, 90, 90, 90}, {58, 45, 78, 90, 90, 90}},
        {{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0}, -1, {45, 58, 78, 90, 90, 90}, {45, 58, 78, 90, 90, 90}},
        {{2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 2, {45, 58, 78, 90, 90, 90}, {90, 58, 78, 90, 90, 90}},
        // a + c of a monoclinic cell: |a + c|^2 = a^2 + c^2 + 2 a c cos(beta), cos(beta') = (a.c + c^2) / (|a + c| c).
        {{1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 1, {40, 50, 60, 90, 120, 90}, {52.915f, 50, 60, 90, 40.893f, 90}},
        {{1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}, 0, {45, 58, 78, 90, 90, 90}, {}},
    };
    // Entries near 2^31 whose determinant, -1.59e27, wraps to 1 in 64 bits: it is held at the
    // 64-bit bound instead.
    const reindex_matrix wrapping = {2147483639, 0, 0, 0, 0, 2147483647, 2147483646, 0, 0, 848388601, 503730731, 0};
    EXPECT_EQ(reindex_determinant(wrapping), std::numeric_limits<std::int64_t>::min());
    const reindex_matrix large = {2147483647, 0, 0, 0, 0, 2147483647, 0, 0, 0, 0, 2147483647, 0};
    EXPECT_EQ(reindex_determinant(large), std::numeric_limits<std::int64_t>::max());
    for (const cell_case& c : cases) {
        EXPECT_EQ(reindex_determinant(c.m), c.determinant) << reidx_iset_text(c.m);
        if (c.determinant == 0) continue;
        const toolkit::cell_constants r = reindexed_cell(c.in, c.m);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(r[i], c.out[i], 0.01) << reidx_iset_text(c.m) << " " << i;
    }
}

// The indexings beyond the point group: one coset representative each, the plainest first.
TEST(IndexSettings, AlternativeIndexingsOfTheLattice)
{
    struct lattice_case {
        const char* what;
        int space_group;
        toolkit::cell_constants cell;
        std::size_t count;
        reindex_matrix first;
    };
    const lattice_case cases[] = {
        {"P4(3): 4/m in 4/mmm", 78, {58, 58, 78, 90, 90, 90}, 1, swap_ab},
        {"P422: the whole lattice", 89, {58, 58, 78, 90, 90, 90}, 0, {}},
        {"P222, three different axes", 16, {45, 58, 78, 90, 90, 90}, 0, {}},
        {"P222 with a = b: pseudo-merohedral", 16, {58, 58.5f, 78, 90, 90, 90}, 1, swap_ab},
        {"P3: -3 in 6/mmm", 143, {60, 60, 80, 90, 90, 120}, 3, {}},
        {"P321: -3m in 6/mmm", 150, {60, 60, 80, 90, 90, 120}, 1, {}},
        {"P23: m-3 in m-3m", 195, {50, 50, 50, 90, 90, 90}, 1, {}},
        {"P1 with a triclinic cell", 1, {40, 50, 60, 80, 85, 95}, 0, {}},
    };
    for (const lattice_case& c : cases) {
        const auto ops = operators_of(c.space_group, c.cell);
        const std::vector<reindex_matrix> a = alternative_indexings(c.cell, ops);
        ASSERT_EQ(a.size(), c.count) << c.what;
        if (c.count == 1 && c.first != reindex_matrix{}) {
            EXPECT_EQ(a.front(), c.first) << c.what;
        }
        // Every one keeps the cell and leaves the space group's reflections apart from their own.
        const toolkit::unique_reflection_key probe = toolkit::unique_reflection_of({1, 2, 3}, ops);
        for (const reindex_matrix& m : a) {
            EXPECT_EQ(reindex_determinant(m), 1) << c.what;
            const toolkit::cell_constants r = reindexed_cell(c.cell, m);
            for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(r[i], c.cell[i], 0.03 * c.cell[i]) << c.what;
            const toolkit::miller_index h = {m[0] * 1 + m[1] * 2 + m[2] * 3, m[4] * 1 + m[5] * 2 + m[6] * 3,
                                             m[8] * 1 + m[9] * 2 + m[10] * 3};
            EXPECT_NE(toolkit::unique_reflection_of(h, ops), probe) << c.what << " " << reidx_iset_text(m);
        }
    }
}

TEST(IndexSettings, ComposedReindexingAndItsText)
{
    // First the swap, then the inversion: (-k, -h, l).
    const reindex_matrix inversion = {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0};
    EXPECT_EQ(compose_reindexing(inversion, swap_ab), (reindex_matrix{0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0}));
    // Translations go through the second matrix: A (M h + t) + u.
    const reindex_matrix shift = {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 2};
    EXPECT_EQ(compose_reindexing(swap_ab, shift), (reindex_matrix{0, 1, 0, 0, 1, 0, 0, 1, 0, 0, -1, -2}));
    EXPECT_EQ(reidx_iset_text(swap_ab), "REIDX_ISET= 0 1 0 0 1 0 0 0 0 0 -1 0");
}

// Unmerged data of one P4(3) crystal (58, 58, 78 A) to 3.5 A: every reflection of the sphere
// measured with probability 0.6, with counting noise. The true intensity of a reflection is
// drawn from the hash of its unique indices, so every set of the crystal shares it. `reindex`
// writes each observation under other indices, as an indexing in another setting would.
constexpr toolkit::cell_constants tetragonal_cell = {58, 58, 78, 90, 90, 90};

double true_intensity(const toolkit::unique_reflection_key& u)
{
    std::mt19937 g(static_cast<std::uint32_t>((u.h + 100) * 40009 + (u.k + 100) * 211 + (u.l + 100)));
    const double ss = (u.h * u.h + u.k * u.k) / (58.0 * 58.0) + u.l * u.l / (78.0 * 78.0);
    return -std::log(1.0 - testing::uniform01(g)) * 3000.0 * std::exp(-5.0 * ss) + 1.0;
}

std::string tetragonal_set(std::uint32_t seed, const reindex_matrix& reindex,
                           std::span<const toolkit::symmetry_operator_record> ops)
{
    std::mt19937 g(seed);
    std::string text =
        "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE\n"
        "!SPACE_GROUP_NUMBER=   78\n"
        "!UNIT_CELL_CONSTANTS=    58.00 58.00 78.00 90.000 90.000 90.000\n"
        "!X-RAY_WAVELENGTH=  1.00000\n"
        "!VARIANCE_MODEL=  1.000E+00  1.000E-04\n"
        "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=9\n"
        "!ITEM_H=1\n!ITEM_K=2\n!ITEM_L=3\n!ITEM_IOBS=4\n!ITEM_SIGMA(IOBS)=5\n"
        "!ITEM_XD=6\n!ITEM_YD=7\n!ITEM_ZD=8\n!ITEM_PSI=9\n"
        "!INCLUDE_RESOLUTION_RANGE= 40.0 3.5\n"
        "!END_OF_HEADER\n";
    char line[128];
    int serial = 0;
    for (int h = -17; h <= 17; ++h)
        for (int k = -17; k <= 17; ++k)
            for (int l = -23; l <= 23; ++l) {
                const double ss = (h * h + k * k) / (58.0 * 58.0) + l * l / (78.0 * 78.0);
                if (ss == 0 || ss > 1.0 / (3.5 * 3.5) || testing::uniform01(g) > 0.6) continue;
                // 4(3) screw axis: 0 0 l with l not a multiple of 4 is absent.
                if (h == 0 && k == 0 && l % 4 != 0) continue;
                const double scaled = true_intensity(toolkit::unique_reflection_of({h, k, l}, ops));
                const double sigma = std::sqrt(scaled + 4.0);
                const double z = std::sqrt(-2.0 * std::log(1.0 - testing::uniform01(g))) *
                                 std::cos(6.283185307179586 * testing::uniform01(g));
                const int nh = reindex[0] * h + reindex[1] * k + reindex[2] * l;
                const int nk = reindex[4] * h + reindex[5] * k + reindex[6] * l;
                const int nl = reindex[8] * h + reindex[9] * k + reindex[10] * l;
                ++serial;
                std::snprintf(line, sizeof line, "%6d%6d%6d%11.3e%11.3e%8.1f%8.1f%8.1f%8.2f\n", nh, nk, nl,
                              scaled + z * sigma, sigma, 10.0 + serial % 2000, 10.0 + serial / 2000, 1.0 + serial % 90,
                              0.0);
                text += line;
            }
    return text + "!END_OF_DATA\n";
}

// The merged intensities of out.hkl against the truth.
double merged_correlation(const temp_dir& dir, std::span<const toolkit::symmetry_operator_record> ops)
{
    std::istringstream in(dir.read("out.hkl"));
    std::string line;
    std::vector<double> merged, truth;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '!') continue;
        std::istringstream row(line);
        int h = 0, k = 0, l = 0;
        double i = 0;
        row >> h >> k >> l >> i;
        merged.push_back(i);
        truth.push_back(true_intensity(toolkit::unique_reflection_of({h, k, l}, ops)));
    }
    return merged.size() > 1000 ? testing::sample_correlation(merged, truth) : 0.0;
}

struct settings_case {
    const char* name;  // of the test case
    const char* what;
    std::vector<reindex_matrix> indexed;      // how each set was indexed
    std::vector<std::string> set_keywords;    // after each INPUT_FILE=
    std::vector<int> named;                   // the sets named as in another indexing
    double min_merged_correlation;
};

void PrintTo(const settings_case& c, std::ostream* os) { *os << c.what; }

class IndexSettingsRun : public ::testing::TestWithParam<settings_case> {};

TEST_P(IndexSettingsRun, SetsInAnotherIndexingAreNamedWithTheirReindexing)
{
    const settings_case& c = GetParam();
    const auto ops = operators_of(78, tetragonal_cell);
    const temp_dir dir;
    std::string inp = "OUTPUT_FILE=out.hkl\n MERGE=TRUE\n";
    for (std::size_t s = 0; s < c.indexed.size(); ++s) {
        const std::string name = "s" + std::to_string(s + 1) + ".hkl";
        dir.write(name, tetragonal_set(static_cast<std::uint32_t>(21 + s), c.indexed[s], ops));
        inp += " INPUT_FILE=" + name + "\n" + c.set_keywords[s];
    }
    dir.write("QEMBLEND.INP", inp);
    const auto r = run_program(dir.path(), built_program("qemblend_par"));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string lp = dir.read("QEMBLEND.LP");
    for (std::size_t s = 1; s <= c.indexed.size(); ++s) {
        const std::string warning =
            " !!! WARNING !!! DATA SET " + std::to_string(s) + " FITS THE OTHER DATA SETS ONLY IN ANOTHER INDEXING";
        const bool named = std::find(c.named.begin(), c.named.end(), static_cast<int>(s)) != c.named.end();
        EXPECT_EQ(r.output.find(warning) != std::string::npos, named) << c.what << " set " << s << "\n" << r.output;
        EXPECT_EQ(lp.find(warning) != std::string::npos, named) << c.what << " set " << s;
        if (!named) continue;
        // The lines to put into QEMBLEND.INP follow the warning on standard output.
        const std::string lines = " INPUT_FILE= s" + std::to_string(s) + ".hkl\n " + reidx_iset_text(swap_ab) + "\n";
        EXPECT_NE(r.output.find(lines, r.output.find(warning)), std::string::npos) << c.what << "\n" << r.output;
    }
    EXPECT_GE(merged_correlation(dir, ops), c.min_merged_correlation) << c.what;
}

const reindex_matrix same = identity_reindex;
const std::string named_reidx_iset = " " + reidx_iset_text(swap_ab) + "\n";
const settings_case settings_cases[] = {
    {"OneSetting", "one setting", {same, same}, {"", ""}, {}, 0.999},
    {"TwoSettings", "two settings", {same, swap_ab}, {"", ""}, {2}, 0.0},
    {"MiddleSetOfThree", "the middle set of three", {same, swap_ab, same}, {"", "", ""}, {2}, 0.0},
    {"NamedReindexingGiven", "the named REIDX_ISET= given", {same, swap_ab}, {"", named_reidx_iset}, {}, 0.999},
};
std::string case_name(const ::testing::TestParamInfo<settings_case>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Tetragonal, IndexSettingsRun, ::testing::ValuesIn(settings_cases), case_name);

// A REIDX_ISET= must keep one reflection per index and the set's cell must fit the others'.
TEST(IndexSettingsRun, SetReindexingThatDoesNotFitTheLattice)
{
    const temp_dir dir;
    const std::string orthorhombic =
        testing::simulated_qem_ascii({1.0f, 0.0f, 3}, testing::simulated_truth());
    dir.write("a.hkl", orthorhombic);
    dir.write("b.hkl", orthorhombic);

    dir.write("QEMBLEND.INP", "OUTPUT_FILE=out.hkl\n INPUT_FILE=a.hkl\n INPUT_FILE=b.hkl\n REIDX_ISET= 2 0 0 0 0 1 0 0 0 0 1 0\n");
    const auto doubled = run_program(dir.path(), built_program("qemblend_par"));
    EXPECT_EQ(doubled.status, 1) << doubled.output;
    EXPECT_NE(doubled.output.find(" !!! ERROR !!! REIDX_ISET= OF INPUT_FILE= b.hkl HAS THE DETERMINANT 2, NOT +1 OR -1"),
              std::string::npos)
        << doubled.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.hkl"));

    // The swap of the 50 and 60 A axes: the set's cell is named before and after its REIDX_ISET=.
    dir.write("QEMBLEND.INP", "OUTPUT_FILE=out.hkl\n INPUT_FILE=a.hkl\n INPUT_FILE=b.hkl\n " + reidx_iset_text(swap_ab) + "\n");
    const auto swapped = run_program(dir.path(), built_program("qemblend_par"));
    EXPECT_EQ(swapped.status, 0) << swapped.output;
    const std::string warning = " !!! WARNING !!! INCONSISTENT SPACE GROUP OR CELL CONSTANTS\n"
                                " INPUT_FILE= b.hkl\n"
                                "   HAS SPACE_GROUP_NUMBER=  16 UNIT_CELL_CONSTANTS=    50.00    60.00    70.00  90.000  90.000  90.000\n"
                                "   AFTER ITS REIDX_ISET=       UNIT_CELL_CONSTANTS=    60.00    50.00    70.00  90.000  90.000  90.000\n"
                                "   ITS DATA ARE MERGED UNDER SPACE_GROUP_NUMBER=  16 UNIT_CELL_CONSTANTS=    50.00    60.00    70.00  90.000  90.000  90.000\n";
    EXPECT_NE(swapped.output.find(warning), std::string::npos) << swapped.output;
    EXPECT_EQ(swapped.output.find(" INPUT_FILE= a.hkl\n   HAS"), std::string::npos);
}

}  // namespace
}  // namespace qem::blend
