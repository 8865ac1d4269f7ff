// The VAZADU step end to end on spot lists derived from simulated crystals of known truth:
// the lattice, cell, orientation and beam it recovers, the spots it indexes, the characters it
// marks, a given space group and cell, and the runs that must fail.
#include "formats/geometry_file.hpp"
#include "indexing/tests/vazadu_test_support.hpp"

#include <cstdio>
#include <optional>

#include "tests/support/descriptor_limit.hpp"
#include "toolkit/text.hpp"

namespace {

using namespace qem::indexing::testing;
namespace fs = std::filesystem;

// One simulated crystal and what the step should find for it. The name also becomes the name of
// the test, so it must be unique and may hold only letters, digits, underscores and spaces.
struct crystal_case {
    const char* name;
    const char* options;  // of the data generator
    const char* bravais;  // of the true lattice
    int segments;
};

// Spot lists derived from the truth of the generator; cells, orientations and geometry were
// chosen without reference to the indexing. The last crystal's long axis puts its rows of
// spots about 3 pixels apart, closer than the default SEPMIN= of 7 pixels.
const crystal_case unknown_cases[] = {
    {"orthorhombic P", "seed=11 space_group=19 cell=\"42.6 51.8 63.9 90 90 90\" "
     "misset=\"12 -34 57\" "
     "frames=40 oscillation=0.5",
     "oP", 1},
    {"tetragonal P", "seed=12 space_group=96 cell=\"68.2 68.2 104.5 90 90 90\" "
     "misset=\"-23 41 8\" "
     "frames=60 oscillation=0.25 distance=160 wavelength=0.9792 orgx=240.5 orgy=270.2",
     "tP", 1},
    {"monoclinic C", "seed=13 space_group=5 cell=\"118.4 45.3 61.7 90 104.6 90\" "
     "misset=\"31 -12 66\" "
     "frames=60 oscillation=0.25 beam=\"0.0015 -0.001 1\"",
     "mC", 1},
    {"triclinic", "seed=14 space_group=1 cell=\"38.2 45.7 52.1 78.3 84.5 69.2\" "
     "misset=\"5 17 -29\" "
     "frames=50 oscillation=0.4 rotation_axis=\"1 0.015 -0.01\"",
     "aP", 1},
    {"rhombohedral", "seed=15 space_group=146 cell=\"101.3 101.3 48.7 90 90 120\" "
     "misset=\"-44 9 21\" "
     "frames=60 oscillation=0.25",
     "hR", 1},
    {"cubic I", "seed=16 space_group=199 cell=\"95.4 95.4 95.4 90 90 90\" "
     "misset=\"17 29 -53\" "
     "frames=40 oscillation=0.25 distance=130",
     "cI", 1},
    {"hexagonal", "seed=17 space_group=178 cell=\"74.1 74.1 123.6 90 90 120\" "
     "misset=\"8 -61 14\" "
     "frames=60 oscillation=0.25 distance=180 wavelength=1.2",
     "hP", 1},
    {"orthorhombic F", "seed=18 space_group=22 cell=\"64.0 82.0 98.0 90 90 90\" "
     "misset=\"-9 33 71\" "
     "frames=50 oscillation=0.3",
     "oF", 1},
    {"tetragonal I on two segments", "seed=19 space_group=98 cell=\"61.5 61.5 83.2 90 90 90\" "
     "misset=\"71 -18 -37\" "
     "frames=50 oscillation=0.3 distance=140 segment2=\"300 1.2\" segment2_shift=\"0.6 -0.4 0.2\"",
     "tI", 2},
    {"trigonal with a long axis", "seed=20 space_group=152 cell=\"58 58 150 90 90 120\" "
     "misset=\"23 -41 67\" "
     "frames=40 oscillation=0.1 distance=79 orgx=258.4 orgy=255.1",
     "hP", 1},
};

// A data set of the generator with its spot list written as SPOT.QEM and the step added to
// QEM.INP; false when the generator is not built.
bool prepare(const qem::testing::temp_dir& dir, const std::string& options, int segments, truth& t, derived_spots& d)
{
    // Nothing has been read or written for the test when the generator is absent, so the callers
    // can skip on false. After true, `t` and `d` describe the files in the directory.
    if (!simulate(dir, options)) return false;
    t = read_truth(dir / "TRUTH.TXT");
    // The last two arguments are the fraction of false spots, here 1 %, and the seed; the fixed
    // seed gives the same list on each run.
    d = derive_spots(t, 60.0, 0.15, 0.05, 0.01, 99);
    // The spot list is written by its bare name but read back through `dir`, so `dir` has to be
    // the working directory. The callers create it with `true` for that.
    EXPECT_TRUE(qem::formats::write_spot_file("SPOT.QEM", d.spots, segments, qem::formats::spot_form::found));
    append_text(dir / "QEM.INP", "JOB= VAZADU\n");
    return true;
}

// The message may be empty, and front() of an empty vector is undefined, so this form is used
// wherever a line is wanted for output or comparison.
std::string first_line(const step_run& r) { return r.message.empty() ? std::string() : r.message.front(); }

class VazaduUnknownCell : public ::testing::TestWithParam<crystal_case> {};

TEST_P(VazaduUnknownCell, RecoversLatticeOrientationAndIndices)
{
    const crystal_case& c = GetParam();
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    if (!prepare(dir, c.options, c.segments, t, d)) GTEST_SKIP() << "the data generator is not built";

    const step_run r = run_vazadu();
    const std::string report = read_text(dir / "VAZADU.LP");
    // The report is printed with the failure because the directory is a temporary one.
    ASSERT_TRUE(r.ok) << first_line(r) << "\n" << report;

    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm) << "XPARM.QEM";
    // No cell or space group was given in QEM.INP, so the solution is described in P1 whatever the
    // true symmetry is.
    EXPECT_EQ(xparm.parameters.space_group_number, 1);
    EXPECT_EQ(xparm.parameters.segments.size(), static_cast<std::size_t>(c.segments));
    // A lattice has many bases, and the step may choose other axes than the generator did. The
    // check therefore relates the refined axes to the true ones by a transform, and the errors
    // below are judged after it.
    const solution_check s = check_solution(xparm.parameters, t);
    EXPECT_LT(s.max_transform_error, 0.01) << "the refined axes are not a basis of the true lattice";
    EXPECT_LT(s.cell_length_error, 0.002);
    EXPECT_LT(s.cell_angle_error, 0.1);
    EXPECT_LT(s.orientation_error, 0.05);
    EXPECT_LT(s.beam_error, 0.1);

