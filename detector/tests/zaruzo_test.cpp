// The ZARUZO step in a working directory: a two-segment detector with a module gap, a
// shaded corner, untrusted shapes and the direct-beam region, and every fatal end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/captured_step.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "detector/zaruzo.hpp"
#include "detector/zaruzo_step.hpp"
#include "formats/geometry_file.hpp"
#include "frames/cbf_reader.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

using namespace qem::detector;
namespace fs = std::filesystem;

namespace {

// Forty characters, padded with trailing blanks. The heading test expects the closing parenthesis
// right after the last digit, so the step has to trim the padding when it prints the version.
const std::string version = "Jan 19, 2025  BUILT=20250327            ";

// 64 x 48 pixels of 0.5 mm at 50 mm, the direct beam at the detector centre; two segments
// with a gap of four columns (31 .. 34) between them.
constexpr int nx = 64, ny = 48;
// One correction node per four pixels in each direction. 64 columns give 62 / 4 + 1 = 16 nodes and
// 48 rows give 46 / 4 + 1 = 12, with integer division.
constexpr int grid_w = (nx - 2) / 4 + 1, grid_h = (ny - 2) / 4 + 1;

// A geometry the step accepts. The fatal cases each start from it and spoil one value, so a change
// here reaches every test, and pixel_d repeats its numbers by hand.
qem::toolkit::diffraction_parameters geometry()
{
    qem::toolkit::diffraction_parameters p;
    p.starting_frame = 1;
    p.oscillation_range = 0.1f;
    p.rotation_axis = {1, 0, 0};
    p.wavelength = 1.0f;
    p.incident_beam = {0, 0, 1};
    p.space_group_number = 1;
    p.cell = {50, 60, 70, 90, 90, 90};
    p.cell_axes = {50, 0, 0, 0, 60, 0, 0, 0, 70};
    p.nx = nx;
    p.ny = ny;
    p.qx = 0.5f;
    p.qy = 0.5f;
    // Pixels count from 1, so the centre of 64 columns is (1 + 64) / 2 = 32.5 and that of 48 rows
    // is 24.5. The beam falls between pixels and no pixel has a zero radius.
    p.orgx = 32.5f;
    p.orgy = 24.5f;
    p.distance = 50.0f;
    p.detector_axes = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    qem::toolkit::segment_parameters left, right;
    left.x1 = 1;
    left.x2 = 30;
    left.y1 = 1;
    left.y2 = ny;
    right = left;
    right.x1 = 35;
    right.x2 = nx;
    p.segments = {left, right};
    return p;
}

// Index of a pixel in a row-by-row image with coordinates from 1: at(1, 1) is 0 and at(64, 48) is
// 47 * 64 + 63 = 3071.
std::size_t at(int x, int y) { return static_cast<std::size_t>((y - 1) * nx + x - 1); }

// Bragg spacing for a wavelength of 1, taken from the radius on the detector and the distance of
// 50 mm, independently of the step. The pixels next to the beam have r = 0.354 mm and d of about
// 141; d = 20 lies about five pixels out.
double pixel_d(int x, int y)
{
    const double r = std::hypot((x - 32.5) * 0.5, (y - 24.5) * 0.5);
    return 1.0 / (2.0 * std::sin(0.5 * std::atan2(r, 50.0)));
}

// A block of 11 by 9 pixels on the right segment, clear of the gap, the user shapes and the direct
// beam, so a removal here comes from the shade.
bool in_shaded_corner(int x, int y) { return x >= 50 && x <= 60 && y >= 4 && y <= 12; }

// BKGINIT.cbf as INIT leaves it, but for the two gap columns 33 and 34, which carry values:
// a table that does not mark them must not let them through.
std::vector<std::int32_t> initial_background()
{
    std::vector<std::int32_t> b(static_cast<std::size_t>(nx * ny));
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            // The remainder runs from 0 to 10, so values lie between 12000 and 12370. This ripple
            // of about 3 percent keeps ratios near 10000 without making the table flat.
            std::int32_t v = 12000 + 37 * ((x * 7 + y * 13) % 11);
            // About a fifth of the surroundings, which puts the ratio far below the lower limit of
            // 6000.
            if (in_shaded_corner(x, y)) v = 2500;
            // Only half of the gap is marked. Columns 33 and 34 can be rejected through the
            // segment windows alone.
            if (x == 31 || x == 32) v = -3;
            b[at(x, y)] = v;
        }
    // Two isolated marks with different codes, to show that a negative value is carried over as it
    // is and not replaced by a common one.
    b[at(5, 40)] = -2;
    b[at(50, 40)] = -3;
    return b;
}

