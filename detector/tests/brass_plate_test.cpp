// The brass-plate calibration: its pieces on planted spots, the whole method on synthetic
// plate images of known grids, and a failed calibration through qem_par.
#include "detector/brass_plate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "detector/brass_plate_fit.hpp"
#include "detector/brass_plate_search.hpp"
#include "detector/rirera.hpp"
#include "detector/tests/brass_plate_test_support.hpp"
#include "detector/tests/rirera_test_support.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::detector {
namespace {

namespace fs = std::filesystem;
using testing::contains_line;
using testing::expect_fatal;
using testing::lines_of_file;
using testing::plate_grid;
using testing::read_table;
using testing::stdout_of;

TEST(BrassPlateSearch, PeakSearchEdgesAndMerging)
{
    const peak_search_parameters box{10, 3.0f, 5, 4, 4, 0};
    // Too small for the box, or no room in the list: unusable.
    EXPECT_EQ(find_image_peaks(box, std::vector<std::int32_t>(64, 0), 8, 8, 1).count, -1);
    peak_search_parameters none = box;
    none.capacity = 0;
    EXPECT_EQ(find_image_peaks(none, std::vector<std::int32_t>(400, 0), 20, 20, 1).count, -1);
    EXPECT_EQ(find_image_peaks(box, std::vector<std::int32_t>(400, 0), 20, 20, 1).count, 0);

    // Two equal maxima side by side both pass the peak test; the merge keeps one, at their
    // common centroid. A weaker peak farther off stays.
    std::vector<std::int32_t> image(30 * 20, 0);
    const auto at = [&](int x, int y) -> std::int32_t& { return image[static_cast<std::size_t>((y - 1) * 30 + x - 1)]; };
    at(10, 10) = at(11, 10) = 105;
    at(22, 12) = 25;
    const peak_list p = find_image_peaks(box, image, 30, 20, 1);
    ASSERT_EQ(p.count, 2);
    EXPECT_FLOAT_EQ(p.positions[0][0], 10.5f);
    EXPECT_FLOAT_EQ(p.positions[0][1], 10.0f);
    EXPECT_FLOAT_EQ(p.weights[0], 200.0f);
    EXPECT_FLOAT_EQ(p.positions[1][0], 22.0f);
    EXPECT_FLOAT_EQ(p.weights[1], 20.0f);

    // A full list keeps the strongest candidates, strongest first.
    peak_search_parameters two = box;
    two.capacity = 2;
    two.distance = 0.0f;
    at(5, 15) = 300;  // found last, it displaces one of the two
    const peak_list q = find_image_peaks(two, image, 30, 20, 1);
    ASSERT_EQ(q.count, 2);
    EXPECT_FLOAT_EQ(q.weights[0], 295.0f);
    EXPECT_FLOAT_EQ(q.positions[0][0], 5.0f);
    EXPECT_FLOAT_EQ(q.weights[1], 200.0f);
}

TEST(BrassPlateSearch, IndexingAlongTheSpanningTree)
{
    // A turned, slightly wide grid with a gap; the root (last spot) gets (2, -1).
    const float h = 10.0f, t = 0.05f;
    std::vector<spot_position> rel;
    std::vector<std::array<std::int32_t, 2>> expected;
    for (int j = -2; j <= 2; ++j)
        for (int i = -3; i <= 3; ++i) {
            if (i == 1 && j == 0) continue;
            const float x = 1.02f * h * (i * std::cos(t) - j * std::sin(t)), y = 1.02f * h * (i * std::sin(t) + j * std::cos(t));
            rel.push_back({x, y, 1.0f});
            expected.push_back({i + 2, j - 1});
        }
    std::swap(rel[17], rel.back());  // spot (0, 0) is the root
    std::swap(expected[17], expected.back());
    ASSERT_EQ(expected.back(), (std::array<std::int32_t, 2>{2, -1}));
    const grid_indexing g = index_hole_grid(rel, {1 / h, 0, 0, 1 / h}, 0.1f, 1, 2, -1);
    ASSERT_EQ(g.status, 0);
    for (std::size_t k = 0; k < rel.size(); ++k) EXPECT_EQ((std::array<std::int32_t, 2>{g.i[k], g.j[k]}), expected[k]) << k;
    EXPECT_EQ(g.node.back(), static_cast<std::int32_t>(rel.size() - 1));
    EXPECT_EQ(g.parent.back(), -1);

    EXPECT_EQ(index_hole_grid(std::vector<spot_position>(1), {1, 0, 0, 1}, 0.1f, 1, 0, 0).status, -1);
}

TEST(BrassPlateSearch, DuplicateCells)
{
    const std::vector<std::int32_t> i = {0, 1, 0, 1, 0}, j = {5, 5, 5, 6, 5};
    const std::vector<float> w = {3, 1, 4, 2, 4};
    index_cells cells;
    ASSERT_TRUE(assign_index_cells(i, j, w, 4, cells));
    EXPECT_EQ(cells.duplicates, 2);  // the heavier of (0, 5) stays, the earlier on equal weights
    EXPECT_EQ(cells.spot, (std::vector<std::int32_t>{2, 1, -1, 3}));
    // Indices so scattered that their cells would not fit the limit.
    EXPECT_FALSE(assign_index_cells(std::vector<std::int32_t>{0, 100000}, std::vector<std::int32_t>{0, 100000}, w, 1 << 20,
                                    cells));
    EXPECT_FALSE(assign_index_cells(std::vector<std::int32_t>{-2147483647, 2147483647}, std::vector<std::int32_t>{0, 0}, w,
                                    1 << 20, cells));
}

TEST(BrassPlateFit, DistortionSearch)
{
    // A square lattice distorted by c about the origin is straightened by e near -c.
    const float h = 12.0f, c = 4e-7f;
    std::vector<spot_position> rel;
    float r2 = 0;
    for (int j = -12; j <= 12; ++j)
        for (int i = -12; i <= 12; ++i) {
            const float x = i * h, y = j * h, u = 1 + c * (x * x + y * y);
            rel.push_back({x * u, y * u, 1});
            r2 = std::max(r2, rel.back()[0] * rel.back()[0] + rel.back()[1] * rel.back()[1]);
        }
    const float e = fit_grid_distortion(h, rel);
    EXPECT_NEAR(e, -c, 1.0f / (200 * r2));

    // Positions of which no two are within 3h along both axes: nothing to judge, e stays 0
    // and the positions as they are.
    std::vector<spot_position> far = {{0, 0, 1}, {100, 0, 1}, {0, 100, 1}, {-100, -100, 1}};
    const std::vector<spot_position> before = far;
    EXPECT_EQ(fit_grid_distortion(10.0f, far), 0.0f);
    EXPECT_EQ(far, before);
    EXPECT_EQ(fit_grid_distortion(0.0f, far), 0.0f);
}

TEST(BrassPlateFit, GridFitAndItsFailures)
{
    // Spots on a grid turned by 3 degrees, 1.05 h apart, shifted by (0.4, -0.2).
    const float h = 20.0f, orgx = 100.0f, orgy = 80.0f;
    const double t = 3.0 / 57.29578, step = 1.05 * h;
    std::vector<accepted_spot> spots;
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) {
            const double x = orgx + 0.4 + step * (i * std::cos(t) - j * std::sin(t));
            const double y = orgy - 0.2 + step * (i * std::sin(t) + j * std::cos(t));
            spots.push_back({i, j, static_cast<std::int32_t>(std::lround(10 * x)), static_cast<std::int32_t>(std::lround(10 * y)), 1});
        }
    const grid_fit fit = fit_hole_grid(spots, orgx, orgy, h);
    EXPECT_NEAR(fit.lattice, step, 0.02);  // from positions in tenths of a pixel
    EXPECT_NEAR(fit.rotation, 3.0, 0.01);
    EXPECT_EQ(fit.parabolic, 0.0f);
    ASSERT_EQ(fit.ideal.size(), spots.size());
    // The fitted grid brought to h about the origin: the corrections grow with the distance.
    const std::size_t corner = 0;  // (-2, -2)
    EXPECT_NEAR(fit.ideal[corner][0] - orgx, (0.4 + step * (-2 * std::cos(t) + 2 * std::sin(t))) / 1.05, 0.03);
    EXPECT_NEAR(fit.corrections[corner][0], fit.ideal[corner][0] - spots[corner].ix / 10.0f, 1e-4);
    EXPECT_GT(fit.rms, 1.0f);

