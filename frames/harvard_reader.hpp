// Reader of HARVARD frames: 512 x 512 pixels of 0.19 mm, one unsigned byte each with a table
// of overflow values, or one signed 16-bit value each.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frames/frame_image.hpp"

namespace qem::frames {

// Reads a HARVARD frame (DATFRM 8, 10 or 16 in either byte order at byte 0). The last reader
// of the dispatch, so its status is that of a file of no known format. A capacity below 262144
// reads the header only. Pixels whose bytes the file does not hold are -3; overflow values
// below 0 are read as unsigned 16-bit ones; an overflow address outside the image gives -3.
std::int32_t xengen(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header);

}  // namespace qem::frames
