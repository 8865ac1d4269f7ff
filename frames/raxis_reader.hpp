// Reader of R-AXIS image-plate frames: a header record, then one record per line of signed
// 16-bit values, where negative values carry a high range scaled by the output ratio.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frames/frame_image.hpp"

namespace qem::frames {

// Reads an R-AXIS frame ("R-AXIS" or "RAXIS" in bytes 0-9; byte order from NX at byte 768).
// Sizes and record counts outside 1..32767, or a record length below 2*NX, give -3; a capacity
// below NX*NY reads the header only. A value v < 0 becomes nint((v + 32768) * ratio); a value
// that does not fit 32 bits is stored as -3. Debug non-zero prints the header values.
std::int32_t raxis(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header);

}  // namespace qem::frames
