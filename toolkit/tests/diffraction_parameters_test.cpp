// The laboratory segments of a geometry's detector.
#include <gtest/gtest.h>

#include <vector>

#include "toolkit/diffraction_parameters.hpp"

using namespace qem::toolkit;

namespace {

// A flat detector of two segments 250.125 mm from the crystal, its normal along -z; the second
// segment shifted by (-1.25, 0.5) pixels in the detector plane.
diffraction_parameters two_segment_detector()
{
    return {.nx = 2463,
            .ny = 2527,
            .qx = 0.172f,
            .qy = 0.172f,
            .orgx = 1231.456787f,
            .orgy = 1263.25f,
            .distance = -250.125f,
            .detector_axes = {1, 0, 0, 0, -1, 0, 0, 0, -1},
            .segments = {{.x1 = 1, .x2 = 487, .y1 = 1, .y2 = 195},
                         {.x1 = 495, .x2 = 981, .y1 = 1, .y2 = 195, .orgx = -1.25f, .orgy = 0.5f}}};
}

}  // namespace

// The laboratory segments put each pixel where the geometry says it is: seen from the crystal,
// the origin pixel of a flat detector lies at distance along the normal, and a pixel of the
// shifted segment lies its offset further along the detector axes.
TEST(LaboratorySegments, PixelsLieWhereTheGeometryPutsThem)
{
    const diffraction_parameters p = two_segment_detector();
    std::vector<segment_geometry_record> lab;
    const float angle = laboratory_segments(p, lab);
    ASSERT_EQ(lab.size(), 2u);
    EXPECT_NEAR(angle, 0.172f / 250.125f, 1e-7f);
    const auto at = [&](const segment_geometry_record& s, float x, float y) {
        vec3 v;
        for (int i = 0; i < 3; ++i) v[i] = x * s.a[i] + y * s.b[i] + s.c[i];
        return v;
    };
    // Detector axes (1,0,0), (0,-1,0), (0,0,-1): the normal points along -z.
    const vec3 origin = at(lab[0], p.orgx, p.orgy);
    EXPECT_NEAR(origin[0], 0.0f, 1e-3f);
    EXPECT_NEAR(origin[1], 0.0f, 1e-3f);
    EXPECT_NEAR(origin[2], 250.125f, 1e-3f);
    // The second segment's origin offset is (-1.25, 0.5) pixels: its pixel (x, y) is the
    // detector's pixel (x + 1.25, y - 0.5).
    const vec3 shifted = at(lab[1], p.orgx - 1.25f, p.orgy + 0.5f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(shifted[i], origin[i], 1e-3f) << i;

    diffraction_parameters no_pixel = p;
    no_pixel.qx = 0;
    EXPECT_EQ(laboratory_segments(no_pixel, lab), -1.0f);
}

// Records that carry their own (say refined) descriptions are placed by the geometry's detector
// alone: the segments of the geometry itself do not enter.
TEST(LaboratorySegments, PlacedRecordsKeepTheirOwnDescriptions)
{
    const diffraction_parameters p = two_segment_detector();
    diffraction_parameters refined = p;
    refined.segments[1].orgx = 7.5f;
    refined.segments[1].distance = 0.25f;
    std::vector<segment_geometry_record> expected;
    ASSERT_GT(laboratory_segments(refined, expected), 0.0f);

    std::vector<segment_geometry_record> records;
    for (const segment_parameters& s : refined.segments) records.push_back(segment_record(s));
    EXPECT_EQ(place_segments(p, records), laboratory_segments(refined, expected));
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(records[k].c, expected[k].c) << k;
        EXPECT_EQ(records[k].dist, expected[k].dist) << k;
    }
}
