// The distortion check on spots with a planted discrepancy: the maps show it where spots are,
// nothing elsewhere, the tables take it on except where they have no value, and a missing
// table stops the check after the first map.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "correction/distortion_check.hpp"
#include "correction/observation_records.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_image.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/fp_mode.hpp"

namespace {

namespace qc = qem::correction;

constexpr std::int32_t nx = 200, ny = 120;
constexpr std::int32_t gx = (nx - 2) / 4 + 1, gy = (ny - 2) / 4 + 1;

// Spots on the left half of the detector whose calculated positions lie 0.5 pixel right of
// and 0.3 pixel above the observed ones, a spot below pixel 1 that must count for nothing, and
// a second data set that must not be read.
qc::observation_records planted_observations()
{
    qc::observation_records w;
    const auto spot = [&](float x, float y, float dx, float dy) {
        qc::correct_observation_record r;
        r.h = 1;
        r.sigma = 1;
        r.xobs = x;
        r.yobs = y;
        r.xcal = x + dx;
        r.ycal = y + dy;
        w.push_back(r);
    };
    for (float y = 2.5f; y < float(ny); y += 3.0f)
        for (float x = 2.5f; x < 80.0f; x += 3.0f) spot(x, y, 0.5f, -0.3f);
    spot(0.5f, 60.0f, 500.0f, 500.0f);
    w.push_back(qc::correct_observation_record::end_record());
    spot(150.0f, 60.0f, 50.0f, 50.0f);
    w.push_back(qc::correct_observation_record::end_record());
    return w;
}

std::vector<std::int32_t> read_map(const std::string& name)
{
    qem::frames::data_plugin plugin;
    std::vector<std::int32_t> v;
    EXPECT_EQ(qem::frames::read_table(plugin, 0, name, "SCRATCH.tmp", gx, gy, v), qem::frames::frame_status::ok) << name;
    return v;
}

void write_table(const std::string& name, std::int32_t value)
{
    std::vector<std::int32_t> t(static_cast<std::size_t>(gx * gy), value);
    t[0] = 10000;  // no valid correction at the first point
    ASSERT_EQ(qem::frames::write_cbf_frame(name, {}, t, gx, gy), 0);
}

std::size_t at(std::int32_t i, std::int32_t j) { return static_cast<std::size_t>((j - 1) * gx + (i - 1)); }

TEST(DistortionCheck, TheMapsShowThePlantedDiscrepancy)
{
    const qem::testing::temp_dir dir(true);
    write_table("X-CORRECTIONS.cbf", 20);
    write_table("Y-CORRECTIONS.cbf", -7);
    {
        qem::toolkit::report_sink report("REPORT.LP");
        EXPECT_TRUE(qc::check_geometry_distortion(nx, ny, report, planted_observations()));
    }
    const std::vector<std::int32_t> dx = read_map("DX-CORRECTIONS.cbf"), dy = read_map("DY-CORRECTIONS.cbf");
    const std::vector<std::int32_t> gxm = read_map("GX-CORRECTIONS.cbf"), gym = read_map("GY-CORRECTIONS.cbf");
    ASSERT_EQ(dx.size(), static_cast<std::size_t>(gx * gy));
    // Within the covered half: 0.5 and -0.3 pixel in tenths; points far right saw no spot.
    for (std::int32_t j = 1; j <= gy; ++j) {
        EXPECT_EQ(dx[at(5, j)], 5) << j;
        EXPECT_EQ(dy[at(5, j)], -3) << j;
        EXPECT_EQ(dx[at(gx, j)], 0) << j;
        EXPECT_EQ(gxm[at(gx, j)], 20) << j;
        EXPECT_EQ(gym[at(gx, j)], -7) << j;
    }
    EXPECT_EQ(gxm[at(5, 10)], 25);
    EXPECT_EQ(gym[at(5, 10)], -10);
    // A point without a valid correction keeps its mark.
    EXPECT_EQ(gxm[0], 10000);
    EXPECT_EQ(gym[0], 10000);
    EXPECT_FALSE(std::filesystem::exists("GEOCHECK.tmp"));
    const std::string report = dir.read("REPORT.LP");
    EXPECT_NE(report.find("      MEAN DISCREPANCIES BETWEEN OBSERVED AND CALCULATED SPOT LOCATIONS\n"), std::string::npos);
    EXPECT_EQ(report.find("!!! ERROR"), std::string::npos) << report;
}

// Observed positions far beyond the detector (the largest 32-bit integer, 1e30, no number)
// add to no point of the maps, and cost neither an integer overflow nor, with the run's
// floating-point traps on, an overflow of their weights.
TEST(DistortionCheck, SpotsFarOffTheGridCountForNothing)
{
    const qem::testing::temp_dir dir(true);
    qc::observation_records w;
    {
        const auto spot = [&](float x, float y) {
            qc::correct_observation_record r;
            r.h = 1;
            r.sigma = 1;
            r.xobs = x;
            r.yobs = y;
            r.xcal = x + 0.5f;
            r.ycal = y;
            w.push_back(r);
        };
        spot(40.5f, 60.5f);
        for (const float far : {2147483647.0f, 1e30f, std::numeric_limits<float>::quiet_NaN(), 4.0f * gx + 25})
            for (const float y : {60.5f, far}) spot(far, y), spot(y, far);
        w.push_back(qc::correct_observation_record::end_record());
    }
    write_table("X-CORRECTIONS.cbf", 20);
    write_table("Y-CORRECTIONS.cbf", -7);
    qem::toolkit::set_processing_fp_mode();
    {
        qem::toolkit::report_sink report("REPORT.LP");
        EXPECT_TRUE(qc::check_geometry_distortion(nx, ny, report, w));
    }
    const std::vector<std::int32_t> dx = read_map("DX-CORRECTIONS.cbf"), dy = read_map("DY-CORRECTIONS.cbf");
    ASSERT_EQ(dx.size(), static_cast<std::size_t>(gx * gy));
    // The one spot on the detector: 0.5 pixel in x around its point, nothing elsewhere.
    EXPECT_EQ(dx[at(10, 15)], 5);
    for (std::size_t i = 0; i < dx.size(); ++i) {
        EXPECT_EQ(dy[i], 0) << i;
        EXPECT_TRUE(dx[i] == 0 || dx[i] == 5) << i;
    }
    EXPECT_EQ(dx[at(gx, gy)], 0);
}

TEST(DistortionCheck, AMissingTableStopsTheCheckAfterTheFirstMap)
{
    const qem::testing::temp_dir dir(true);
    // Maps of an earlier run must not pass for this run's.
    dir.write("GY-CORRECTIONS.cbf", "old");
    {
        qem::toolkit::report_sink report("REPORT.LP");
        EXPECT_FALSE(qc::check_geometry_distortion(nx, ny, report, planted_observations()));
    }
    EXPECT_TRUE(std::filesystem::exists("DX-CORRECTIONS.cbf"));
    for (const char* name : {"DY-CORRECTIONS.cbf", "GX-CORRECTIONS.cbf", "GY-CORRECTIONS.cbf", "GEOCHECK.tmp"})
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
    const std::string report = dir.read("REPORT.LP");
    EXPECT_NE(report.find("\n !!! WARNING !!! CANNOT READ X-CORRECTIONS.cbf\n"
                          "                 UNABLE TO CARRY OUT DIAGNOSTICS OF GEOMETRICAL DISTORTIONS\n"
                          "                 OF THE DETECTOR. QEM WILL CONTINUE.\n"),
              std::string::npos)
        << report;
}

}  // namespace