// The untrusted rectangle 10 < x < 20, 30 < y < 40 and ellipse around (6, 6), radius 3.
bool in_user_shape(int x, int y)
{
    // Strict comparisons: the border lines of the rectangle stay trusted, while the ellipse below
    // includes its border, so (3, 6) with u = -1 counts as inside.
    const bool rectangle = 10 < x && x < 20 && 30 < y && y < 40;
    const double u = (x - 6.0) / 3.0, v = (y - 6.0) / 3.0;
    return rectangle || u * u + v * v <= 1.0;
}

// Sets only the shapes and the excluded ring. The resolution limits of 20 and 0 and the value
// range of 6000 to 30000 come from the defaults, which the report's echo confirms.
zaruzo_arguments arguments()
{
    qem::control::job_parameter_set set;
    set.untrusted_rectangle.push_back({10, 20, 30, 40});
    set.untrusted_ellipse.push_back({3, 9, 3, 9});
    set.exclude_resolution_range.push_back({3.93f, 3.87f});
    return zaruzo_arguments_from(set, version);
}

// ASSERT macros need a void function and leave only that function, so after a failed write the
// calling test still runs on.
void write_table(const std::string& name, const std::vector<std::int32_t>& v, int w, int h,
                 std::vector<std::string> lines = {})
{
    ASSERT_EQ(qem::frames::write_cbf_frame(name, lines, v, w, h), 0) << name;
}

// Writes the four input files under relative names, so the temp_dir must exist before the call.
// The correction tables are zero, which keeps each pixel at its plain geometric position and lets
// pixel_d predict its resolution.
void write_inputs(const qem::toolkit::diffraction_parameters& p = geometry(),
                  const std::vector<std::int32_t>& background = initial_background())
{
    ASSERT_TRUE(qem::formats::write_geometry_file("XPARM.QEM", p, version));
    const std::vector<std::int32_t> zero(static_cast<std::size_t>(grid_w * grid_h), 0);
    write_table("X-CORRECTIONS.cbf", zero, grid_w, grid_h);
    write_table("Y-CORRECTIONS.cbf", zero, grid_w, grid_h);
    // This header line must turn up again in BKGPIX.cbf, and its factor of 1000 is the divisor of
    // the mean value in the report.
    write_table("BKGINIT.cbf", background, nx, ny, {" FACTOR=   0.10000E+04"});
}

// Checks with EXPECT because a function that returns a value cannot use ASSERT. If reading fails,
// the test goes on with whatever the buffer holds.
std::vector<std::int32_t> read_image(const std::string& name)
{
    qem::frames::frame_header h;
    std::vector<std::int32_t> v(static_cast<std::size_t>(nx * ny), 0);
    EXPECT_EQ(qem::frames::read_cbf_frame(0, name, v, h), 0) << name;
    EXPECT_EQ(h.nx, nx);
    EXPECT_EQ(h.ny, ny);
    return v;
}

// A missing file gives an empty string, so a comparison on the text fails instead of throwing.
std::string file_text(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Blank lines are kept as empty entries, and a final newline adds none. The fixed line numbers
// used on the report depend on both.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Right-justified like the report's number fields: 42 in width 10 gets eight leading blanks. A
// number wider than the field is not cut.
std::string with_width(long long v, int w)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%*lld", w, v);
    return buf;
}

std::string fixed_point(double v, int w, int d)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%*.*f", w, d, v);
    return buf;
}

using run_output = qem::testing::step_output;

// Each run gets its own plugin, so no reader state passes from one run to the next.
run_output run(const zaruzo_arguments& args)
{
    qem::frames::data_plugin plugin;
    return qem::testing::run_captured([&] { zaruzo(args, plugin); });
}

