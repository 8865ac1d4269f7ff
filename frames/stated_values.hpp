// The geometry that a frame's header states, against that of the input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frames/frame_image.hpp"

namespace qem::frames {

// A stated value that differs from the given one by more than this fraction contradicts it.
inline constexpr float stated_value_tolerance = 0.01f;
// A detector distance that differs by more than this fraction: a distance refined from the
// header's stays well within it.
inline constexpr float stated_distance_tolerance = 0.05f;
// A frame's start angle that differs by more than this fraction of the frame's width.
inline constexpr float stated_angle_tolerance = 0.05f;

// The values of the input that a header may state.
struct given_values {
    float qx = 0, qy = 0;          // QX=, QY= (mm)
    float wavelength = 0;          // X-RAY_WAVELENGTH=
    float distance = 0;            // DETECTOR_DISTANCE= (signed; its magnitude is compared)
    std::int32_t starting_frame = 1;
    float starting_angle = 0;      // STARTING_ANGLE=, 0 where the input leaves it out
    float oscillation_range = 0;   // OSCILLATION_RANGE=
};

// One report line per given value that the header of frame number `frame` (named `name`)
// contradicts, naming the keyword, both values and the frame; none where the header states
// nothing or agrees. A size, wavelength, distance or width that is not given (not above 0) is
// not compared; the start angle is compared where the width is given, as STARTING_ANGLE= and
// STARTING_FRAME= place the frame.
std::vector<std::string> stated_value_contradictions(const frame_header& header, const given_values& given,
                                                     std::int32_t frame, std::string_view name);

// A saturation that the header states leaves many pixels of the frame untrusted where more
// than this fraction of them (and at least `least_pixels_above_cutoff`) lie above it: the
// strongest reflections overload a few pixels each, a cutoff below the data takes the peaks of
// most of them.
inline constexpr double cutoff_pixel_fraction = 2e-4;
inline constexpr std::int64_t least_pixels_above_cutoff = 50;

// The report line for a header saturation that leaves many of the frame's `pixels` untrusted,
// naming the key, the value, the frame and the count; empty otherwise.
std::string cutoff_line(const frame_header& header, std::int64_t pixels, std::string_view name);

}  // namespace qem::frames
