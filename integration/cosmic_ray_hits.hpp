// Pixels of one reflection part that a cosmic ray (or another single-frame burst of charge)
// raised: a few pixels far above anything the reflection's expected profile and background allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qem::integration {

// A real spot's brightest pixel matches its profile within counting noise and the variations of
// the spot shape, a factor of a few at most; a hit is ten times a spot's maximum and more.
struct cosmic_ray_limits {
    float spread = 5.0f;         // net value over the fitted peak of the profile
    float significance = 8.0f;   // standard deviations of the pixel's expected counts
};

// Marks in `hit` (one entry per pixel, 1 a hit, else 0) the pixels of one reflection part that
// stand far above its expected profile: of the pixels summation uses (background >= 0, expected
// profile > 0), the three with the largest net value are left out of a profile fit of the
// intensity, and one is a hit when its net value exceeds `spread` times the peak the fit
// expects plus `significance` standard deviations of its counts. A pixel found so is tested
// again against the fit with only the hits left out, so that the core of a real spot whose
// wings alone say little about its peak is not taken for a hit. A profile without a peak (its
// largest share below twice the mean share) finds nothing, and so does a fit left with less
// than 30 % of the profile or fewer than 8 pixels. Returns the number of hits.
std::size_t find_cosmic_ray_hits(std::span<const float> values, std::span<const float> expected,
                                 std::span<const float> background, float gain, std::span<std::uint8_t> hit,
                                 const cosmic_ray_limits& limits = {});

}  // namespace qem::integration
