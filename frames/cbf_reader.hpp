// Reader of CBF files holding one image of signed 32-bit integers, byte-offset compressed:
// the system's own tables and images and the frames of pixel-array detectors.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frames/frame_image.hpp"

namespace qem::frames {

// Reads the CBF file `name` (trailing blanks ignored) into `image`. Accepts little-endian,
// unencoded binary, byte-offset data only (else -4, with NX, NY set). Sizes outside
// 1..32767 give -3. A capacity (image.size()) below NX*NY reads the header only (status 0).
// Decoded values above 2,000,000,000 are stored as -3. QX and QY are not read: they stay -1.
// A file that cannot be opened, or whose data end early or lack the start marker, gives -1.
// With `debug` not 0 diagnostic lines go to standard output.
std::int32_t read_cbf_frame(std::int32_t debug, std::string_view name, std::span<std::int32_t> image,
                            frame_header& header);

}  // namespace qem::frames
