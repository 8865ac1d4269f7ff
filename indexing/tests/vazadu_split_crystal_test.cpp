// A split crystal: a second lattice of the same cell, turned a few degrees and weaker, among
// the spots of the main one. The step indexes the main lattice and names the second one; the
// spots of one lattice, even with many false spots among them, are never taken for two.
#include "formats/geometry_file.hpp"
#include "formats/second_lattice_file.hpp"
#include "indexing/basis_math.hpp"
#include "indexing/second_lattice.hpp"
#include "indexing/tests/simulated_crystal.hpp"
#include "indexing/tests/vazadu_test_support.hpp"

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace {

using namespace qem::indexing::testing;

const char* const split_crystal_options =
    "seed=31 space_group=19 cell=\"52.3 61.7 73.9 90 90 90\" frames=30 oscillation=0.5 misset=\"10 20 30\"";
// The same crystal at 35 % of its strength (the generator's default), in TRUTH2.TXT, turned
// 5 degrees about the axis that takes its misset to "15 20 30" (the misset's x axis turned by
// its y and z rotations).
const char* const turned_crystal = " second_lattice=5 second_axis=\"0.813797681 0.469846310 -0.342020143\"";

// The angle (degrees) of the rotation that takes the axes of `a` onto those of `b`.
double rotation_angle(const truth& a, const truth& b)
{
    // R = sum over i of b_i (a*_i)^T, since a*_i . a_j = delta_ij.
    double trace = 0;
    for (int i = 0; i < 3; ++i)
        for (int p = 0; p < 3; ++p) trace += b.axes[i][p] * a.reciprocal[i][p];
    return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 57.29577951308232;
}

struct named_lattice {
    bool found = false;
    long indexed = 0, spots = 0;
    std::array<double, 3> lengths{};
    double rotation = -1;
};

named_lattice read_warning(const std::string& report)
{
    named_lattice n;
    const std::size_t p = report.find(" !!! WARNING !!! A SECOND LATTICE INDEXES");
    if (p == std::string::npos) return n;
    n.found = true;
    std::string text = report.substr(p);
    for (char& c : text)
        if (c == '(' || c == ')') c = ' ';
    std::istringstream s(text);
    std::string w;
    s >> w >> w >> w >> w >> w >> w >> w >> n.indexed >> w >> w >> n.spots;
    while (s >> w && w != "CELL:") {
    }
    s >> n.lengths[0] >> n.lengths[1] >> n.lengths[2];
    while (s >> w && w != "TURNED") {
    }
    if (s) s >> n.rotation;
    return n;
}

// The spots of the simulation in `dir`, their intensities scaled by `strength`.
derived_spots spots_of(const truth& t, double strength, double false_fraction, std::uint64_t seed)
{
    truth scaled = t;
    for (true_reflection& r : scaled.reflections) r.recorded *= strength;
    return derive_spots(scaled, 150.0, 0.15, 0.05, false_fraction, seed);
}

void write_spots(derived_spots a, const derived_spots& b)
{
    for (const qem::formats::spot& s : b.spots) a.spots.push_back(s);
    std::stable_sort(a.spots.begin(), a.spots.end(),
                     [](const qem::formats::spot& x, const qem::formats::spot& y) { return x.intensity > y.intensity; });
    ASSERT_TRUE(qem::formats::write_spot_file("SPOT.QEM", a.spots, 1, qem::formats::spot_form::found));
}

// The crystal and the same crystal turned 5 degrees at 35 % of its strength: the second lattice
// is named with its cell, its share of the spots and its rotation, as the truth has them.
TEST(VazaduSplitCrystal, NamesTheSecondLatticeWithItsCellShareAndRotation)
{
    qem::testing::temp_dir dir(true);
    if (!simulate(dir, std::string(split_crystal_options) + turned_crystal)) GTEST_SKIP() << "the generator is not built";
    const truth t = read_truth(dir / "TRUTH.TXT");
    const truth turned = read_truth(dir / "TRUTH2.TXT");
    const derived_spots first = spots_of(t, 1.0, 0.0, 7);
    const derived_spots second = spots_of(turned, 1.0, 0.0, 8);
    write_spots(first, second);
    append_text(dir / "QEM.INP", "JOB= VAZADU\n");

    const step_run r = run_vazadu();
    const std::string report = read_text(dir / "VAZADU.LP");
    ASSERT_TRUE(r.ok) << (r.message.empty() ? "" : r.message.front()) << "\n" << report;
    const named_lattice n = read_warning(report);
    ASSERT_TRUE(n.found) << report;
    const auto all = long(first.spots.size() + second.spots.size());
    EXPECT_EQ(n.spots, all);
    // Spots of the second lattice that fall on spots of the first are indexed with the first.
    const auto true_second = long(second.spots.size());
    EXPECT_LE(n.indexed, true_second);
    EXPECT_GE(double(n.indexed), 0.85 * double(true_second)) << report;
    const double true_cell[3] = {52.3, 61.7, 73.9};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(n.lengths[i], true_cell[i], 0.004 * true_cell[i]) << report;
    const double true_rotation = rotation_angle(t, turned);
    EXPECT_NEAR(n.rotation, true_rotation, 0.1) << report;
    std::printf(" second lattice: %ld of %ld spots (true %ld), turned %.2f degrees (true %.2f)\n", n.indexed, n.spots,
                true_second, n.rotation, true_rotation);

    // The integration gets the lattice, beside the main lattice of XPARM.QEM.
    const qem::formats::second_lattice_file_result file = qem::formats::read_second_lattice_file("SECOND_LATTICE.QEM");
    ASSERT_TRUE(file) << "SECOND_LATTICE.QEM";
    const qem::formats::geometry_file_result xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm);
    EXPECT_EQ(file.lattice.main_axes, xparm.parameters.cell_axes);
    const auto axes_of = [](const truth& x) {
        qem::toolkit::cell_basis a{};
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t p = 0; p < 3; ++p) a[3 * i + p] = float(x.axes[i][p]);
        return a;
    };
    const qem::toolkit::cell_basis true_main = axes_of(t), true_turned = axes_of(turned);
    // The file's two lattices are the two crystals, whichever the solution took for the main one.
    const auto off = [](const qem::toolkit::cell_basis& a, const qem::toolkit::cell_basis& b) {
        const float angle = qem::indexing::rotation_between_lattices(a, b);
        return angle < 0 ? 180.0f : angle;
    };
    const bool main_first = off(true_main, file.lattice.main_axes) < off(true_turned, file.lattice.main_axes);
    std::printf(" XPARM.QEM holds the %s lattice\n", main_first ? "stronger" : "weaker");
    EXPECT_LT(off(main_first ? true_main : true_turned, file.lattice.main_axes), 0.1f);
    EXPECT_LT(off(main_first ? true_turned : true_main, file.lattice.axes), 0.1f);
}