// Compares whole lines, including leading and trailing blanks, so the column layout is tested too.
bool has_line(const std::vector<std::string>& lines, const std::string& l)
{
    return std::find(lines.begin(), lines.end(), l) != lines.end();
}

}  // namespace

// Predicts BKGPIX pixel by pixel from the input table, the geometry and the ABS image, and
// collects the counts, the mean and the resolution limits on the way. The report is then compared
// with these totals.
TEST(Zaruzo, BackgroundTableOfATwoSegmentDetector)
{
    qem::testing::temp_dir dir(true);
    write_inputs();
    const run_output r = run(arguments());
    ASSERT_FALSE(r.failed) << r.message << r.out;

    const std::vector<std::int32_t> abs_image = read_image("ABS.cbf");
    const std::vector<std::int32_t> bkgpix = read_image("BKGPIX.cbf");
    const std::vector<std::int32_t> bkginit = initial_background();

    // Candidates are pixels left after the negative marks and the user shapes; removed are those
    // of them that the range test drops. The difference is the number of trusted pixels.
    long long candidates = 0, removed = 0;
    double total = 0;
    double d_max = 0, d_min = 1e9;
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const std::size_t i = at(x, y);
            const std::int32_t v = bkginit[i];
            // Taken from the segment windows, 30 and 35, and not from the marks in the table,
            // which cover only columns 31 and 32.
            const bool gap = x >= 31 && x <= 34;
            const double d = pixel_d(x, y);
            const bool resolution_ok = d < 20.0 && !(d > 3.87 && d < 3.93);
            if (gap || !resolution_ok || v < 0) {
                // No shell value: the module gap (also where BKGINIT holds values), the
                // direct-beam region of d >= 20 Angstrom, the excluded ring, excluded pixels.
                EXPECT_EQ(abs_image[i], -3) << x << "," << y;
            } else if (!in_user_shape(x, y)) {
                // Pixels inside user shapes are left out, so the printed resolution range must
                // ignore them as well.
                d_max = std::max(d_max, d);
                d_min = std::min(d_min, d);
            }
            // Far from the shade and the excluded regions the ratio is near 10000.
            if (!gap && resolution_ok && v >= 0 && !in_user_shape(x, y) && (x < 20 || x > 40) && y > 28 &&
                std::abs(d - 3.9) > 0.3) {
                EXPECT_NEAR(abs_image[i], 10000, 1000) << x << "," << y;
            }
            // The middle of the shade, at least three pixels from its edge, where the ratio has to
            // be low even after smoothing.
            if (x >= 54 && x <= 56 && y >= 7 && y <= 9) {
                EXPECT_LT(abs_image[i], 6000) << x << "," << y;
            }

            // BKGPIX: negative marks kept, shapes -3, then the ABS range test; the shaded
            // corner goes whole, the narrow box finding its edges that the wide one keeps, and
            // with them at most the two pixels next to it.
            std::int32_t expected = v;
            // The order matters for the counts: a marked pixel or one in a shape is never a
            // candidate. A pixel in gap column 33 is one; its ABS value of -3 is below 6000, so it
            // counts as removed.
            if (v >= 0 && in_user_shape(x, y)) expected = -3;
            if (expected >= 0) {
                ++candidates;
                // The shade widened by two pixels on each side. In this rim either outcome is
                // accepted, and the pixel's actual value decides how it is counted.
                const bool next_to_shade = x >= 48 && x <= 62 && y >= 2 && y <= 14;
                if (abs_image[i] < 6000 || abs_image[i] > 30000 || in_shaded_corner(x, y) ||
                    (next_to_shade && bkgpix[i] == -3)) {
                    expected = -3;
                    ++removed;
                } else {
                    // Sums the background values that are kept, not the ratios, since the report
                    // gives their mean.
                    total += v;
                }
            }
            EXPECT_EQ(bkgpix[i], expected) << x << "," << y;
        }
    // Fixed pixels with fixed answers, which hold even if the prediction in the loop above were
    // changed along with the step.
    EXPECT_EQ(bkgpix[at(5, 40)], -2);
    EXPECT_EQ(bkgpix[at(33, 10)], -3);
    EXPECT_EQ(bkgpix[at(55, 10)], -3);   // shaded
    EXPECT_EQ(bkgpix[at(15, 35)], -3);   // untrusted rectangle
    EXPECT_EQ(bkgpix[at(10, 35)], bkginit[at(10, 35)]);  // its border line stays trusted
    EXPECT_EQ(bkgpix[at(33, 25)], -3);   // direct beam
    EXPECT_NE(file_text("BKGPIX.cbf").find(" FACTOR=   0.10000E+04"), std::string::npos);
    EXPECT_FALSE(fs::exists("ZARUZO.tmp"));

    const long long trusted = candidates - removed;
    const std::vector<std::string> lp = lines_of(file_text("ZARUZO.LP"));
    ASSERT_GT(lp.size(), 30u);
    EXPECT_EQ(lp[0], "");
    // A search from position 0 that returns 0 is a prefix test. The rest of the heading is left
    // unchecked.
    EXPECT_EQ(lp[1].rfind(" ***** ZARUZO ***** (VERSION Jan 19, 2025  BUILT=20250327)  ", 0), 0u);
    EXPECT_EQ(lp[3], " modifies the initial background image BKGINIT.cbf from the INIT step by");
    EXPECT_EQ(lp[20], " VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS=.");
    EXPECT_EQ(lp[21], "");
    const std::vector<std::string> echo = {
        " UNTRUSTED_ELLIPSE=     3.     9.       3.     9.   (X1,X2, Y1,Y2)",
        " UNTRUSTED_RECTANGLE=     10.    20.      30.    40.   (X1,X2, Y1,Y2)",
        " EXCLUDE_RESOLUTION_RANGE=      3.930     3.870",
        " INCLUDE_RESOLUTION_RANGE=     20.000     0.000",
        " VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS=      6000.    30000.",
    };
    EXPECT_EQ(std::vector<std::string>(lp.begin() + 22, lp.begin() + 27), echo);

    const std::string range_line = lp[27];
    const std::string range_text = " RESOLUTION RANGE RECORDED BY DETECTOR (ANGSTROM)";
    // Two fields of ten characters follow the text. The length must be right before the line is
    // cut, and the largest spacing comes first.
    ASSERT_EQ(range_line.size(), range_text.size() + 20);
    ASSERT_EQ(range_line.rfind(range_text, 0), 0u);
    EXPECT_NEAR(std::stod(range_line.substr(range_text.size(), 10)), d_max, 0.002);
    EXPECT_NEAR(std::stod(range_line.substr(range_text.size() + 10, 10)), d_min, 0.002);
    const std::vector<std::string> counts = {
        " NUMBER OF PIXELS REMOVED FROM   \"BKGINIT.cbf\"   " + with_width(removed, 10),
        " NUMBER OF TRUSTED PIXELS IN      \"BKGPIX.cbf\"   " + with_width(trusted, 10),
        " MEAN VALUE OF TRUSTED PIXELS IN  \"BKGPIX.cbf\"   " + fixed_point(total / trusted / 1000.0, 10, 3),
        "",
        "",
    };
    EXPECT_EQ(std::vector<std::string>(lp.begin() + 28, lp.begin() + 33), counts);
    // 28 lines up to the resolution range, five result lines and two time lines make 35. The times
    // vary, so only their labels are compared.
    ASSERT_EQ(lp.size(), 35u);
    EXPECT_EQ(lp[33].rfind(" cpu time used           ", 0), 0u);
    EXPECT_EQ(lp[34].rfind(" elapsed wall-clock time ", 0), 0u);

    // Standard output carries the head, the echo and the results as well.
    const std::vector<std::string> out = lines_of(r.out);
    for (const std::string& l : echo) EXPECT_TRUE(has_line(out, l)) << l;
    for (const std::string& l : counts) EXPECT_TRUE(has_line(out, l)) << l;
    EXPECT_TRUE(has_line(out, lp[3]));
}

