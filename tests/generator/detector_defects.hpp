// What real detectors and experiments add to the clean frames, each with its truth: hot pixels,
// dead pixels, cosmic-ray hits and the shadow of a beamstop (disc and arm). Ice rings belong to
// the background and are drawn with it (frame_rendering).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tests/generator/experiment.hpp"
#include "tests/generator/frame_rendering.hpp"

namespace qem::generator {

// The transmission of the beamstop: the photons of its shadow are thinned to this fraction.
inline constexpr double beamstop_transmission = 0.02;

struct hot_pixel {
    int x = 0, y = 0;
};

// A hit of `length` pixels from (x, y) in steps (dx, dy), each pixel raised by `value`.
struct cosmic_ray {
    int frame = 0;  // 0-based index of the frame
    int x = 0, y = 0, length = 1, dx = 1, dy = 0;
    double factor = 10;  // of the local spot maximum
    std::int32_t value = 0;  // pixel value added, known once the frame is rendered
};

struct detector_defects {
    std::vector<hot_pixel> hot;
    std::vector<std::size_t> dead;      // pixel indices reading -2
    std::vector<std::size_t> shaded;    // pixel indices in the beamstop's shadow
    double beam_x = 0, beam_y = 0;      // where the direct beam meets the detector
    std::vector<cosmic_ray> hits;       // at most one per frame, in frame order
    std::vector<int> hit_of_frame;      // index into `hits` per frame, -1 without a hit
};

// The defects the options ask for, placed from the seed alone; hits land on reflections that
// are recorded on their frame.
detector_defects place_defects(const experiment& e, std::span<const predicted_reflection> reflections,
                               std::span<const spot_profile> profiles, const std::vector<std::vector<int>>& active);

// Thins the expected photons of the shaded pixels (the background `background` as well as the
// spots above it) to the beamstop's transmission.
void shade_background(const detector_defects& d, std::span<double> background);
void shade_spots(const detector_defects& d, std::span<const double> shaded_background, std::span<double> expected);

// Sets the hot and dead pixels and adds the hit of frame `index` to the pixel values; the hit's
// value (a factor of the highest expected pixel value within 5 pixels) is stored in `hit`.
void apply_defects(const experiment& e, const detector_defects& d, int index, std::span<const double> expected,
                   std::span<std::int32_t> image, cosmic_ray* hit);

// Truth lines: HOT_PIXEL= x y, COSMIC_RAY= frame x y length dx dy value, BEAMSTOP= x y radius
// arm_width arm_angle, DEAD_PIXELS= count; nothing for defects not asked for.
std::string defect_truth_lines(const experiment& e, const detector_defects& d);

}  // namespace qem::generator
