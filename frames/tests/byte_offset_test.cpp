// The byte-offset codec: exact bytes of each form, round trips at every escape boundary, the
// trust ceiling, and decoding of data that end early.
#include "frames/byte_offset.hpp"

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace qem::frames {
namespace {

// The largest value a pixel can hold, so as a ceiling it lets every decoded value through. Tests
// that pass it never get the mark -3 in place of a decoded value.
constexpr std::int32_t no_ceiling = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();

// Sizes the buffer from byte_offset_size, then requires the encoder to return that same number.
// Every test that goes through here therefore checks that the two functions agree.
std::vector<unsigned char> encode(const std::vector<std::int32_t>& pixels)
{
    std::vector<unsigned char> out(static_cast<std::size_t>(byte_offset_size(pixels)));
    EXPECT_EQ(byte_offset_encode(pixels, out.data()), out.size());
    return out;
}

// A plain byte-at-a-time decoder, independent of the production code's fast path.
std::vector<std::int32_t> reference_decode(const std::vector<unsigned char>& in, std::size_t n)
{
    std::vector<std::int32_t> out;
    std::size_t p = 0;
    // The running sum is unsigned because deltas may carry it past 2^31. Unsigned arithmetic wraps
    // modulo 2^32, where a signed sum would overflow.
    std::uint32_t v = 0;
    // Builds a little-endian number from its highest byte down: the bytes 0x00 0x80 give 0x8000.
    auto le = [&](std::size_t at, int bytes) {
        std::uint32_t x = 0;
        for (int k = bytes - 1; k >= 0; --k) x = (x << 8) | in[at + static_cast<std::size_t>(k)];
        return x;
    };
    // Nothing compares p with the input size, so the input must hold n whole values.
    while (out.size() < n) {
        // Read as signed, 0x80 would be -128. It is the escape to the two-byte form instead, so
        // one-byte deltas cover only -127 to 127.
        if (in[p] != 0x80) {
            v += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(in[p])));
            p += 1;
        } else if (le(p + 1, 2) != 0x8000) {
            // The casts extend the sign before the addition: 0xFF80 becomes -128, not 65408. The
            // value 0x8000 is again an escape, which limits this form to -32767 to 32767.
            v += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(le(p + 1, 2))));
            p += 3;
        } else {
            v += le(p + 3, 4);
            p += 7;
        }
        out.push_back(static_cast<std::int32_t>(v));
    }
    return out;
}

TEST(ByteOffset, WritesEachFormLittleEndian)
{
    // Deltas 0, 127, -128, 32768, -65535: 1 + 1 + 3 + 7 + 7 bytes.
    const std::vector<std::int32_t> pixels{0, 127, -1, 32767, -32768};
    // The delta -128 cannot use the single byte 0x80, so it becomes 0x80 followed by 0x80 0xFF.
    // The last delta, -65535, is 0xFFFF0001 and is stored behind both escapes as 01 00 FF FF.
    const std::vector<unsigned char> expected{0x00, 0x7F, 0x80, 0x80, 0xFF, 0x80, 0x00, 0x80, 0x00, 0x80,
                                              0x00, 0x00, 0x80, 0x00, 0x80, 0x01, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(byte_offset_size(pixels), 19);
    EXPECT_EQ(encode(pixels), expected);
}

TEST(ByteOffset, DeltaSizesAtEveryBoundary)
{
    struct c { std::int32_t delta; int bytes; };
    // The ranges are symmetric: -128 and -32768 would fit their integer types, but their bit
    // patterns are the escapes, so each takes the next longer form.
    const c cases[] = {{0, 1},          {127, 1},          {-127, 1},     {128, 3},      {-128, 3},
                       {32767, 3},      {-32767, 3},       {32768, 7},    {-32768, 7},   {int_max, 7},
                       {int_min, 7},    {-int_max, 7}};
    for (const c& k : cases) {
        const std::vector<std::int32_t> one{k.delta};  // the first pixel's delta is the pixel itself
        EXPECT_EQ(byte_offset_size(one), k.bytes) << k.delta;
        const std::vector<unsigned char> bytes = encode(one);
        std::vector<std::int32_t> back(1);
        const byte_offset_decoded d = byte_offset_decode(bytes, back, no_ceiling, -3);
        EXPECT_EQ(d.pixels, 1u);
        EXPECT_EQ(d.bytes, bytes.size());
        EXPECT_EQ(back[0], k.delta);
    }
}

TEST(ByteOffset, RoundTripsSequencesWithWrapAround)
{
    // In the third sequence the step from int_min to int_max is 2^32 - 1, which wraps to -1 and
    // takes one byte.
    const std::vector<std::vector<std::int32_t>> sequences{
        {0, 127, 0, -127, 0, 128, 0, -128, 0},
        {32767, 0, -32767, 0, 32768, 0, -32768, 0},
        {int_max, -1, int_min, int_max, int_min, 0},  // deltas of -2^31 and wrap-around
        {-3, 0, 2000000000, -2147483647, 5, 1000000, -1000000, 7},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 200, 201, 202, 203, 204, 205, 206, 207, 208, 100000, 3},
    };
    for (const auto& s : sequences) {
        const std::vector<unsigned char> bytes = encode(s);
        // 12345 occurs in none of the sequences, so a pixel the decoder skipped shows up as a
        // difference.
        std::vector<std::int32_t> back(s.size(), 12345);
        const byte_offset_decoded d = byte_offset_decode(bytes, back, no_ceiling, -3);
        EXPECT_EQ(d.pixels, s.size());
        EXPECT_EQ(d.bytes, bytes.size());
        EXPECT_EQ(back, s);
        // The second decoder catches an error that the production encoder and decoder share and
        // that would cancel out in a round trip.
        EXPECT_EQ(reference_decode(bytes, s.size()), s);
    }
}

