// SPOT.QEM: the line forms and what a reader accepts.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/spot_file.hpp"
#include "tests/support/temp_dir.hpp"

using namespace qem::formats;

namespace {

spot make_spot(float x, float y, float z, float i, std::int32_t seg = 1, std::array<std::int32_t, 3> hkl = {})
{
    spot s;
    s.x = x;
    s.y = y;
    s.z = z;
    s.intensity = i;
    s.segment = seg;
    s.hkl = hkl;
    return s;
}

struct line_case {
    spot s;
    std::int32_t segments;
    spot_form form;
    const char* expected;
};

TEST(SpotList, LineForms)
{
    const line_case cases[] = {
        {make_spot(1234.567f, 45.678f, 12.5f, 3456.7f), 1, spot_form::found, " 1234.57 45.68 12.50 3457. "},
        {make_spot(1234.567f, 45.678f, 12.5f, 3456.7f, 3), 2, spot_form::found, " 1234.57 45.68 12.50 3457. 3 "},
        {make_spot(10.0f, 20.0f, 6.5f, 12.0f, 1, {1, -2, 3}), 1, spot_form::indexed, " 10.00 20.00 6.50 12. 1 -2 3 "},
        {make_spot(10.0f, 20.0f, 6.5f, 12.0f, 2, {0, 0, -11}), 4, spot_form::indexed,
         " 10.00 20.00 6.50 12. 2 0 0 -11 "},
        {make_spot(0.004f, -1.005f, 0.0f, 0.4f), 1, spot_form::found, " 0.00 -1.00 0.00 0. "},
        // Values that fill or overflow their fields stay apart.
        {make_spot(1234567.5f, 1234567.5f, 1.0f, 9999999.0f), 1, spot_form::found,
         " 1234567.50 1234567.50 1.00 9999999. "},
        {make_spot(1.0e9f, 2.0f, 3.0f, 4.0f), 1, spot_form::found, " ********** 2.00 3.00 4. "},
    };
    for (const line_case& c : cases) EXPECT_EQ(spot_line(c.s, c.segments, c.form), c.expected);
}

TEST(SpotList, BothFormsReadAlike)
{
    qem::testing::temp_dir dir(true);
    const std::vector<spot> spots = {make_spot(100.25f, 200.5f, 6.5f, 900.0f, 2, {1, 2, 3}),
                                     make_spot(10.0f, 20.0f, 0.75f, 12.0f, 1, {-1, 0, 4})};
    for (const std::int32_t segments : {1, 2})
        for (const spot_form form : {spot_form::found, spot_form::indexed}) {
            ASSERT_TRUE(write_spot_file("SPOT.QEM", spots, segments, form));
            spot_list back;
            ASSERT_TRUE(read_spot_file("SPOT.QEM", segments, back));
            ASSERT_EQ(back.size(), 2u);
            for (std::size_t i = 0; i < 2; ++i) {
                EXPECT_FLOAT_EQ(back[i].x, spots[i].x);
                EXPECT_FLOAT_EQ(back[i].y, spots[i].y);
                EXPECT_FLOAT_EQ(back[i].z, spots[i].z);
                EXPECT_FLOAT_EQ(back[i].intensity, spots[i].intensity);
                EXPECT_EQ(back[i].segment, segments > 1 ? spots[i].segment : 1);
                EXPECT_EQ(back[i].hkl, (std::array<std::int32_t, 3>{}));
            }
        }
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SpotList, ReaderRules)
{
    qem::testing::temp_dir dir(true);
    // Only the first 80 characters count: the intensity 45 is cut to 4 at column 80.
    std::string cut_line = " 5.0 6.0 7.0";
    cut_line += std::string(79 - cut_line.size(), ' ') + "45. 1";
    dir.write("SPOT.QEM", " 1.00 2.00 3.00 40. 1\n"
                          " 1.50 2.50 3.50 30. 7\n"  // a segment the detector does not have: skipped
                          "\n"
                          " 4.00 5.00 6.00 20. 2 1 2 3\n"
                          " 9.00 9.00 9.00 0.5 1\n"  // intensity below 1 ends the list
                          " 8.00 8.00 8.00 50. 1\n");
    spot_list s;
    ASSERT_TRUE(read_spot_file("SPOT.QEM", 2, s));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].segment, 1);
    EXPECT_EQ(s[1].segment, 2);
    EXPECT_FLOAT_EQ(s[1].intensity, 20.0f);
    // With one segment the fifth value is not read: the line of segment 7 counts too.
    ASSERT_TRUE(read_spot_file("SPOT.QEM", 1, s));
    EXPECT_EQ(s.size(), 3u);
    dir.write("CUT.QEM", cut_line + "\n");
    ASSERT_TRUE(read_spot_file("CUT.QEM", 1, s));
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FLOAT_EQ(s[0].intensity, 4.0f);

    dir.write("BAD.QEM", " 1.00 2.00 3.00 40.\n 1.00 x 3.00 40.\n");
    EXPECT_FALSE(read_spot_file("BAD.QEM", 1, s));
    dir.write("SHORT.QEM", " 1.00 2.00 3.00\n");
    EXPECT_FALSE(read_spot_file("SHORT.QEM", 1, s));
    EXPECT_FALSE(read_spot_file("MISSING.QEM", 1, s));
    // Values that are no numbers make the file unreadable, wherever they stand.
    for (const char* line : {" nan 2.00 3.00 40.\n", " 1.00 inf 3.00 40.\n", " 1.00 2.00 -inf 40.\n",
                             " 1.00 2.00 3.00 NaN\n", " 1.00 2.00 3.00 infinity\n"}) {
        dir.write("ODD.QEM", std::string(" 5.00 6.00 7.00 90.\n") + line);
        EXPECT_FALSE(read_spot_file("ODD.QEM", 1, s)) << line;
    }
    // Nor is a FIFO or a device a spot file.
    std::filesystem::create_symlink("/dev/zero", dir / "ZERO.QEM");
    EXPECT_FALSE(read_spot_file("ZERO.QEM", 1, s));
}

}  // namespace
