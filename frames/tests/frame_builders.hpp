// Helpers of the tests of the vendor frame readers: files assembled byte by byte in either
// byte order, a small encoder of the packed pixel stream, and the checked-in fixtures.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frames/tests/frames_test_support.hpp"

namespace qem::frames::testing {

inline std::string fixture(const std::string& name) { return std::string(QEM_TEST_DATA) + "/" + name; }

// A raw dump of little-endian int32 values, as the fixture generator writes them.
inline std::vector<std::int32_t> read_raw_pixels(const std::string& path)
{
    const std::string bytes = read_file(path);
    std::vector<std::int32_t> v(bytes.size() / 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t u = 0;
        for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(bytes[4 * i + static_cast<std::size_t>(k)]);
        v[i] = static_cast<std::int32_t>(u);
    }
    return v;
}

// Bytes of a file under construction; values are stored little-endian, or big-endian when `big`.
class file_bytes {
public:
    explicit file_bytes(std::size_t size = 0, bool big = false) : bytes(size, '\0'), big_(big) {}
    void put(std::size_t at, std::uint64_t v, std::size_t n)
    {
        if (bytes.size() < at + n) bytes.resize(at + n, '\0');
        for (std::size_t k = 0; k < n; ++k)
            bytes[at + (big_ ? n - 1 - k : k)] = static_cast<char>((v >> (8 * k)) & 0xff);
    }
    void i16(std::size_t at, std::int32_t v) { put(at, static_cast<std::uint16_t>(v), 2); }
    void i32(std::size_t at, std::int32_t v) { put(at, static_cast<std::uint32_t>(v), 4); }
    void f32(std::size_t at, float v) { put(at, std::bit_cast<std::uint32_t>(v), 4); }
    void text(std::size_t at, const std::string& s)
    {
        if (bytes.size() < at + s.size()) bytes.resize(at + s.size(), '\0');
        bytes.replace(at, s.size(), s);
    }
    std::string bytes;

private:
    bool big_;
};

// The bits of a packed stream, least significant first.
class bit_writer {
public:
    void put(std::uint64_t v, unsigned w)
    {
        for (unsigned k = 0; k < w; ++k, ++bit_) {
            if (bit_ % 8 == 0) bytes.push_back('\0');
            if ((v >> k) & 1) bytes.back() = static_cast<char>(bytes.back() | (1 << (bit_ % 8)));
        }
    }
    // A block header: 2^n differences of the width at position c of (0, 4, 5, 6, 7, 8, 16, 32).
    void block(unsigned n, unsigned c) { put(n | (c << 3), 6); }
    std::string bytes;

private:
    std::size_t bit_ = 0;
};

// The predictor of the stream, on values kept to signed 16 bits.
inline std::int32_t packed_prediction(const std::vector<std::int32_t>& v, std::size_t i, std::size_t x)
{
    if (i == 0) return 0;
    if (i <= x) return v[i - 1];
    return (v[i - 1] + v[i - x + 1] + v[i - x] + v[i - x - 1] + 2) / 4;
}

// A stream of `values` (each in -32768..32767): runs of 128 unchanged predictions as empty
// blocks, every other pixel as a block of one 16-bit difference.
inline std::string packed_stream(const std::vector<std::int32_t>& values, std::size_t x)
{
    bit_writer w;
    std::vector<std::int32_t> d(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) d[i] = values[i] - packed_prediction(values, i, x);
    for (std::size_t i = 0; i < values.size();) {
        bool zero_run = i + 128 <= values.size();
        for (std::size_t k = i; zero_run && k < i + 128; ++k) zero_run = d[k] == 0;
        if (zero_run) {
            w.block(7, 0);
            i += 128;
        } else {
            w.block(0, 6);
            w.put(static_cast<std::uint16_t>(d[i]), 16);
            ++i;
        }
    }
    return w.bytes;
}

// The stream header of x by y pixels and its line end.
inline std::string packed_header(int x, int y)
{
    char line[64];
    std::snprintf(line, sizeof line, "CCP4 packed image, X: %04d, Y: %04d\n", x, y);
    return line;
}

// A read by one of the format readers into an image of `capacity` pixels preset to -99, with a
// header preset to 7 everywhere, so that what the reader leaves alone shows.
using reader = std::int32_t (*)(std::int32_t, std::string_view, std::span<std::int32_t>, frame_header&);

struct read_result {
    std::int32_t status;
    frame_header header;
    std::vector<std::int32_t> image;
};

inline read_result read_with(reader r, const std::string& path, std::size_t capacity)
{
    read_result out{0, {7, 7, 7.0f, 7.0f}, std::vector<std::int32_t>(capacity, -99)};
    out.status = r(0, path, out.image, out.header);
    return out;
}

}  // namespace qem::frames::testing