    // The indices in SPOT.QEM refer to the axes of the solution. The check result `s` is passed
    // along so that they can be compared with the true indices in spite of another choice of axes.
    const indexing_count n = count_correct(read_text(dir / "SPOT.QEM"), d, t, s, c.segments);
    // The fraction is taken of the true spots alone, so the false ones mixed into the list do not
    // lower it.
    EXPECT_GE(static_cast<double>(n.correct), 0.98 * static_cast<double>(n.true_spots));

    // A lattice also fits the types of lower symmetry that it contains, so several characters may
    // be marked. The true type has to be among them, not the only one.
    const std::vector<std::string> marked = marked_bravais_types(report);
    EXPECT_NE(std::find(marked.begin(), marked.end(), c.bravais), marked.end()) << report;

    std::printf(" %s: %zu of %zu true spots indexed correctly, %zu false spots indexed; cell %.5f, angles %.4f deg, "
                "orientation %.4f deg, beam %.3f px\n",
                c.name, n.correct, n.true_spots, n.false_spots_indexed, s.cell_length_error, s.cell_angle_error,
                s.orientation_error, s.beam_error);
}

INSTANTIATE_TEST_SUITE_P(Crystals, VazaduUnknownCell, ::testing::ValuesIn(unknown_cases),
                         [](const ::testing::TestParamInfo<crystal_case>& i) {
                             // GoogleTest accepts only letters, digits and underscores in the name
                             // of a parameter: "cubic I" becomes "cubic_I".
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

// The tests below pick crystals by their position in the table: 0 and 2 here, 3 and 8 directly. A
// new crystal belongs at the end, or these numbers must be changed with it.
const char* const orthorhombic = unknown_cases[0].options;
const char* const monoclinic_c = unknown_cases[2].options;

TEST(VazaduFiles, RewritesSpotListAndWritesGeometryFile)
{
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    if (!prepare(dir, orthorhombic, 1, t, d)) GTEST_SKIP() << "the data generator is not built";
    // Spots weaker than 1 end the list; they are not written again.
    append_text(dir / "SPOT.QEM", " 100.00 100.00 5.00 0. \n 120.00 130.00 6.00 5. \n");

    const step_run r = run_vazadu();
    ASSERT_TRUE(r.ok) << first_line(r);
    const std::string text = read_text(dir / "SPOT.QEM");
    std::istringstream in(text);
    std::string line;
    std::size_t lines = 0;
    // The rewritten file is checked line by line as text first, since reading it back as a spot
    // list would not show its layout.
    while (std::getline(in, line)) {
        ++lines;
        std::istringstream s(line);
        std::vector<double> v;
        double x;
        while (s >> x) v.push_back(x);
        ASSERT_EQ(v.size(), 7u) << line;  // x y z intensity h k l with one segment
        ASSERT_EQ(line.front(), ' ');
        ASSERT_EQ(line.back(), ' ');
    }
    // Neither the line of intensity 0 nor the one of intensity 5 behind it comes back: the reading
    // stops at the first weak spot, even if a stronger one follows.
    EXPECT_EQ(lines, d.spots.size());
    // The frame coordinate comes back from the spindle angle it was turned into.
    qem::formats::spot_list back;
    ASSERT_TRUE(qem::formats::read_spot_file("SPOT.QEM", 1, back));
    ASSERT_EQ(back.size(), d.spots.size());
    // Spots are compared by position, so the step must also keep the order of the list. The
    // tolerance is just over half of 0.01, which lets rounding to two decimals pass.
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_NEAR(back[i].z, d.spots[i].z, 0.0051);

    const std::string xparm = read_text(dir / "XPARM.QEM");
    // rfind with position 0 can match only at the start of the text, so this line has to be the
    // first of the file.
    EXPECT_EQ(xparm.rfind(" XPARM.QEM    VERSION Jan 19, 2025  BUILT=20250327\n", 0), 0u) << xparm.substr(0, 80);
    // No file with ".part" in its name may be left in the directory after a successful run.
    for (const auto& f : fs::directory_iterator(dir.path()))
        EXPECT_EQ(f.path().filename().string().find(".part"), std::string::npos) << f.path();

    // The sweep of 20 degrees has a spindle spread above 5 degrees: the axis is refined.
    const std::string report = read_text(dir / "VAZADU.LP");
    // Spots spread evenly over 40 * 0.5 = 20 degrees have a standard deviation of 20 / sqrt(12) =
    // 5.8 degrees, a little above the limit of 5. A shorter sweep here would soon drop AXIS from
    // this line.
    EXPECT_NE(report.find(" REFINED PARAMETERS:   BEAM ORIENTATION CELL AXIS\n"), std::string::npos);
    EXPECT_NE(report.find(" ***** VAZADU ***** (VERSION Jan 19, 2025  BUILT=20250327)  "), std::string::npos);
    EXPECT_NE(report.find(" SPACE GROUP AND CELL PARAMETERS ARE UNKNOWN\n"), std::string::npos);
    EXPECT_NE(report.find(" cpu time used "), std::string::npos);
    // Half the default SEPMIN= lies above the default window: the window is the given one.
    EXPECT_EQ(report.find("INDEXING WINDOWS ARE CUT"), std::string::npos);
}

// The report without the lines that carry the date and the times.
std::string masked_report(const std::string& text)
{
    std::istringstream in(text);
    std::string line, out;
    // Whole lines are dropped, not just the changing numbers in them, so differences elsewhere in
    // the report still count.
    while (std::getline(in, line))
        if (line.find("***** VAZADU *****") == std::string::npos && line.find(" cpu time used") == std::string::npos &&
            line.find(" elapsed wall-clock time") == std::string::npos)
            out += line + "\n";
    return out;
}

TEST(VazaduFiles, SameFilesOnOneAndOnSeveralThreads)
{
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    if (!prepare(dir, unknown_cases[3].options, 1, t, d)) GTEST_SKIP() << "the data generator is not built";
    ASSERT_TRUE(run_vazadu(1).ok);
    // The results of the first run are kept in memory because the second run writes to the same
    // file names.
    const std::string xparm = read_text(dir / "XPARM.QEM"), spots = read_text(dir / "SPOT.QEM");
    const std::string report = masked_report(read_text(dir / "VAZADU.LP"));
    // The first run has replaced SPOT.QEM by the indexed list. The list of found spots is written
    // again so that both runs start from the same input.
    ASSERT_TRUE(qem::formats::write_spot_file("SPOT.QEM", d.spots, 1, qem::formats::spot_form::found));
    ASSERT_TRUE(run_vazadu(6).ok);
    // The comparison is exact, character by character: the sums in the step must not depend on how
    // the work is divided among the threads.
    EXPECT_EQ(read_text(dir / "XPARM.QEM"), xparm);
    EXPECT_EQ(read_text(dir / "SPOT.QEM"), spots);
    EXPECT_EQ(masked_report(read_text(dir / "VAZADU.LP")), report);
}

TEST(VazaduFiles, NarrowSweepKeepsTheRotationAxis)
{
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    // 40 frames of 0.25 degrees: a spindle spread below 5 degrees.
    if (!prepare(dir, "seed=31 space_group=19 cell=\"52.3 58.1 71.4 90 90 90\" misset=\"-7 22 48\" frames=40 oscillation=0.25 rotation_axis=\"1 0.004 0.002\"", 1, t, d))
        GTEST_SKIP() << "the data generator is not built";
    const step_run r = run_vazadu();
    ASSERT_TRUE(r.ok) << first_line(r);
    const std::string report = read_text(dir / "VAZADU.LP");
    // 40 * 0.25 = 10 degrees give a spread of about 10 / sqrt(12) = 2.9 degrees. The line must end
    // right after CELL; the next check makes sure that no other line of the report names the axis
    // as refined.
    EXPECT_NE(report.find(" REFINED PARAMETERS:   BEAM ORIENTATION CELL\n"), std::string::npos);
    EXPECT_EQ(report.find(" REFINED PARAMETERS:   BEAM ORIENTATION CELL AXIS"), std::string::npos);
    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm);
    // The generator was given the axis as (1, 0.004, 0.002), which is not of unit length, so the
    // expected components are scaled. The tolerance of 1e-6 is far below both of them and would
    // reveal even a slight refinement.
    const double len = std::sqrt(1 + 0.004 * 0.004 + 0.002 * 0.002);
    EXPECT_NEAR(xparm.parameters.rotation_axis[1], 0.004 / len, 1e-6);
    EXPECT_NEAR(xparm.parameters.rotation_axis[2], 0.002 / len, 1e-6);
}

TEST(VazaduGivenCell, CellConstantsImposeSpaceGroupAndSetting)
{
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    if (!prepare(dir, monoclinic_c, 1, t, d)) GTEST_SKIP() << "the data generator is not built";
    // The constants are near the true cell but differ from it by more than the tolerances below:
    // 118.0 is 0.4 from 118.4, while 0.002 * 118.4 allows 0.24. A step that merely passed on the
    // given cell would fail.
    append_text(dir / "QEM.INP", "SPACE_GROUP_NUMBER= 5\nUNIT_CELL_CONSTANTS= 118.0 45.5 61.5 90 104.0 90\n");
    const step_run r = run_vazadu();
    const std::string report = read_text(dir / "VAZADU.LP");
    ASSERT_TRUE(r.ok) << first_line(r) << report;

    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm);
    const qem::toolkit::diffraction_parameters& p = xparm.parameters;
    EXPECT_EQ(p.space_group_number, 5);
    const double true_cell[6] = {118.4, 45.3, 61.7, 90, 104.6, 90};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.cell[i], true_cell[i], 0.002 * true_cell[i]) << i;
    // In a monoclinic cell alpha and gamma are fixed by symmetry, so they must be exactly 90; only
    // beta is refined and gets a tolerance.
    EXPECT_EQ(p.cell[3], 90.0f);
    EXPECT_EQ(p.cell[5], 90.0f);
    EXPECT_NEAR(p.cell[4], true_cell[4], 0.1);

    // The setting is that of the given cell: the true axes up to the twofold about b.
    const solution_check s = check_solution(p, t);
    // A small error shows that the axes span the true lattice; the loop then demands the same
    // setting, with no axis exchanged or combined with another.
    EXPECT_LT(s.max_transform_error, 0.01);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(std::fabs(s.transform[i][j]), i == j ? 1.0 : 0.0) << i << j;
    // The twofold about b reverses a and c and leaves b as it is. The signs of a and c are
    // therefore free above, but b must keep its direction.
    EXPECT_EQ(s.transform[1][1], 1.0);
    EXPECT_LT(s.orientation_error, 0.05);
    const indexing_count n = count_correct(read_text(dir / "SPOT.QEM"), d, t, s);
    EXPECT_GE(static_cast<double>(n.correct), 0.98 * static_cast<double>(n.true_spots));

    // C centring: no indexed spot with h + k odd.
    std::istringstream in(read_text(dir / "SPOT.QEM"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        double x, y, z, i;
        int h, k, l;
        ls >> x >> y >> z >> i >> h >> k >> l;
        // The remainder of a negative odd sum is -1 in C++, so comparing with 0 works for indices
        // of either sign.
        ASSERT_EQ((h + k) % 2, 0) << line;
    }
    // The report holds both solutions: the one in the reduced cell, found without the given
    // constants, and the one in the given space group and cell.
    EXPECT_NE(report.find(" ***** REFINED SOLUTION IN SPACE GROUP P1 (#1) BASED ON THE REDUCED CELL *****"),
              std::string::npos);
    EXPECT_NE(report.find(" ***** REFINED SOLUTION BASED ON GIVEN CELL CONSTANTS AND SPACE GROUP *****"),
              std::string::npos);
    EXPECT_NE(report.find(" ***** INDEXING OF OBSERVED SPOTS IN SPACE GROUP #   5 *****"), std::string::npos);
    EXPECT_EQ(report.find("SOLUTION MAY NOT BE UNIQUE"), std::string::npos);
}