TEST(Zaruzo, ValueRangeLimitsAreAccepted)
{
    // A flat table: every ratio, smoothed over the wide box or the narrow one, is 10000. With
    // the range set to that value every pixel stays; one unit above the lower limit removes
    // them all, counts them and leaves the table empty.
    qem::testing::temp_dir dir(true);
    std::vector<std::int32_t> flat = initial_background();
    // The shade is levelled too, since 2500 is not negative; only the marks survive.
    for (std::int32_t& v : flat)
        if (v >= 0) v = 12000;
    write_inputs(geometry(), flat);
    zaruzo_arguments args = arguments();
    // Both limits equal the ratio, so a pixel survives only if the lower and the upper limit are
    // both inclusive.
    args.value_range = {10000.0f, 10000.0f};
    ASSERT_FALSE(run(args).failed);
    const std::vector<std::int32_t> abs_image = read_image("ABS.cbf");
    const std::vector<std::int32_t> bkgpix = read_image("BKGPIX.cbf");
    long long candidates = 0;
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const std::size_t i = at(x, y);
            if (flat[i] < 0 || in_user_shape(x, y)) continue;
            ++candidates;
            // The gap, the beam region and the excluded ring have no ratio and are skipped here,
            // but they stay in the count because the second run removes them as well.
            if (abs_image[i] >= 0) {
                EXPECT_EQ(abs_image[i], 10000) << x << "," << y;
                EXPECT_EQ(bkgpix[i], 12000) << x << "," << y;
            }
        }
    // Guards against a loop that checks next to nothing: more than 1536 pixels must take part.
    ASSERT_GT(candidates, nx * ny / 2);
    args.value_range = {10001.0f, 30000.0f};
    const run_output r = run(args);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.message, " !!! ERROR !!! BACKGROUND TABLE IS EMPTY");
    // The count is printed before the fatal end, so it shows that every candidate was removed.
    EXPECT_TRUE(has_line(lines_of(r.out), " NUMBER OF PIXELS REMOVED FROM   \"BKGINIT.cbf\"   " + with_width(candidates, 10)));
}

