// Tracking reflections on an image: the special lattice points, the predicted position, the
// cone box inside the segment, and neighbours whose boxes overlap split by ownership.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "frames/cbf_reader.hpp"
#include "integration/reflection_tracking.hpp"
#include "integration/tests/generated_batch.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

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
        const qem::formats::correction_grid grid = qem::formats::make_correction_grid(nx, ny);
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

// A module gap or masked pixels across the edge of a spot: the box keeps its extent over them,
// so that the integration sees what part of the spot they hide (it leaves them out of the pixels
// it uses and of the recorded fraction) rather than a smaller box that looks whole.
TEST(Track, UntrustedPixelsAtTheEdgeOfABoxStayInIt)
{
    flat_detector d(60.0f);
    d.geometry.delta_b = 2.5f;
    const toolkit::miller_index hkl = {2, 3, 0};
    const box whole = run(d, hkl);
    ASSERT_GT(whole.result.npix, 20);
    std::int32_t right = 0, left = nx + 1;
    for (std::int32_t y = whole.rows[0]; y <= whole.rows[1]; ++y) {
        const std::int32_t lo = whole.rows[2 + 2 * (y - whole.rows[0])], hi = whole.rows[3 + 2 * (y - whole.rows[0])];
        if (lo > hi) continue;
        right = std::max(right, hi);
        left = std::min(left, lo);
    }
    ASSERT_GE(right - left, 4);
    // A gap of two columns over the box's right end, and a masked row across its top.
    for (std::int32_t y = 1; y <= ny; ++y)
        for (std::int32_t x = right - 1; x <= right; ++x) d.image[static_cast<std::size_t>(y - 1) * nx + (x - 1)] = -3;
    for (std::int32_t x = 1; x <= nx; ++x) d.image[static_cast<std::size_t>(whole.rows[0] - 1) * nx + (x - 1)] = -1;
    const box gapped = run(d, hkl);
    EXPECT_EQ(gapped.result.npix, whole.result.npix);
    const std::size_t used = 2 + 2 * static_cast<std::size_t>(whole.rows[1] - whole.rows[0] + 1);
    EXPECT_EQ(std::vector<std::int32_t>(gapped.rows.begin(), gapped.rows.begin() + static_cast<std::ptrdiff_t>(used)),
              std::vector<std::int32_t>(whole.rows.begin(), whole.rows.begin() + static_cast<std::ptrdiff_t>(used)));
}

namespace {

namespace qt = qem::testing;

// The rotation by `degrees` about the unit axis u, applied to v.
toolkit::vec3 rotated(const toolkit::vec3& u, float degrees, const toolkit::vec3& v)
{
    const double w = degrees / toolkit::degrees_per_radian, c = std::cos(w), s = std::sin(w);
    const double d = toolkit::dot(u, v);
    const toolkit::vec3 x = toolkit::cross(u, v);
    toolkit::vec3 r{};
    for (std::size_t i = 0; i < 3; ++i) r[i] = static_cast<float>(c * v[i] + s * x[i] + (1 - c) * d * u[i]);
    return r;
}

// The image's orientation: the reciprocal basis at the middle of image f in units of 1/lambda,
// and its inverse.
integration::track_geometry image_geometry(const toolkit::diffraction_parameters& p,
                                           const integration::prediction_geometry& g, std::int32_t f, float delta_b)
{
    integration::track_geometry t;
    t.nx = p.nx;
    t.ny = p.ny;
    t.qx = p.qx;
    t.qy = p.qy;
    const float s0 = std::sqrt(g.s0[0] * g.s0[0] + g.s0[1] * g.s0[1] + g.s0[2] * g.s0[2]);
    for (std::size_t i = 0; i < 3; ++i) t.s0[i] = g.s0[i] / s0;
    const float phi = g.phi1 + (static_cast<float>(f) - 0.5f) * g.dphi;
    for (std::size_t j = 0; j < 3; ++j) {
        const toolkit::vec3 r = rotated(g.rotation_axis, phi, g.reciprocal_basis[j]);
        for (std::size_t i = 0; i < 3; ++i) t.m[3 * j + i] = r[i] / s0;
    }
    t.q = toolkit::invert_matrix(t.m).inverse;
    t.delta_b = delta_b;
    return t;
}

}  // namespace

