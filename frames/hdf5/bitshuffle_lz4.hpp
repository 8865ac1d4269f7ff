// Decoder of the chunks that the bitshuffle filter writes with LZ4 compression, the usual
// storage of pixel-array detector frames in HDF5: a 12-byte header (uncompressed size, block
// size, both big-endian), then per block a big-endian compressed size and an LZ4 block whose
// content is the block's elements bit-transposed; the last elements that do not fill a group
// of eight are stored as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qem::frames::hdf5 {

// Decodes `chunk` into `out`, which must hold exactly the chunk's uncompressed size, with
// elements of `element_size` bytes (1, 2, 4 or 8). `scratch` is a buffer of the caller (kept
// between calls so that nothing is allocated per frame). False when the chunk is damaged or
// does not decode to out.size() bytes.
bool decode_bitshuffle_lz4(std::span<const unsigned char> chunk, std::size_t element_size, std::span<unsigned char> out,
                           std::vector<unsigned char>& scratch);

// Decodes bytes [first, first + out.size()) of the chunk's uncompressed content into `out`:
// only the blocks that hold them are decompressed, the others are stepped over, so that one
// frame of a chunk of many costs what a chunk of one frame does. `first` and out.size() are
// multiples of the element size. False when the blocks it needs are damaged, the chunk is
// shorter than first + out.size(), or its blocks are larger than out.size() (a frame) and
// than the filter's default block.
bool decode_bitshuffle_lz4_part(std::span<const unsigned char> chunk, std::size_t element_size, std::size_t first,
                                std::span<unsigned char> out, std::vector<unsigned char>& scratch);

// Reverses the bit transposition of one block of `count` elements (a multiple of 8).
void bit_unshuffle(const unsigned char* in, unsigned char* out, std::size_t count, std::size_t element_size);

}  // namespace qem::frames::hdf5
