// Bit un-transposition eight elements at a time. The bytes that hold bit 0, 1, ... of eight
// elements are gathered from their bit rows; with SSE2 the sign-bit masks of those bytes give
// one element each; otherwise each byte position is an 8x8 bit matrix transposed in a 64-bit
// word.
#include "frames/hdf5/bitshuffle_lz4.hpp"

#include <algorithm>
#include <cstring>
#include <lz4.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qem::frames::hdf5 {

namespace {

// The block that the filter chooses when it is given none.
constexpr std::uint64_t default_block_bytes = 8192;

std::uint64_t read_be(const unsigned char* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Transposes the 8x8 bit matrix whose row r is byte r of `x` (bit c of the byte is column c).
inline std::uint64_t transpose_8x8(std::uint64_t x)
{
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x = x ^ t ^ (t << 28);
    return x;
}

template <std::size_t element_size>
void unshuffle_fixed(const unsigned char* in, unsigned char* out, std::size_t count)
{
    // Bit row k (byte position k / 8, bit k % 8 of every element) is count / 8 bytes long.
    const std::size_t row = count / 8;
    for (std::size_t g = 0; g < row; ++g) {
        unsigned char* dst = out + g * 8 * element_size;
        for (std::size_t byte = 0; byte < element_size; ++byte) {
            std::uint64_t x = 0;
            const unsigned char* src = in + byte * 8 * row + g;
            for (int bit = 0; bit < 8; ++bit) x |= std::uint64_t{src[bit * row]} << (8 * bit);
            x = transpose_8x8(x);
            for (int e = 0; e < 8; ++e) dst[e * element_size + byte] = static_cast<unsigned char>(x >> (8 * e));
        }
    }
}

#ifdef __SSE2__
// Transposes the 16 x 16 bytes of r in place: afterwards r[k] holds byte k of every input row,
// in row order.
__attribute__((always_inline)) inline void transpose_16x16(__m128i* r)
{
    __m128i t[16], u[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
    }
    for (int b = 0; b < 16; b += 4) {
        u[b] = _mm_unpacklo_epi16(t[b], t[b + 2]);
        u[b + 1] = _mm_unpackhi_epi16(t[b], t[b + 2]);
        u[b + 2] = _mm_unpacklo_epi16(t[b + 1], t[b + 3]);
        u[b + 3] = _mm_unpackhi_epi16(t[b + 1], t[b + 3]);
    }
    for (int b = 0; b < 16; b += 8)
        for (int k = 0; k < 4; ++k) {
            t[b + 2 * k] = _mm_unpacklo_epi32(u[b + k], u[b + k + 4]);
            t[b + 2 * k + 1] = _mm_unpackhi_epi32(u[b + k], u[b + k + 4]);
        }
    for (int k = 0; k < 8; ++k) {
        r[2 * k] = _mm_unpacklo_epi64(t[k], t[k + 8]);
        r[2 * k + 1] = _mm_unpackhi_epi64(t[k], t[k + 8]);
    }
}

// Eight elements from the bytes of their bit rows: bit e of each byte belongs to element e, so
// the sign bits of all bytes are element 7, and each shift by one brings the next element
// into the sign bits.
template <std::size_t element_size>
inline void eight_elements(__m128i lo, __m128i hi, unsigned char* dst)
{
    for (int e = 7; e >= 0; --e) {
        if constexpr (element_size == 4) {
            const std::uint32_t v = static_cast<std::uint32_t>(_mm_movemask_epi8(lo)) |
                                    (static_cast<std::uint32_t>(_mm_movemask_epi8(hi)) << 16);
            std::memcpy(dst + 4 * e, &v, 4);
            hi = _mm_slli_epi16(hi, 1);
        } else {
            const std::uint16_t v = static_cast<std::uint16_t>(_mm_movemask_epi8(lo));
            std::memcpy(dst + 2 * e, &v, 2);
        }
        lo = _mm_slli_epi16(lo, 1);
    }
}

// Elements of 2 or 4 bytes, sixteen groups of eight at a time: the bit rows' bytes of sixteen
// groups are loaded together and byte-transposed, so that each group's bytes lie in registers.
template <std::size_t element_size>
void unshuffle_sse2(const unsigned char* in, unsigned char* out, std::size_t count)
{
    constexpr std::size_t rows = 8 * element_size;
    const std::size_t row = count / 8;
    std::size_t g = 0;
    for (; g + 16 <= row; g += 16) {
        __m128i r[rows];
        for (std::size_t k = 0; k < rows; ++k)
            r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * row + g));
        transpose_16x16(r);
        if constexpr (element_size == 4) transpose_16x16(r + 16);
        for (std::size_t k = 0; k < 16; ++k)
            eight_elements<element_size>(r[k], element_size == 4 ? r[16 + k] : r[k],
                                         out + (g + k) * 8 * element_size);
    }
    alignas(16) unsigned char t[32] = {};
    for (; g < row; ++g) {
        for (std::size_t k = 0; k < rows; ++k) t[k] = in[k * row + g];
        eight_elements<element_size>(_mm_load_si128(reinterpret_cast<const __m128i*>(t)),
                                     _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16)),
                                     out + g * 8 * element_size);
    }
}
#endif

}  // namespace