TEST(VazaduGivenCell, BasisVectorsWithoutOrientationRefinementKeepTheGivenOrientation)
{
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    if (!prepare(dir, orthorhombic, 1, t, d)) GTEST_SKIP() << "the data generator is not built";
    char axes[512];
    // snprintf cuts a text that is too long without an error, and the REFINE line at the end would
    // be lost first. The text takes at most about 250 of the 512 characters with these axes; the
    // array must grow if much is added.
    std::snprintf(axes, sizeof axes,
                  "SPACE_GROUP_NUMBER= 19\nUNIT_CELL_CONSTANTS= 42.6 51.8 63.9 90 90 90\n"
                  "UNIT_CELL_A-AXIS= %.6f %.6f %.6f\nUNIT_CELL_B-AXIS= %.6f %.6f %.6f\nUNIT_CELL_C-AXIS= %.6f %.6f %.6f\n"
                  "REFINE(VAZADU)= BEAM CELL\n",
                  t.axes[0][0], t.axes[0][1], t.axes[0][2], t.axes[1][0], t.axes[1][1], t.axes[1][2], t.axes[2][0],
                  t.axes[2][1], t.axes[2][2]);
    append_text(dir / "QEM.INP", axes);
    const step_run r = run_vazadu();
    const std::string report = read_text(dir / "VAZADU.LP");
    ASSERT_TRUE(r.ok) << first_line(r) << report;
    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm);
    EXPECT_EQ(xparm.parameters.space_group_number, 19);
    // Exactly the given axes: no relabelling, and the orientation not refined.
    const solution_check s = check_solution(xparm.parameters, t);
    // With the axes given there is no choice of setting left, so even the signs must agree. In the
    // test with cell constants alone, a and c may be reversed.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(s.transform[i][j], i == j ? 1.0 : 0.0);
    // The limit is 50 times tighter than for a refined orientation, because the directions are
    // passed on from QEM.INP, where they have six decimals. The cell lengths may still change.
    EXPECT_LT(s.orientation_error, 0.001);
    EXPECT_NE(report.find(" UNIT_CELL_A-AXIS="), std::string::npos);
    EXPECT_NE(report.find(" ***** REFINED SOLUTION BASED ON GIVEN BASIS VECTORS AND SPACE GROUP *****"),
              std::string::npos);
}

