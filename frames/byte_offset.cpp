// Byte-offset encoder and decoder. Multi-byte values are little-endian in the data whatever
// the machine; loads and stores go through memcpy and a byte swap on big-endian machines.
#include "frames/byte_offset.hpp"

#include <bit>
#include <cstring>

namespace qem::frames {

namespace {

// Stores an image as differences between consecutive pixels, the first one taken against 0, in 1,
// 3 or 7 bytes each. The size function and the encoder use the same ranges, so the first gives the
// exact buffer length for the second. The decoder sums the differences modulo 2^32 and replaces
// values above a ceiling in its output, while the running sum keeps the true value for the next
// difference.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "the byte-offset codec serves little- and big-endian machines");

constexpr bool big_endian = std::endian::native == std::endian::big;

inline std::int16_t load_le16(const unsigned char* p)
{
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (big_endian) v = __builtin_bswap16(v);
    return static_cast<std::int16_t>(v);
}

inline std::uint32_t load_le32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (big_endian) v = __builtin_bswap32(v);
    return v;
}

inline std::uint64_t load_le64(const unsigned char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (big_endian) v = __builtin_bswap64(v);
    return v;
}

inline void store_le16(unsigned char* p, std::int32_t d)
{
    std::uint16_t v = static_cast<std::uint16_t>(d);
    if constexpr (big_endian) v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
}

inline void store_le32(unsigned char* p, std::uint32_t v)
{
    if constexpr (big_endian) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// The lowest value of each width is left out because it announces the next width: a difference of
// -128 takes 3 bytes, and -32768 takes 7.
inline int delta_bytes(std::int32_t d)
{
    if (d >= -127 && d <= 127) return 1;
    if (d >= -32767 && d <= 32767) return 3;
    return 7;
}

// Flags (bit 7 of the byte) every byte of w that equals 0x80, the escape byte; the lowest
// flagged byte is always a true one, which is all the decoder uses.
inline std::uint64_t escape_bytes(std::uint64_t w)
{
    constexpr std::uint64_t high = 0x8080808080808080ull;
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t x = w ^ high;  // escape bytes become zero
    // The subtraction borrows out of a zero byte, so a byte of 0x81 just above an escape is
    // flagged as well; nothing below the first escape is affected.
    return (x - ones) & ~x & high;
}

inline std::int32_t stored(std::uint32_t v, std::int32_t ceiling, std::int32_t mark)
{
    const auto s = static_cast<std::int32_t>(v);
    return s > ceiling ? mark : s;
}

}  // namespace

std::int64_t byte_offset_size(std::span<const std::int32_t> pixels)
{
    std::int64_t n = 0;
    std::uint32_t prev = 0;
    for (std::int32_t x : pixels) {
        const auto u = static_cast<std::uint32_t>(x);
        // Unsigned subtraction wraps where signed would overflow: from 2147483647 to -2147483648
        // the difference is 1 and takes one byte.
        n += delta_bytes(static_cast<std::int32_t>(u - prev));
        prev = u;
    }
    return n;
}

// Writes without a bounds check, so out must have room for byte_offset_size(pixels) bytes.
std::size_t byte_offset_encode(std::span<const std::int32_t> pixels, unsigned char* out)
{
    unsigned char* o = out;
    std::uint32_t prev = 0;
    for (std::int32_t x : pixels) {
        const auto u = static_cast<std::uint32_t>(x);
        const std::uint32_t du = u - prev;
        const auto d = static_cast<std::int32_t>(du);
        prev = u;
        // The pixels 10, 300, 299 have the differences 10, 290 and -1 and become 0A, 80 22 01, FF.
        if (d >= -127 && d <= 127) {
            *o++ = static_cast<unsigned char>(d);
        } else if (d >= -32767 && d <= 32767) {
            o[0] = 0x80;
            store_le16(o + 1, d);
            o += 3;
        } else {
            // The bytes 00 80 are -32768 as a 16-bit value, which tells the decoder that a 32-bit
            // difference follows.
            o[0] = 0x80;
            o[1] = 0x00;
            o[2] = 0x80;
            store_le32(o + 3, du);
            o += 7;
        }
    }
    return static_cast<std::size_t>(o - out);
}

byte_offset_decoded byte_offset_decode(std::span<const unsigned char> in, std::span<std::int32_t> out,
                                       std::int32_t ceiling, std::int32_t mark)
{
    const unsigned char* p = in.data();
    const unsigned char* const end = p + in.size();
    std::int32_t* const o = out.data();
    const std::size_t n = out.size();
    std::size_t i = 0;
    std::uint32_t v = 0;

    while (i < n) {
        // Fast path: a run of one-byte differences, eight bytes at a time.
        if (n - i >= 8 && end - p >= 8) {
            const std::uint64_t w = load_le64(p);
            const std::uint64_t esc = escape_bytes(w);
            if (esc == 0) {
                std::int32_t* const q = o + i;
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) {
                    v += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(w >> (8 * k))));
                    q[k] = stored(v, ceiling, mark);
                }
                i += 8;
                p += 8;
                continue;
            }
            // A flag is bit 7 of its byte: an escape in the third byte sets bit 23, and 23 >> 3
            // gives the two plain bytes before it.
            const int plain = std::countr_zero(esc) >> 3;
            for (int k = 0; k < plain; ++k) {
                v += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(w >> (8 * k))));
                o[i + static_cast<std::size_t>(k)] = stored(v, ceiling, mark);
            }
            i += static_cast<std::size_t>(plain);
            p += plain;
        }
        // One value, with bounds checks: an escape, or the last few bytes or pixels.
        if (p >= end) break;
        const auto b = static_cast<std::int8_t>(*p);
        if (b != -128) {
            v += static_cast<std::uint32_t>(static_cast<std::int32_t>(b));
            p += 1;
        } else {
            // An escape cut off by the end of the data is not consumed, so the returned byte count
            // stops in front of it.
            if (end - p < 3) break;
            const std::int16_t s = load_le16(p + 1);
            if (s != -32768) {
                v += static_cast<std::uint32_t>(static_cast<std::int32_t>(s));
                p += 3;
            } else {
                if (end - p < 7) break;
                v += load_le32(p + 3);
                p += 7;
            }
        }
        o[i++] = stored(v, ceiling, mark);
    }
    // Fewer pixels than out.size() mean that the data ended early; the remaining elements are left
    // as they were.
    return {i, static_cast<std::size_t>(p - in.data())};
}

}  // namespace qem::frames
