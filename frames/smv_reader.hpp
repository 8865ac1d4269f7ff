// Reader of SMV frames: a "{...}" text header of KEY=value; entries followed by a block of
// unsigned 16-bit or signed 32-bit pixels in the byte order that the header names.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frames/frame_image.hpp"

namespace qem::frames {

// Reads the SMV file `name` (trailing blanks ignored) into `image` and returns the frame
// status. The header gives HEADER_BYTES (the start of the pixels), BYTE_ORDER, the pixel type
// (TYPE=unsigned_short, Data_type=unsigned short or long int), SIZE1 and SIZE2 (NX, NY),
// PIXEL_SIZE or PILT_SPATIAL_DISTORTION_INFO (QX, QY in mm) and RAXIS_COMPRESSION_RATIO.
// A stored 16-bit value u below 32768 reads as it is; one with the sign bit set reads as
// nint((u - 32768) * ratio) when the ratio exceeds 1.1, else as nint(u * ratio).
//   -1  the file cannot be opened, it ends before "}", or pixels are missing from a whole
//       512-byte record of the pixel block (16-bit) or from the block (32-bit);
//   -3  byte 0 is not "{", HEADER_BYTES negative or not a multiple of 512, NX or NY outside
//       1..32767, no known byte order, a ratio below 0.99 or so large that pixels would
//       leave the 32-bit range, or a pixel block ending beyond 2^31 - 1 bytes;
//   -4  no known pixel type.
// 16-bit pixels of a short last record read as far as the file holds them; the missing ones
// are -3. A capacity (image.size()) below NX*NY reads the header only. `debug` of 1 or more
// prints the header lines and the values found.
std::int32_t smv(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header);

}  // namespace qem::frames
