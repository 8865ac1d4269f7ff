// The expected profile of one reflection on one image and its intensity: the reflection's
// three-dimensional reference profile collapsed onto the part of the rotation the image
// records and spread over the box pixels through the reflection's frame, with a Gaussian spot
// model per pixel; the intensity by summation or by profile fitting.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "integration/background_estimation.hpp"
#include "integration/integration_tables.hpp"
#include "integration/profile_collection.hpp"
#include "integration/reflection_tracking.hpp"
#include "toolkit/geometry.hpp"

namespace qem::integration {

// The box of a reflection on one image as the expected profile takes it.
struct profile_box {
    std::int32_t x_first = 0, x_last = -1;  // smallest and largest pixel x over the box rows
    std::int32_t y_first = 0, y_last = -1;  // first and last row
};

struct expected_profile_request {
    const spatial_corrections* corrections = nullptr;
    const toolkit::segment_geometry_record* segment = nullptr;  // its a, b, c: pixel to laboratory
    const track_result* frame = nullptr;                        // e1, e2, e3w of the reflection
    float delta_b = 0, delta_r = 0;                            // half-widths of the grid (degrees)
    profile_shape shape;                                       // of the reflection's profile position
    float gamma1 = 0, gamma2 = 0;                              // the image's rotation range, gamma1 <= gamma2
    profile_box box;
    std::int32_t side = 0;                                     // 2N + 1
    std::int32_t points = 0;                                   // m
    std::span<const float> reference;                          // 2m values of the profile position
    bool spot_model = true;                                    // false: left to write_spot_model
};

// One pixel of a box's rectangle seen from the reflection: v its laboratory vector (through the
// spatial correction and the segment), computed once for the integration and the profile.
struct pixel_view {
    float xc = 0, yc = 0;            // the corrected position
    float along1 = 0, along2 = 0;    // e1 . v, e2 . v
    float across = 0;                // e3w . v
    float len2 = 0, len = 0;         // |v|^2 and |v|; both 0 for a pixel without a valid correction
};

// The pixels of the rectangle of `box`, row by row, x fastest.
void box_geometry(const spatial_corrections& corrections, const toolkit::segment_geometry_record& segment,
                  const track_result& frame, const profile_box& box, std::vector<pixel_view>& pixels);

// The buffers of the expected profile, kept from call to call.
struct expected_profile_workspace {
    std::vector<pixel_view> geometry;
    std::vector<float> section, sharpened, padded, value;
    std::vector<std::array<float, 2>> position;  // of each pixel of the rectangle on the grid
};

// Writes the expected profile of each listed pixel (`raw` positions, x then y) into `expected`
// and its spot-model value into the third of its `coordinates`. Returns -1 for inconsistent grid
// sizes or half-widths, -2 for a spot width that is not positive, else the sum of the image's
// two-dimensional profile (0 when the image records none of it).
float compute_expected_profile(const expected_profile_request& request,
                               std::span<const std::array<std::int32_t, 2>> raw, std::span<float> expected,
                               std::span<profile_coordinates> coordinates);

// As compute_expected_profile, with the rectangle's pixels of box_geometry (work.geometry) already at hand.
float compute_expected_profile(const expected_profile_request& request,
                               std::span<const std::array<std::int32_t, 2>> raw, std::span<float> expected,
                               std::span<profile_coordinates> coordinates, expected_profile_workspace& work);

// The spot-model values of the listed pixels into the third of their `coordinates`, as
// compute_expected_profile writes them, from the rectangle that its call with `request` (and
// spot_model false) left in `work`.
void write_spot_model(const expected_profile_request& request, std::span<const std::array<std::int32_t, 2>> raw,
                      std::span<profile_coordinates> coordinates, const expected_profile_workspace& work);

struct part_intensity {
    float profile_sum = 0;   // sum of the expected profile over the pixels used
    float intensity = 0;
    float variance = 0;
    float residual = 0;      // sum of (B + E - C)^2, E the fitted expected value
    float spread = 0;        // sum of (E - I / n)^2
    std::int32_t used = 0;   // pixels used
};

// The intensity of one reflection part from the pixel values less offset, their expected
// profile and background, the mean background, the number of background pixels and the gain:
// plain summation, or up to three passes of profile fitting, whose weights take in the part's
// own intensity only as far as it stands above the noise of a fit on the mean background alone.
part_intensity summation(bool profile_fitting, std::span<const float> values, std::span<const float> expected,
                         std::span<const float> background, float mean_background, std::int32_t background_pixels,
                         float gain);

}  // namespace qem::integration
