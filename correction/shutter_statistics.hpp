// The mean intensity of the integrated reflections as a function of their position within the
// rotation range of one image. An exposure that opens late or closes early leaves the intervals
// at the start or the end of the image weak; the table shows it, and on request the intensities
// are scaled interval by interval to the overall mean.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "toolkit/report_sink.hpp"

namespace qem::correction {

// A table of ten intervals of a tenth of the oscillation range each; interval 0 is centred on
// the boundary between two images.
inline constexpr int shutter_intervals = 10;

// Below this many reflections the mean of an interval says too little to scale it by.
inline constexpr std::int32_t shutter_min_reflections = 100;
// A factor beyond these bounds is a damaged interval rather than a shutter that is late.
inline constexpr double shutter_min_factor = 0.25, shutter_max_factor = 4.0;

// The interval of a calculated frame coordinate: nint(10 * zcal) modulo 10, in 0..9 for
// negative values too.
int shutter_interval(float zcal);

struct shutter_table {
    std::array<std::int32_t, shutter_intervals> count{};
    std::array<double, shutter_intervals> sum{};
    std::array<double, shutter_intervals> factor{};  // 1 where the interval is not used
    bool printed = false;
    bool held = false;  // some listed interval kept factor 1 for lack of reflections or bounds
};

// Tabulates the observations with sigma > 0 (zcal is the frame coordinate of each), writes the
// section to `report`, and, when `patch` is exactly " TRUE", multiplies intensity and sigma of
// every observation by the factor of its interval.
shutter_table correct_shutter(std::string_view patch, toolkit::report_sink& report, std::span<const float> zcal,
                              std::span<float> intensities, std::span<float> sigmas);

}  // namespace qem::correction
