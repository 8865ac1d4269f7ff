// Resolution range of the trusted pixels, against Bragg's law evaluated in double precision
// on a flat detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "formats/resolution_limits.hpp"
#include "toolkit/geometry.hpp"

using namespace qem::formats;
using qem::toolkit::segment_geometry_record;

namespace {

// A flat detector normal to the beam (along z), pixels of 0.5 mm, 80 mm from the crystal,
// the direct beam foot at pixel (-30.5, 10.5), off the detector: single-precision arithmetic
// then gives the Bragg angles to about 1e-5. Wavelength 1.2 Angstrom.
constexpr int nx = 40, ny = 30;
constexpr float pixel = 0.5f, distance = 80.0f, orgy = 10.5f, wavelength = 1.2f;
constexpr float orgx = -30.5f;
const qem::toolkit::vec3 s0{0.0f, 0.0f, 1.0f / wavelength};

std::vector<segment_geometry_record> flat_detector(std::vector<std::array<int, 4>> windows, float foot_x = orgx)
{
    std::vector<segment_geometry_record> segs(windows.size());
    for (std::size_t j = 0; j < windows.size(); ++j) {
        segs[j].x1 = windows[j][0];
        segs[j].x2 = windows[j][1];
        segs[j].y1 = windows[j][2];
        segs[j].y2 = windows[j][3];
    }
    EXPECT_GT(qem::toolkit::det2lab(pixel, pixel, foot_x, orgy, distance, qem::toolkit::identity_matrix3, segs), 0.0f);
    return segs;
}

// d of position (x, y) by Bragg's law: tan(2 theta) = r / F.
double bragg_d(double x, double y)
{
    const double r = std::hypot((x - orgx) * pixel, (y - orgy) * pixel);
    const double theta = 0.5 * std::atan2(r, distance);
    return wavelength / (2.0 * std::sin(theta));
}

struct expected_range {
    double d_max = 0, d_min = 1e30;
};

// The extreme d of the pixels of the windows whose table value is >= 0, positions shifted by
// the constant corrections dx, dy.
expected_range oracle(const std::vector<std::array<int, 4>>& windows, const std::vector<std::int32_t>& table, double dx,
                      double dy)
{
    expected_range e;
    for (const auto& w : windows)
        for (int y = w[2]; y <= w[3]; ++y)
            for (int x = w[0]; x <= w[1]; ++x) {
                if (table[static_cast<std::size_t>((y - 1) * nx + x - 1)] < 0) continue;
                const double d = bragg_d(x + dx, y + dy);
                e.d_max = std::max(e.d_max, d);
                e.d_min = std::min(e.d_min, d);
            }
    return e;
}

constexpr std::size_t grid_points = static_cast<std::size_t>(((nx - 2) / 4 + 1) * ((ny - 2) / 4 + 1));

}  // namespace

TEST(Recres, RangeOfTheTrustedPixelsFollowsBraggsLaw)
{
    struct range_case {
        const char* what;
        std::vector<std::array<int, 4>> windows;
        float dx, dy;     // corrections, pixels
        bool mask_corner;  // the farthest pixels untrusted
    } cases[] = {
        {"whole detector", {{1, nx, 1, ny}}, 0.0f, 0.0f, false},
        {"corrected positions", {{1, nx, 1, ny}}, 0.75f, -1.5f, false},
        {"untrusted corner", {{1, nx, 1, ny}}, 0.0f, 0.0f, true},
        // Only the pixels of the windows count: d_max comes from column 5.
        {"two windows", {{5, 18, 1, ny}, {23, nx, 13, ny}}, 0.0f, 0.0f, false},
    };
    for (const range_case& c : cases) {
        std::vector<std::int32_t> table(static_cast<std::size_t>(nx * ny), 7);
        if (c.mask_corner)
            for (int y = 25; y <= ny; ++y)
                for (int x = 1; x <= 6; ++x) table[static_cast<std::size_t>((y - 1) * nx + x - 1)] = -3;
        table[static_cast<std::size_t>((ny - 1) * nx + nx - 1)] = 0;  // a zero value is trusted
        const std::vector<float> xcorr(grid_points, c.dx), ycorr(grid_points, c.dy);
        const resolution_limits r = trusted_resolution_range(nx, ny, flat_detector(c.windows), s0, xcorr, ycorr, table);
        const expected_range e = oracle(c.windows, table, c.dx, c.dy);
        EXPECT_NEAR(r.d_max, e.d_max, 2e-4 * e.d_max) << c.what;
        EXPECT_NEAR(r.d_min, e.d_min, 2e-5 * e.d_min) << c.what;
        EXPECT_GT(r.d_max, r.d_min);
    }
}

TEST(Recres, NoTrustedPixelAndNoBeam)
{
    const auto segs = flat_detector({{1, nx, 1, ny}});
    const std::vector<float> zero(grid_points, 0.0f);
    const std::vector<std::int32_t> untrusted(static_cast<std::size_t>(nx * ny), -3);
    const resolution_limits none = trusted_resolution_range(nx, ny, segs, s0, zero, zero, untrusted);
    EXPECT_FLOAT_EQ(none.d_min, 2000.0f);
    EXPECT_FLOAT_EQ(none.d_max, 1.0f / (2.0f * (1.0f / wavelength) * 100.0f));

    const std::vector<std::int32_t> trusted(static_cast<std::size_t>(nx * ny), 0);
    const resolution_limits no_beam = trusted_resolution_range(nx, ny, segs, {0.0f, 0.0f, 0.0f}, zero, zero, trusted);
    EXPECT_EQ(no_beam.d_max, 0.0f);
    EXPECT_EQ(no_beam.d_min, 1.0f);

    // The pixel at the beam foot records d = infinity, limited to 1 / 0.0005.
    std::vector<std::int32_t> foot(static_cast<std::size_t>(nx * ny), -3);
    foot[static_cast<std::size_t>(10 * nx + 20)] = 5;  // pixel (21, 11)
    const std::vector<float> to_foot_x(grid_points, -0.5f), to_foot_y(grid_points, -0.5f);
    const resolution_limits at_foot =
        trusted_resolution_range(nx, ny, flat_detector({{1, nx, 1, ny}}, 20.5f), s0, to_foot_x, to_foot_y, foot);
    EXPECT_FLOAT_EQ(at_foot.d_max, 2000.0f);
    EXPECT_FLOAT_EQ(at_foot.d_min, 2000.0f);
}