TEST(VazaduGivenCell, LatticeOfHigherSymmetryWarnsOfOtherSettings)
{
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    if (!prepare(dir, orthorhombic, 1, t, d)) GTEST_SKIP() << "the data generator is not built";
    // P2 on an orthorhombic lattice: the twofold about b is one of three, so a second setting
    // (turned about a) fits as well.
    append_text(dir / "QEM.INP", "SPACE_GROUP_NUMBER= 3\nUNIT_CELL_CONSTANTS= 42.6 51.8 63.9 90 90 90\n");
    const step_run r = run_vazadu();
    ASSERT_TRUE(r.ok) << first_line(r);
    const std::string report = read_text(dir / "VAZADU.LP");
    const std::size_t w = report.find(" !!! WARNING !!! SOLUTION MAY NOT BE UNIQUE.\n");
    ASSERT_NE(w, std::string::npos);
    std::size_t alternatives = 0;
    // The search starts at the warning, so the axes of the solution printed before it are not
    // counted.
    for (std::size_t p = report.find(" UNIT_CELL_A-AXIS=", w); p != std::string::npos;
         p = report.find(" UNIT_CELL_A-AXIS=", p + 1))
        ++alternatives;
    // The lattice is kept by four rotations, the identity and three twofolds, and P2 uses two of
    // them. That leaves 4 / 2 = 2 settings: the solution itself and one alternative.
    EXPECT_EQ(alternatives, 1u);
    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm);
    EXPECT_EQ(xparm.parameters.space_group_number, 3);
}