// One lattice, without and with 15 % false spots (enough to start the search): no second
// lattice is named, and the second lattice of an earlier run goes. The crystal is simulated once.
TEST(VazaduSplitCrystal, OneLatticeStaysSilent)
{
    const qem::testing::temp_dir simulated;
    if (!simulate(simulated, split_crystal_options)) GTEST_SKIP() << "the generator is not built";
    const truth t = read_truth(simulated / "TRUTH.TXT");
    const std::string input = read_text(simulated / "QEM.INP") + "JOB= VAZADU\n";
    for (const double false_fraction : {0.0, 0.15}) {
        qem::testing::temp_dir dir(true);
        dir.write("QEM.INP", input);
        write_spots(spots_of(t, 1.0, false_fraction, 7), derived_spots{});
        const qem::toolkit::cell_basis stale = {40, 0, 0, 0, 50, 0, 0, 0, 60};
        ASSERT_TRUE(qem::formats::write_second_lattice_file("SECOND_LATTICE.QEM", {stale, stale}, "earlier run"));
        const step_run r = run_vazadu();
        const std::string report = read_text(dir / "VAZADU.LP");
        ASSERT_TRUE(r.ok) << report;
        EXPECT_EQ(report.find("SECOND LATTICE"), std::string::npos) << false_fraction << "\n" << report;
        EXPECT_FALSE(std::filesystem::exists(dir / "SECOND_LATTICE.QEM")) << false_fraction;
    }
    // A file of an earlier run that cannot be removed (here a directory that holds a file) is
    // named as such, not as a file that cannot be written.
    qem::testing::temp_dir dir(true);
    dir.write("QEM.INP", input);
    write_spots(spots_of(t, 1.0, 0.0, 7), derived_spots{});
    std::filesystem::create_directories(dir / "SECOND_LATTICE.QEM" / "kept");
    const step_run r = run_vazadu();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, std::vector<std::string>{" !!! ERROR !!! CANNOT REMOVE SECOND_LATTICE.QEM OF AN EARLIER RUN"});
}

