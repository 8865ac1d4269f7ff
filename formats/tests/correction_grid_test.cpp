// The correction grid: its size, the pixel-to-point rule, and the two spatial correction
// tables on disk, including what a failed write leaves behind.
#include "toolkit/atomic_file.hpp"
#include "formats/correction_grid.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "formats/tests/table_file_support.hpp"
#include "frames/cbf_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::formats {
namespace {

namespace fs = std::filesystem;
using testing::read_table;

TEST(CorrectionGrid, SizeFollowsTheDetector)
{
    const struct {
        std::int32_t nx, ny, w, h;
    } cases[] = {
        {2463, 2527, 616, 632},  // a 6M pixel-array detector
        {3, 3, 1, 1},            // pixels 1 to 3 share the only point
        {6, 5, 2, 1},            // pixel 6 opens the second column
        {1, 1, 1, 1},            // (1 - 2) div 4 truncates to 0
        {9, 10, 2, 3},
        {0, 5, 0, 0},            // no detector, no grid
    };
    for (const auto& c : cases) {
        const correction_grid g = make_correction_grid(c.nx, c.ny);
        EXPECT_EQ(g.width, c.w) << c.nx;
        EXPECT_EQ(g.height, c.h) << c.ny;
        EXPECT_EQ(g.size(), static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.h));
    }
}

TEST(CorrectionGrid, EveryPixelFallsInTheCellOfItsPoint)
{
    for (std::int32_t n = 1; n <= 40; ++n) {
        const correction_grid g = make_correction_grid(n, n);
        std::int32_t expected_first = 1;
        for (std::int32_t c = 0; c < g.width; ++c) {
            // The cells cover 1..n without gaps or overlaps, the last one with 1 to 4 pixels
            // (column 0 with up to 5).
            EXPECT_EQ(g.first_x(c), expected_first) << n << " " << c;
            EXPECT_GE(g.last_x(c), g.first_x(c));
            expected_first = g.last_x(c) + 1;
            for (std::int32_t x = g.first_x(c); x <= g.last_x(c); ++x) EXPECT_EQ(g.column_of(x), c);
            EXPECT_EQ(g.first_y(c), g.first_x(c));
            EXPECT_EQ(g.last_y(c), g.last_x(c));
        }
        EXPECT_EQ(expected_first, n + 1) << n;
        const std::int32_t last_cell = g.last_x(g.width - 1) - g.first_x(g.width - 1) + 1;
        EXPECT_LE(last_cell, g.width == 1 ? 5 : 4) << n;
    }
    const correction_grid g = make_correction_grid(6, 7);
    for (std::int32_t x = 1; x <= 5; ++x) EXPECT_EQ(g.column_of(x), 0);
    EXPECT_EQ(g.column_of(6), 1);
    EXPECT_EQ(g.index_of(6, 6), 1u * 2u + 1u);  // row (6-2)/4 = 1, column 1, W = 2
    EXPECT_EQ(g.index_of(1, 1), 0u);
}

spatial_correction_tables numbered_tables(std::int32_t nx, std::int32_t ny, std::int32_t offset)
{
    spatial_correction_tables t = make_zero_tables(make_correction_grid(nx, ny));
    for (std::size_t i = 0; i < t.grid.size(); ++i) {
        t.x[i] = static_cast<std::int32_t>(i) * 7 - 40 + offset;
        t.y[i] = -static_cast<std::int32_t>(i) * 3 + offset;
    }
    t.x[0] = no_valid_correction;
    t.y[0] = no_valid_correction;
    return t;
}

TEST(CorrectionTables, WrittenTablesAreReadBackOnTheirGrid)
{
    qem::testing::temp_dir dir(true);
    const spatial_correction_tables t = numbered_tables(23, 17, 0);  // 6 x 4 points
    ASSERT_EQ(write_correction_tables(t), table_write_failure::none);

    const auto x = read_table("X-CORRECTIONS.cbf");
    ASSERT_EQ(x.status, 0);
    EXPECT_EQ(x.header.nx, 6);
    EXPECT_EQ(x.header.ny, 4);
    EXPECT_EQ(x.values, t.x);

    spatial_correction_tables back;
    std::string failed;
    ASSERT_EQ(read_correction_tables(t.grid, back, &failed), 0);
    EXPECT_EQ(back.x, t.x);
    EXPECT_EQ(back.y, t.y);
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_TRUE(e.path().filename() == "X-CORRECTIONS.cbf" || e.path().filename() == "Y-CORRECTIONS.cbf")
            << e.path();
}

