// The byte-offset compression of CBF pixel data: each pixel is stored as its difference from
// the previous pixel (0 before the first), in 1 byte for -127..127, else the escape byte 0x80
// and 2 little-endian bytes for -32767..32767, else 0x80, the 2-byte escape 0x8000 and the
// difference as 4 little-endian bytes. Differences wrap around in 32-bit two's complement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qem::frames {

// Number of bytes that byte_offset_encode writes for these pixels.
std::int64_t byte_offset_size(std::span<const std::int32_t> pixels);

// Writes the compressed pixels to `out`, which must hold byte_offset_size(pixels) bytes;
// returns the number of bytes written.
std::size_t byte_offset_encode(std::span<const std::int32_t> pixels, unsigned char* out);

struct byte_offset_decoded {
    std::size_t pixels = 0;  // pixels stored; fewer than asked when the data ran out
    std::size_t bytes = 0;   // bytes consumed
};

// Decodes out.size() pixels from `in`. A running value above `ceiling` is stored as `mark`
// (the running value itself goes on unchanged). Stops early, with the pixels so far stored,
// when `in` ends inside the data.
byte_offset_decoded byte_offset_decode(std::span<const unsigned char> in, std::span<std::int32_t> out,
                                       std::int32_t ceiling, std::int32_t mark);

}  // namespace qem::frames
