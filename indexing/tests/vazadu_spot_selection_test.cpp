// Selection of the spots to be indexed (trusted region, spot ranges, resolution limits), the
// ordering by resolution and the spindle spread that decides whether the axis is refined.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

#include "indexing/vazadu_spot_selection.hpp"

using namespace qem::indexing;
namespace tk = qem::toolkit;

namespace {

// A flat detector of 1000 x 1000 pixels of 0.1 mm at 100 mm, the beam at its centre.
vazadu_geometry flat_detector()
{
    vazadu_geometry g;
    g.experiment.qx = g.experiment.qy = 0.1f;
    g.experiment.orgx = g.experiment.orgy = 500;
    g.experiment.distance = 100;
    g.experiment.wavelength = 1;
    g.experiment.incident_beam = {0, 0, 1};
    g.experiment.rotation_axis = {1, 0, 0};
    g.phi0 = 10;
    g.experiment.oscillation_range = 0.5f;
    tk::segment_geometry_record s;
    s.x1 = s.y1 = 1;
    s.x2 = s.y2 = 1000;
    g.segments = {s};
    // The segment and detector values must be complete before this update, and the tests need its
    // result to be positive. EXPECT is used because ASSERT cannot leave a function that returns a
    // value.
    EXPECT_GT(update_segment_geometry(g), 0);
    return g;
}

// The spacing (Angstrom) of a spot on that detector, independently of the step's arithmetic.
double spacing(double x, double y)
{
    // The vector runs from the crystal to the spot in mm. Its unit vector less the beam (0, 0, 1)
    // is the scattering vector, which at wavelength 1 has the length 1/d. At the beam centre (500,
    // 500) that length is zero and the spacing infinite.
    const double vx = (x - 500) * 0.1, vy = (y - 500) * 0.1, vz = 100;
    const double n = std::sqrt(vx * vx + vy * vy + vz * vz);
    const double px = vx / n, py = vy / n, pz = vz / n - 1;
    return 1 / std::sqrt(px * px + py * py + pz * pz);
}

// The x at which a spot on the row y = 500 has spacing d.
double x_at(double d)
{
    // Bragg's law at wavelength 1 gives sin(theta) = 0.5 / d; 100 mm over pixels of 0.1 mm gives
    // the factor 1000. For d = 5 the sine is 0.1, tan(2 theta) is 0.2031 and x is 703.1. The
    // spacing must stay above 0.71, where 2 theta reaches 90 degrees.
    const double two_theta = 2 * std::asin(0.5 / d);
    return 500 + 1000 * std::tan(two_theta);
}

vazadu_arguments limits()
{
    vazadu_arguments a;
    a.geometry.nx = a.geometry.ny = 1000;
    a.trusted_inner = 0.05f;
    a.trusted_outer = 1.0f;
    // A range holds its first and last frame. The cases expect half a frame more at either end: 5
    // to 10 takes z from 4.5 to 10.5 inclusive, and the single frame 31 takes z = 30.6.
    a.spot_ranges = {{5, 10}, {31, 31}};
    // Both resolution pairs give the larger spacing first: 20 to 2.5 is kept, less the shell from
    // 3.93 to 3.87.
    a.include_resolution = {20, 2.5f};
    a.exclude_resolution = {{3.93f, 3.87f}};
    return a;
}

struct spot_case {
    const char* what;
    float x, y, z;
    bool stored;
};

TEST(SpotSelection, RegionRangeAndResolution)
{
    const float x5 = static_cast<float>(x_at(5.0));
    const spot_case cases[] = {
        {"inside everything", x5, 500, 6.0f, true},
        {"inside the inner trusted radius", 510, 510, 6.0f, false},
        {"beyond the outer trusted radius", 990, 990, 6.0f, false},
        {"frame coordinate just reaching the first range", x5, 500, 4.5f, true},
        {"frame coordinate just below the first range", x5, 500, 4.49f, false},
        {"frame coordinate just reaching the end of the first range", x5, 500, 10.5f, true},
        {"frame coordinate between the ranges", x5, 500, 20.0f, false},
        {"one-frame range", x5, 500, 30.6f, true},
        {"beyond the high-resolution limit", static_cast<float>(x_at(2.49)), 500, 6.0f, false},
        {"within the high-resolution limit", static_cast<float>(x_at(2.51)), 500, 6.0f, true},
        {"lower resolution than the low limit", static_cast<float>(x_at(20.5)), 500, 6.0f, false},
        {"within the low limit", static_cast<float>(x_at(19.5)), 500, 6.0f, true},
        {"in the excluded shell", static_cast<float>(x_at(3.90)), 500, 6.0f, false},
        {"next to the excluded shell", static_cast<float>(x_at(3.95)), 500, 6.0f, true},
    };
    const vazadu_geometry g = flat_detector();
    const vazadu_arguments a = limits();
    // Each case has a list of its own, so no spot can influence the outcome of another.
    for (const spot_case& c : cases) {
        qem::formats::spot_list list(1);
        list[0].x = c.x;
        list[0].y = c.y;
        list[0].z = c.z;
        list[0].intensity = 100;
        const spot_selection s = select_indexing_spots(list, a, g);
        EXPECT_EQ(s.read, 1u);
        ASSERT_EQ(s.spots.size(), c.stored ? 1u : 0u) << c.what;
        // A rejected spot leaves the arrays empty; element 0 exists only for a stored one.
        if (!c.stored) continue;
        // The frame coordinate becomes a spindle angle counted from phi0: z = 6 gives 10 + 6 * 0.5
        // = 13 degrees.
        EXPECT_FLOAT_EQ(s.spots.phi[0], 10 + c.z * 0.5f) << c.what;
        // The key is 3200 / d rounded to a whole number, so it grows towards high resolution; d =
        // 5 gives 640.
        EXPECT_EQ(s.spots.key[0], std::round(3200 / spacing(c.x, c.y))) << c.what;
        EXPECT_EQ(s.spots.segment[0], 1);
    }
}

TEST(SpotSelection, NoSpotRangeStoresNothing)
{
    // The three spots meet the region and resolution limits, so only the empty range list can drop
    // them: no range means no frame, not all frames. They still count as read.
    vazadu_arguments a = limits();
    a.spot_ranges.clear();
    qem::formats::spot_list list(3);
    for (auto& s : list) {
        s.x = static_cast<float>(x_at(5.0));
        s.y = 500;
        s.z = 6;
        s.intensity = 10;
    }
    const spot_selection s = select_indexing_spots(list, a, flat_detector());
    EXPECT_EQ(s.read, 3u);
    EXPECT_EQ(s.spots.size(), 0u);
}

TEST(SpotSelection, AllSpotsKeepFileOrderAndIntensity)
{
    qem::formats::spot_list list(2);
    list[0] = {100, 200, 4, 900, 1, {}};
    list[1] = {300, 400, 0, 5, 1, {}};
    const vazadu_spots s = all_spots(list, flat_detector());
    ASSERT_EQ(s.size(), 2u);
    // Without selection the key carries the intensity instead of the resolution. The first key is
    // the larger one, so sorting by rising key would be noticed.
    EXPECT_EQ(s.key[0], 900);
    EXPECT_EQ(s.key[1], 5);
    EXPECT_EQ(s.phi[0], 12);
    EXPECT_EQ(s.phi[1], 10);
}

TEST(ResolutionOrder, SortsKeysAndCarriesTheSpots)
{
    for (const std::size_t n : {0u, 1u, 2u, 3u, 17u, 1000u, 5003u}) {
        vazadu_spots s;
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_int_distribution<int> key(0, 40);  // many equal keys
        std::vector<std::tuple<float, float, float, float, std::int16_t>> before;
        for (std::size_t i = 0; i < n; ++i) {
            const float k = static_cast<float>(key(rng));
            // x is the running number, which makes each spot unique: a value that parts from its
            // spot during the sort shows up in the comparison.
            s.push_back(static_cast<float>(i), k * 2, k * 3 + static_cast<float>(i), k, static_cast<std::int16_t>(i % 7 + 1));
            before.emplace_back(k, static_cast<float>(i), k * 2, k * 3 + static_cast<float>(i), static_cast<std::int16_t>(i % 7 + 1));
        }
        sort_by_resolution(s);
        ASSERT_TRUE(std::is_sorted(s.key.begin(), s.key.end())) << n;
        std::vector<std::tuple<float, float, float, float, std::int16_t>> after;
        for (std::size_t i = 0; i < n; ++i) after.emplace_back(s.key[i], s.x[i], s.y[i], s.phi[i], s.segment[i]);
        // Spots of equal key may come out in any order, so both lists are sorted in full before
        // they are compared.
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << n;
    }
}

TEST(SpindleSpread, PopulationStandardDeviation)
{
    const float phi[] = {1, 2, 3, 4};
    // The mean is 2.5 and the squared deviations add up to 5; divided by n = 4, not n - 1, that is
    // 1.25. One angle or none has no spread, and the result is 0.
    EXPECT_NEAR(spindle_spread(phi), std::sqrt(1.25), 1e-12);
    const float one[] = {7};
    EXPECT_EQ(spindle_spread(one), 0.0);
    EXPECT_EQ(spindle_spread({}), 0.0);
}

}  // namespace
