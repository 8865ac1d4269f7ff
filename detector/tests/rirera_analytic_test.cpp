// The analytic corrections: spiral read-out offsets and the imaging-plate calibration, each
// against the geometric meaning of its parameters, and the report lines of both methods.
#include "detector/analytic_corrections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "detector/tests/rirera_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::detector {
namespace {

using testing::expect_fatal;
using testing::lines_of_file;
using testing::lines_of_text;
using testing::read_table;
using testing::stdout_of;

// Used only to turn the calibration angles from degrees into radians.
constexpr double pi = 3.14159265358979323846;

// Every point of the tables within rounding of the expected displacement (mm) at its
// evaluation pixel (4c + 2, 4r + 2).
void expect_displacement(const formats::spatial_correction_tables& t, float qx, float qy,
                         const std::function<std::pair<double, double>(double px, double py)>& displacement)
{
    // The tables store displacements in tenths of a pixel, rounded to integers, with x and y
    // scaled by their own pixel size. A shift of 0.1 mm at qx = 0.1 mm is one pixel and is stored
    // as 10.
    const formats::correction_grid& g = t.grid;
    // A failed ASSERT leaves only this helper, not the test that called it, so one bad point ends
    // the check of one case and the caller's loop still runs the remaining cases.
    for (std::int32_t r = 0; r < g.height; ++r)
        for (std::int32_t c = 0; c < g.width; ++c) {
            const auto [dx, dy] = displacement(4 * c + 2, 4 * r + 2);
            // Points are stored row by row, the column running fastest.
            const std::size_t k = static_cast<std::size_t>(r * g.width + c);
            // Rounding to the nearest integer accounts for 0.5 of the tolerance. The extra 2e-3
            // covers the difference between single and double precision arithmetic.
            ASSERT_LE(std::fabs(t.x[k] - 10 * dx / qx), 0.5 + 2e-3) << "point " << c << " " << r;
            ASSERT_LE(std::fabs(t.y[k] - 10 * dy / qy), 0.5 + 2e-3) << "point " << c << " " << r;
        }
}

TEST(SpiralCorrections, OffsetsAlongTheRadiusAndTheTangent)
{
    // The first two cases switch on one offset at a time, so an error in one direction cannot hide
    // behind the other. The third uses pixels that are not square, and the last two mix both
    // offsets with opposite signs.
    const struct {
        float qx, qy, roff, toff;
    } cases[] = {{0.1f, 0.1f, 0.1f, 0}, {0.1f, 0.1f, 0, 0.1f}, {0.15f, 0.1f, 0.25f, -0.07f}, {0.1f, 0.1f, -0.3f, 0.2f}};
    for (const auto& c : cases) {
        formats::spatial_correction_tables t = formats::make_zero_tables(formats::make_correction_grid(45, 38));
        spiral_corrections(c.qx, c.qy, c.roff, c.toff, t);
        // The centre is the middle of the table grid, not of the detector. With an odd width of 3
        // it is 6, the pixel of column 1 (4 * 1 + 2); with an even width it falls between two
        // columns.
        const double cx = 2.0 * t.grid.width, cy = 2.0 * t.grid.height;  // the scanner centre, pixels
        expect_displacement(t, c.qx, c.qy, [&](double px, double py) -> std::pair<double, double> {
            // Converting to mm first matters when qx and qy differ: an angle taken from pixel
            // differences would be wrong.
            const double u = (px - cx) * c.qx, v = (py - cy) * c.qy;
            // The centre has no radial direction. Without this case atan2(0, 0) would give 0 and
            // the expectation would become a shift of roff along +x.
            if (u == 0 && v == 0) return {0, 0};
            const double phi = std::atan2(v, u);
            // roff outward, toff turning from +x toward +y
            return {c.roff * std::cos(phi) - c.toff * std::sin(phi), c.roff * std::sin(phi) + c.toff * std::cos(phi)};
        });
    }
}

TEST(SpiralCorrections, PointsOnTheAxesOfTheCentre)
{
    // NX = NY = 10: W = H = 3, odd, so column and row 1 pass through the centre.
    formats::spatial_correction_tables t = formats::make_zero_tables(formats::make_correction_grid(10, 10));
    // Only the radial offset is set: 0.1 mm on 0.1 mm pixels, so every point off the centre moves
    // by 10 tenths of a pixel.
    spiral_corrections(0.1f, 0.1f, 0.1f, 0.0f, t);
    const auto at = [&](int c, int r) { return std::pair{t.x[static_cast<std::size_t>(r * 3 + c)], t.y[static_cast<std::size_t>(r * 3 + c)]}; };
    // Point (2, 1) lies at pixel (10, 6) and the centre at (6, 6), so the shift is entirely along
    // +x. These comparisons are exact: a tiny residue of the sine or cosine on an axis has to
    // round away to 0.
    EXPECT_EQ(at(2, 1), std::pair(10, 0));   // v = 0, u > 0
    EXPECT_EQ(at(1, 2), std::pair(0, 10));   // u = 0, v > 0
    EXPECT_EQ(at(0, 1), std::pair(-10, 0));
    EXPECT_EQ(at(1, 1), std::pair(0, 0));    // the centre
}

TEST(StoeCorrections, EachParameterAgainstItsGeometricMeaning)
{
    const float f = 40.0f, qx = 0.15f, qy = 0.1f;
    const double d2r = pi / 180;
    // Each case sets a single parameter, which ties its sign and unit to one simple movement of
    // the point.
    struct param_case {
        const char* what;
        stoe_calibration p;
        // expected corrected position (mm) of the point at (x, y) mm from the centre
        std::function<std::pair<double, double>(double x, double y)> moved;
    };
    // The initialisers follow the order DEL_R, DEL_H, DEL_X, DEL_Y, DEL_D, EPS_X, EPS_Y, EPS_Z,
    // lengths in mm and angles in degrees. For the distance case a point at x = 4 mm moves to 4 *
    // 40 / 41.5 = 3.855 mm, which is stored as -10 when qx = 0.15.
    const param_case cases[] = {
        {"shift", {0, 0, 0.05f, -0.12f, 0, 0, 0, 0}, [](double x, double y) { return std::pair{x - 0.05, y + 0.12}; }},
        {"distance", {0, 0, 0, 0, 1.5f, 0, 0, 0},
         [&](double x, double y) { return std::pair{x * f / (f + 1.5), y * f / (f + 1.5)}; }},
        {"turn", {0, 0, 0, 0, 0, 0, 0, 0.4f},
         [&](double x, double y) {
             // A positive EPS_Z turns +x toward +y.
             const double a = 0.4 * d2r;
             return std::pair{x * std::cos(a) - y * std::sin(a), y * std::cos(a) + x * std::sin(a)};
         }},
        {"radial", {0.08f, 0, 0, 0, 0, 0, 0, 0},
         [](double x, double y) {
             // The point moves outward by the same 0.08 mm at every radius; this is an offset and
             // not a scale factor.
             const double rho = std::hypot(x, y);
             return std::pair{x * (rho + 0.08) / rho, y * (rho + 0.08) / rho};
         }},
        {"twist", {0, 0.06f, 0, 0, 0, 0, 0, 0},
         [](double x, double y) {  // a turn whose arc length is DEL_H at every radius
             // The angle shrinks with the radius: 0.03 rad at 2 mm, 0.015 rad at 4 mm.
             const double a = 0.06 / std::hypot(x, y);
             return std::pair{x * std::cos(a) - y * std::sin(a), x * std::sin(a) + y * std::cos(a)};
         }},
        {"tilt about y", {0, 0, 0, 0, 0, 0, 10.0f, 0},
         [&](double x, double y) {  // the plate point (x cos e, y, f + x sin e) seen on the plane at f
             const double e = 10.0 * d2r, z = f + x * std::sin(e);
             return std::pair{x * std::cos(e) * f / z, y};
         }},
        {"tilt about x", {0, 0, 0, 0, 0, 8.0f, 0, 0},
         [&](double x, double y) {
             // The sine has the opposite sign to the tilt about y: a positive EPS_X brings points
             // with y > 0 nearer than f, while a positive EPS_Y takes points with x > 0 farther
             // away.
             const double e = 8.0 * d2r, z = f - y * std::sin(e);
             return std::pair{x, y * std::cos(e) * f / z};
         }},
    };
    for (const auto& c : cases) {
        // Names the parameter in failures raised inside expect_displacement, whose own messages
        // give only the grid point.
        SCOPED_TRACE(c.what);
        formats::spatial_correction_tables t = formats::make_zero_tables(formats::make_correction_grid(61, 50));
        stoe_corrections(f, qx, qy, c.p, t);
        // Here the centre is that of the detector, (31, 25.5), unlike the grid centre of the
        // spiral scanner. Evaluation pixels are whole numbers, so none has y = 0 and the radial
        // and twist cases never divide by a zero radius.
        const double cx = (61 + 1) / 2.0, cy = (50 + 1) / 2.0;
        // The cases give the corrected position, whereas the helper wants the displacement, hence
        // the subtraction of the starting point.
        expect_displacement(t, qx, qy, [&](double px, double py) {
            const double x = (px - cx) * qx, y = (py - cy) * qy;
            const auto [bx, by] = c.moved(x, y);
            return std::pair{bx - x, by - y};
        });
    }
}

TEST(StoeCorrections, PointAtTheCentreKeepsZero)
{
    // NX = NY = 11 (8k + 3): the point (1, 1) sits at pixel 6, the centre of the detector.
    formats::spatial_correction_tables t = formats::make_zero_tables(formats::make_correction_grid(11, 11));
    // DEL_R and DEL_H are the two parameters whose formulas divide by the radius, which is 0 at
    // this point. The result has to be zero and not the remains of a division by zero.
    stoe_corrections(100.0f, 0.1f, 0.1f, {0.1f, 0.05f, 0, 0, 0, 0, 0, 0}, t);
    EXPECT_EQ(t.x[1 * 3 + 1], 0);
    EXPECT_EQ(t.y[1 * 3 + 1], 0);
    // Shows that the zeros above belong to the centre alone and not to a table left untouched.
    EXPECT_NE(t.x[1 * 3 + 2], 0);  // its neighbour is moved by the radial stretch
}

// GoogleTest builds a new fixture for every test, so each test has its own temp_dir and finds no
// report or table of another.
class AnalyticMethods : public ::testing::Test {
protected:
    qem::testing::temp_dir dir{true};
    // The size is given in table points, not pixels: a detector of 30 x 20 pixels has 8 x 5
    // points, one for every four pixels with a last incomplete group counted.
    static void expect_zero_tables(std::int32_t w, std::int32_t h)
    {
        for (const char* name : {"X-CORRECTIONS.cbf", "Y-CORRECTIONS.cbf"}) {
            const auto t = read_table(name);
            ASSERT_EQ(t.status, 0) << name;
            EXPECT_EQ(t.header.nx, w);
            EXPECT_EQ(t.header.ny, h);
            for (std::int32_t v : t.values) ASSERT_EQ(v, 0);
        }
    }
};

TEST_F(AnalyticMethods, SpiralOffsetsBelowTheThresholdGiveZeroTables)
{
    const std::vector<std::string> zero = {"", " X/Y-CORRECTION LOOK-UP TABLES SET TO ZERO"};
    // All these offsets are smaller than 0.001 in size. The negative one shows that the magnitude
    // is compared, not the signed value.
    for (float roff : {0.0f, 0.0005f, -0.0009f}) {
        // The report is closed at the end of the lambda, before the file is read. As the passes
        // share one directory, the exact comparison also shows that each pass replaces the report
        // instead of appending to it.
        const std::string out = stdout_of([&] {
            toolkit::report_sink report("RIRERA.LP");
            write_spiral_corrections(report, 30, 20, 0.1f, 0.1f, roff, 0.0005f);
        });
        EXPECT_EQ(lines_of_file("RIRERA.LP"), zero);
        EXPECT_EQ(lines_of_text(out), zero);
        expect_zero_tables(8, 5);
    }
}

TEST_F(AnalyticMethods, SpiralOffsetsAreReportedAndWritten)
{
    stdout_of([&] {
        toolkit::report_sink report("RIRERA.LP");
        write_spiral_corrections(report, 30, 20, 0.1f, 0.1f, 0.1f, -0.05f);
    });
    // The report prints TOFF before ROFF, the reverse of the argument order.
    const std::vector<std::string> expected = {"", " X/Y-CORRECTION LOOK-UP TABLES FOR SPIRAL READ-OUT SCANNER",
                                               " USING SPIRAL OFFSETS (pixel units) TOFF=  -0.050 ROFF=   0.100"};
    EXPECT_EQ(lines_of_file("RIRERA.LP"), expected);
    // The expected tables come from spiral_corrections itself, whose geometry is tested above.
    // What is checked here is that its values reach the files unchanged and in the right one of
    // the two.
    formats::spatial_correction_tables t = formats::make_zero_tables(formats::make_correction_grid(30, 20));
    spiral_corrections(0.1f, 0.1f, 0.1f, -0.05f, t);
    EXPECT_EQ(read_table("X-CORRECTIONS.cbf").values, t.x);
    EXPECT_EQ(read_table("Y-CORRECTIONS.cbf").values, t.y);
}

TEST_F(AnalyticMethods, StoeWithoutParametersWritesZeroTablesAndSaysSoInTheReportOnly)
{
    const std::string out = stdout_of([&] {
        toolkit::report_sink report("RIRERA.LP");
        // DEL_D is 1e-7 and not exactly 0, so the test for absent parameters has to allow a small
        // tolerance.
        write_stoe_corrections(report, 30, 20, 100.0f, 0.1f, 0.1f, {0, 0, 0, 0, 1e-7f, 0, 0, 0});
    });
    // The spiral method repeats its lines on standard output; this one leaves it empty.
    EXPECT_EQ(out, "");
    EXPECT_EQ(lines_of_file("RIRERA.LP"), (std::vector<std::string>{"", " X/Y-CORRECTION LOOK-UP TABLES SET TO ZERO"}));
    expect_zero_tables(8, 5);
}

TEST_F(AnalyticMethods, StoeParametersAreReportedAndWritten)
{
    const stoe_calibration p = {0.1f, -0.2f, 0.05f, 0, 1.5f, 0.01f, 0, 0.3f};
    const std::string out = stdout_of([&] {
        toolkit::report_sink report("RIRERA.LP");
        // A negative distance is accepted and keeps its sign both in the report and in the
        // calculation. Only a zero distance is refused, as tested below.
        write_stoe_corrections(report, 30, 20, -100.0f, 0.1f, 0.1f, p);
    });
    EXPECT_EQ(out, "");
    const std::vector<std::string> expected = {
        "",
        " DETECTOR_DISTANCE=  -100.000",
        " STOE_CALIBRATION_PARAMETERS=",
        "  DEL_R     DEL_H     DEL_X     DEL_Y     DEL_D     EPS_X     EPS_Y     EPS_Z",
        " ----------------------------------------------------------------------------",
        "  0.100    -0.200     0.050     0.000     1.500     0.010     0.000     0.300",
    };
    EXPECT_EQ(lines_of_file("RIRERA.LP"), expected);
    formats::spatial_correction_tables t = formats::make_zero_tables(formats::make_correction_grid(30, 20));
    stoe_corrections(-100.0f, 0.1f, 0.1f, p, t);
    EXPECT_EQ(read_table("X-CORRECTIONS.cbf").values, t.x);
    EXPECT_EQ(read_table("Y-CORRECTIONS.cbf").values, t.y);
}

TEST_F(AnalyticMethods, GeometryTheFormulaCannotUseEndsTheStep)
{
    // One parameter is nonzero, so these calls are not the case that is answered with zero tables.
    const stoe_calibration p = {0.1f, 0, 0, 0, 0, 0, 0, 0};
    const std::function<void(toolkit::report_sink&)> calls[] = {
        [](toolkit::report_sink& r) { write_spiral_corrections(r, 30, 20, 0.0f, 0.1f, 0.1f, 0); },
        [](toolkit::report_sink& r) { write_spiral_corrections(r, 30, 20, 0.1f, -0.1f, 0, 0.1f); },
        [&](toolkit::report_sink& r) { write_stoe_corrections(r, 30, 20, 0.0f, 0.1f, 0.1f, p); },
        [&](toolkit::report_sink& r) { write_stoe_corrections(r, 30, 20, 100.0f, 0.0f, 0.1f, p); },
        [&](toolkit::report_sink& r) {
            // The distance itself is valid, but 100 + DEL_D = 0 would leave the scale f / (f +
            // DEL_D) without a value.
            write_stoe_corrections(r, 30, 20, 100.0f, 0.1f, 0.1f, {0, 0, 0, 0, -100.0f, 0, 0, 0});
        },
    };
    // All calls share the directory, so a table written by one of them would also show up in the
    // passes after it.
    for (const auto& call : calls) {
        const auto end = expect_fatal([&] {
            toolkit::report_sink report("RIRERA.LP");
            call(report);
        });
        EXPECT_EQ(end.message, " !!! ERROR !!! ILLEGAL DETECTOR PARAMETER VALUES.");
        // The message has to be in the report file too, as its last line, even though the step
        // ended early.
        EXPECT_EQ(lines_of_file("RIRERA.LP").back(), end.message);
        EXPECT_FALSE(std::filesystem::exists("X-CORRECTIONS.cbf"));
    }
}

}  // namespace
}  // namespace qem::detector
