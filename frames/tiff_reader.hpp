// Reader of TIFF frames: the first image of the file, stored as one uncompressed strip of
// unsigned 16-bit or signed 32-bit pixels in either byte order, with the pixel size taken from
// the resolution tags.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frames/frame_image.hpp"

namespace qem::frames {

// A frame file read by byte position: opened read-only when it is a regular file and closed
// with the object, or a descriptor of the caller's that stays open. The TIFF, SMV and BRUKER
// readers read through it.
class positioned_file {
public:
    explicit positioned_file(std::string_view name);  // trailing blanks of the name are ignored
    static positioned_file borrowed(int fd) { return positioned_file(fd); }
    ~positioned_file();
    positioned_file(positioned_file&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
    positioned_file(const positioned_file&) = delete;
    positioned_file& operator=(const positioned_file&) = delete;
    positioned_file& operator=(positioned_file&&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Reads as many bytes of `out` as the file holds from `offset`; the count, or -1 on a read error.
    std::int64_t read_some(std::int64_t offset, std::span<unsigned char> out) const;
    // Fills `out` from `offset`; false when a byte is not in the file or the read fails.
    bool read(std::int64_t offset, std::span<unsigned char> out) const
    {
        return read_some(offset, out) == static_cast<std::int64_t>(out.size());
    }

private:
    explicit positioned_file(int fd) : fd_(fd), owned_(false) {}
    int fd_;
    bool owned_ = true;
};

// Reads the TIFF file `name` (trailing blanks ignored) into `image` and returns the frame
// status. NX, NY come from ImageWidth and ImageLength, QX, QY (mm) from XResolution and
// YResolution scaled by ResolutionUnit (inch, cm, or none), -1 without them.
//   -1  the file cannot be opened, or it ends before a byte that the read needs;
//   -3  not a TIFF file (header, magic 42, directory offsets, entry counts), no ImageWidth or
//       ImageLength, sizes outside 1..32767, no StripOffsets or RowsPerStrip, a strip that
//       holds fewer rows than the image, or a pixel block beyond 2^31 - 1 bytes;
//   -4  several strips, compression, or a depth other than 16 and 32 bits.
// A capacity (image.size()) of 0 reads the header only; a capacity below NX*NY fills that
// many pixels. With `debug` not 0 the header, the directory and the summary are printed.
std::int32_t tiff_read(std::int32_t debug, std::string_view name, std::span<std::int32_t> image,
                       frame_header& header);

// The same read on a descriptor `fd` that the caller has opened for reading and closes
// itself; the file is read by position, so the descriptor's offset does not matter.
std::int32_t tiff_rf(std::int32_t debug, int fd, std::span<std::int32_t> image, frame_header& header);

}  // namespace qem::frames