// The share judged in the acceptance: that of the spots the second lattice leaves, only where
// the solution indexes more spots than the second lattice, of the leftovers and of all; else the
// share of all, as without one. A second lattice that indexes more of all spots than the
// solution outnumbers it.
TEST(SecondLattice, JudgedShareOfTheSolution)
{
    struct row {
        std::size_t spots, main, second, second_of_all;
        bool explained;
        float judged;
        bool outnumbers;
    };
    const row rows[] = {
        {10000, 5700, 4300, 4400, true, 5700.0f / 5700.0f, false},
        {10000, 4400, 4300, 4350, true, 4400.0f / 5700.0f, false},
        {10000, 3000, 4300, 4300, false, 0.30f, true},  // the solution may be the wrong one of the two
        {10000, 4300, 4300, 4300, false, 0.43f, false},
        // A wrong cell that takes half the spots of a short wedge: the true lattice indexes
        // fewer of the leftovers, but nearly all spots.
        {10000, 4600, 4400, 9600, false, 0.46f, true},
        {10000, 3000, 0, 0, false, 0.30f, false},  // no second lattice
        {0, 0, 0, 0, false, 0.0f, false},
    };
    for (const row& r : rows) {
        const qem::indexing::indexed_shares s{r.spots, r.main, r.second, r.second_of_all};
        EXPECT_EQ(s.second_explained(), r.explained) << r.main << " " << r.second << " " << r.second_of_all;
        EXPECT_FLOAT_EQ(s.judged_fraction(), r.judged) << r.main << " " << r.second << " " << r.second_of_all;
        EXPECT_EQ(s.second_outnumbers(), r.outnumbers) << r.main << " " << r.second_of_all;
    }

    // The error names the counts and the cell to give, in the columns that QEM.INP reads back.
    qem::indexing::second_lattice l;
    l.cell = {50.01f, 50.02f, 80.05f, 90.37f, 89.98f, 90.02f};
    EXPECT_EQ(qem::indexing::format_outnumbering_lattice(l, {1874, 870, 821, 1414}),
              " !!! ERROR !!! A SECOND LATTICE OF ANOTHER CELL INDEXES   1414 OF THE   1874 SPOTS FOR INDEXING,\n"
              " THE SOLUTION    870: THE SOLUTION IS A WRONG CELL. REPEAT THE STEPS FROM \"VAZADU\" ON WITH\n"
              " SPACE_GROUP_NUMBER= 1 AND UNIT_CELL_CONSTANTS=   50.01   50.02   80.05  90.37  89.98  90.02 IN "
              "\"QEM.INP\".\n");
}

// The rotation between two reduced bases of one lattice, whichever reduced vectors each
// measurement took and in whichever order; none between different cells.
TEST(SecondLattice, RotationBetweenLattices)
{
    using qem::indexing::basis_of;
    using qem::indexing::cell_basis;
    using qem::indexing::vec3;
    const vec3 a{52.3f, 0, 0}, b{0, 61.7f, 0}, c{0, 0, 73.9f};
    const auto turn = [](const qem::toolkit::matrix3& r, const vec3& v) { return qem::toolkit::mat_vec(r, v); };
    struct row {
        const char* name;
        double angle;                      // degrees about a skew axis
        std::array<int, 9> second_of_first;  // rows: the second basis in the first's vectors
        double scale;                      // of the second cell
        double expected;                   // < 0: none
    };
    const row rows[] = {
        {"same basis", 5.0, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0, 5.0},
        {"permuted and inverted", 5.0, {0, 1, 0, -1, 0, 0, 0, 0, 1}, 1.0, 5.0},
        {"a symmetry of the cell is no rotation", 3.0, {-1, 0, 0, 0, -1, 0, 0, 0, 1}, 1.0, 3.0},
        {"measured 0.5 % longer", 7.5, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.005, 7.5},
        {"a cell 10 % larger", 5.0, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.1, -1.0},
    };
    const vec3 axis{0.48f, -0.6f, 0.64f};
    for (const row& q : rows) {
        const qem::toolkit::matrix3 r = rotation_about(axis, q.angle / 57.29577951308232);
        std::array<vec3, 3> v{};
        for (int i = 0; i < 3; ++i) {
            vec3 s{0, 0, 0};
            const vec3 f[3] = {a, b, c};
            for (int j = 0; j < 3; ++j)
                s = qem::indexing::add(s, qem::indexing::scaled(f[j], float(q.second_of_first[std::size_t(3 * i + j)])));
            v[std::size_t(i)] = qem::indexing::scaled(turn(r, s), float(q.scale));
        }
        const cell_basis second = basis_of(v[0], v[1], v[2]);
        const float got = qem::indexing::rotation_between_lattices(basis_of(a, b, c), second);
        if (q.expected < 0)
            EXPECT_LT(got, 0) << q.name;
        else
            EXPECT_NEAR(got, q.expected, 0.02) << q.name;
    }
}

}  // namespace
