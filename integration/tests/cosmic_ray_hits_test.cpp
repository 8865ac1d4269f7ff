// Cosmic-ray hits among the pixels of one reflection part: a Gaussian spot on a flat background
// with Poisson counts in a 15 x 15 box, its expected profile a Gaussian cut at 2 % of its peak.
// Real spots, also when their shape or position differs from the profile's or their top is cut
// by the detector's overload, are never taken for hits; one to three pixels in a row at 10 or
// 100 times the spot's peak are found, wherever they fall in the box, and the part without
// them gives the spot's intensity again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "integration/cosmic_ray_hits.hpp"
#include "integration/expected_profile.hpp"

namespace {

namespace integration = qem::integration;

constexpr int half = 7, side = 2 * half + 1;

std::size_t at(int x, int y) { return static_cast<std::size_t>((y + half) * side + x + half); }

// The share of a Gaussian of `width` pixels centred at (cx, cy) in every pixel of the box.
std::vector<double> gaussian(double width, double cx = 0, double cy = 0)
{
    std::vector<double> g(side * side);
    double total = 0;
    for (int y = -half; y <= half; ++y)
        for (int x = -half; x <= half; ++x) {
            const double dx = x - cx, dy = y - cy;
            total += g[at(x, y)] = std::exp(-(dx * dx + dy * dy) / (2 * width * width));
        }
    for (double& v : g) v /= total;
    return g;
}

// The expected profile: a Gaussian of `width` pixels at the centre, 0 below 2 % of its peak.
std::vector<float> profile(double width)
{
    const std::vector<double> g = gaussian(width);
    const double peak = *std::max_element(g.begin(), g.end());
    std::vector<float> p(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) p[i] = g[i] >= 0.02 * peak ? static_cast<float>(g[i]) : 0.0f;
    return p;
}

struct spot {
    double intensity, level;                  // photons of the spot, per pixel of background
    double profile_width, width;              // pixels; the real spot's may differ from the profile's
    double shift = 0;                         // of the real spot from the profile's centre, pixels
    double overload = 1e30;                   // counts at which the detector saturates
};

struct realisation {
    std::vector<float> values, expected, background;
    double peak = 0;  // the spot's brightest pixel, background included
};

realisation realise(const spot& s, std::mt19937& rng)
{
    realisation r;
    r.expected = profile(s.profile_width);
    r.background.assign(r.expected.size(), static_cast<float>(s.level));
    const std::vector<double> g = gaussian(s.width, s.shift, 0.5 * s.shift);
    for (const double share : g) {
        std::poisson_distribution<long> counts(s.level + s.intensity * share);
        const double v = std::min(static_cast<double>(counts(rng)), s.overload);
        r.values.push_back(static_cast<float>(v));
        r.peak = std::max(r.peak, v);
    }
    return r;
}

std::size_t hits(const realisation& r, std::vector<std::uint8_t>& flags)
{
    flags.assign(r.values.size(), 7);
    return integration::find_cosmic_ray_hits(r.values, r.expected, r.background, 1.0f, flags);
}

TEST(CosmicRayHits, RealSpotsAreNeverTaken)
{
    const spot spots[] = {
        {0, 1, 1.2, 1.2},             // no spot: the background's noise alone
        {0, 20, 1.2, 1.2},
        {30, 1, 1.2, 1.2},            // faint
        {20, 0.05, 1.2, 1.2},         // faint on almost no background
        {1000, 5, 1.2, 1.2},
        {1e5, 20, 1.2, 1.2},          // strong
        {1e6, 10, 1.5, 1.1},          // strong and sharper than its profile
        {1e6, 10, 1.0, 1.4},          // strong and broader than its profile
        {1e6, 10, 1.6, 0.9},          // far sharper: its wings alone promise too faint a peak
        {1e6, 10, 1.7, 0.85},
        {1e6, 10, 2.0, 1.0},
        {1e5, 10, 1.2, 1.2, 0.8},     // off the profile's centre
        {1e7, 10, 1.2, 1.2, 0, 65535},  // overloaded: its top cut flat
        {3e5, 2, 0.8, 0.6},           // a sharp spot of few pixels
    };
    std::mt19937 rng(17);
    std::vector<std::uint8_t> flags;
    for (const spot& s : spots) {
        std::size_t taken = 0, marked = 0;
        for (int run = 0; run < 400; ++run) {
            const realisation r = realise(s, rng);
            taken += hits(r, flags);
            marked += static_cast<std::size_t>(std::count_if(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; }));
        }
        EXPECT_EQ(marked, 0u);
        EXPECT_EQ(taken, 0u) << s.intensity << " photons of width " << s.width << " on a profile of "
                             << s.profile_width;
    }
}

