// Reader of BRUKER frames: 80-character keyword lines in 512-byte header records, one- or
// two-byte pixels, and the overflow tables that carry the values too large for a pixel: a text
// table after the pixels (header format 86) or binary tables after them (formats 100 and up).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frames/frame_image.hpp"

namespace qem::frames {

// Reads the BRUKER file `name` (trailing blanks ignored) into `image` and returns the frame
// status. NX and NY come from NCOLS and NROWS; the format carries no pixel size (QX, QY -1).
// Pixels hold 0..255 or 0..65535 (least significant byte first); a pixel at the largest value
// takes its value from the overflow table. The underflow table of formats 100 and up is
// skipped; of a one-byte image only the 2-byte overflow table is applied.
//   -1  the file cannot be opened or ends before a byte that the read needs, or the number of
//       marked pixels differs from the number of overflows that the header gives;
//   -3  a header format below 86 or from 87 to 99, HDRBLKS below 1, NX or NY outside
//       1..32767, bytes per pixel not 1 or 2, a header number that does not read, a table
//       position beyond 2^31 - 1 bytes, or (format 86) an overflow entry that does not read,
//       lies outside the image or names a pixel that does not hold the marker.
// A capacity (image.size()) below NX*NY reads the header only. `debug` > 0 prints the header
// lines; any `debug` not 0 prints the overflow counts and entries.
std::int32_t bruker(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header);

}  // namespace qem::frames
