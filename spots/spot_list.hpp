// The spot list SPOT.QEM: one short text line per spot, strongest first, written by spot
// finding and rewritten with Miller indices by indexing. Its writer, its reader, and the final
// selection of the measured spots (`filter`) that decides which of them the file receives.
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

#include "spots/strong_pixels.hpp"

namespace qem::spots {

struct spot {
    float x = 0.0f;          // spatially corrected centroid, pixels (pixel centres at 1, 2, ...)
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
bool write_spot_file(const std::string& path, std::span<const spot> spots, std::int32_t segment_count,
                     spot_form form);

// Reads a spot list in either form: from the first 80 characters of each line x, y, z and
// intensity, and the segment as a fifth value when the detector has two or more segments
// (a line naming another segment is skipped; with one segment every spot is in segment 1).
// Further values are ignored (the indices come back as 0). The list ends at the end of the
// file, at the first line whose intensity is below 1, or after spot_list_capacity spots;
// blank lines are passed over. False when the file cannot be opened or a line cannot be read.
bool read_spot_file(const std::string& path, std::int32_t segment_count, spot_list& spots);

// A spot as the join measures it: centroid in raw pixel coordinates, weighted mean frame
// number, and intensity.
struct measured_spot {
    float x = 0.0f;
    float y = 0.0f;
    float frame = 0.0f;
    float intensity = 0.0f;
};

// Writes SPOT.QEM (or `path`) in the found form from spots sorted by decreasing intensity:
// spots weaker than a tenth of the median are dropped, and so are spots whose rounded centre
// is an untrusted pixel (BKGINIT.cbf negative), lies in the two outermost rows or columns of
// its segment or outside every segment, or uses a table point without a valid spatial
// correction; the others get the correction of X-CORRECTIONS.cbf and Y-CORRECTIONS.cbf and
// z = frame - 0.5. Result: the number of spots written, -1 when the file cannot be written,
// -2 when a correction table is missing, unreadable or not of the table-grid size, -3 when
// BKGINIT.cbf is missing, unreadable or not nx by ny.
std::int32_t filter(std::int32_t nx, std::int32_t ny, std::span<const segment_window> segments,
                    std::span<const measured_spot> spots, const std::string& path = "SPOT.QEM");

// The tables that `filter` reads: X-CORRECTIONS.cbf and Y-CORRECTIONS.cbf on the table grid,
// BKGINIT.cbf of nx * ny pixels. Result 0, or -2 / -3 as filter gives them.
struct filter_tables {
    std::vector<std::int32_t> xcorr, ycorr, bkginit;
};
std::int32_t read_filter_tables(std::int32_t nx, std::int32_t ny, filter_tables& tables);

// `filter` with tables already read by read_filter_tables for the same nx and ny.
std::int32_t filter(const filter_tables& tables, std::int32_t nx, std::int32_t ny,
                    std::span<const segment_window> segments, std::span<const measured_spot> spots,
                    const std::string& path = "SPOT.QEM");

// A table point without a valid spatial correction.
inline constexpr std::int32_t invalid_correction = 10000;

}  // namespace qem::spots