TEST(CorrectionTables, TableOfAnotherDetectorIsRefusedNotReadPartly)
{
    qem::testing::temp_dir dir(true);
    ASSERT_EQ(write_correction_tables(numbered_tables(23, 17, 5)), table_write_failure::none);
    const struct {
        std::int32_t nx, ny;
    } others[] = {{27, 17}, {19, 17}, {23, 21}, {23, 13}};  // one column or row more or fewer
    for (const auto& o : others) {
        const correction_grid g = make_correction_grid(o.nx, o.ny);
        std::vector<std::int32_t> values;
        EXPECT_EQ(read_grid_table("X-CORRECTIONS.cbf", g, values), frames::frame_status::not_this_format)
            << o.nx << " " << o.ny;
        ASSERT_EQ(values.size(), g.size());
        for (std::int32_t v : values) EXPECT_EQ(v, 0);
    }
    spatial_correction_tables back;
    std::string failed;
    fs::remove("Y-CORRECTIONS.cbf");
    EXPECT_EQ(read_correction_tables(make_correction_grid(23, 17), back, &failed), frames::frame_status::unreadable);
    EXPECT_EQ(failed, "Y-CORRECTIONS.cbf");
}

// What stands in the directory after a failed write of a new pair over an old one.
TEST(CorrectionTables, FailedWriteNeverLeavesAMixedPair)
{
    const spatial_correction_tables old_pair = numbered_tables(23, 17, 0);
    const spatial_correction_tables new_pair = numbered_tables(23, 17, 1000);

    {   // The Y table cannot be completed: the old pair stays, no temporary file is left.
        qem::testing::temp_dir dir(true);
        ASSERT_EQ(write_correction_tables(old_pair), table_write_failure::none);
        fs::create_directory(qem::toolkit::temporary_name("Y-CORRECTIONS.cbf"));
        std::ofstream((qem::toolkit::temporary_name("Y-CORRECTIONS.cbf") + "/blocker")) << "x";
        EXPECT_EQ(write_correction_tables(new_pair), table_write_failure::y_table);
        EXPECT_EQ(read_table("X-CORRECTIONS.cbf").values, old_pair.x);
        EXPECT_EQ(read_table("Y-CORRECTIONS.cbf").values, old_pair.y);
        EXPECT_FALSE(fs::exists(qem::toolkit::temporary_name("X-CORRECTIONS.cbf")));
    }
    {   // The X table cannot be completed.
        qem::testing::temp_dir dir(true);
        ASSERT_EQ(write_correction_tables(old_pair), table_write_failure::none);
        fs::create_directory(qem::toolkit::temporary_name("X-CORRECTIONS.cbf"));
        std::ofstream((qem::toolkit::temporary_name("X-CORRECTIONS.cbf") + "/blocker")) << "x";
        EXPECT_EQ(write_correction_tables(new_pair), table_write_failure::x_table);
        EXPECT_EQ(read_table("X-CORRECTIONS.cbf").values, old_pair.x);
        EXPECT_EQ(read_table("Y-CORRECTIONS.cbf").values, old_pair.y);
        EXPECT_FALSE(fs::exists(qem::toolkit::temporary_name("Y-CORRECTIONS.cbf")));
    }
    {   // The final Y name cannot be taken: the new X table is withdrawn again.
        qem::testing::temp_dir dir(true);
        ASSERT_EQ(write_correction_tables(old_pair), table_write_failure::none);
        fs::remove("Y-CORRECTIONS.cbf");
        fs::create_directory("Y-CORRECTIONS.cbf");
        std::ofstream("Y-CORRECTIONS.cbf/blocker") << "x";
        EXPECT_EQ(write_correction_tables(new_pair), table_write_failure::y_table);
        EXPECT_FALSE(fs::exists("X-CORRECTIONS.cbf"));
        EXPECT_FALSE(fs::exists(qem::toolkit::temporary_name("X-CORRECTIONS.cbf")));
        EXPECT_FALSE(fs::exists(qem::toolkit::temporary_name("Y-CORRECTIONS.cbf")));
    }
}

}  // namespace
}  // namespace qem::formats
