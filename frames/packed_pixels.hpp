// The packed pixel stream of image-plate frames ("CCP4 packed image"): a text line giving the
// sizes, then blocks of 2^n differences of 0 to 32 bits against a predictor from the pixels
// already decoded; every value is kept to 16 signed bits.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frames/frame_image.hpp"

namespace qem::frames {

// Decodes x*y pixels (x, y >= 1; `out` holds at least x*y) from `stream`, the bytes after the
// line end of the stream header. False when the stream ends before the last pixel.
bool decode_packed_pixels(std::span<const unsigned char> stream, std::int32_t x, std::int32_t y,
                          std::span<std::int32_t> out);

// Finds the stream header in the file `name` and decodes the stream into `image`. `x` and `y`
// receive the stream's sizes (0 until they are read). Returns 0 with the sizes only when the
// capacity (image.size()) is 0; -3 when a size lies outside 1..32767 or x*y exceeds the
// capacity; -1 when the file cannot be opened, has no stream header or ends inside the stream;
// otherwise 0 with pixels 1..x*y decoded (-32768..32767).
std::int32_t read_pck(std::string_view name, std::span<std::int32_t> image, std::int32_t& x, std::int32_t& y);

}  // namespace qem::frames
