// The final selection of the measured spots of spot finding (`filter`): which of them SPOT.QEM
// receives, at their spatially corrected positions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pixels/strong_pixels.hpp"

namespace qem::spots {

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
std::int32_t filter(std::int32_t nx, std::int32_t ny, std::span<const pixels::segment_window> segments,
                    std::span<const measured_spot> spots, const std::string& path = "SPOT.QEM");

// The tables that `filter` reads: X-CORRECTIONS.cbf and Y-CORRECTIONS.cbf on the table grid,
// BKGINIT.cbf of nx * ny pixels. Result 0, or -2 / -3 as filter gives them.
struct filter_tables {
    std::vector<std::int32_t> xcorr, ycorr, bkginit;
};
std::int32_t read_filter_tables(std::int32_t nx, std::int32_t ny, filter_tables& tables);

// `filter` with tables already read by read_filter_tables for the same nx and ny.
std::int32_t filter(const filter_tables& tables, std::int32_t nx, std::int32_t ny,
                    std::span<const pixels::segment_window> segments, std::span<const measured_spot> spots,
                    const std::string& path = "SPOT.QEM");

// A table point without a valid spatial correction.
inline constexpr std::int32_t invalid_correction = 10000;

}  // namespace qem::spots
