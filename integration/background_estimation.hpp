// The background under one reflection on one image: an acceptance window of photon counts
// from the border of its box (the Poisson limits of a small mean, a square-root rule for
// larger ones), and a least-squares plane in the two profile coordinates with a term for the
// spot model, evaluated without that term at every pixel of the box.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace qem::integration {

struct count_window {
    float mean = 0;           // the refined mean of the counts inside the window
    std::int32_t lo = 0, hi = 2;
    std::int32_t inside = 0;  // counts with lo <= count <= hi
};

// The window rule on `counts` (reordered in place): the median, then two passes of window and
// mean. No counts: mean 0, window 0..2, none inside.
count_window background_window(std::span<std::int32_t> counts);

// One pixel of a box as the background fit sees it: the two profile-grid coordinates and the
// spot-model value exp(-q).
using profile_coordinates = std::array<float, 3>;

struct background_estimate {
    float mean = 0;            // mean of the background over the box
    std::int32_t pixels = 0;   // background pixels; 0 when no estimate was possible
};

// The background of every pixel of a box. `gain` is the pixel-value units per photon, `border`
// the values (less the offset) of the box's border pixels, `values` those of all n pixels with
// their `coordinates` and `expected` profile (n values, or none); `background` (n values, >= 0)
// is written when an estimate was possible. The pixels where the expected profile is positive
// are not background, unless fewer than ten window pixels lie outside it; the plane takes a
// spot term for a spot with more than three strong pixels (above twice the window). `counts` is
// scratch space of at least border.size() + n entries.
background_estimate estimate_background(float gain, std::span<const float> border,
                                        std::span<const profile_coordinates> coordinates, std::span<const float> values,
                                        std::span<const float> expected, std::span<float> background,
                                        std::span<std::int32_t> counts);

// Writes the spot-model values (the third of each pixel's coordinates) of a box's pixels.
using spot_model_writer = std::function<void(std::span<profile_coordinates>)>;

// As estimate_background, with the spot-model values not yet in `coordinates`: `write_spot_model`
// writes them when the spot has enough strong pixels for the spot term; otherwise the fit leaves
// the term out without reading them, and the background is the same as with the values given.
background_estimate estimate_background(float gain, std::span<const float> border,
                                        std::span<profile_coordinates> coordinates, std::span<const float> values,
                                        std::span<const float> expected, std::span<float> background,
                                        std::span<std::int32_t> counts, const spot_model_writer& write_spot_model);

}  // namespace qem::integration