TEST(CosmicRayHits, HitsAreFoundAndThePartWithoutThemKeepsItsIntensity)
{
    struct hit_case {
        spot s;
        int x, y, length;  // first pixel of the streak along x
        double factor;     // over the spot's brightest pixel
    };
    const hit_case cases[] = {
        {{2000, 5, 1.2, 1.2}, 0, 0, 1, 10},     // on the spot's peak
        {{2000, 5, 1.2, 1.2}, -1, 0, 3, 10},    // a streak across the peak
        {{2000, 5, 1.2, 1.2}, 2, 1, 2, 10},     // on the flank
        {{2000, 5, 1.2, 1.2}, -3, -2, 3, 100},  // in the tail, its first pixel beyond the profile
        {{150, 3, 1.2, 1.2}, 1, 0, 2, 10},      // a weak spot
        {{1e5, 20, 1.2, 1.2}, 0, -1, 3, 10},    // a strong one
    };
    std::mt19937 rng(23);
    std::vector<std::uint8_t> flags;
    for (const hit_case& c : cases) {
        const std::string what = std::to_string(c.length) + " pixels at " + std::to_string(c.x) + ", " +
                                 std::to_string(c.y) + " on " + std::to_string(c.s.intensity) + " photons";
        double with = 0, without = 0, variance = 0;
        constexpr int runs = 200;
        for (int run = 0; run < runs; ++run) {
            realisation r = realise(c.s, rng);
            // Only the pixels inside the profile are summed, and so only they can be hits.
            std::vector<std::uint8_t> truth(r.values.size(), 0);
            std::size_t inside = 0;
            for (int k = 0; k < c.length; ++k) {
                const std::size_t i = at(c.x + k, c.y);
                r.values[i] = static_cast<float>(std::round(c.factor * r.peak));
                truth[i] = r.expected[i] > 0;
                inside += truth[i];
            }
            ASSERT_EQ(hits(r, flags), inside) << what;
            ASSERT_EQ(flags, truth) << what;

            const integration::part_intensity all =
                integration::summation(true, r.values, r.expected, r.background, static_cast<float>(c.s.level), 1000, 1.0f);
            with += all.intensity / all.profile_sum;
            std::vector<float> v, p, b;
            for (std::size_t i = 0; i < r.values.size(); ++i) {
                if (flags[i] != 0) continue;
                v.push_back(r.values[i]);
                p.push_back(r.expected[i]);
                b.push_back(r.background[i]);
            }
            const integration::part_intensity kept =
                integration::summation(true, v, p, b, static_cast<float>(c.s.level), 1000, 1.0f);
            without += kept.intensity / kept.profile_sum;
            variance += kept.variance / (kept.profile_sum * kept.profile_sum);
        }
        // The part's intensity over its profile sum, the observation's intensity, is the spot's
        // again without the hit, and far off with it.
        const double sigma = std::sqrt(variance / runs);
        EXPECT_NEAR(without / runs, c.s.intensity, 0.05 * c.s.intensity + sigma / std::sqrt(runs) * 4) << what;
        EXPECT_GT(with / runs - c.s.intensity, 5 * sigma) << what;
    }
}

TEST(CosmicRayHits, ProfilesThatCannotJudgeTheBrightestPixelsTakeNothing)
{
    // A flat profile cannot tell a sharp spot from a hit, nor can one that puts nearly all of
    // itself on one pixel and a trace on the box's far pixels judge the spot's peak by the
    // others; under a fitting profile the hit is found.
    std::mt19937 rng(5);
    realisation r = realise({2000, 5, 1.2, 1.2}, rng);
    r.values[at(0, 0)] = static_cast<float>(10 * r.peak);
    std::vector<std::uint8_t> flags;
    for (float& p : r.expected) p = 1.0f / static_cast<float>(r.expected.size());
    EXPECT_EQ(hits(r, flags), 0u);
    std::fill(r.expected.begin(), r.expected.end(), 0.0f);
    r.expected[at(0, 0)] = 0.98f;
    r.expected[at(0, 1)] = 0.018f;
    for (int k = -6; k <= 6; ++k)
        for (const auto& [x, y] : {std::pair{k, -6}, {k, 6}, {-6, k}, {6, k}}) r.expected[at(x, y)] = 4e-5f;
    r.values[at(0, 0)] = static_cast<float>(r.peak);
    EXPECT_EQ(hits(r, flags), 0u);
    r.values[at(0, 0)] = static_cast<float>(10 * r.peak);
    r.expected = profile(1.2);
    EXPECT_EQ(hits(r, flags), 1u);
}

}  // namespace
