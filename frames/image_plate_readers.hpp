// Readers of image-plate scanner frames: MAR345 and MAR frames and CCP4 packed frames, whose
// pixels are 16-bit values, plain or in the packed pixel stream, with tables of overflow pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frames/frame_image.hpp"

namespace qem::frames {

// Each reader takes the arguments of every frame reader: the debug level (non-zero prints the
// header lines), the file name, the image (its size is the capacity; a capacity below NX*NY
// reads the header only) and the header values; it returns the frame status.

// MAR345: 16 header words (1234 first, in either byte order), the packed stream, overflow
// pixels from byte 4096 as (address counted from 1, value). Pixels are 0..65535 but for the
// overflow pixels. Not a packed image: -3. An overflow address outside the image: -1.
std::int32_t mar345(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header);

// MAR: NX = NY in 1001..7999 in a header record of 2*NX bytes, then 16-bit pixels, or the
// packed stream when the name contains ".pck"; overflow pixels (address from 1, value) after
// them. An overflow address outside the image, or a table cut short: -1.
std::int32_t mar(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header);

// CCP4 packed frames, named "*.pck": text lines up to the stream header (with an optional
// "COMPRESSION_RATIO=" r, 8 by default), then the stream. Values below 1 - 32768 div r stand
// for -r times themselves. A capacity from 1 to NX*NY - 1 gives -1.
std::int32_t ccp4(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header);

}  // namespace qem::frames