TEST(VazaduGivenCell, SegmentsAreRefinedWhenAsked)
{
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    // This is the crystal with two segments; the number of segments passed here must agree with
    // its entry in the table.
    if (!prepare(dir, unknown_cases[8].options, 2, t, d)) GTEST_SKIP() << "the data generator is not built";
    append_text(dir / "QEM.INP",
                "SPACE_GROUP_NUMBER= 98\nUNIT_CELL_CONSTANTS= 61.5 61.5 83.2 90 90 90\n"
                "REFINE(VAZADU)= BEAM ORIENTATION CELL AXIS SEGMENT\nDEFAULT_REFINE_SEGMENT= POSITION ORIENTATION\n");
    const step_run r = run_vazadu();
    const std::string report = read_text(dir / "VAZADU.LP");
    ASSERT_TRUE(r.ok) << first_line(r) << report;
    // The segments are reported as refined on a line of their own, apart from the beam,
    // orientation, cell and axis.
    EXPECT_NE(report.find(" REFINED PARAMETERS:   SEGMENT\n"), std::string::npos);
    EXPECT_NE(report.find(" REFINED PARAMETERS FOR SEGMENT #    2 ::  POSITION ORIENTATION\n"), std::string::npos)
        << report;
    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm);
    EXPECT_EQ(xparm.parameters.space_group_number, 98);
    // Moving a segment and moving the beam have similar effects on the spots. The beam must still
    // come out right when both are refined.
    EXPECT_LT(check_solution(xparm.parameters, t).beam_error, 0.1);
}

