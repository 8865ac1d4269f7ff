// Reader of TIFF frames: the first image of the file, stored as one uncompressed strip of
// unsigned 16-bit or signed 32-bit pixels in either byte order, with the pixel size taken from
// the resolution tags.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frames/frame_image.hpp"

namespace qem::frames {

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
std::int32_t tiff_read_descriptor(std::int32_t debug, int fd, std::span<std::int32_t> image, frame_header& header);

}  // namespace qem::frames
