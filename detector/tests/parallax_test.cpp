// The parallax of a pixel-array sensor against the geometry of an oblique ray, the tables of
// flat, tilted and multi-segment detectors, the geometric correction images, and the method's
// report and failures.
#include "detector/parallax.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "detector/tests/rirera_test_support.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/geometry.hpp"

namespace qem::detector {
namespace {

namespace fs = std::filesystem;
using testing::contains_line;
using testing::expect_fatal;
using testing::lines_of_file;
using testing::read_table;

constexpr double pi = 3.14159265358979323846;

// Mean path length of the photons absorbed in a slab whose crossing path is s (mm):
// the expectation of an exponential path cut at s.
double mean_absorbed_path(double mu, double s)
{
    const double e = std::exp(-mu * s);
    return 1.0 / mu - s * e / (1.0 - e);
}

TEST(SensorParallax, ObliqueRayIsMovedBackToWhereItEnteredTheSensor)
{
    // A ray at angle theta to the segment normal and azimuth phi, through a sensor at the
    // signed distance p. It is absorbed at the depth d (along the normal) and recorded there,
    // at (|p| + d) tan(theta) from the foot of the perpendicular; the correction moves it back
    // to the entry point |p| tan(theta).
    const struct {
        double theta_deg, phi_deg, p, thickness, mu;
        bool thick;  // absorbed inside (mean depth) or crossing the whole sensor
    } cases[] = {
        {30, 0, 200, 1.0, 40.0, true},     // thick sensor: the mean absorption path 1/mu
        {45, 120, 150, 1.0, 40.0, true},
        {10, -60, 80, 2.0, 25.0, true},
        {50, 200, -150, 1.0, 40.0, true},  // detector on the far side of the normal
        {30, 0, 200, 0.45, 0.001, false},  // thin sensor, long absorption length: full crossing
        {60, 45, 120, 0.32, 0.01, false},
    };
    for (const auto& c : cases) {
        const double th = c.theta_deg * pi / 180, ph = c.phi_deg * pi / 180;
        const double crossing = c.thickness / std::cos(th);
        const double path = c.thick ? mean_absorbed_path(c.mu, crossing) : crossing;
        const double depth = path * std::cos(th);
        const double recorded = (std::fabs(c.p) + depth) * std::tan(th);
        const double entry = std::fabs(c.p) * std::tan(th);
        const float x = static_cast<float>(recorded * std::cos(ph)), y = static_cast<float>(recorded * std::sin(ph));
        const parallax_shift s = sensor_parallax(x, y, static_cast<float>(c.p), static_cast<float>(c.thickness),
                                                 static_cast<float>(c.mu));
        EXPECT_NEAR(s.dx, (entry - recorded) * std::cos(ph), 2e-6) << c.theta_deg << " " << c.p;
        EXPECT_NEAR(s.dy, (entry - recorded) * std::sin(ph), 2e-6) << c.theta_deg << " " << c.p;
    }
}

TEST(SensorParallax, NoShiftWithoutObliquityOrWithoutSensor)
{
    const parallax_shift foot = sensor_parallax(0, 0, 250, 0.45, 3.5);
    EXPECT_EQ(foot.dx, 0.0f);
    EXPECT_EQ(foot.dy, 0.0f);
    const struct {
        float t, mu;
    } none[] = {{0, 3.5}, {-1, 3.5}, {0.45f, 0}, {0.45f, -1}};
    for (const auto& n : none) {
        const parallax_shift s = sensor_parallax(50, -30, 250, n.t, n.mu);
        EXPECT_EQ(s.dx, 0.0f);
        EXPECT_EQ(s.dy, 0.0f);
    }
    // The shift points back toward the foot of the perpendicular.
    const parallax_shift s = sensor_parallax(50, -30, 250, 0.45f, 3.5f);
    EXPECT_LT(s.dx, 0.0f);
    EXPECT_GT(s.dy, 0.0f);
}

// Independent expectation of one grid value: the laboratory geometry of the segment from the
// toolkit's det2lab, the depth of absorption solved to convergence in double precision.
struct expected_shift {
    double dx, dy;  // pixels
};
expected_shift expected_parallax(const toolkit::segment_geometry_record& seg, float qx, float qy, double x, double y,
                                 double t, double mu)
{
    double r[3];
    for (int i = 0; i < 3; ++i) r[i] = x * seg.a[i] + y * seg.b[i] + seg.c[i];
    double px = 0, py = 0, pn = 0;
    for (int i = 0; i < 3; ++i) {
        px += r[i] * seg.axes[i];
        py += r[i] * seg.axes[3 + i];
        pn += r[i] * seg.axes[6 + i];
    }
    double w = 0, path = 0, v = 0;
    for (int k = 0; k < 100; ++k) {
        const double u = pn + w;
        v = std::sqrt(px * px + py * py + u * u);
        path = std::min(t * v / std::fabs(u), 1.0 / mu);
        w = u * path / v;
    }
    return {-(px / v) * path / qx, -(py / v) * path / qy};
}

// A segment from its window x1, x2, y1, y2, its axes in the detector frame and its offsets.
toolkit::segment_parameters segment(std::array<std::int32_t, 4> window, toolkit::matrix3 axes, float orgx, float orgy,
                                    float distance)
{
    toolkit::segment_parameters s;
    s.x1 = window[0];
    s.x2 = window[1];
    s.y1 = window[2];
    s.y2 = window[3];
    s.axes = axes;
    s.orgx = orgx;
    s.orgy = orgy;
    s.distance = distance;
    return s;
}

pixel_array_detector flat_detector()
{
    pixel_array_detector d;
    d.geometry.nx = 203;
    d.geometry.ny = 181;
    d.geometry.qx = 0.172f;
    d.geometry.qy = 0.172f;
    d.thickness = 0.45f;
    d.mu = 3.5f;
    d.geometry.orgx = 90.5f;
    d.geometry.orgy = 100.25f;
    d.geometry.distance = 60.0f;
    d.geometry.segments.push_back(segment({1, d.geometry.nx, 1, d.geometry.ny}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0));
    return d;
}

toolkit::segment_geometry_record geometry_of(const pixel_array_detector& d, const toolkit::segment_parameters& s)
{
    toolkit::segment_geometry_record rec;
    rec.x1 = s.x1;
    rec.x2 = s.x2;
    rec.y1 = s.y1;
    rec.y2 = s.y2;
    for (std::size_t i = 0; i < 9; ++i) rec.eds[i] = s.axes[i];
    rec.orgxs = s.orgx;
    rec.orgys = s.orgy;
    rec.fs = s.distance;
    toolkit::matrix3 ed;
    for (std::size_t i = 0; i < 9; ++i) ed[i] = d.geometry.detector_axes[i];
    std::span<toolkit::segment_geometry_record> one(&rec, 1);
    EXPECT_GT(toolkit::det2lab(d.geometry.qx, d.geometry.qy, d.geometry.orgx, d.geometry.orgy, d.geometry.distance, ed, one), 0.0f);
    return rec;
}

// Every grid point reached by a segment window against the expectation at the last pixel of
// its cell inside the window (the later segment where two reach the same point).
void check_against_geometry(const pixel_array_detector& d)
{
    formats::spatial_correction_tables t = formats::make_zero_tables(formats::make_correction_grid(d.geometry.nx, d.geometry.ny));
    ASSERT_EQ(parallax_tables(d, {}, t), parallax_status::ok);
    const formats::correction_grid& g = t.grid;
    std::vector<int> owner(g.size(), -1);
    std::vector<std::int32_t> px(g.size()), py(g.size());
    for (std::size_t j = 0; j < d.geometry.segments.size(); ++j) {
        const toolkit::segment_parameters& w = d.geometry.segments[j];
        for (std::int32_t y = w.y1; y <= w.y2; ++y)
            for (std::int32_t x = w.x1; x <= w.x2; ++x) {
                const std::size_t k = g.index_of(x, y);
                owner[k] = static_cast<int>(j);
                px[k] = x;
                py[k] = y;
            }
    }
    std::vector<toolkit::segment_geometry_record> geo;
    for (const auto& s : d.geometry.segments) geo.push_back(geometry_of(d, s));
    int checked = 0;
    double largest = 0;
    for (std::size_t k = 0; k < g.size(); ++k) {
        if (owner[k] < 0) {
            EXPECT_EQ(t.x[k], 0);
            EXPECT_EQ(t.y[k], 0);
            continue;
        }
        const expected_shift e = expected_parallax(geo[static_cast<std::size_t>(owner[k])], d.geometry.qx, d.geometry.qy, px[k], py[k],
                                                   d.thickness, d.mu);
        ASSERT_LE(std::fabs(t.x[k] - 10 * e.dx), 0.5 + 1e-3) << "point " << k << " pixel " << px[k] << " " << py[k];
        ASSERT_LE(std::fabs(t.y[k] - 10 * e.dy), 0.5 + 1e-3) << "point " << k << " pixel " << px[k] << " " << py[k];
        largest = std::max(largest, std::fabs(10 * e.dx));
        ++checked;
    }
    EXPECT_GT(checked, 0);
    EXPECT_GT(largest, 3.0);  // the test sees shifts of a third of a pixel and more
}

TEST(ParallaxTables, FlatDetectorMatchesTheRayGeometry)
{
    check_against_geometry(flat_detector());
}

TEST(ParallaxTables, TiltedDetectorMatchesTheRayGeometry)
{
    pixel_array_detector d = flat_detector();
    // The detector turned by 35 degrees about the laboratory x axis, and its origin moved.
    const float a = 35.0f * static_cast<float>(pi) / 180.0f;
    d.geometry.detector_axes = {1, 0, 0, 0, std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a)};
    d.geometry.orgy = 20.0f;
    check_against_geometry(d);
}

TEST(ParallaxTables, MultiSegmentDetectorMatchesTheRayGeometryOfEachSegment)
{
    pixel_array_detector d = flat_detector();
    const float a = 20.0f * static_cast<float>(pi) / 180.0f;
    d.geometry.detector_axes = {std::cos(a), 0, -std::sin(a), 0, 1, 0, std::sin(a), 0, std::cos(a)};  // tilted about y
    d.geometry.segments.clear();
    // Rows 1..99 and 100..181: the segments share the cell of rows 98 to 101, which the second
    // segment writes last. The second is turned by 90 degrees in the detector plane, moved and
    // set back from the plane by 2 mm; the third covers one column band apart.
    d.geometry.segments.push_back(segment({1, 150, 1, 99}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0));
    d.geometry.segments.push_back(segment({1, 150, 100, 181}, {0, 1, 0, -1, 0, 0, 0, 0, 1}, 3.5f, -7.25f, 2.0f));
    d.geometry.segments.push_back(segment({160, 203, 1, 181}, {0.996195f, 0.0871557f, 0, -0.0871557f, 0.996195f, 0, 0, 0, 1}, 1, 2, -1));
    check_against_geometry(d);
}

TEST(ParallaxTables, GeometricImagesAlone)
{
    pixel_array_detector d = flat_detector();
    d.thickness = 0;  // no parallax
    const std::size_t n = static_cast<std::size_t>(d.geometry.nx) * static_cast<std::size_t>(d.geometry.ny);
    const struct {
        std::int32_t gx, gy, x, y;
    } cases[] = {
        {250, -250, 25, -25},  // hundredths to tenths
        {-25, 25, -3, 3},      // NINT(-2.5) is -3: halves away from zero
        {4, -4, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> images(2 * n, c.gx);
        std::fill(images.begin() + static_cast<std::ptrdiff_t>(n), images.end(), c.gy);
        formats::spatial_correction_tables t = formats::make_zero_tables(formats::make_correction_grid(d.geometry.nx, d.geometry.ny));
        ASSERT_EQ(parallax_tables(d, images, t), parallax_status::ok);
        for (std::size_t k = 0; k < t.grid.size(); ++k) {
            ASSERT_EQ(t.x[k], c.x);
            ASSERT_EQ(t.y[k], c.y);
        }
    }
}

// With images that carry each pixel's own coordinates, every grid value names the pixel that
// wrote it.
TEST(ParallaxTables, EachPointTakesTheLastPixelOfItsCellInTheWindow)
{
    pixel_array_detector d = flat_detector();
    d.geometry.nx = 23;
    d.geometry.ny = 22;  // 6 x 6 points; the last column holds pixels 22 and 23, the last row 22
    d.thickness = 0;
    const std::size_t n = static_cast<std::size_t>(d.geometry.nx) * static_cast<std::size_t>(d.geometry.ny);
    std::vector<std::int32_t> images(2 * n);
    for (std::int32_t y = 1; y <= d.geometry.ny; ++y)
        for (std::int32_t x = 1; x <= d.geometry.nx; ++x) {
            const std::size_t p = static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(d.geometry.nx) +
                                  static_cast<std::size_t>(x - 1);
            images[p] = 100 * x;
            images[n + p] = 100 * y;
        }
    d.geometry.segments.clear();
    // Rows 12..15 first, then rows 1..11: both reach the cell of rows 10..13, and the later
    // segment overwrites it with its own last row 11, although row 13 lies further on.
    d.geometry.segments.push_back(segment({1, 23, 12, 15}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0));
    d.geometry.segments.push_back(segment({1, 23, 1, 11}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0));
    d.geometry.segments.push_back(segment({6, 7, 18, 19}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0));  // pixels 4c+2..4c+3 only
    formats::spatial_correction_tables t = formats::make_zero_tables(formats::make_correction_grid(d.geometry.nx, d.geometry.ny));
    ASSERT_EQ(parallax_tables(d, images, t), parallax_status::ok);
    const formats::correction_grid& g = t.grid;
    ASSERT_EQ(g.width, 6);
    ASSERT_EQ(g.height, 6);
    const auto at = [&](std::int32_t c, std::int32_t r) {
        const std::size_t k = static_cast<std::size_t>(r * g.width + c);
        return std::pair{t.x[k] / 10, t.y[k] / 10};  // the pixel that wrote the point
    };
    EXPECT_EQ(at(0, 0), std::pair(5, 5));    // pixels 1..5 of column and row 0
    EXPECT_EQ(at(5, 0), std::pair(23, 5));   // the last column ends at NX
    EXPECT_EQ(at(2, 1), std::pair(13, 9));   // rows 6..9
    EXPECT_EQ(at(2, 2), std::pair(13, 11));  // rows 10..13: the later segment
    EXPECT_EQ(at(3, 3), std::pair(17, 15));  // the first segment ends inside rows 14..17
    EXPECT_EQ(at(1, 4), std::pair(7, 19));   // the small window: pixel 4c+3 of its last row
    EXPECT_EQ(at(0, 4), std::pair(0, 0));    // reached by no window
    EXPECT_EQ(at(4, 5), std::pair(0, 0));
}

TEST(ParallaxTables, IllegalGeometry)
{
    pixel_array_detector d = flat_detector();
    formats::spatial_correction_tables t = formats::make_zero_tables(formats::make_correction_grid(d.geometry.nx, d.geometry.ny));
    d.geometry.qx = 0;
    EXPECT_EQ(parallax_tables(d, {}, t), parallax_status::illegal_detector);
    d = flat_detector();
    d.geometry.qy = -0.1f;
    EXPECT_EQ(parallax_tables(d, {}, t), parallax_status::illegal_detector);
    d = flat_detector();
    d.geometry.segments[0].distance = -d.geometry.distance;  // the segment plane through the crystal
    EXPECT_EQ(parallax_tables(d, {}, t), parallax_status::illegal_segment_distance);
}

TEST(GeometricImageValue, NameAndOptionalFormat)
{
    const struct {
        const char* value;
        const char* file;
        const char* format;
    } cases[] = {
        {"xcorr.cbf CBF", "xcorr.cbf", "CBF"},
        {"  xcorr.cbf   TIFF  ", "xcorr.cbf", "TIFF"},
        {"ycorr.cbf", "ycorr.cbf", ""},
        {"ycorr.cbf X", "ycorr.cbf", ""},             // one character names no format
        {"ycorr.cbf ABCDEFGHIJK", "ycorr.cbf", ""},   // nor do eleven
        {"ycorr.cbf ABCDEFGHIJ", "ycorr.cbf", "ABCDEFGHIJ"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const geometric_image_value v = split_geometric_value(c.value);
        EXPECT_EQ(v.file, c.file) << c.value;
        EXPECT_EQ(v.format, c.format) << c.value;
    }
}

// write_parallax_corrections in a working directory, with RIRERA.LP open.
class Paracor : public ::testing::Test {
protected:
    qem::testing::temp_dir dir{true};
    frames::data_plugin plugin;

    static pixel_array_detector small_detector()
    {
        pixel_array_detector d = flat_detector();
        d.geometry.nx = 40;
        d.geometry.ny = 30;
        d.geometry.orgx = 20.5f;
        d.geometry.orgy = 15.5f;
        d.geometry.segments = {segment({1, 40, 1, 30}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0)};
        return d;
    }
    static void write_image(const std::string& name, std::int32_t nx, std::int32_t ny, std::int32_t value)
    {
        std::vector<std::int32_t> image(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), value);
        ASSERT_EQ(frames::write_cbf_frame(name, {}, image, nx, ny), 0);
    }
    void run(const pixel_array_detector& d, std::string_view x, std::string_view y)
    {
        toolkit::report_sink report("RIRERA.LP");
        write_parallax_corrections(report, plugin, d, x, y);
    }
};

TEST_F(Paracor, WithoutGeometricImagesReportsTheParallaxParameters)
{
    pixel_array_detector d = small_detector();
    d.thickness = 0;
    const std::string out = testing::stdout_of([&] { run(d, "", ""); });
    const std::vector<std::string> expected = {
        " No geometrical corrections necessary",
        "",
        "",
        " Corrections for parallax effects are added to the geometrical distortions.",
        " The parallax effects depend on the following parameters.",
        " NX=    40  NY=    30    QX=  0.172000  QY=  0.172000",
        " ORGX=     20.50  ORGY=     15.50",
        " DETECTOR_DISTANCE=    60.000",
        " SILICON=  3.500000",
        " SENSOR_THICKNESS=  0.000000",
        " NUMBER OF DETECTOR SEGMENTS     1",
    };
    EXPECT_EQ(lines_of_file("RIRERA.LP"), expected);
    EXPECT_EQ(testing::lines_of_text(out), expected);
    for (const char* name : {"X-CORRECTIONS.cbf", "Y-CORRECTIONS.cbf"}) {
        const auto t = read_table(name);
        ASSERT_EQ(t.status, 0);
        EXPECT_EQ(t.header.nx, 10);
        EXPECT_EQ(t.header.ny, 8);
        for (std::int32_t v : t.values) ASSERT_EQ(v, 0);
    }
}

TEST_F(Paracor, GeometricImagesAreAddedToTheParallax)
{
    const pixel_array_detector d = small_detector();
    write_image("xg.cbf", 40, 30, 250);
    write_image("yg.cbf", 40, 30, -25);
    testing::stdout_of([&] { run(d, "xg.cbf CBF", "yg.cbf"); });
    const auto lp = lines_of_file("RIRERA.LP");
    ASSERT_GE(lp.size(), 4u);
    EXPECT_EQ(lp[0], " Geometrical corrections independent of detector position from files");
    EXPECT_EQ(lp[1], " X-GEO_CORR= xg.cbf CBF");
    EXPECT_EQ(lp[2], " Y-GEO_CORR= yg.cbf");
    EXPECT_FALSE(fs::exists("RIRERA.tmp"));

    // Against the tables of the same geometry computed from images in memory.
    const std::size_t n = 40 * 30;
    std::vector<std::int32_t> images(2 * n, 250);
    std::fill(images.begin() + static_cast<std::ptrdiff_t>(n), images.end(), -25);
    formats::spatial_correction_tables expected = formats::make_zero_tables(formats::make_correction_grid(40, 30));
    ASSERT_EQ(parallax_tables(d, images, expected), parallax_status::ok);
    EXPECT_EQ(read_table("X-CORRECTIONS.cbf").values, expected.x);
    EXPECT_EQ(read_table("Y-CORRECTIONS.cbf").values, expected.y);
    // The parallax is there: the geometric part alone would be 25 everywhere.
    EXPECT_NE(std::count(expected.x.begin(), expected.x.end(), 25), static_cast<std::ptrdiff_t>(expected.x.size()));
}

TEST_F(Paracor, UnreadableGeometricImageEndsTheStep)
{
    const pixel_array_detector d = small_detector();
    write_image("right.cbf", 40, 30, 1);
    write_image("wider.cbf", 41, 30, 1);    // more pixels than the detector: not read at all
    write_image("shorter.cbf", 40, 29, 1);  // fewer: would be read partly
    std::ofstream("text.cbf") << "not an image\n";
    const struct {
        const char* x;
        const char* y;
    } cases[] = {
        {"right.cbf", ""},            // the blank Y value names no file
        {"", "right.cbf"},
        {"missing.cbf", "right.cbf"},
        {"right.cbf", "missing.cbf"},
        {"wider.cbf", "right.cbf"},
        {"right.cbf", "shorter.cbf"},
        {"text.cbf", "right.cbf"},
    };
    for (const auto& c : cases) {
        const auto end = expect_fatal([&] { run(d, c.x, c.y); });
        EXPECT_EQ(end.message, " !!! ERROR !!! CANNOT CALCULATE X/Y-CORRECTIONS") << c.x << " " << c.y;
        const auto lp = lines_of_file("RIRERA.LP");
        const std::vector<std::string> tail(lp.end() - 5, lp.end());
        const std::vector<std::string> expected_tail = {
            "", " !!! ERROR !!! CANNOT READ IMAGE FILE", "               DOES FILE EXIST AND HAS READ ACCESS ?", "",
            " !!! ERROR !!! CANNOT CALCULATE X/Y-CORRECTIONS"};
        EXPECT_EQ(tail, expected_tail) << c.x << " " << c.y;
        EXPECT_EQ(testing::lines_of_text(end.output).back(), " !!! ERROR !!! CANNOT CALCULATE X/Y-CORRECTIONS");
        EXPECT_FALSE(fs::exists("X-CORRECTIONS.cbf"));
        EXPECT_FALSE(fs::exists("RIRERA.tmp"));
    }
}

// A geometric table with a displacement no detector has (warpmap's saturated tables) is refused,
// the table and the first such pixel named; 999.99 pixels still pass.
TEST_F(Paracor, AbsurdGeometricDisplacementIsRefusedByName)
{
    const pixel_array_detector d = small_detector();
    const auto image_with = [](const std::string& name, std::size_t pixel, std::int32_t value) {
        std::vector<std::int32_t> image(40 * 30, 12);
        image[pixel] = value;
        ASSERT_EQ(frames::write_cbf_frame(name, {}, image, 40, 30), 0);
    };
    image_with("plain.cbf", 0, 12);
    // Positive values beyond the frame reader's trusted range read as untrusted pixels; a table
    // saturated at the negative end reads as it is.
    image_with("saturated.cbf", 41, -2147483647 - 1);
    image_with("beyond.cbf", 40 * 30 - 1, -100000);
    image_with("largest.cbf", 5, 99999);
    const struct {
        const char* x;
        const char* y;
        std::vector<std::string> message;
    } cases[] = {
        {"saturated.cbf", "plain.cbf",
         {" !!! ERROR !!! ILLEGAL DISPLACEMENT IN X-GEO_CORR= saturated.cbf",
          "               VALUE-2147483648 AT PIXEL X=     2 Y=     2 (BEYOND +-99999 HUNDREDTHS OF A PIXEL)"}},
        {"plain.cbf", "beyond.cbf CBF",
         {" !!! ERROR !!! ILLEGAL DISPLACEMENT IN Y-GEO_CORR= beyond.cbf CBF",
          "               VALUE    -100000 AT PIXEL X=    40 Y=    30 (BEYOND +-99999 HUNDREDTHS OF A PIXEL)"}},
    };
    for (const auto& c : cases) {
        const auto end = expect_fatal([&] { run(d, c.x, c.y); });
        const auto lp = lines_of_file("RIRERA.LP");
        ASSERT_GE(lp.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(lp.end() - 2, lp.end()), c.message) << c.x << " " << c.y;
        EXPECT_FALSE(fs::exists("X-CORRECTIONS.cbf"));
    }
    testing::stdout_of([&] { run(d, "largest.cbf", "plain.cbf"); });
    EXPECT_TRUE(fs::exists("X-CORRECTIONS.cbf"));
}

TEST_F(Paracor, IllegalGeometryEndsTheStepAfterTheParameterBlock)
{
    pixel_array_detector d = small_detector();
    d.geometry.qx = 0;
    auto end = expect_fatal([&] { run(d, "", ""); });
    EXPECT_EQ(end.message, " !!! ERROR !!! ILLEGAL DETECTOR PARAMETER VALUES.");
    auto lp = lines_of_file("RIRERA.LP");
    EXPECT_EQ(lp.back(), end.message);
    EXPECT_EQ(lp[lp.size() - 2], " NUMBER OF DETECTOR SEGMENTS     1");

    d = small_detector();
    d.geometry.segments[0].distance = -d.geometry.distance;
    end = expect_fatal([&] { run(d, "", ""); });
    EXPECT_EQ(end.message, " !!! ERROR !!! ILLEGAL SEGMENT DISTANCE.");
    EXPECT_TRUE(contains_line(lines_of_file("RIRERA.LP"), end.message));
    EXPECT_FALSE(contains_line(lines_of_file("RIRERA.LP"), " DETECTOR_DISTANCE= IS NOT GIVEN IN QEM.INP"));
    EXPECT_FALSE(fs::exists("X-CORRECTIONS.cbf"));

    // A distance left out of the input is named as missing.
    d = small_detector();
    d.geometry.distance = 0;
    end = expect_fatal([&] { run(d, "", ""); });
    EXPECT_EQ(end.message, " !!! ERROR !!! ILLEGAL SEGMENT DISTANCE.");
    EXPECT_TRUE(contains_line(lines_of_file("RIRERA.LP"), " DETECTOR_DISTANCE= IS NOT GIVEN IN QEM.INP"));
}

}  // namespace
}  // namespace qem::detector