TEST(VazaduGivenCell, InaccurateCellEndsWithTheAdviceAndNoGeometryFile)
{
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    if (!prepare(dir, orthorhombic, 1, t, d)) GTEST_SKIP() << "the data generator is not built";
    const std::string spots_before = read_text(dir / "SPOT.QEM");
    // About half the true axes: no basis of the observed lattice comes near it.
    append_text(dir / "QEM.INP", "SPACE_GROUP_NUMBER= 19\nUNIT_CELL_CONSTANTS= 20.0 24.0 30.0 90 90 90\n");
    const step_run r = run_vazadu();
    ASSERT_FALSE(r.ok);
    // The failure must come as a result with an exit code, and the whole advice must stand in the
    // report in exactly this wording.
    EXPECT_EQ(r.exit_code, 1);
    const std::string report = read_text(dir / "VAZADU.LP");
    const std::string block =
        "\n !!! ERROR !!! GIVEN CELL CONSTANTS TOO INACCURATE.\n"
        " YOU MAY BE LUCKY TO FIND BETTER CELL PARAMETERS FOR YOUR  BRAVAIS-LATTICE \n"
        " IN THE TABLE PRINTED ABOVE. CHANGE THE CELL CONSTANTS IN \"QEM.INP\"\n"
        " AND REPEAT THE \"VAZADU\"-STEP.\n";
    EXPECT_NE(report.find(block), std::string::npos) << report;
    // The step may write its results only after the given cell has been accepted. The untouched
    // spot list allows it to be repeated with better constants.
    EXPECT_FALSE(fs::exists(dir / "XPARM.QEM"));
    EXPECT_EQ(read_text(dir / "SPOT.QEM"), spots_before);
}

// A spot list made of the first true spots and then random ones, on which the step must give up.
// The true spots come from the derived list, which must hold at least `true_spots` of them.
struct failing_list {
    const char* name;
    std::size_t true_spots;  // the strongest true spots kept
    std::size_t random_spots;
    const char* message;     // expected first line; empty: any error
};

class VazaduFailure : public ::testing::TestWithParam<failing_list> {};

TEST_P(VazaduFailure, EndsWithMessageAndWritesNoGeometryFile)
{
    const failing_list& c = GetParam();
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    if (!prepare(dir, orthorhombic, 1, t, d)) GTEST_SKIP() << "the data generator is not built";
    // An older geometry file is left as it was.
    std::ofstream(dir / "XPARM.QEM") << "old\n";
    qem::formats::spot_list list(d.spots.begin(), d.spots.begin() + static_cast<std::ptrdiff_t>(c.true_spots));
    // The seed is fixed, so the random spots are the same on each run and cannot happen to form a
    // lattice in only some of them.
    noise rnd(5);
    for (std::size_t i = 0; i < c.random_spots; ++i) {
        qem::formats::spot s;
        s.x = static_cast<float>(10 + 490 * rnd.uniform());
        s.y = static_cast<float>(10 + 490 * rnd.uniform());
        s.z = static_cast<float>(40 * rnd.uniform());
        // The intensities fall in steps of 0.1, so 600 spots end at 940.1. They must stay at 1 or
        // above, since a weaker spot would end the list when it is read.
        s.intensity = static_cast<float>(1000 - i * 0.1);
        list.push_back(s);
    }
    ASSERT_TRUE(qem::formats::write_spot_file("SPOT.QEM", list, 1, qem::formats::spot_form::found));
    const std::string spots_before = read_text(dir / "SPOT.QEM");

    const step_run r = run_vazadu();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.exit_code, 1);
    // This has to be an ASSERT: the lines below take the first element of the message.
    ASSERT_FALSE(r.message.empty());
    if (*c.message) {
        EXPECT_EQ(r.message.front(), c.message);
    }
    std::printf(" %s: %s\n", c.name, r.message.front().c_str());
    // This holds for each list, and is the only check of the wording where no message is given in
    // the table.
    EXPECT_EQ(r.message.front().rfind(" !!! ERROR", 0), 0u) << r.message.front();
    const std::string report = read_text(dir / "VAZADU.LP");
    EXPECT_NE(report.find(r.message.front() + "\n"), std::string::npos) << "the message is in VAZADU.LP";
    EXPECT_EQ(read_text(dir / "XPARM.QEM"), "old\n");
    EXPECT_EQ(read_text(dir / "SPOT.QEM"), spots_before);
}

// The first two lists are refused for their number of spots alone. The third has plenty of them,
// so it gets as far as the search for a lattice; its message depends on where that fails and is
// left open.
const failing_list failing_lists[] = {
    {"no_spot", 0, 0, " !!! ERROR !!! INSUFFICIENT NUMBER OF ACCEPTED SPOTS."},
    {"24_spots", 24, 0, " !!! ERROR !!! INSUFFICIENT NUMBER OF ACCEPTED SPOTS."},
    {"no_lattice", 0, 600, ""},
};

