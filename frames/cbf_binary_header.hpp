// The MIME header of the binary section of a CBF file: the fields that tell how the pixel data
// that follow are stored. Codes are those of CBFlib (encoding ENC_*, compression CBF_*).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qem::frames {

inline constexpr int cbf_encoding_binary = 0x0001;          // "Content-Transfer-Encoding: BINARY"
inline constexpr int cbf_compression_none = 0x0040;         // no "conversions=" given
inline constexpr int cbf_compression_byte_offset = 0x0070;  // conversions="x-CBF_BYTE_OFFSET"

struct cbf_binary_header {
    int encoding = 0;                           // 0 when absent or not known
    int compression = cbf_compression_none;     // 0 for a conversion not known
    std::string byte_order = "LITTLE_ENDIAN";   // the CBF default when the field is absent
    std::int64_t dim_fast = 0;                  // X-Binary-Size-Fastest-Dimension
    std::int64_t dim_second = 0;                // X-Binary-Size-Second-Dimension
    int unsigned_element_bytes = 0;             // 1 or 2 for an X-Binary-Element-Type "unsigned 8-bit
                                                // integer" or "unsigned 16-bit integer", else 0
    std::size_t end = 0;                        // offset just after the header's closing empty line
};

enum class cbf_header_parse { ok, incomplete, invalid };

// Finds the first line that begins "--CIF-BINARY-FORMAT-SECTION--" in `text` (the file from its
// first byte) and reads the MIME header fields after it up to the first empty line. Field names
// and values are compared without regard to letter case; lines may end in CR LF or LF, and a
// line that begins with a blank or a tab continues the field before it. `incomplete` means the
// text ended first (more of the file may complete it); `invalid`, a value that cannot be read.
cbf_header_parse parse_cbf_binary_header(std::string_view text, cbf_binary_header& header);

}  // namespace qem::frames
