// The VAZADU step on a crystal whose long axis puts its rows of spots about 3 pixels apart,
// closer than the default SEPMIN= of 7 pixels (the default settings are one of the crystals of
// vazadu_test.cpp).
#include "formats/geometry_file.hpp"
#include "indexing/tests/vazadu_test_support.hpp"

#include <cstdio>

namespace {

using namespace qem::indexing::testing;

const char* const long_axis = "seed=20 space_group=152 cell=\"58 58 150 90 90 120\" misset=\"23 -41 67\" "
                              "frames=40 oscillation=0.1 distance=79 orgx=258.4 orgy=255.1";

// A separation below the spacing of the rows, given by the user, finds the lattice; the
// indexing limits then shrink with it, so the rows are indexed rather than rejected as
// overlaps of neighbouring lattice points.
TEST(VazaduLongAxis, GivenSmallSeparationIndexesTheRowsWithoutOverlaps)
{
    qem::testing::temp_dir dir(true);
    if (!simulate(dir, long_axis)) GTEST_SKIP() << "the data generator is not built";
    const truth t = read_truth(dir / "TRUTH.TXT");
    const derived_spots d = derive_spots(t, 60.0, 0.15, 0.05, 0.01, 99);
    ASSERT_TRUE(qem::formats::write_spot_file("SPOT.QEM", d.spots, 1, qem::formats::spot_form::found));
    append_text(dir / "QEM.INP", "JOB= VAZADU\nSEPMIN= 2.0 CLUSTER_RADIUS= 1.0\n");

    const step_run r = run_vazadu();
    const std::string report = read_text(dir / "VAZADU.LP");
    ASSERT_TRUE(r.ok) << (r.message.empty() ? "" : r.message.front()) << "\n" << report;
    EXPECT_EQ(report.find(" ROWS OF SPOTS ABOUT"), std::string::npos) << "given values are not lowered";
    // Half of SEPMIN= 2 is below the default 3 pixels; the angle window shrinks alike (2 * 1/3).
    EXPECT_NE(report.find("\n\n THE INDEXING WINDOWS ARE CUT TO HALF THE SPOT SEPARATION SEPMIN=  2.00 (PIXELS):\n"
                          " MAXIMUM_ERROR_OF_SPOT_POSITION=  1.00 (PIXELS)   INSTEAD OF  3.00\n"
                          " MAXIMUM_ERROR_OF_SPINDLE_POSITION=  0.67 (DEGREES) INSTEAD OF  2.00\n"),
              std::string::npos)
        << report;

    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm);
    const solution_check s = check_solution(xparm.parameters, t);
    EXPECT_LT(s.max_transform_error, 0.01);
    EXPECT_LT(s.cell_length_error, 0.002);
    EXPECT_LT(s.cell_angle_error, 0.1);
    const indexing_count n = count_correct(read_text(dir / "SPOT.QEM"), d, t, s);
    EXPECT_GE(static_cast<double>(n.correct), 0.98 * static_cast<double>(n.true_spots));
    std::printf(" %zu of %zu true spots indexed correctly\n", n.correct, n.true_spots);
}

// A given space group and cell orient the given lattice instead of searching one, but the
// spot separation also bounds the indexing windows: left at its default of 7 pixels it would
// reject most of the rows as overlaps. With SEPMIN= and CLUSTER_RADIUS= not given they follow
// the rows as they do without a cell.
TEST(VazaduLongAxis, GivenSpaceGroupAndCellIndexTheRowsLikeAnUnknownCell)
{
    qem::testing::temp_dir dir(true);
    if (!simulate(dir, long_axis)) GTEST_SKIP() << "the data generator is not built";
    const truth t = read_truth(dir / "TRUTH.TXT");
    const derived_spots d = derive_spots(t, 60.0, 0.15, 0.05, 0.01, 99);
    ASSERT_TRUE(qem::formats::write_spot_file("SPOT.QEM", d.spots, 1, qem::formats::spot_form::found));
    append_text(dir / "QEM.INP", "JOB= VAZADU\nSPACE_GROUP_NUMBER= 152\nUNIT_CELL_CONSTANTS= 58 58 150 90 90 120\n");

    const step_run r = run_vazadu();
    const std::string report = read_text(dir / "VAZADU.LP");
    ASSERT_TRUE(r.ok) << (r.message.empty() ? "" : r.message.front()) << "\n" << report;
    EXPECT_NE(report.find(" ROWS OF SPOTS ABOUT"), std::string::npos) << report;
    EXPECT_NE(report.find(" THE INDEXING WINDOWS ARE CUT TO HALF THE SPOT SEPARATION"), std::string::npos);

    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm);
    EXPECT_EQ(xparm.parameters.space_group_number, 152);
    const solution_check s = check_solution(xparm.parameters, t);
    EXPECT_LT(s.max_transform_error, 0.01);
    EXPECT_LT(s.cell_length_error, 0.002);
    const indexing_count n = count_correct(read_text(dir / "SPOT.QEM"), d, t, s);
    EXPECT_GE(static_cast<double>(n.correct), 0.98 * static_cast<double>(n.true_spots));
    std::printf(" %zu of %zu true spots indexed correctly\n", n.correct, n.true_spots);
}

}  // namespace