INSTANTIATE_TEST_SUITE_P(Lists, VazaduFailure, ::testing::ValuesIn(failing_lists),
                         [](const ::testing::TestParamInfo<failing_list>& i) { return std::string(i.param.name); });

TEST(VazaduStops, MissingSpotList)
{
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    if (!prepare(dir, orthorhombic, 1, t, d)) GTEST_SKIP() << "the data generator is not built";
    // The list is removed after the preparation, so all other input is valid and its absence is
    // the only reason to stop.
    fs::remove(dir / "SPOT.QEM");
    const step_run r = run_vazadu();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(first_line(r), " !!! ERROR !!! CANNOT READ SPOT.QEM");
    EXPECT_FALSE(fs::exists(dir / "XPARM.QEM"));
}

TEST(VazaduStops, RejectedSolutionLeavesBothFilesAndTheAdvice)
{
    qem::testing::temp_dir dir(true);
    truth t;
    derived_spots d;
    if (!prepare(dir, orthorhombic, 1, t, d)) GTEST_SKIP() << "the data generator is not built";
    // Every spot is indexed, but no fraction can exceed a minimum of 1.
    append_text(dir / "QEM.INP", "MINIMUM_FRACTION_OF_INDEXED_SPOTS= 1.0\n");
    const step_run r = run_vazadu();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(first_line(r), " !!! ERROR !!! INSUFFICIENT PERCENTAGE (<100%) OF INDEXED REFLECTIONS");
    // The message is the error line, the advice and an empty line at the end. The length is
    // asserted first because the elements up to 14 are read below.
    ASSERT_GE(r.message.size(), 15u);
    EXPECT_EQ(r.message[1], " AUTOMATIC DATA PROCESSING STOPPED. AS THE CRITERIA FOR A GOOD");
    EXPECT_EQ(r.message[13], " THE \"DATA_RANGE=\" IN FILE \"QEM.INP\" AND START ALL OVER AGAIN.");
    EXPECT_EQ(r.message[14], "");
    // In contrast to the other failures the geometry file is there: the solution was found and
    // written, and only its quality was refused.
    EXPECT_TRUE(qem::formats::read_geometry_file("XPARM.QEM"));
    const std::string report = read_text(dir / "VAZADU.LP");
    // The error has to follow the closing times of the report, so that it is the last thing a
    // reader meets. A missing time line gives npos and fails too.
    EXPECT_LT(report.find(" elapsed wall-clock time"), report.find(" !!! ERROR !!! INSUFFICIENT PERCENTAGE"));
}

// Valid arguments for calling the step directly, without a QEM.INP. The space group and the cell
// are left as they are by default; the cases about the cell set them.
qem::indexing::vazadu_arguments plain_arguments()
{
    qem::indexing::vazadu_arguments a;
    a.version = "Jan 19, 2025  BUILT=20250327            ";
    a.geometry.nx = a.geometry.ny = 512;
    a.geometry.qx = a.geometry.qy = 0.172f;
    a.geometry.orgx = 259.3f;
    a.geometry.orgy = 253.8f;
    a.geometry.distance = 100;
    qem::toolkit::segment_parameters s;
    s.x2 = 512;
    s.y2 = 512;
    a.geometry.segments = {s};
    // One entry for the one segment, of blanks only: no parameter of the segment is asked for.
    a.segment_refine = {std::string(80, ' ')};
    a.geometry.wavelength = 1;
    a.geometry.incident_beam = {0, 0, 1};
    a.geometry.rotation_axis = {1, 0, 0};
    a.geometry.oscillation_range = 0.5f;
    a.spot_ranges = {{1, 40}};
    a.refine = qem::fixed(" BEAM ORIENTATION CELL AXIS", 80);
    a.name_template = qem::fixed("frame_?????.cbf", 512);
    return a;
}

// A fault to be put into the valid arguments, and the error expected for it. The lambdas convert
// to a plain function pointer, which works only as long as they capture nothing.
struct input_fault {
    const char* name;
    void (*apply)(qem::indexing::vazadu_arguments&);
    const char* message;
};