TEST(Zaruzo, FatalEnds)
{
    using qem::toolkit::diffraction_parameters;
    struct failure {
        const char* message;
        std::function<void()> damage;
        // Does nothing by default, so that cases which only spoil a file can leave it out.
        std::function<void(zaruzo_arguments&)> change = [](zaruzo_arguments&) {};
    } cases[] = {
        {"CANNOT READ XPARM.QEM", [] { fs::remove("XPARM.QEM"); }},
        {"CANNOT READ XPARM.QEM",
         [] {
             // The text is read before the stream truncates the file. The temporary stream closes
             // at the end of its statement, so the file is complete when the step opens it.
             std::string t = file_text("XPARM.QEM");
             std::ofstream("XPARM.QEM") << std::string(127, ' ') << t;  // marker beyond column 132
         }},
        {"CANNOT READ XPARM.QEM",
         [] {
             diffraction_parameters p = geometry();
             p.segments[1].x2 = nx + 1;  // a window beyond the detector, as a hand edit may leave it
             qem::formats::write_geometry_file("XPARM.QEM", p, version);
         }},
        {"ILLEGAL WAVELENGTH",
         [] {
             diffraction_parameters p = geometry();
             p.wavelength = 0;
             qem::formats::write_geometry_file("XPARM.QEM", p, version);
         }},
        {"WRONG DETECTOR PARAMETERS",
         [] {
             diffraction_parameters p = geometry();
             p.qy = 0;
             qem::formats::write_geometry_file("XPARM.QEM", p, version);
         }},
        {"WRONG DETECTOR PARAMETERS",
         [] {
             diffraction_parameters p = geometry();
             // The y axis becomes (2, 0, 0). The cross product of parallel axes is zero, which
             // leaves no normal to the detector plane.
             p.segments[0].axes[3] = 2;  // the y axis parallel to the x axis
             p.segments[0].axes[4] = p.segments[0].axes[5] = 0;
             qem::formats::write_geometry_file("XPARM.QEM", p, version);
         }},
        {"WRONG DETECTOR PARAMETERS",
         [] {
             diffraction_parameters p = geometry();
             p.distance = 0;  // the detector plane passes through the crystal
             qem::formats::write_geometry_file("XPARM.QEM", p, version);
         }},
        {"CANNOT READ \"X,Y-CORRECTIONS.cbf\"", [] { fs::remove("Y-CORRECTIONS.cbf"); }},
        {"CANNOT READ \"X,Y-CORRECTIONS.cbf\"",
         [] {
             // A well-formed table of 17 by 12 nodes where 16 by 12 are needed: a wrong size ends
             // the run like a missing file.
             const std::vector<std::int32_t> wide(static_cast<std::size_t>((grid_w + 1) * grid_h), 0);
             write_table("X-CORRECTIONS.cbf", wide, grid_w + 1, grid_h);
         }},
        {"CANNOT READ BKGINIT.cbf",
         [] {
             const std::vector<std::int32_t> small(static_cast<std::size_t>(nx * (ny - 1)), 100);
             write_table("BKGINIT.cbf", small, nx, ny - 1);
         }},
        {"WRONG DETECTOR PARAMETERS",
         [] {
             // With every pixel marked, the run ends before ABS.cbf is written and with a
             // different message from a table emptied by the range test.
             const std::vector<std::int32_t> none(static_cast<std::size_t>(nx * ny), -3);
             write_table("BKGINIT.cbf", none, nx, ny);
         }},
        {"BACKGROUND TABLE IS EMPTY", [] {}, [](zaruzo_arguments& a) { a.value_range = {40000, 50000}; }},
    };
    for (const failure& c : cases) {
        // A fresh directory for each case, so damage and output do not carry over. Valid inputs
        // are written first, because the damage edits or removes them.
        qem::testing::temp_dir dir(true);
        write_inputs();
        c.damage();
        // 4242 does not occur in the input table, so a rewritten BKGPIX.cbf cannot pass for the
        // old one.
        const std::vector<std::int32_t> old_table(static_cast<std::size_t>(nx * ny), 4242);
        write_table("BKGPIX.cbf", old_table, nx, ny);
        zaruzo_arguments args = arguments();
        c.change(args);
        const run_output r = run(args);
        const std::string line = std::string(" !!! ERROR !!! ") + c.message;
        ASSERT_TRUE(r.failed) << c.message;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.reported);
        EXPECT_EQ(r.message, line);
        EXPECT_TRUE(has_line(lines_of(r.out), line)) << c.message;
        EXPECT_TRUE(has_line(lines_of(file_text("ZARUZO.LP")), line)) << c.message;
        EXPECT_EQ(read_image("BKGPIX.cbf"), old_table) << c.message;  // the older table stays
        EXPECT_FALSE(fs::exists("ZARUZO.tmp"));
        // ABS.cbf is written just before the final test.
        EXPECT_EQ(fs::exists("ABS.cbf"), std::string(c.message) == "BACKGROUND TABLE IS EMPTY") << c.message;
    }
}

