// Decoder of the packed pixel stream. The bits are taken from the least significant upwards
// through a 64-bit buffer refilled eight bytes at a time while the stream has them.
#include "frames/packed_pixels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frames/frame_file.hpp"

namespace qem::frames {

namespace {

constexpr std::string_view stream_marker = "CCP4 packed image, X:";
constexpr std::size_t stream_header_length = 35;  // the marker and 14 characters of sizes

class bit_reader {
public:
    explicit bit_reader(std::span<const unsigned char> s) : p_(s.data()), end_(s.data() + s.size()) {}

    // Makes at least w (<= 38) bits available; false when the stream ends first.
    bool fill(unsigned w)
    {
        if (count_ >= w) return true;
        if (end_ - p_ >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p_, sizeof v);
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
            // Bits above count_ may already hold the next bytes; they are the same bits again.
            bits_ |= v << count_;
            p_ += (63 - count_) >> 3;
            count_ |= 56;
            return true;
        }
        while (count_ < w) {
            if (p_ == end_) return false;
            bits_ |= std::uint64_t{*p_++} << count_;
            count_ += 8;
        }
        return true;
    }

    // The next w (<= 32) bits, after fill(w).
    std::uint32_t take(unsigned w)
    {
        const std::uint32_t v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << w) - 1));
        bits_ >>= w;
        count_ -= w;
        return v;
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
};

constexpr unsigned difference_bits[8] = {0, 4, 5, 6, 7, 8, 16, 32};

inline std::int32_t sign_extended(std::uint32_t raw, unsigned w)
{
    if (w == 32) return static_cast<std::int32_t>(raw);
    const unsigned s = 32 - w;
    return static_cast<std::int32_t>(raw << s) >> s;
}

inline std::int32_t wrapped(std::int32_t d, std::int32_t p)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(d) + static_cast<std::uint32_t>(p)));
}

// An integer in fixed columns with blanks ignored (all blanks read 0); nullopt for other text.
std::optional<std::int32_t> fixed_column_integer(std::string_view s)
{
    std::int64_t v = 0;
    bool negative = false, sign_allowed = true;
    for (char c : s) {
        if (c == ' ') continue;
        if (sign_allowed && (c == '+' || c == '-')) {
            negative = c == '-';
            sign_allowed = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        sign_allowed = false;
        v = 10 * v + (c - '0');
    }
    return static_cast<std::int32_t>(negative ? -v : v);
}

// The offset of the first stream header in the file, or -1 when there is none (or a read fails).
std::int64_t find_stream_header(const frame_file& file, std::string& header)
{
    constexpr std::size_t chunk = 1 << 16;
    std::vector<unsigned char> buffer(chunk + stream_header_length);
    std::uint64_t base = 0;  // file offset of buffer[0]
    std::size_t held = 0;
    for (;;) {
        const std::int64_t got = file.read_some(base + held, std::span(buffer).subspan(held, chunk));
        if (got < 0) return -1;
        held += static_cast<std::size_t>(got);
        const std::string_view text(reinterpret_cast<const char*>(buffer.data()), held);
        for (std::size_t at = text.find(stream_marker); at != std::string_view::npos;
             at = text.find(stream_marker, at + 1)) {
            if (at + stream_header_length > held) break;  // its sizes lie in the next chunk
            header.assign(text.substr(at, stream_header_length));
            return static_cast<std::int64_t>(base + at);
        }
        if (got == 0) return -1;
        // Keep the tail that may hold the start of a header cut by the chunk boundary.
        const std::size_t keep = std::min(held, stream_header_length - 1);
        std::memmove(buffer.data(), buffer.data() + held - keep, keep);
        base += held - keep;
        held = keep;
    }
}

}  // namespace

bool decode_packed_pixels(std::span<const unsigned char> stream, std::int32_t x, std::int32_t y,
                          std::span<std::int32_t> out)
{
    const std::size_t nx = static_cast<std::size_t>(x);
    const std::size_t total = nx * static_cast<std::size_t>(y);
    std::int32_t* const v = out.data();
    // With one pixel per row the predictor names the pixel itself; it reads 0, not stale memory.
    if (nx == 1) std::fill(v, v + total, 0);
    bit_reader bits(stream);
    std::size_t i = 0;
    std::int32_t previous = 0;  // pixel i - 1, kept in a register: it is the chain of the loop
    auto predicted = [&](std::size_t k) {
        if (k > nx) return (previous + v[k - nx + 1] + v[k - nx] + v[k - nx - 1] + 2) / 4;
        return previous;  // 0 for the first pixel
    };
    while (i < total) {
        if (!bits.fill(6)) return false;
        const std::uint32_t head = bits.take(6);
        const unsigned w = difference_bits[head >> 3];
        const std::size_t stop = std::min(total, i + (std::size_t{1} << (head & 7)));
        if (w == 0) {
            for (; i < stop; ++i) v[i] = previous = wrapped(0, predicted(i));
            continue;
        }
        for (; i < stop; ++i) {
            if (!bits.fill(w)) return false;
            v[i] = previous = wrapped(sign_extended(bits.take(w), w), predicted(i));
        }
    }
    return true;
}

std::int32_t read_pck(std::string_view name, std::span<std::int32_t> image, std::int32_t& x, std::int32_t& y)
{
    x = y = 0;
    const frame_file file(name);
    if (!file.is_open()) return frame_status::unreadable;
    std::string header;
    const std::int64_t at = find_stream_header(file, header);
    if (at < 0) return frame_status::unreadable;
    const auto sx = fixed_column_integer(std::string_view(header).substr(21, 5));
    const auto sy = fixed_column_integer(std::string_view(header).substr(30, 5));
    if (!sx || !sy) return frame_status::not_this_format;
    x = *sx;
    y = *sy;
    if (!frame_size_in_range(x) || !frame_size_in_range(y)) return frame_status::not_this_format;
    if (image.empty()) return frame_status::ok;
    const std::uint64_t total = std::uint64_t(x) * std::uint64_t(y);
    if (total > image.size()) return frame_status::not_this_format;

    // One byte (the line end) follows the header. No stream needs more than 6 + 32 bits a pixel.
    const std::uint64_t start = static_cast<std::uint64_t>(at) + stream_header_length + 1;
    if (start >= file.size()) return frame_status::unreadable;
    const std::uint64_t wanted = std::min(file.size() - start, (38 * total + 7) / 8);
    std::vector<unsigned char> stream(static_cast<std::size_t>(wanted));
    if (file.read_some(start, stream) != static_cast<std::int64_t>(wanted)) return frame_status::unreadable;
    if (!decode_packed_pixels(stream, x, y, image)) return frame_status::unreadable;
    return frame_status::ok;
}

}  // namespace qem::frames