// Each entry spoils one aspect of valid arguments, so the message can be due to nothing else. In
// normal_along_the_y_axis the first two detector axes have the cross product (0, -1, 0), which is
// perpendicular to the beam: the detector plane then runs along the beam.
const input_fault input_faults[] = {
    {"zero_beam", [](auto& a) { a.geometry.incident_beam = {0, 0, 0}; }, " !!! ERROR !!! UNDEFINED INCIDENT BEAM OR ROTATION AXIS."},
    {"zero_wavelength", [](auto& a) { a.geometry.wavelength = 0; }, " !!! ERROR !!! UNDEFINED INCIDENT BEAM OR ROTATION AXIS."},
    {"zero_axis", [](auto& a) { a.geometry.rotation_axis = {0, 0, 0}; }, " !!! ERROR !!! UNDEFINED INCIDENT BEAM OR ROTATION AXIS."},
    {"zero_oscillation", [](auto& a) { a.geometry.oscillation_range = 0; }, " !!! ERROR !!! OSCILLATION RANGE MUST BE POSITIVE"},
    {"zero_pixel", [](auto& a) { a.geometry.qx = 0; }, " !!! ERROR !!! ILLEGAL DETECTOR POSITION OR PIXEL SIZE."},
    {"normal_along_the_y_axis", [](auto& a) { a.geometry.detector_axes = {1, 0, 0, 0, 0, 1, 0, 0, 1}; },
     " !!! ERROR !!! ILLEGAL DETECTOR POSITION OR PIXEL SIZE."},
    {"detector_through_crystal", [](auto& a) { a.geometry.distance = 0; }, " !!! ERROR !!! ILLEGAL DETECTOR POSITION OR PIXEL SIZE."},
    {"cell_breaks_the_system",
     [](auto& a) {
         // Space group 19 is orthorhombic and needs three right angles; beta = 95 contradicts it
         // although the lengths are possible.
         a.geometry.space_group_number = 19;
         a.geometry.cell = {42.6f, 51.8f, 63.9f, 90, 95, 90};
     },
     " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL."},
    {"no_cell",
     [](auto& a) {
         a.geometry.space_group_number = 1;
         a.geometry.cell = {};
     },
     " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL."},
    {"no_such_space_group",
     [](auto& a) {
         // The space groups are numbered from 1 to 230, so 231 is the first number past the end.
         // The cell is a valid one, which leaves the number as the only fault.
         a.geometry.space_group_number = 231;
         a.geometry.cell = {42.6f, 51.8f, 63.9f, 90, 90, 90};
     },
     " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL."},
};

class VazaduInput : public ::testing::TestWithParam<input_fault> {};

TEST_P(VazaduInput, FaultyGeometryOrCellStopsBeforeAnySpotIsRead)
{
    qem::testing::temp_dir dir(true);
    // The directory holds no SPOT.QEM. If the step tried to read the spots first, it would stop
    // with another message than the expected one.
    qem::indexing::vazadu_arguments a = plain_arguments();
    GetParam().apply(a);
    ::testing::internal::CaptureStdout();
    try {
        // The step is called directly here, so that the exception itself can be examined. Coming
        // back from it without one is a failure.
        qem::indexing::vazadu(a);
        ADD_FAILURE() << "no error";
    } catch (const qem::fatal_error& e) {
        // The error is marked as reported because its message has gone out already; the output
        // captured below must contain it.
        EXPECT_TRUE(e.reported());
        EXPECT_EQ(e.exit_code(), 1);
        EXPECT_EQ(e.lines().front(), GetParam().message);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string(GetParam().message) + "\n"), std::string::npos);
    const std::string report = read_text(dir / "VAZADU.LP");
    EXPECT_NE(report.find(" ***** VAZADU ***** (VERSION Jan 19, 2025  BUILT=20250327)  "), std::string::npos);
    // The error is the last line of the report: nothing is computed or printed after the faulty
    // input was noticed.
    EXPECT_TRUE(report.ends_with(std::string(GetParam().message) + "\n")) << report;
    EXPECT_FALSE(fs::exists(dir / "XPARM.QEM"));
}

INSTANTIATE_TEST_SUITE_P(Faults, VazaduInput, ::testing::ValuesIn(input_faults),
                         [](const ::testing::TestParamInfo<input_fault>& i) { return std::string(i.param.name); });

// A process that may open no more files is told so at the report, its first file.
TEST(VazaduStops, NoFreeFileDescriptorEndsAtTheReport)
{
    if (!qem::testing::descriptor_limit_usable) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    qem::testing::temp_dir dir(true);
    const qem::indexing::vazadu_arguments a = plain_arguments();
    // The error is copied out of the handler, so the checks can run after the descriptors are
    // available again and the captured output has been fetched.
    std::optional<qem::fatal_error> error;
    ::testing::internal::CaptureStdout();
    try {
        // The capture of the output opens a file and therefore has to start before this object
        // takes the descriptors. As a local of the try block it is destroyed before the handler
        // runs, which gives them back even when the step throws.
        const qem::testing::no_free_descriptors no_descriptors;
        // If the limit could not be put in place, the step is not run at all; no error is stored
        // then, and the assertion below fails.
        if (no_descriptors.active()) qem::indexing::vazadu(a);
    } catch (const qem::fatal_error& e) {
        error = e;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->reported());
    EXPECT_EQ(error->exit_code(), 1);
    EXPECT_EQ(error->lines().front(), " !!! ERROR !!! CANNOT OPEN PRINTER");
    EXPECT_NE(out.find(" !!! ERROR !!! CANNOT OPEN PRINTER\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "VAZADU.LP"));
}

}  // namespace
