// Tracking reflections on an image: the special lattice points, the predicted position, the
// cone box inside the segment, and neighbours whose boxes overlap split by ownership.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "integration/reflection_tracking.hpp"

namespace {

namespace integration = qem::integration;
namespace toolkit = qem::toolkit;

constexpr std::int32_t nx = 400, ny = 380;

struct flat_detector {
    std::vector<toolkit::segment_geometry_record> segments;
    std::vector<float> xc, yc;
    std::vector<std::int32_t> image = std::vector<std::int32_t>(static_cast<std::size_t>(nx) * ny, 0);
    integration::spatial_corrections corrections;
    integration::track_geometry geometry;

    explicit flat_detector(float cell)
    {
        toolkit::segment_geometry_record s;
        s.x1 = 1;
        s.x2 = nx;
        s.y1 = 1;
        s.y2 = ny;
        segments.push_back(s);
        toolkit::det2lab(0.172f, 0.172f, 200.5f, 190.5f, 60.0f, toolkit::identity_matrix3, segments);
        const qem::detector::correction_grid grid = qem::detector::make_correction_grid(nx, ny);
        xc.assign(grid.size(), 0);
        yc.assign(grid.size(), 0);
        corrections = {grid, xc, yc};
        geometry = {nx, ny, 0.172f, 0.172f, {0, 0, 1}, {}, {}, 1.5f};
        // A slightly turned cubic lattice, wavelength 1 Angstrom.
        const float c = std::cos(0.2f), s2 = std::sin(0.2f), r = 1.0f / cell;
        geometry.m = {r * c, r * s2, 0, -r * s2, r * c, 0, 0, 0, r};
        geometry.q = {c / r, -s2 / r, 0, s2 / r, c / r, 0, 0, 0, 1 / r};
    }
};

struct box {
    integration::track_result result;
    std::vector<std::int32_t> rows;
};

box run(const flat_detector& d, const toolkit::miller_index& hkl)
{
    box b;
    b.rows.assign(2 * (ny + 1), -7);
    b.result = integration::track(hkl, d.geometry, d.segments[0], d.corrections, d.image, b.rows);
    return b;
}

}  // namespace

TEST(Track, SpecialPointsGiveEmptyBoxes)
{
    flat_detector d(40.0f);
    const box origin = run(d, {0, 0, 0});
    EXPECT_EQ(origin.result.dist, 0.0f);
    EXPECT_EQ(origin.result.npix, 0);
    EXPECT_EQ(origin.rows[0], ny + 1);
    EXPECT_EQ(origin.rows[1], 0);
    // Beyond the limiting sphere, |x| >= 2: no Bragg solution.
    const box far = run(d, {60, 60, 0});
    EXPECT_EQ(far.result.dist, integration::no_bragg_solution);
    EXPECT_EQ(far.result.npix, 0);
    // A prediction on a negative pixel.
    const box ok = run(d, {3, 1, 0});
    ASSERT_GT(ok.result.npix, 0);
    const std::int32_t px = static_cast<std::int32_t>(std::lround(ok.result.xr)),
                       py = static_cast<std::int32_t>(std::lround(ok.result.yr));
    d.image[static_cast<std::size_t>(py - 1) * nx + static_cast<std::size_t>(px - 1)] = -1;
    EXPECT_EQ(run(d, {3, 1, 0}).result.npix, 0);
    // Away from it the untrusted pixel stays inside a row of the box and counts.
    d.image[static_cast<std::size_t>(py - 1) * nx + static_cast<std::size_t>(px - 1)] = 0;
    d.image[static_cast<std::size_t>(py - 1) * nx + static_cast<std::size_t>(px)] = -1;
    EXPECT_EQ(run(d, {3, 1, 0}).result.npix, ok.result.npix);
}

TEST(Track, BoxesStayOnTheSegmentAndNeighboursSplitTheirPixels)
{
    // A long cell and a wide cone: the cones of neighbouring reflections overlap.
    flat_detector d(60.0f);
    d.geometry.delta_b = 2.5f;
    std::map<std::pair<int, int>, toolkit::miller_index> owner;
    int boxes = 0;
    for (int h = -6; h <= 6; ++h)
        for (int k = -6; k <= 6; ++k) {
            if (h == 0 && k == 0) continue;
            const toolkit::miller_index hkl = {h, k, 0};
            const box b = run(d, hkl);
            if (b.result.npix == 0) continue;
            ++boxes;
            EXPECT_GT(std::fabs(b.result.sin2t), 0.0f);
            ASSERT_GE(b.rows[0], 1);
            ASSERT_LE(b.rows[1], ny);
            std::int32_t npix = 0;
            for (std::int32_t y = b.rows[0]; y <= b.rows[1]; ++y) {
                const std::int32_t lo = b.rows[2 + 2 * (y - b.rows[0])], hi = b.rows[3 + 2 * (y - b.rows[0])];
                if (y == b.rows[0] || y == b.rows[1]) {
                    EXPECT_LE(lo, hi);  // no empty rows at the ends
                }
                if (lo > hi) continue;
                EXPECT_GE(lo, 1);
                EXPECT_LE(hi, nx);
                npix += hi - lo + 1;
                for (std::int32_t x = lo; x <= hi; ++x) {
                    const auto [it, fresh] = owner.insert({{x, y}, hkl});
                    EXPECT_TRUE(fresh) << x << "," << y << " in the boxes of " << it->second[0] << " " << it->second[1]
                                       << " and " << h << " " << k;
                }
            }
            EXPECT_EQ(npix, b.result.npix);
        }
    EXPECT_GT(boxes, 40);
    // Touching boxes: pixels of neighbours meet along a boundary somewhere.
    int touching = 0;
    for (const auto& [p, hkl] : owner) {
        const auto right = owner.find({p.first + 1, p.second});
        if (right != owner.end() && right->second != hkl) ++touching;
    }
    EXPECT_GT(touching, 50);
}