// On noise-free frames without background every pixel that holds a count belongs to a spot,
// and every spot pixel lies in the box of a reflection predicted on that image (with a cone
// of 1 degree, and neighbours' boxes trimmed by ownership).
TEST(Track, BoxesOnGeneratedFramesHoldEverySpotPixel)
{
    qt::temp_dir dir;
    const std::string simulator = qt::built_program("qem_simulate");
    if (!std::filesystem::exists(simulator)) GTEST_SKIP() << "the data generator is not built";
    const qt::run_result sim = qt::run_program(
        dir.path(), simulator,
        "nx=256 ny=240 pixel=0.172,0.172 distance=70 orgx=130.3 orgy=118.6 frames=6 oscillation=0.5 resolution=2.0 "
        "mosaicity=0.15 background=0 noise=no seed=11 space_group=1");
    ASSERT_EQ(sim.status, 0) << sim.output;
    const toolkit::diffraction_parameters p = qt::true_parameters(qt::read_generated_truth(dir / "TRUTH.TXT"));
    const qt::batch_inputs in(p);
    const integration::batch_request q{2.0f, 0.02f, 0, 1, 6, 5 * 0.15f};
    const qt::batch_list list = qt::predict_batch(q, in);
    ASSERT_GT(list.count, 20);

    const std::size_t npix = static_cast<std::size_t>(p.nx) * static_cast<std::size_t>(p.ny);
    std::size_t spot_pixels = 0;
    for (const std::int32_t f : {2, 4}) {
        std::vector<std::int32_t> image(npix);
        qem::frames::frame_header header;
        char name[32];
        std::snprintf(name, sizeof name, "frame_%05d.cbf", f);
        ASSERT_EQ(qem::frames::read_cbf_frame(0, (dir / name).string(), image, header), 0) << name;

        const integration::track_geometry g = image_geometry(p, in.geometry, f, 1.0f);
        std::vector<std::uint8_t> owned(npix, 0);
        std::vector<std::int32_t> rows(2 * (static_cast<std::size_t>(p.ny) + 1));
        for (std::size_t r = 0; r < list.index.size(); ++r) {
            const integration::batch_reflection_index& ri = list.index[r];
            if (f < ri.first_image || f > ri.last_image) continue;
            const integration::track_result t =
                integration::track({ri.h, ri.k, ri.l}, g, in.segments[static_cast<std::size_t>(ri.segment - 1)],
                                   in.corrections, image, rows);
            if (t.npix == 0) continue;
            for (std::int32_t y = rows[0]; y <= rows[1]; ++y) {
                const std::size_t at = 2 + 2 * static_cast<std::size_t>(y - rows[0]);
                for (std::int32_t x = rows[at]; x <= rows[at + 1]; ++x)
                    owned[static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(p.nx) + static_cast<std::size_t>(x - 1)] = 1;
            }
        }
        // A spot whose centre lies off the detector is not predicted, and its tail may reach a
        // few pixels in: the pixels near the edges are left out.
        constexpr std::int32_t margin = 5;
        for (std::int32_t y = 1 + margin; y <= p.ny - margin; ++y)
            for (std::int32_t x = 1 + margin; x <= p.nx - margin; ++x) {
                const std::size_t k = static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(p.nx) +
                                      static_cast<std::size_t>(x - 1);
                if (image[k] <= 0) continue;
                ++spot_pixels;
                EXPECT_EQ(owned[k], 1) << name << " pixel " << x << " " << y << " value " << image[k];
            }
    }
    EXPECT_GT(spot_pixels, 100u);
}