void bit_unshuffle(const unsigned char* in, unsigned char* out, std::size_t count, std::size_t element_size)
{
    switch (element_size) {
    case 1: unshuffle_fixed<1>(in, out, count); break;
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    case 2: unshuffle_sse2<2>(in, out, count); break;
    case 4: unshuffle_sse2<4>(in, out, count); break;
#else
    case 2: unshuffle_fixed<2>(in, out, count); break;
    case 4: unshuffle_fixed<4>(in, out, count); break;
#endif
    case 8: unshuffle_fixed<8>(in, out, count); break;
    default: break;
    }
}

namespace {

// The chunk's header: its elements and the elements of a block. False when the header cannot be
// the header of a chunk of frames of `frame_bytes` bytes.
bool read_header(std::span<const unsigned char> chunk, std::size_t element_size, std::size_t frame_bytes,
                 std::size_t& elements, std::size_t& block)
{
    if (element_size != 1 && element_size != 2 && element_size != 4 && element_size != 8) return false;
    if (chunk.size() < 12) return false;
    const std::uint64_t total = read_be(chunk.data(), 8);
    const std::uint64_t block_bytes = read_be(chunk.data() + 8, 4);
    if (total % element_size != 0) return false;
    // A block holds no more than a frame (or the filter's default block, for small frames): a
    // larger one is damage, and sizing the scratch by it could take gigabytes.
    if (block_bytes > std::max<std::uint64_t>(frame_bytes, default_block_bytes)) return false;
    block = static_cast<std::size_t>(block_bytes / element_size);
    if (block == 0 || block % 8 != 0 || block_bytes % element_size != 0) return false;
    elements = static_cast<std::size_t>(total / element_size);
    return true;
}

// The elements of the block that begins at element `done` of a chunk of `elements` elements in
// blocks of `block`: a whole block, the last short one (a multiple of eight), or 0 where only the
// last elements, stored as they are, remain.
std::size_t block_at(std::size_t done, std::size_t elements, std::size_t block)
{
    const std::size_t left = elements - done;
    return left >= block ? block : left - left % 8;
}

// Decodes the wanted elements [begin, end) into `out` from `stored`, whose byte 0 is the size
// field of the block that begins at element `done`, through the blocks that hold them.
bool decode_blocks(std::span<const unsigned char> stored, std::size_t done, std::size_t elements, std::size_t block,
                   std::size_t element_size, std::size_t begin, std::size_t end, unsigned char* out,
                   std::vector<unsigned char>& scratch)
{
    const std::size_t block_size = block * element_size;
    if (scratch.size() < 2 * block_size) scratch.resize(2 * block_size);
    unsigned char* const shuffled = scratch.data();
    unsigned char* const plain = scratch.data() + block_size;

    // A block outside the wanted elements is stepped over by its stored size; one that holds
    // some of them only is decoded aside and the wanted part copied.
    std::size_t pos = 0;
    while (done < end) {
        const std::size_t count = block_at(done, elements, block);
        if (count == 0) break;
        if (stored.size() - pos < 4) return false;
        const std::uint64_t compressed = read_be(stored.data() + pos, 4);
        pos += 4;
        if (compressed > stored.size() - pos) return false;
        const std::size_t lo = std::max(done, begin), hi = std::min(done + count, end);
        if (lo < hi) {
            const std::size_t bytes = count * element_size;
            const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + pos),
                                              reinterpret_cast<char*>(shuffled), static_cast<int>(compressed),
                                              static_cast<int>(bytes));
            if (n < 0 || static_cast<std::size_t>(n) != bytes) return false;
            unsigned char* const to = out + (lo - begin) * element_size;
            if (lo == done && hi == done + count) {
                bit_unshuffle(shuffled, to, count, element_size);
            } else {
                bit_unshuffle(shuffled, plain, count, element_size);
                std::memcpy(to, plain + (lo - done) * element_size, (hi - lo) * element_size);
            }
        }
        pos += static_cast<std::size_t>(compressed);
        done += count;
    }
    if (done >= end) return true;
    // The last elements, fewer than eight, are stored as they are.
    if (stored.size() - pos < (elements - done) * element_size) return false;
    const std::size_t lo = std::max(done, begin);
    std::memcpy(out + (lo - begin) * element_size, stored.data() + pos + (lo - done) * element_size,
                (end - lo) * element_size);
    return true;
}

}  // namespace

