// Reader of STOE IPDS image-plate frames: 1200 x 1200 pixels of 0.15 mm, of which only a disc
// is stored, row by row with the half-widths of a table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frames/frame_image.hpp"

namespace qem::frames {

// Reads a STOE frame (version "2.69", 1200 at bytes 160-161 in either byte order). A capacity
// below 1440000 reads the header only. Pixels outside the stored disc are -3. A half-width
// that would leave the image gives -3. Debug non-zero prints the version.
std::int32_t stoe(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header);

}  // namespace qem::frames
