// Summation and profile fitting over many noise realisations of one reflection: a Gaussian spot
// on a flat background, Poisson counts, the background estimated from its own pixels in each
// realisation. Both estimates are unbiased for a strong spot, their sigmas match the scatter,
// and profile fitting scatters less than summation for a weak spot. The same with the
// background estimated from the reflection's own box: unbiased in every intensity bin, from a
// faint spot spread over many pixels to a strong one.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "integration/background_estimation.hpp"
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

// A box of 25 x 25 pixels (or of side 2 half + 1) on the profile grid, a Gaussian spot of `width` pixels at its centre
// whose expected profile is cut where it falls below 2 % of its peak, `level` photons of
// background per pixel; the background of every realisation comes from the box itself.
// Returns the mean intensity over the runs relative to the true intensity inside the cut, the
// mean sigma relative to the scatter, and the mean's excess over the truth and its standard error
// (photons).
struct box_scatter {
    double ratio = 0, sigma_ratio = 0;
    double excess = 0, excess_error = 0;
};

box_scatter realise_in_box(double intensity, double level, double width, bool fitting, std::uint32_t seed, int runs = 3000,
                           int half = 12)
{
    const int side = 2 * half + 1;
    std::vector<integration::profile_coordinates> coordinates;
    std::vector<float> expected, border_mark;
    std::vector<double> spot;
    double total = 0;
    for (int y = -half; y <= half; ++y)
        for (int x = -half; x <= half; ++x) {
            const double q = (x * x + y * y) / (2 * width * width);
            coordinates.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(std::exp(-q))});
            spot.push_back(std::exp(-q));
            total += std::exp(-q);
            border_mark.push_back(std::abs(x) == half || std::abs(y) == half ? 1.0f : 0.0f);
        }
    double inside = 0;
    for (std::size_t p = 0; p < spot.size(); ++p) {
        spot[p] /= total;
        const bool in_spot = spot[p] * total >= 0.02;
        expected.push_back(in_spot ? static_cast<float>(spot[p]) : 0.0f);
        if (in_spot) inside += spot[p];
    }
    const double truth = intensity * inside;

    std::mt19937 rng(seed);
    std::vector<float> values(spot.size()), background(spot.size()), border;
    std::vector<std::int32_t> counts(static_cast<std::size_t>(4 * side) + spot.size());
    double sum = 0, sum2 = 0, sigma = 0;
    int n = 0;
    for (int run = 0; run < runs; ++run) {
        border.clear();
        for (std::size_t p = 0; p < spot.size(); ++p) {
            std::poisson_distribution<int> c(level + intensity * spot[p]);
            values[p] = static_cast<float>(c(rng));
            if (border_mark[p] > 0) border.push_back(values[p]);
        }
        const integration::background_estimate b =
            integration::estimate_background(1.0f, border, coordinates, values, expected, background, counts);
        if (b.pixels <= 5) continue;
        const integration::part_intensity r =
            integration::summation(fitting, values, expected, background, b.mean, b.pixels, 1.0f);
        sum += r.intensity;
        sum2 += static_cast<double>(r.intensity) * r.intensity;
        sigma += std::sqrt(r.variance);
        ++n;
    }
    const double mean = sum / n, sd = std::sqrt(std::max(0.0, sum2 / n - mean * mean));
    return {mean / truth, sigma / n / sd, mean - truth, sd / std::sqrt(n)};
}

TEST(IntensityMonteCarlo, BackgroundFromTheBoxLeavesEveryIntensityBinUnbiased)
{
    struct bin {
        double intensity, level, width;
    };
    // Faint spots of 15-30 photons over some 50 pixels on 1-20 photons of background, as on
    // finely sliced frames at high resolution, up to strong spots, and spots whose peak rises
    // above a background of a fraction of a photon.
    const bin bins[] = {{15, 1, 2.0}, {30, 1, 2.5}, {30, 0.3, 2.0}, {100, 5, 2.0}, {300, 20, 2.5}, {5000, 20, 2.0},
                       {300, 0.05, 2.0}, {3000, 0.2, 2.0}};
    std::uint32_t seed = 31;
    for (const bin& b : bins)
        for (const bool fitting : {false, true}) {
            const box_scatter s = realise_in_box(b.intensity, b.level, b.width, fitting, ++seed);
            const std::string what = std::to_string(b.intensity) + " photons on " + std::to_string(b.level) +
                                     (fitting ? ", profile fitting" : ", summation");
            EXPECT_NEAR(s.ratio, 1, 0.04) << what;
            EXPECT_NEAR(s.sigma_ratio, 1, 0.15) << what;
        }
}

// Spots of a few hundred to a thousand photons on a fifth of a photon per pixel, as on frames
// of 0.1 degree with 75 micrometre pixels: a handful of pixels rises above the window of 0 ... 4
// photons, and the flanks of the spot hold pixels of two to six photons, of which the window
// keeps only the low counts. Leaving those pixels out of the background keeps the mean within
// half a per cent of the truth in boxes of 17 and 21 pixels (2 % low when the truncated
// flanks went into the background).
TEST(IntensityMonteCarlo, StrongSpotsOnAFractionOfAPhotonKeepTheirFlanksOutOfTheBackground)
{
    struct bin {
        double intensity;
        int half;
    };
    const bin bins[] = {{400, 8}, {1000, 8}, {400, 10}, {1000, 10}};
    std::uint32_t seed = 71;
    for (const bin& b : bins)
        for (const bool fitting : {false, true}) {
            const box_scatter s = realise_in_box(b.intensity, 0.2, 2.1, fitting, ++seed, 3000, b.half);
            const std::string what = std::to_string(b.intensity) + " photons in a box of " +
                                     std::to_string(2 * b.half + 1) + (fitting ? ", profile fitting" : ", summation");
            EXPECT_NEAR(s.ratio, 1, 0.005) << what;
            EXPECT_NEAR(s.sigma_ratio, 1, 0.15) << what;
        }
}

// Faint parts on frames of a hundredth to a tenth of a photon per pixel, as a weak reflection
// spread over many fine slices leaves them on a pixel detector: most pixels read 0, a few 1.
// Fitted, each part's mean stays within 0.02 photons of the truth (0.005-0.01 in 100000 runs)
// and its sigma matches the scatter; weights taken from the part's own sum put each 0.05-0.06
// photons high, a third and more of the outer shell's reflections over ten or twenty slices.
TEST(IntensityMonteCarlo, FaintPartsOnAFractionOfAPhotonAreUnbiased)
{
    struct bin {
        double intensity, level;
    };
    const bin bins[] = {{0.3, 0.01}, {0.5, 0.03}, {1, 0.1}};
    std::uint32_t seed = 91;
    for (const bin& b : bins) {
        const box_scatter s = realise_in_box(b.intensity, b.level, 1.5, true, ++seed, 100000, 8);
        const std::string what = std::to_string(b.intensity) + " photons on " + std::to_string(b.level);
        ASSERT_LT(s.excess_error, 0.007) << what;
        EXPECT_NEAR(s.excess, 0, 0.02) << what;
        EXPECT_NEAR(s.sigma_ratio, 1, 0.15) << what;
    }
}

}  // namespace
