// Summation and profile fitting over many noise realisations of one reflection: a Gaussian spot
// on a flat background, Poisson counts, the background estimated from its own pixels in each
// realisation. Both estimates are unbiased for a strong spot, their sigmas match the scatter,
// and profile fitting scatters less than summation for a weak spot.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "integration/expected_profile.hpp"

namespace {

namespace integration = qem::integration;

struct scatter {
    double mean = 0, sd = 0, mean_sigma = 0;
};

// `runs` realisations of a spot of `intensity` photons (Gaussian of 1.5 pixels in a 15 x 15 box)
// on a background of `level` photons per pixel, estimated from 200 background pixels.
scatter realise(double intensity, double level, bool fitting, std::uint32_t seed, int runs = 4000)
{
    constexpr int side = 15, background_pixels = 200;
    std::vector<float> expected(side * side);
    double total = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double dx = x - 7, dy = y - 7;
            expected[static_cast<std::size_t>(y * side + x)] = static_cast<float>(std::exp(-(dx * dx + dy * dy) / 4.5));
            total += expected[static_cast<std::size_t>(y * side + x)];
        }
    for (float& p : expected) p = static_cast<float>(p / total);

    std::mt19937 rng(seed);
    std::poisson_distribution<int> sky(level);
    std::vector<float> values(expected.size()), background(expected.size());
    double sum = 0, sum2 = 0, sigma = 0;
    for (int run = 0; run < runs; ++run) {
        double b = 0;
        for (int k = 0; k < background_pixels; ++k) b += sky(rng);
        b /= background_pixels;
        for (std::size_t p = 0; p < expected.size(); ++p) {
            std::poisson_distribution<int> counts(level + intensity * expected[p]);
            values[p] = static_cast<float>(counts(rng));
            background[p] = static_cast<float>(b);
        }
        const integration::part_intensity r =
            integration::summation(fitting, values, expected, background, static_cast<float>(b), background_pixels, 1.0f);
        sum += r.intensity;
        sum2 += static_cast<double>(r.intensity) * r.intensity;
        sigma += std::sqrt(r.variance);
    }
    scatter s;
    s.mean = sum / runs;
    s.sd = std::sqrt(std::max(0.0, sum2 / runs - s.mean * s.mean));
    s.mean_sigma = sigma / runs;
    return s;
}

TEST(IntensityMonteCarlo, StrongSpotsAreUnbiasedWithMatchingSigmas)
{
    for (const bool fitting : {false, true}) {
        const scatter s = realise(20000, 10, fitting, 7);
        EXPECT_NEAR(s.mean, 20000, 0.01 * 20000) << (fitting ? "profile fitting" : "summation");
        EXPECT_NEAR(s.mean_sigma, s.sd, 0.1 * s.sd) << (fitting ? "profile fitting" : "summation");
    }
}

TEST(IntensityMonteCarlo, ProfileFittingScattersLessForWeakSpots)
{
    const scatter summed = realise(150, 20, false, 11);
    const scatter fitted = realise(150, 20, true, 11);
    EXPECT_NEAR(summed.mean_sigma, summed.sd, 0.1 * summed.sd);
    EXPECT_NEAR(fitted.mean_sigma, fitted.sd, 0.1 * fitted.sd);
    EXPECT_LT(fitted.sd, 0.8 * summed.sd);
}

}  // namespace
