// Decoder of the chunks that the bitshuffle filter writes with LZ4 compression, the usual
// storage of pixel-array detector frames in HDF5: a 12-byte header (uncompressed size, block
// size, both big-endian), then per block a big-endian compressed size and an LZ4 block whose
// content is the block's elements bit-transposed; the last elements that do not fill a group
// of eight are stored as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Where the blocks of a stored chunk lie, for a chunk too large to be held: marks at the blocks
// that hold the first element of a frame (at most one per `spacing` stored bytes, so that even
// a chunk of many tiny frames keeps few), and a last mark at the end of what can be decoded.
struct block_mark {
    std::size_t element = 0;    // the block's first element in the chunk
    std::uint64_t offset = 0;  // of the block's size field in the stored chunk
};
struct bitshuffle_index {
    std::size_t elements = 0, block = 0;  // of the chunk, of a block
    std::vector<block_mark> marks;
    bool complete = false;  // false: a size field is damaged where the marks end
};

// Reads stored bytes [offset, offset + bytes.size()) of a chunk; false when it cannot.
using stored_reader = std::function<bool(std::uint64_t offset, std::span<unsigned char> bytes)>;

// Indexes a stored chunk of `stored_size` bytes of frames of `frame_bytes` bytes, reading it
// through `read` in pieces of a bounded size, once. False when its header is damaged or a
// read fails; a damaged size field further on ends the marks there.
bool index_bitshuffle_lz4(std::uint64_t stored_size, std::size_t element_size, std::size_t frame_bytes,
                          std::uint64_t spacing, const stored_reader& read, bitshuffle_index& index);

// The stored bytes [from.offset, to.offset) that hold bytes [first, first + bytes) of the
// chunk's content; false when the marks do not reach them.
bool stored_range(const bitshuffle_index& index, std::size_t element_size, std::size_t first, std::size_t bytes,
                  block_mark& from, block_mark& to);

// As decode_bitshuffle_lz4_part, from `stored`, the stored bytes from mark `from` on that
// stored_range named.
bool decode_bitshuffle_lz4_blocks(std::span<const unsigned char> stored, const bitshuffle_index& index,
                                  std::size_t element_size, const block_mark& from, std::size_t first,
                                  std::span<unsigned char> out, std::vector<unsigned char>& scratch);

// Reverses the bit transposition of one block of `count` elements (a multiple of 8).
void bit_unshuffle(const unsigned char* in, unsigned char* out, std::size_t count, std::size_t element_size);

}  // namespace qem::frames::hdf5
