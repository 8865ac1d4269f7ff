// Random access to the bytes of a frame file for the readers of fixed binary layouts, and the
// loads of multi-byte values in the file's byte order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace qem::frames {

// Largest number of pixels along x or y that a file header may give.
inline constexpr std::int32_t largest_frame_size = 32767;

inline bool frame_size_in_range(std::int64_t n) { return n >= 1 && n <= largest_frame_size; }

// A frame file opened read-only when it is a regular file; closed with the object.
class frame_file {
public:
    explicit frame_file(std::string_view name);  // trailing blanks of the name are ignored
    // A file that the caller opened and keeps open.
    static frame_file borrowed(int fd) { return frame_file(fd); }
    ~frame_file();
    frame_file(frame_file&& other) noexcept : fd_(other.fd_), size_(other.size_), owned_(other.owned_) { other.fd_ = -1; }
    frame_file(const frame_file&) = delete;
    frame_file& operator=(const frame_file&) = delete;
    frame_file& operator=(frame_file&&) = delete;

    bool is_open() const { return fd_ >= 0; }
    std::uint64_t size() const { return size_; }
    // True when bytes offset .. offset + n - 1 all lie in the file.
    bool holds(std::uint64_t offset, std::uint64_t n) const { return offset <= size_ && n <= size_ - offset; }
    // Fills `out` from `offset`; false when a byte is not in the file or the read fails.
    bool read(std::uint64_t offset, std::span<unsigned char> out) const;
    // Reads as many bytes of `out` as the file holds from `offset`; the count, or -1 on a read error.
    std::int64_t read_some(std::uint64_t offset, std::span<unsigned char> out) const;

private:
    explicit frame_file(int fd);
    void measure();  // the size of an open file; a file that cannot be measured is closed
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool owned_ = true;
};

// Loads from a byte pointer in the machine's order, reversed when `swap`.
inline std::uint16_t load_u16(const unsigned char* p, bool swap)
{
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return swap ? __builtin_bswap16(v) : v;
}

inline std::int16_t load_i16(const unsigned char* p, bool swap) { return static_cast<std::int16_t>(load_u16(p, swap)); }

inline std::int32_t load_i32(const unsigned char* p, bool swap)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<std::int32_t>(swap ? __builtin_bswap32(v) : v);
}

inline float load_f32(const unsigned char* p, bool swap)
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(load_i32(p, swap)));
}

}  // namespace qem::frames
