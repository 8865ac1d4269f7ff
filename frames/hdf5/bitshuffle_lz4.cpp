// Bit un-transposition eight elements at a time: the eight bytes that hold bit 0..7 of one byte
// position of eight elements form an 8x8 bit matrix, transposed in a 64-bit word.
#include "frames/hdf5/bitshuffle_lz4.hpp"

#include <cstring>
#include <lz4.h>

namespace qem::frames::hdf5 {

namespace {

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

}  // namespace

void bit_unshuffle(const unsigned char* in, unsigned char* out, std::size_t count, std::size_t element_size)
{
    switch (element_size) {
    case 1: unshuffle_fixed<1>(in, out, count); break;
    case 2: unshuffle_fixed<2>(in, out, count); break;
    case 4: unshuffle_fixed<4>(in, out, count); break;
    case 8: unshuffle_fixed<8>(in, out, count); break;
    default: break;
    }
}

bool decode_bitshuffle_lz4(std::span<const unsigned char> chunk, std::size_t element_size, std::span<unsigned char> out,
                           std::vector<unsigned char>& scratch)
{
    if (element_size != 1 && element_size != 2 && element_size != 4 && element_size != 8) return false;
    if (chunk.size() < 12) return false;
    const std::uint64_t total = read_be(chunk.data(), 8);
    const std::uint64_t block_bytes = read_be(chunk.data() + 8, 4);
    if (total != out.size() || total % element_size != 0) return false;
    const std::size_t block = static_cast<std::size_t>(block_bytes / element_size);
    if (block == 0 || block % 8 != 0 || block_bytes % element_size != 0) return false;
    const std::size_t elements = static_cast<std::size_t>(total / element_size);

    std::size_t pos = 12, done = 0;
    auto one_block = [&](std::size_t count) {
        if (chunk.size() - pos < 4) return false;
        const std::uint64_t compressed = read_be(chunk.data() + pos, 4);
        pos += 4;
        if (compressed > chunk.size() - pos) return false;
        const std::size_t bytes = count * element_size;
        if (scratch.size() < bytes) scratch.resize(bytes);
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(chunk.data() + pos),
                                          reinterpret_cast<char*>(scratch.data()), static_cast<int>(compressed),
                                          static_cast<int>(bytes));
        if (n < 0 || static_cast<std::size_t>(n) != bytes) return false;
        pos += static_cast<std::size_t>(compressed);
        bit_unshuffle(scratch.data(), out.data() + done * element_size, count, element_size);
        done += count;
        return true;
    };
    for (std::size_t b = 0; b < elements / block; ++b)
        if (!one_block(block)) return false;
    const std::size_t last = (elements % block) - (elements % block) % 8;
    if (last != 0 && !one_block(last)) return false;
    const std::size_t left = (elements - done) * element_size;
    if (chunk.size() - pos < left) return false;
    std::memcpy(out.data() + done * element_size, chunk.data() + pos, left);
    return true;
}

}  // namespace qem::frames::hdf5