    // No spot, every spot at the origin, or spots that all coincide: no grid.
    EXPECT_EQ(fit_hole_grid({}, orgx, orgy, h).rms, -1.0f);
    const std::vector<accepted_spot> at_origin = {{0, 0, 1000, 800, 1}, {1, 0, 1000, 800, 1}};
    EXPECT_EQ(fit_hole_grid(at_origin, orgx, orgy, h).rms, -1.0f);
    const std::vector<accepted_spot> together = {{0, 0, 1205, 905, 1}, {1, 0, 1205, 905, 1}, {0, 1, 1205, 905, 1}};
    EXPECT_EQ(fit_hole_grid(together, orgx, orgy, h).rms, -1.0f);
}

TEST(BrassPlateFit, InterpolationWeightsAndUnsupportedPoints)
{
    const formats::correction_grid grid = formats::make_correction_grid(60, 60);  // 15 x 15 points
    // One spot at pixel (8, 8), the position of point (2, 2) counted from 1.
    const std::vector<accepted_spot> spots = {{0, 0, 80, 80, 1}};
    const std::vector<pixel_pair> corrections = {{1.0f, -0.5f}};
    const interpolated_corrections c = interpolate_corrections(grid, spots, corrections, 4.0f);  // reach 2 points
    EXPECT_EQ(c.invalid, 15 * 15 - 16);  // points 1 .. 4 along each axis are reached
    EXPECT_EQ(c.values[1 * 15 + 1], (pixel_pair{1.0f, -0.5f}));
    EXPECT_EQ(c.values[4 * 15 + 4], (pixel_pair{unsupported_correction, unsupported_correction}));
    const formats::spatial_correction_tables t = correction_tables_of(c);
    EXPECT_EQ(t.x[0], 10);
    EXPECT_EQ(t.y[0], -5);
    EXPECT_EQ(t.x[4 * 15 + 4], formats::no_valid_correction);
    EXPECT_EQ(t.y[4 * 15 + 4], formats::no_valid_correction);
    EXPECT_EQ(table_point_of(grid, spots[0]), 15u + 1u);
}