bool decode_bitshuffle_lz4_part(std::span<const unsigned char> chunk, std::size_t element_size, std::size_t first,
                                std::span<unsigned char> out, std::vector<unsigned char>& scratch)
{
    std::size_t elements = 0, block = 0;
    if (!read_header(chunk, element_size, out.size(), elements, block)) return false;
    if (first % element_size != 0 || out.size() % element_size != 0 || first / element_size > elements ||
        out.size() / element_size > elements - first / element_size)
        return false;
    const std::size_t begin = first / element_size, end = begin + out.size() / element_size;
    return decode_blocks(chunk.subspan(12), 0, elements, block, element_size, begin, end, out.data(), scratch);
}

bool index_bitshuffle_lz4(std::uint64_t stored_size, std::size_t element_size, std::size_t frame_bytes,
                          std::uint64_t spacing, const stored_reader& read, bitshuffle_index& index)
{
    index = {};
    unsigned char header[12];
    std::size_t elements = 0, block = 0;
    if (stored_size < 12 || !read(0, header) ||
        !read_header({header, 12}, element_size, frame_bytes, elements, block) || frame_bytes % element_size != 0 ||
        frame_bytes == 0)
        return false;
    index.elements = elements;
    index.block = block;
    const std::size_t frame = frame_bytes / element_size;
    const std::uint64_t most_compressed = static_cast<std::uint64_t>(LZ4_compressBound(static_cast<int>(block * element_size)));

    // The size fields are read in pieces of the chunk, a block's data stepped over where it
    // reaches beyond the piece at hand.
    constexpr std::size_t piece_bytes = std::size_t{1} << 20;
    std::vector<unsigned char> piece;
    std::uint64_t piece_at = 0, pos = 12;
    std::size_t done = 0, next_frame = 0;
    // Where a size field is damaged, the marks end at it: the frames before it still decode.
    auto damaged = [&] {
        index.marks.push_back({done, pos});
        return true;
    };
    for (std::size_t count; (count = block_at(done, elements, block)) != 0; done += count) {
        if (stored_size - pos < 4) return damaged();
        if (piece.empty() || pos < piece_at || pos + 4 > piece_at + piece.size()) {
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, stored_size - pos)));
            piece_at = pos;
            if (!read(pos, piece)) return false;
        }
        const std::uint64_t compressed = read_be(piece.data() + (pos - piece_at), 4);
        if (compressed > most_compressed || compressed > stored_size - pos - 4) return damaged();
        // A mark at the block that holds the first element of a frame, unless the last mark
        // lies within `spacing` stored bytes before.
        if (done + count > next_frame * frame) {
            if (index.marks.empty() || pos - index.marks.back().offset >= spacing) index.marks.push_back({done, pos});
            next_frame = (done + count + frame - 1) / frame;
        }
        pos += 4 + compressed;
    }
    if (stored_size - pos < (elements - done) * element_size) return damaged();
    // What follows the last block, up to the end of the chunk, decodes to the last elements.
    if (index.marks.empty()) index.marks.push_back({done, pos});
    index.marks.push_back({elements, stored_size});
    index.complete = true;
    return true;
}

bool stored_range(const bitshuffle_index& index, std::size_t element_size, std::size_t first, std::size_t bytes,
                  block_mark& from, block_mark& to)
{
    const std::size_t begin = first / element_size, end = begin + bytes / element_size;
    if (index.marks.size() < 2 || end > index.marks.back().element) return false;
    // The last mark at or before `begin`, and the first at or after `end`.
    auto after = std::upper_bound(index.marks.begin(), index.marks.end(), begin,
                                  [](std::size_t e, const block_mark& m) { return e < m.element; });
    if (after == index.marks.begin()) return false;
    from = *(after - 1);
    to = *std::lower_bound(after - 1, index.marks.end(), end,
                           [](const block_mark& m, std::size_t e) { return m.element < e; });
    return true;
}

bool decode_bitshuffle_lz4_blocks(std::span<const unsigned char> stored, const bitshuffle_index& index,
                                  std::size_t element_size, const block_mark& from, std::size_t first,
                                  std::span<unsigned char> out, std::vector<unsigned char>& scratch)
{
    if (index.block == 0 || from.element % index.block != 0 || first % element_size != 0 ||
        out.size() % element_size != 0 || first / element_size < from.element ||
        first / element_size + out.size() / element_size > index.elements)
        return false;
    const std::size_t begin = first / element_size, end = begin + out.size() / element_size;
    return decode_blocks(stored, from.element, index.elements, index.block, element_size, begin, end, out.data(),
                         scratch);
}

bool decode_bitshuffle_lz4(std::span<const unsigned char> chunk, std::size_t element_size, std::span<unsigned char> out,
                           std::vector<unsigned char>& scratch)
{
    if (chunk.size() < 12 || read_be(chunk.data(), 8) != out.size()) return false;
    return decode_bitshuffle_lz4_part(chunk, element_size, 0, out, scratch);
}

}  // namespace qem::frames::hdf5
