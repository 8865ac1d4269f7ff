// The pixel size and wavelength that a frame's header states, against those of the input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frames/frame_image.hpp"

namespace qem::frames {

// A stated value that differs from the given one by more than this fraction contradicts it.
inline constexpr float stated_value_tolerance = 0.01f;

// One report line per given value that the header contradicts, naming the keyword, both
// values and the frame; none where the header states nothing or agrees. A given value that is
// not positive is not compared.
std::vector<std::string> stated_value_contradictions(const frame_header& header, float qx, float qy,
                                                     float wavelength, std::string_view frame);

}  // namespace qem::frames