// The whole method through the RIRERA step, in a temporary working directory.
class BrassPlateRun : public ::testing::Test {
protected:
    qem::testing::temp_dir dir{true};
    frames::data_plugin plugin;

    static rirera_arguments arguments(const plate_grid& g)
    {
        rirera_arguments a;
        a.version = "Jan 19, 2025  BUILT=20250327";
        a.detector = "SIEMENS";
        a.geometry.nx = g.nx;
        a.geometry.ny = g.ny;
        a.geometry.qx = a.geometry.qy = 0.1f;
        a.geometry.orgx = g.orgx;
        a.geometry.orgy = g.orgy;
        a.hole_spacing = g.spacing;
        a.mxhole = 5000;
        a.mnhole = 50;
        a.brass_plate_image = "plate.cbf CBF";
        return a;
    }
    std::string run(const plate_grid& g)
    {
        EXPECT_EQ(frames::write_cbf_frame("plate.cbf", {}, testing::plate_image(g), g.nx, g.ny), 0);
        return stdout_of([&] { rirera(arguments(g), plugin); });
    }
};

TEST_F(BrassPlateRun, KnownGridsAreRecovered)
{
    const struct {
        const char* what;
        float factor, rotation, parabolic;
        const char* rotation_line;
        const char* factor_line;
        double tolerance;  // pixels, between the tables and the true corrections
    } cases[] = {
        {"perfect grid", 1.0f, 0.0f, 0.0f, " THE BRASS PLATE IS FOUND ROTATED BY    0.00 DEGREES ABOUT THE",
         "       SIZES (QX=  ,QY= ) WERE MULTIPLIED BY     1.0000", 0.0},
        {"turned and wide", 1.01f, 2.0f, 0.0f, " THE BRASS PLATE IS FOUND ROTATED BY    2.00 DEGREES ABOUT THE",
         "       SIZES (QX=  ,QY= ) WERE MULTIPLIED BY     0.9901", 0.1},
        {"parabolic", 1.0f, 0.0f, 1e-7f, " THE BRASS PLATE IS FOUND ROTATED BY    0.00 DEGREES ABOUT THE", nullptr, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plate_grid g;
        g.factor = c.factor;
        g.rotation = c.rotation;
        g.parabolic = c.parabolic;
        const std::string out = run(g);
        const auto lp = lines_of_file("RIRERA.LP");
        EXPECT_TRUE(contains_line(lp, c.rotation_line));
        if (c.factor_line) {
            EXPECT_TRUE(contains_line(lp, c.factor_line));
        }
        EXPECT_TRUE(contains_line(lp, " NUMBER OF DUPLICATE SPOTS REMOVED           0"));
        EXPECT_TRUE(fs::exists(frame_image_name));
        EXPECT_FALSE(fs::exists("RIRERA.tmp"));

        const auto x = read_table("X-CORRECTIONS.cbf"), y = read_table("Y-CORRECTIONS.cbf");
        ASSERT_EQ(x.status, 0);
        ASSERT_EQ(y.status, 0);
        const formats::correction_grid grid = formats::make_correction_grid(g.nx, g.ny);
        ASSERT_EQ(x.values.size(), grid.size());
        double worst = 0, largest = 0, sum2 = 0;
        std::size_t valid = 0, compared = 0;
        for (std::int32_t r = 1; r <= grid.height; ++r)
            for (std::int32_t col = 1; col <= grid.width; ++col) {
                const std::size_t k = static_cast<std::size_t>(r - 1) * grid.width + (col - 1);
                if (x.values[k] == formats::no_valid_correction) {
                    EXPECT_EQ(y.values[k], formats::no_valid_correction);
                    continue;
                }
                ++valid;
                if (c.tolerance == 0.0) {
                    EXPECT_EQ(x.values[k], 0);
                    EXPECT_EQ(y.values[k], 0);
                    continue;
                }
                // Away from the outermost holes, where the corrections of one side only meet.
                const double px = 4.0 * col, py = 4.0 * r, margin = 2.0 * g.spacing;
                if (px < margin || py < margin || px > g.nx - margin || py > g.ny - margin) continue;
                const auto truth = testing::true_correction(g, px, py);
                const double dx = x.values[k] / 10.0 - truth[0], dy = y.values[k] / 10.0 - truth[1];
                worst = std::max({worst, std::fabs(dx), std::fabs(dy)});
                sum2 += dx * dx + dy * dy;
                largest = std::max({largest, std::fabs(truth[0]), std::fabs(truth[1])});
                ++compared;
            }
        EXPECT_GT(valid, grid.size() * 9 / 10);
        if (c.tolerance > 0) {
            EXPECT_GT(compared, valid / 2);
            EXPECT_LE(worst, c.tolerance);
            // Mostly the rounding of the tables to tenths of a pixel.
            EXPECT_LE(std::sqrt(sum2 / (2.0 * static_cast<double>(compared))), 0.05);
            EXPECT_GT(largest, 1.5);  // the corrections that were recovered are not small
        } else {
            EXPECT_TRUE(contains_line(lp, " INITIAL VALUE OF PARABOLIC CORRECTION      0.0000E+00"));
            EXPECT_TRUE(contains_line(lp, " RMS BETWEEN FITTED AND OBSERVED SPATIAL CORRECTIONS    0.00"));
        }
        EXPECT_FALSE(out.empty());
    }
}

TEST_F(BrassPlateRun, SpacingThatIsNotPositiveEndsBeforeTheImageIsRead)
{
    plate_grid g;
    rirera_arguments a = arguments(g);
    a.hole_spacing = 0.0f;  // HOLE_DISTANCE= 0, or QX= 0
    auto end = expect_fatal([&] { rirera(a, plugin); });
    EXPECT_EQ(end.message, "  !!! ERROR !!! ILLEGAL HOLE_DISTANCE= OR QX=");
    EXPECT_EQ(lines_of_file("RIRERA.LP").back(), end.message);
    a = arguments(g);
    a.geometry.qx = -0.1f;
    a.hole_spacing = 20.0f;  // both negative
    end = expect_fatal([&] { rirera(a, plugin); });
    EXPECT_EQ(end.message, "  !!! ERROR !!! ILLEGAL HOLE_DISTANCE= OR QX=");
    EXPECT_FALSE(fs::exists("X-CORRECTIONS.cbf"));
}

TEST_F(BrassPlateRun, TooFewSpots)
{
    plate_grid g;
    rirera_arguments a = arguments(g);
    a.mnhole = 1000;  // the 512 x 512 plate shows 625 holes
    ASSERT_EQ(frames::write_cbf_frame("plate.cbf", {}, testing::plate_image(g), g.nx, g.ny), 0);
    const auto end = expect_fatal([&] { rirera(a, plugin); });
    EXPECT_EQ(end.message, "  !!! ERROR !!! INSUFFICIENT NUMBER OF CALIBRATION SPOTS");
    EXPECT_TRUE(contains_line(lines_of_file("RIRERA.LP"), " NUMBER OF CALIBRATION SPOTS FOUND          625"));
}

// A plate whose holes are jittered too much for smooth corrections, through qem_par: the run
// ends with status 1 and leaves the earlier tables as they were.
TEST(BrassPlateProgram, InaccurateCalibrationKeepsTheEarlierTables)
{
    qem::testing::temp_dir dir;
    plate_grid g;
    g.jitter = 5.0f;
    const std::vector<std::int32_t> image = testing::plate_image(g);
    ASSERT_EQ(frames::write_cbf_frame((dir / "plate.cbf").string(), {}, image, g.nx, g.ny), 0);
    const formats::correction_grid grid = formats::make_correction_grid(g.nx, g.ny);
    std::vector<std::int32_t> old_x(grid.size()), old_y(grid.size());
    for (std::size_t k = 0; k < grid.size(); ++k) {
        old_x[k] = static_cast<std::int32_t>(k % 7) - 3;
        old_y[k] = static_cast<std::int32_t>(k % 5);
    }
    ASSERT_EQ(frames::write_cbf_frame((dir / "X-CORRECTIONS.cbf").string(), {}, old_x, grid.width, grid.height), 0);
    ASSERT_EQ(frames::write_cbf_frame((dir / "Y-CORRECTIONS.cbf").string(), {}, old_y, grid.width, grid.height), 0);
    const std::string x_before = dir.read("X-CORRECTIONS.cbf"), y_before = dir.read("Y-CORRECTIONS.cbf");
    dir.write("QEM.INP",
              "JOB= RIRERA\n"
              "NAME_TEMPLATE_OF_DATA_FRAMES= x_?????.cbf DATA_RANGE= 1 10 OSCILLATION_RANGE= 0.1\n"
              "OVERLOAD= 65000 X-RAY_WAVELENGTH= 1.0 DETECTOR= SIEMENS\n"
              "NX= 512 NY= 512 QX= 0.1 QY= 0.1 ORGX= 256 ORGY= 256 DETECTOR_DISTANCE= 100\n"
              "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n"
              "HOLE_DISTANCE= 2.0 MXHOLE= 5000 MNHOLE= 100 BRASS_PLATE_IMAGE= plate.cbf\n");

    const qem::testing::run_result r = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("  !!! ERROR !!! CORRECTION TABLE IS INACCURATE"), std::string::npos) << r.output;
    const auto lp = lines_of_file((dir / "RIRERA.LP").string());
    ASSERT_FALSE(lp.empty());
    EXPECT_EQ(lp.back(), "  !!! ERROR !!! CORRECTION TABLE IS INACCURATE");
    EXPECT_EQ(dir.read("X-CORRECTIONS.cbf"), x_before);
    EXPECT_EQ(dir.read("Y-CORRECTIONS.cbf"), y_before);
    EXPECT_TRUE(fs::exists(dir / std::string(frame_image_name)));  // the control image of the failed calibration
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace qem::detector
