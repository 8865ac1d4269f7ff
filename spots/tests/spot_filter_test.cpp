// The final selection and correction of the measured spots.
#include <gtest/gtest.h>

#include <filesystem>

#include "spots/spot_filter.hpp"
#include "spots/tests/spots_test_support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace qem::spots;
using qem::spots::testing::read_lines;
using qem::spots::testing::table_set;

namespace {

measured_spot ms(float x, float y, float frame, float intensity) { return {x, y, frame, intensity}; }

TEST(SpotFilter, SelectionAndCorrection)
{
    qem::testing::temp_dir dir(true);
    table_set t(40, 30);
    // Grid point of pixel (20, 10): x correction +1.5 pixels, y correction -0.3.
    const std::int32_t gw = qem::pixels::grid_extent(40);
    t.xcorr[static_cast<std::size_t>(qem::pixels::grid_point(20, 10, gw))] = 15;
    t.ycorr[static_cast<std::size_t>(qem::pixels::grid_point(20, 10, gw))] = -3;
    t.bkginit[static_cast<std::size_t>((15 - 1) * 40 + 30 - 1)] = -1;  // (30, 15) untrusted
    t.xcorr[static_cast<std::size_t>(qem::pixels::grid_point(10, 25, gw))] = invalid_correction;
    t.write();
    const std::vector<qem::pixels::segment_window> seg = {{1, 40, 1, 30}};
    const std::vector<measured_spot> spots = {
        ms(20.2f, 9.6f, 7.0f, 1000.0f),  // corrected; rounded centre (20, 10)
        ms(30.4f, 15.4f, 2.0f, 900.0f),  // on an untrusted pixel
        ms(2.4f, 10.0f, 2.0f, 800.0f),   // rounded to column 2: in the segment's border
        ms(3.0f, 10.0f, 2.0f, 750.0f),   // column 3: inside
        ms(10.0f, 25.0f, 4.0f, 700.0f),  // no valid correction; the median, so 70 is the cut
        ms(11.0f, 11.0f, 4.0f, 100.0f), ms(12.0f, 12.0f, 4.0f, 70.0f),  // exactly at the cut: kept
        ms(13.0f, 13.0f, 4.0f, 69.9f),                                  // below: the list ends here
        ms(14.0f, 14.0f, 4.0f, 69.9f),
    };
    ASSERT_EQ(filter(40, 30, seg, spots), 4);
    const auto lines = read_lines("SPOT.QEM");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], " 21.70 9.30 6.50 1000. ");
    EXPECT_EQ(lines[1], " 3.00 10.00 1.50 750. ");
    EXPECT_EQ(lines[2], " 11.00 11.00 3.50 100. ");
    EXPECT_EQ(lines[3], " 12.00 12.00 3.50 70. ");
}

TEST(SpotFilter, SegmentsAndOneSpot)
{
    qem::testing::temp_dir dir(true);
    table_set(40, 30).write();
    // Two segments: the spot's segment is written; the later segment wins where they overlap.
    const std::vector<qem::pixels::segment_window> seg = {{1, 20, 1, 30}, {15, 40, 1, 30}};
    const std::vector<measured_spot> spots = {ms(10.0f, 10.0f, 1.0f, 50.0f), ms(17.0f, 10.0f, 1.0f, 40.0f),
                                              ms(19.0f, 10.0f, 1.0f, 30.0f), ms(39.0f, 10.0f, 1.0f, 30.0f)};
    ASSERT_EQ(filter(40, 30, seg, spots), 3);
    const auto lines = read_lines("SPOT.QEM");
    EXPECT_EQ(lines[0], " 10.00 10.00 0.50 50. 1 ");
    EXPECT_EQ(lines[1], " 17.00 10.00 0.50 40. 2 ");
    EXPECT_EQ(lines[2], " 19.00 10.00 0.50 30. 2 ");
    // A single spot sets its own cut and is written.
    ASSERT_EQ(filter(40, 30, seg, std::vector<measured_spot>{ms(10.0f, 10.0f, 3.0f, 5.0f)}), 1);
}

TEST(SpotFilter, UnusableTables)
{
    qem::testing::temp_dir dir(true);
    const std::vector<qem::pixels::segment_window> seg = {{1, 40, 1, 30}};
    const std::vector<measured_spot> spots = {ms(10.0f, 10.0f, 1.0f, 50.0f)};
    EXPECT_EQ(filter(40, 30, seg, spots), -2);  // nothing there
    table_set(40, 30).write();
    std::filesystem::remove("BKGINIT.cbf");
    EXPECT_EQ(filter(40, 30, seg, spots), -3);
    table_set(44, 30).write();  // correction tables of another grid
    table_set t(40, 30);
    ASSERT_EQ(qem::frames::write_cbf_frame("BKGINIT.cbf", {}, t.bkginit, 40, 30), 0);
    EXPECT_EQ(filter(40, 30, seg, spots), -2);
    table_set(40, 30).write();
    ASSERT_EQ(qem::frames::write_cbf_frame("BKGINIT.cbf", {}, std::vector<std::int32_t>(41 * 30, 0), 41, 30), 0);
    EXPECT_EQ(filter(40, 30, seg, spots), -3);
    EXPECT_FALSE(qem::spots::testing::file_exists("SPOT.QEM"));
}

}  // namespace