TEST(ByteOffset, FourByteDeltaIsTakenAsItIs)
{
    // 0x80, escape 0x8000, then 0x80000000: a delta of -2^31, with no wider escape behind it.
    const std::vector<unsigned char> bytes{0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x05};
    std::vector<std::int32_t> back(2);
    const byte_offset_decoded d = byte_offset_decode(bytes, back, no_ceiling, -3);
    EXPECT_EQ(d.pixels, 2u);
    EXPECT_EQ(back[0], int_min);
    EXPECT_EQ(back[1], int_min + 5);
}

TEST(ByteOffset, ValuesAboveCeilingAreMarkedButTheRunGoesOn)
{
    // The second pixel is stored as the delta -1 from 2000000001. It comes out as 2000000000 only
    // if the running sum keeps the true value; continuing from the mark -3 would give -4.
    const std::vector<std::int32_t> pixels{2000000001, 2000000000, 1, int_max, 0, 0, 0, 0, 0, 0, 2000000001, 9};
    const std::vector<unsigned char> bytes = encode(pixels);
    std::vector<std::int32_t> back(pixels.size());
    byte_offset_decode(bytes, back, 2000000000, -3);
    EXPECT_EQ(back, (std::vector<std::int32_t>{-3, 2000000000, 1, -3, 0, 0, 0, 0, 0, 0, -3, 9}));
}

TEST(ByteOffset, DataEndingEarlyStopsAfterTheLastWholeValue)
{
    const std::vector<std::int32_t> pixels{5, 6, 1000, 1001, 100000, 100001, 7, 8, 9, 10, 11, 12, 13, 14};
    const std::vector<unsigned char> bytes = encode(pixels);
    // Offsets at which each value's bytes end.
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    std::uint32_t prev = 0;
    // Works out the sizes without the codec: 5 and 6 end at bytes 1 and 2, 1000 (delta 994) at 5,
    // 1001 at 6 and 100000 at 13. The whole run takes 28 bytes.
    for (std::int32_t x : pixels) {
        const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - prev);
        prev = static_cast<std::uint32_t>(x);
        at += (d >= -127 && d <= 127) ? 1 : (d >= -32767 && d <= 32767) ? 3 : 7;
        ends.push_back(at);
    }
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        // Exactly `cut` bytes on the heap, so that a read past them is caught by the sanitizer.
        std::vector<unsigned char> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        std::vector<std::int32_t> back(pixels.size(), -99);
        const byte_offset_decoded d = byte_offset_decode(part, back, no_ceiling, -3);
        // Counts the values that end at or before the cut. A cut at 4 falls inside the value 1000,
        // so two values are whole and the decoder must report 2 bytes used, not 4.
        std::size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= cut) ++whole;
        ASSERT_EQ(d.pixels, whole) << "cut " << cut;
        EXPECT_EQ(d.bytes, whole ? ends[whole - 1] : 0u);
        for (std::size_t i = 0; i < whole; ++i) EXPECT_EQ(back[i], pixels[i]);
        // Pixels after the last whole value must keep their old content, with no partly read delta
        // stored.
        for (std::size_t i = whole; i < back.size(); ++i) EXPECT_EQ(back[i], -99);
    }
}

TEST(ByteOffset, RandomFramesMatchTheReferenceDecoder)
{
    // Escapes at every position relative to the eight-byte windows of the fast path.
    std::mt19937 rng(7);
    // Of the 20 kinds, 16 give a one-byte delta, 3 draw from the two-byte range and 1 from all
    // 32-bit values, so long runs of single bytes are broken by escapes at irregular places.
    std::uniform_int_distribution<int> kind(0, 19);
    std::uniform_int_distribution<std::int32_t> small(-127, 127), mid(-32767, 32767), any(int_min, int_max);
    for (int trial = 0; trial < 20; ++trial) {
        // The lengths run from 1000 to 1019, so the end of the data also falls at varying places
        // in an eight-byte window.
        std::vector<std::int32_t> pixels(1000 + static_cast<std::size_t>(trial));
        std::uint32_t v = 0;
        for (auto& p : pixels) {
            const int k = kind(rng);
            const std::int32_t d = k < 16 ? small(rng) : k < 19 ? mid(rng) : any(rng);
            v += static_cast<std::uint32_t>(d);
            p = static_cast<std::int32_t>(v);
        }
        const std::vector<unsigned char> bytes = encode(pixels);
        std::vector<std::int32_t> back(pixels.size());
        const byte_offset_decoded d = byte_offset_decode(bytes, back, no_ceiling, -3);
        EXPECT_EQ(d.pixels, pixels.size());
        EXPECT_EQ(back, pixels);
        EXPECT_EQ(reference_decode(bytes, pixels.size()), pixels);
    }
}

}  // namespace
}  // namespace qem::frames
