// The spot list SPOT.QEM: one short text line per spot, strongest first, written by spot
// finding and rewritten with Miller indices by indexing; its record type, writer and reader.
//
// Each line holds blank-separated values behind one leading blank and ends with one blank:
//   found form:   x y z intensity [segment]      (3F10.2, F10.0 [, I6])
//   indexed form: x y z intensity [segment] h k l (3F10.2, F10.0, 4I8)
// where the segment stands only for a detector of two or more segments. A value too wide for
// its field is written as asterisks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qem::formats {

struct spot {
    float x = 0.0f;  // spatially corrected centroid, pixels (pixel centres at 1, 2, ...)
    float y = 0.0f;
    float z = 0.0f;          // frame coordinate: frame f spans z = f - 1 .. f
    float intensity = 0.0f;  // sum of the strong-pixel values of the spot
    std::int32_t segment = 1;
    std::array<std::int32_t, 3> hkl{};  // the indexed form only
};
using spot_list = std::vector<spot>;

enum class spot_form { found, indexed };

// The most spots a reader keeps.
inline constexpr std::size_t spot_list_capacity = 2000000;

// One line of SPOT.QEM, without the newline.
std::string spot_line(const spot& s, std::int32_t segment_count, spot_form form);

// Writes the whole file under a temporary name and renames it when complete; false when it
// cannot be written (then the old file, if any, stays).
bool write_spot_file(const std::string& path, std::span<const spot> spots, std::int32_t segment_count, spot_form form);

// Reads a spot list in either form: from the first 80 characters of each line x, y, z and
// intensity, and the segment as a fifth value when the detector has two or more segments
// (a line naming another segment is skipped; with one segment every spot is in segment 1).
// Further values are ignored (the indices come back as 0). The list ends at the end of the
// file, at the first line whose intensity is below 1, or after spot_list_capacity spots;
// blank lines are passed over. False when the file cannot be opened or a line cannot be read.
bool read_spot_file(const std::string& path, std::int32_t segment_count, spot_list& spots);

}  // namespace qem::formats
