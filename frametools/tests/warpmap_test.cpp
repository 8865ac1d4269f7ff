// warpmap: the reading rules of WARPMAP.INP, the table values at known pixels and the files.
#include "frametools/warpmap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "frames/cbf_reader.hpp"
#include "frames/frame_image.hpp"
#include "frametools/tests/frametools_test_support.hpp"
#include "toolkit/error.hpp"

namespace qem::frametools {
namespace {

using testing::read_captured;
using testing::read_outcome;

// Checks warpmap at three levels: the reader of WARPMAP.INP, the table computation and the
// finished program. Reader tests pass text through read_text, which gives back the parameters, the
// failure flag and the captured console output. Table tests fill warpmap_parameters directly, so
// the reader's limits play no part in them, and pick out pixels with at. The last test runs the
// program in a temporary directory and compares its files with tables computed in the test
// process.
read_outcome<warpmap_parameters> read_text(const char* text)
{
    return read_captured<warpmap_parameters>(text, [](std::FILE* f) { return read_warpmap_input(f); });
}

struct cell {
    std::int32_t i, j;  // pixel, from 1
    std::int32_t x, y;  // expected X and Y table values
};

// Table values at pixel (i, j) of a computed pair.
std::pair<std::int32_t, std::int32_t> at(const std::vector<std::int32_t>& t, const warpmap_parameters& p, int i, int j)
{
    const std::size_t n = std::size_t(p.nx) * std::size_t(p.ny);
    // x runs fastest and pixels count from 1: with NX=2463, pixel (1, 2) has k = 2463. The Y value
    // of the same pixel stands n further on, because the X table comes first.
    const std::size_t k = std::size_t(j - 1) * std::size_t(p.nx) + std::size_t(i - 1);
    return {t[k], t[n + k]};
}

TEST(warpmap, default_tables_at_known_pixels)
{
    const warpmap_parameters p;
    // The division 2463 / 2 is done in integers and gives 1231, so the origin falls midway between
    // pixels 1231 and 1232.
    EXPECT_FLOAT_EQ(p.xorg, 1231.5f);
    EXPECT_FLOAT_EQ(p.yorg, 1263.5f);
    const std::vector<std::int32_t> t = warpmap_tables(p);
    // Stops the test on a wrong size, since at indexes without a bounds check.
    ASSERT_EQ(t.size(), 2u * 2463u * 2527u);
    // Pixels symmetric about the origin get opposite displacements.
    const cell cells[] = {{1231, 1263, -2, 12}, {1232, 1264, 2, -12}};
    // Pixel (1231, 1263) lies -0.5 from the origin both ways. With u11 = 0.991, u12 = 0.0513 and
    // u22 = 0.709, X is 100 * (0.0045 - 0.0257) = -2.1, stored as -2, and Y is 100 * (-0.0257 +
    // 0.1455) = 12.
    for (const cell& c : cells) {
        const auto [x, y] = at(t, p, c.i, c.j);
        EXPECT_EQ(x, c.x) << c.i << "," << c.j;
        EXPECT_EQ(y, c.y) << c.i << "," << c.j;
    }
    // Corner (1, 1): about -5364 and 30420 (single-precision rounding may move the last digit).
    const auto [x11, y11] = at(t, p, 1, 1);
    EXPECT_NEAR(x11, -5364, 1);
    EXPECT_NEAR(y11, 30420, 1);
    // The distortion is linear about the origin: opposite corners are point-symmetric.
    const auto [xe, ye] = at(t, p, 2462, 2526);
    // The mirror of (1, 1) is (2462, 2526), not the last pixel (2463, 2527): their offsets from
    // the origin are -1230.5, -1262.5 and 1230.5, 1262.5.
    EXPECT_NEAR(xe, -x11, 1);
    EXPECT_NEAR(ye, -y11, 1);
}

// With EPS=1 the matrix is the identity for every PHI, as u12 vanishes and u11 and u22 become cos²
// + sin². Rounding errors in that sum must stay below half a table unit.
TEST(warpmap, eps_one_gives_zero_tables_whatever_phi)
{
    for (const float phi : {0.0f, 10.0f, 37.5f, 90.0f, -123.0f}) {
        warpmap_parameters p;
        p.eps = 1.0f;
        p.phi = phi;
        p.nx = 300;
        p.ny = 200;
        // YORG keeps its default of 1263.5, so the origin lies well outside the 200 rows and the
        // offsets in y reach 1262.5 pixels.
        p.xorg = 17.5f;
        for (std::int32_t v : warpmap_tables(p)) ASSERT_EQ(v, 0) << "PHI=" << phi;
    }
}

TEST(warpmap, phi_zero_compresses_y_only)
{
    warpmap_parameters p;
    p.phi = 0.0f;
    const std::vector<std::int32_t> t = warpmap_tables(p);
    const std::size_t n = std::size_t(p.nx) * std::size_t(p.ny);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(t[k], 0) << k;
    // At PHI=0 only u22 = 0.7 differs from the identity, so Y is 100 * (0.7 - 1) * (j - 1263.5):
    // -30 * -1262.5 = 37875 in row 1.
    EXPECT_EQ(at(t, p, 1, 1).second, 37875);
    EXPECT_EQ(at(t, p, 2463, 2527).second, -37905);
    for (int j = 1; j <= p.ny; j += 97) {
        const double v = -30.0 * (j - 1263.5);
        ASSERT_NEAR(at(t, p, 500, j).second, v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5), 1) << j;
    }
}

TEST(warpmap, keywords_and_their_errors)
{
    // Several keywords may share a line, and a line without "=" is skipped.
    const auto r = read_text("EPS=0.5 PHI=20 ! QX=3\n"
                                     "no keyword here\n"
                                     " NX=1000 NY=800  QX=0.1 QY=0.2\n");
    ASSERT_FALSE(r.failed) << r.console;
    EXPECT_FLOAT_EQ(r.value.eps, 0.5f);
    EXPECT_FLOAT_EQ(r.value.phi, 20.0f);
    EXPECT_EQ(r.value.nx, 1000);
    EXPECT_EQ(r.value.ny, 800);
    EXPECT_FLOAT_EQ(r.value.qx, 0.1f);
    EXPECT_FLOAT_EQ(r.value.qy, 0.2f);
    // NX= does not move the default origin.
    EXPECT_FLOAT_EQ(r.value.xorg, 1231.5f);
    EXPECT_FLOAT_EQ(r.value.yorg, 1263.5f);

    // Two blanks lead the text here and one in the program's constant, because free-format output
    // puts a blank before each line.
    const std::string message = "  !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE\n";
    struct bad {
        const char* text;
        bool echoed;  // the offending line stands before the message
    };
    const bad cases[] = {
        {"EPS=abc\n", true},            // value that cannot be read
        {"EPS=0.5 ORGX=3\n", true},     // an "=" of no keyword
        {"NX=12.5\n", true},            // NX is an integer
        {"EPS=\n", true},               // no value
        {"NX=0\n", false},              // sizes checked before the tables are allocated
        {"NY=-5\n", false},
        {"NX=100000 NY=100000\n", false},
        {"QX=0\n", false},
        {"QY=-0.1\n", false},
    };
    // An unknown keyword shows up by counting: "EPS=0.5 ORGX=3" has two "=" but only one is
    // consumed. The size checks run after the whole input is read, so they have no line to echo.
    for (const bad& c : cases) {
        const auto b = read_text(c.text);
        EXPECT_TRUE(b.failed) << c.text;
        std::string expect = message;
        if (c.echoed) {
            std::string l = c.text;
            l.pop_back();
            expect = " " + l + "\n" + message;
        }
        EXPECT_EQ(b.console, expect) << c.text;
    }
    EXPECT_TRUE(read_text("").value.nx == 2463);
}

// Values that would give tables saturated at the largest 32-bit value, or a folded detector,
// are refused before any table is allocated; the largest legal distortions still read.
TEST(warpmap, absurd_distortions_are_refused)
{
    const std::string folded = "  !!! ERROR !!! EPS= MUST BE A POSITIVE SCALE FACTOR\n";
    const std::string too_large =
        "  !!! ERROR !!! DISTORTION TOO LARGE FOR THE TABLES: CHECK EPS=, PHI=, XORG=, YORG=\n";
    const struct {
        const char* text;
        // A reference, so the two message strings must outlive the table of cases.
        const std::string& message;
    } cases[] = {
        {"EPS=1e30\n", too_large},   {"XORG=1e30\n", too_large}, {"YORG=-1e30 EPS=0.9\n", too_large},
        {"EPS=1e7\n", too_large},    {"EPS=-5\n", folded},       {"EPS=0\n", folded},
    };
    for (const auto& c : cases) {
        const auto r = read_text(c.text);
        EXPECT_TRUE(r.failed) << c.text;
        EXPECT_EQ(r.console, c.message) << c.text;
    }
    // Legal extremes: an origin may lie off the detector, and 2 * 20000 * 20000 = 800000000 values
    // stay below the 32-bit limit of 2147483647.
    for (const char* fine : {"EPS=3\n", "XORG=-5000 YORG=9000\n", "NX=20000 NY=20000\n"})
        EXPECT_FALSE(read_text(fine).failed) << fine;
}

TEST(warpmap, header_lines)
{
    warpmap_parameters p;
    EXPECT_EQ(warpmap_header('X', p), " X-correction:: eps=   0.700  PHI=  10.000");
    EXPECT_EQ(warpmap_header('Y', p), " Y-correction:: eps=   0.700  PHI=  10.000");
}

TEST(warpmap, program_writes_both_tables)
{
    testing::temp_dir dir;
    dir.write("WARPMAP.INP", "NX=64 NY=48 XORG=32.5 YORG=24.5 PHI=30 EPS=0.8\n");
    const auto r = testing::run_program(dir.path(), testing::built_program("warpmap"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    const warpmap_parameters p{.eps = 0.8f, .phi = 30.0f, .nx = 64, .ny = 48, .xorg = 32.5f, .yorg = 24.5f};
    const std::vector<std::int32_t> t = warpmap_tables(p);
    const std::size_t n = 64 * 48;
    for (const char axis : {'X', 'Y'}) {
        const std::string name = (dir / (std::string(1, axis) + "-warpmap.cbf")).string();
        frames::frame_header h;
        frames::frame_image image(n);
        ASSERT_EQ(frames::read_cbf_frame(0, name, image, h), 0) << name;
        EXPECT_EQ(h.nx, 64);
        EXPECT_EQ(h.ny, 48);
        // With n = 3072 the X table is the range 0 to 3071 and the Y table 3072 to 6143.
        const std::vector<std::int32_t> want(t.begin() + (axis == 'X' ? 0 : long(n)),
                                             t.begin() + (axis == 'X' ? long(n) : long(2 * n)));
        // Equality is exact, without a tolerance, because program and test compute the values with
        // the same function from the same parameters.
        EXPECT_EQ(image, want) << axis;
        EXPECT_NE(dir.read(std::string(1, axis) + "-warpmap.cbf").find(warpmap_header(axis, p)), std::string::npos);
    }

    testing::temp_dir empty;
    const auto missing = testing::run_program(empty.path(), testing::built_program("warpmap"));
    EXPECT_EQ(missing.status, 1);
    // Comparing the whole output also shows that the message is printed once, not again when the
    // fatal error reaches the program boundary.
    EXPECT_EQ(missing.output, "  !!! ERROR !!! CANNOT READ WARPMAP.INP\n");
}

}  // namespace
}  // namespace qem::frametools