TEST(Zaruzo, ReportThatCannotBeCreated)
{
    qem::testing::temp_dir dir(true);
    write_inputs();
    // A directory of that name makes opening the report for writing fail, and the error can then
    // be read only from standard output.
    fs::create_directory("ZARUZO.LP");
    const run_output r = run(arguments());
    ASSERT_TRUE(r.failed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_line(lines_of(r.out), " !!! ERROR !!! CANNOT OPEN PRINTER"));
    EXPECT_FALSE(fs::exists("BKGPIX.cbf"));
}

// A process that may open no more files is told so at the report, its first file.
TEST(Zaruzo, NoFreeFileDescriptorEndsAtTheReport)
{
    if (!qem::testing::descriptor_limit_usable) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    qem::testing::temp_dir dir(true);
    write_inputs();
    // Arguments and plugin are built before the limit applies, so only the step itself runs
    // without descriptors.
    const zaruzo_arguments args = arguments();
    qem::frames::data_plugin plugin;
    const run_output r = qem::testing::run_captured([&] {
        // Lives until the end of the lambda, so the limit covers the whole run and is gone before
        // the checks below. The ASSERT after it leaves only the lambda; the check of r.failed then
        // ends the test.
        const qem::testing::no_free_descriptors no_descriptors;
        ASSERT_TRUE(no_descriptors.active());
        zaruzo(args, plugin);
    });
    ASSERT_TRUE(r.failed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.message, " !!! ERROR !!! CANNOT OPEN PRINTER");
    EXPECT_TRUE(has_line(lines_of(r.out), " !!! ERROR !!! CANNOT OPEN PRINTER"));
    EXPECT_FALSE(fs::exists("ZARUZO.LP"));
    EXPECT_FALSE(fs::exists("BKGPIX.cbf"));
}
