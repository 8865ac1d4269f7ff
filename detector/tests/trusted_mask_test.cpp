// The untrusted-shape tests at the edges of every shape, the trusted-region test at its radii,
// and the rules of the trusted-pixel mask.
#include "detector/trusted_mask.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "formats/correction_grid.hpp"

namespace qem::detector {
namespace {

struct pixel_case {
    const char* what;
    float x, y;
    bool untrusted;
};

TEST(TrustedMaskShapes, EllipseBoundaryIsUntrusted)
{
    const untrusted_ellipse e = make_untrusted_ellipse({0.0f, 10.0f, 20.0f, 30.0f});  // centre (5, 25), half-axes 5
    EXPECT_FLOAT_EQ(e.cx, 5.0f);
    EXPECT_FLOAT_EQ(e.cy, 25.0f);
    EXPECT_FLOAT_EQ(e.ax, 5.0f);
    EXPECT_FLOAT_EQ(e.ay, 5.0f);
    const pixel_case cases[] = {
        {"centre", 5, 25, true},         {"right end of the x axis", 10, 25, true},
        {"left end", 0, 25, true},       {"top end of the y axis", 5, 30, true},
        {"just outside", 11, 25, false}, {"beside the right end", 10, 26, false},
        {"inside off axis", 8, 28, true}, {"outside diagonal", 9, 29, false},
    };
    for (const auto& c : cases) EXPECT_EQ(in_untrusted_ellipse(e, c.x, c.y), c.untrusted) << c.what;
}

TEST(TrustedMaskShapes, RectangleBorderStaysTrusted)
{
    const untrusted_rectangle r = make_untrusted_rectangle({10.0f, 20.0f, 30.0f, 40.0f});
    const pixel_case cases[] = {
        {"inside", 15, 35, true},          {"next to the low corner", 11, 31, true},
        {"next to the high corner", 19, 39, true}, {"left border", 10, 35, false},
        {"right border", 20, 35, false},   {"bottom border", 15, 30, false},
        {"top border", 15, 40, false},     {"corner", 10, 30, false},
        {"outside", 9, 35, false},
    };
    for (const auto& c : cases) EXPECT_EQ(in_untrusted_rectangle(r, c.x, c.y), c.untrusted) << c.what;
}

TEST(TrustedMaskShapes, QuadrilateralEdgesStayTrustedEitherWayRound)
{
    // A square given counter-clockwise and clockwise, and a diamond.
    const untrusted_quadrilateral ccw = make_untrusted_quadrilateral({10, 10, 20, 10, 20, 20, 10, 20});
    const untrusted_quadrilateral cw = make_untrusted_quadrilateral({10, 10, 10, 20, 20, 20, 20, 10});
    const untrusted_quadrilateral diamond = make_untrusted_quadrilateral({15, 5, 25, 15, 15, 25, 5, 15});
    const pixel_case square[] = {
        {"inside", 15, 15, true}, {"next to a corner", 11, 11, true}, {"on the left edge", 10, 15, false},
        {"on the top edge", 15, 20, false}, {"corner", 10, 10, false}, {"outside", 21, 15, false},
    };
    for (const auto& c : square) {
        EXPECT_EQ(in_untrusted_quadrilateral(ccw, c.x, c.y), c.untrusted) << "ccw " << c.what;
        EXPECT_EQ(in_untrusted_quadrilateral(cw, c.x, c.y), c.untrusted) << "cw " << c.what;
    }
    const pixel_case slanted[] = {
        {"centre", 15, 15, true}, {"inside near an edge", 11, 11, true}, {"on a slanted edge", 10, 10, false},
        {"on another edge", 20, 20, false}, {"vertex", 25, 15, false}, {"outside", 9, 9, false},
    };
    for (const auto& c : slanted) EXPECT_EQ(in_untrusted_quadrilateral(diamond, c.x, c.y), c.untrusted) << c.what;

    // An irregular convex quadrilateral untrusts the same pixels in both senses of its corners.
    const untrusted_quadrilateral a = make_untrusted_quadrilateral({3.5f, 2, 31, 6.25f, 27, 33, 1, 25});
    const untrusted_quadrilateral b = make_untrusted_quadrilateral({1, 25, 27, 33, 31, 6.25f, 3.5f, 2});
    int inside = 0;
    for (int y = 1; y <= 40; ++y)
        for (int x = 1; x <= 40; ++x) {
            const bool ua = in_untrusted_quadrilateral(a, static_cast<float>(x), static_cast<float>(y));
            ASSERT_EQ(ua, in_untrusted_quadrilateral(b, static_cast<float>(x), static_cast<float>(y))) << x << " " << y;
            inside += ua;
        }
    EXPECT_GT(inside, 400);
}

TEST(TrustedMaskShapes, AnyShapeUntrusts)
{
    const std::array<float, 4> ellipses[] = {{0, 4, 0, 4}};
    const std::array<float, 4> rectangles[] = {{10, 20, 10, 20}};
    const std::array<float, 8> quads[] = {{30, 30, 40, 30, 40, 40, 30, 40}};
    const untrusted_shapes s = make_untrusted_shapes(ellipses, rectangles, quads);
    EXPECT_TRUE(in_untrusted_shape(s, 2, 2));
    EXPECT_TRUE(in_untrusted_shape(s, 15, 15));
    EXPECT_TRUE(in_untrusted_shape(s, 35, 35));
    EXPECT_FALSE(in_untrusted_shape(s, 25, 25));
    EXPECT_FALSE(in_untrusted_shape(untrusted_shapes{}, 2, 2));
}

TEST(TrustedMaskShapes, TrustedRegionKeepsBothRadii)
{
    struct region_case {
        const char* what;
        float x, y, r1, r2;
        bool untrusted;
    };
    // 100 x 100 pixels: r = 0 at (50, 50), 1 at the middle of an edge, about 1.39 at (1, 1).
    const region_case cases[] = {
        {"centre with R1 = 0", 50, 50, 0.0f, 1.05f, false},
        {"middle of an edge, default region", 100, 50, 0.0f, 1.05f, false},
        {"far corner, default region", 1, 1, 0.0f, 1.05f, true},
        {"far corner, r = 1.414 allowed", 1, 1, 0.0f, 1.5f, false},
        {"middle of an edge at R2 = 1", 100, 50, 0.0f, 1.0f, false},
        {"middle of an edge beyond R2", 100, 50, 0.0f, 0.99f, true},
        {"at R1 = 0.5", 75, 50, 0.5f, 1.0f, false},
        {"inside R1 = 0.5", 74, 50, 0.5f, 1.0f, true},
        {"centre inside R1", 50, 50, 0.5f, 1.0f, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outside_trusted_region(c.x, c.y, 100, 100, c.r1, c.r2), c.untrusted) << c.what;
}

// A mask of a detector of zeros with zero corrections, after `setup` has changed the inputs.
struct mask_inputs {
    std::int32_t nx = 200, ny = 80;
    mask_geometry g;
    std::vector<segment_window> segments;
    untrusted_shapes shapes;
    std::vector<std::int32_t> frame, xc, yc;

    mask_inputs()
    {
        g.nx = nx;
        g.ny = ny;
        g.nbx = 0;
        g.nby = 0;
        g.r1 = 0.0f;
        g.r2 = 2.0f;
        segments = {{1, nx, 1, ny}};
        frame.assign(static_cast<std::size_t>(nx) * ny, 0);
        const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
        xc.assign(grid.size(), 0);
        yc.assign(grid.size(), 0);
    }
    std::size_t point_of(std::int32_t x, std::int32_t y) const { return formats::make_correction_grid(nx, ny).index_of(x, y); }
    trusted_pixel_mask build()
    {
        g.segments = segments;
        return build_trusted_mask(g, shapes, frame, xc, yc);
    }
};

TEST(TrustedMaskRules, TableOfPixelRules)
{
    struct rule_case {
        const char* what;
        std::function<void(mask_inputs&)> setup;
        std::int32_t x, y;
        bool trusted;
    };
    const rule_case cases[] = {
        {"ordinary pixel", [](mask_inputs&) {}, 50, 40, true},
        {"column 1", [](mask_inputs&) {}, 1, 40, false},
        {"row 1", [](mask_inputs&) {}, 50, 1, false},
        {"column NX with NBX = 0 (x >= NX - NBX)", [](mask_inputs&) {}, 200, 40, false},
        {"column NX - 1 with NBX = 0", [](mask_inputs&) {}, 199, 40, true},
        {"NBX = 3: column 3", [](mask_inputs& m) { m.g.nbx = 3; }, 3, 40, false},
        {"NBX = 3: column 4", [](mask_inputs& m) { m.g.nbx = 3; }, 4, 40, true},
        {"NBX = 3: column NX - 4", [](mask_inputs& m) { m.g.nbx = 3; }, 196, 40, true},
        {"NBX = 3: column NX - 3", [](mask_inputs& m) { m.g.nbx = 3; }, 197, 40, false},
        {"NBY = 2: row 2", [](mask_inputs& m) { m.g.nby = 2; }, 50, 2, false},
        {"NBY = 2: row 3", [](mask_inputs& m) { m.g.nby = 2; }, 50, 3, true},
        {"NBY = 2: row NY - 2", [](mask_inputs& m) { m.g.nby = 2; }, 50, 78, false},
        {"NBY = 2: row NY - 3", [](mask_inputs& m) { m.g.nby = 2; }, 50, 77, true},
        {"negative first-frame value", [](mask_inputs& m) { m.frame[pixel_index(50, 40, m.nx)] = -1; }, 50, 40, false},
        {"-2 in the first frame", [](mask_inputs& m) { m.frame[pixel_index(50, 40, m.nx)] = -2; }, 50, 40, false},
        {"outside every segment",
         [](mask_inputs& m) { m.segments = {{1, 100, 1, 80}, {110, 200, 1, 80}}; }, 105, 40, false},
        {"in the second segment",
         [](mask_inputs& m) { m.segments = {{1, 100, 1, 80}, {110, 200, 1, 80}}; }, 110, 40, true},
        {"X correction 1000 keeps the pixel", [](mask_inputs& m) { m.xc[m.point_of(6, 40)] = 1000; }, 6, 40, true},
        {"X correction 1001 untrusts it", [](mask_inputs& m) { m.xc[m.point_of(6, 40)] = 1001; }, 6, 40, false},
        {"no valid correction (10000)", [](mask_inputs& m) { m.xc[m.point_of(6, 40)] = 10000; }, 6, 40, false},
        {"corrected x falls below 1 (6 - 6)", [](mask_inputs& m) { m.xc[m.point_of(6, 40)] = -60; }, 6, 40, false},
        {"corrected x reaches 1 (7 - 6)", [](mask_inputs& m) { m.xc[m.point_of(7, 40)] = -60; }, 7, 40, true},
        {"NINT rounds -6.5 to -7 (7 - 7)", [](mask_inputs& m) { m.xc[m.point_of(7, 40)] = -65; }, 7, 40, false},
        {"NINT rounds -6.5 to -7 (8 - 7)", [](mask_inputs& m) { m.xc[m.point_of(8, 40)] = -65; }, 8, 40, true},
        {"corrected y beyond NY (78 + 3)", [](mask_inputs& m) { m.yc[m.point_of(50, 78)] = 30; }, 50, 78, false},
        {"corrected y at NY (77 + 3)", [](mask_inputs& m) { m.yc[m.point_of(50, 77)] = 25; }, 50, 77, true},
        {"trusted region", [](mask_inputs& m) { m.g.r2 = 1.0f; }, 2, 2, false},
        {"untrusted rectangle", [](mask_inputs& m) { m.shapes.rectangles = {{40, 60, 30, 50}}; }, 50, 40, false},
        {"rectangle border", [](mask_inputs& m) { m.shapes.rectangles = {{40, 60, 30, 50}}; }, 40, 40, true},
    };
    for (const auto& c : cases) {
        mask_inputs m;
        c.setup(m);
        const trusted_pixel_mask mask = m.build();
        EXPECT_EQ(mask[pixel_index(c.x, c.y, m.nx)], c.trusted ? trusted_mark : untrusted_mark) << c.what;
    }
}

TEST(TrustedMaskRules, OnlyTheTwoMarksAndTheirCount)
{
    mask_geometry g;
    g.nx = g.ny = 20;
    g.r2 = 2.0f;
    const std::vector<segment_window> seg = {{1, 20, 1, 20}};
    g.segments = seg;
    const std::vector<std::int32_t> frame(400, 5), corr(formats::make_correction_grid(20, 20).size(), 0);
    const trusted_pixel_mask mask = build_trusted_mask(g, {}, frame, corr, corr);
    // Row 1, column 1, column 20 and row 20 (x >= NX - 0) are untrusted: 18 x 18 remain.
    EXPECT_EQ(count_trusted(mask), 18 * 18);
    for (std::int8_t v : mask) EXPECT_TRUE(v == trusted_mark || v == untrusted_mark);
}

}  // namespace
}  // namespace qem::detector
