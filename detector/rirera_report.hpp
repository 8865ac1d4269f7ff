// Shared pieces of the RIRERA methods: the reading of an image that a keyword names, the fatal
// end of the step, the output of the two spatial correction tables, and the rounding of a
// correction to a stored value.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "formats/correction_grid.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/rounding.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::detector {

inline constexpr std::string_view rirera_report_name = "RIRERA.LP";
inline constexpr std::string_view rirera_scratch_name = "RIRERA.tmp";

// X-GEO_CORR=, Y-GEO_CORR= or BRASS_PLATE_IMAGE=: the first word is the file name, a second
// word of 2 to 10 characters the frame format name for the reader (else blank: the reader
// recognises the file).
struct geometric_image_value {
    std::string file;
    std::string format;
};
geometric_image_value split_geometric_value(std::string_view value);

// Reads the image that such a value names into `image` (nx*ny values) through the scratch
// name RIRERA.tmp, with the reader's debug level. Returns the Frame status of the lookup or the
// read: -1 also for a value without a name, -3 for an image that is not nx x ny pixels (an
// image of another detector is never taken). The caller removes the scratch file.
std::int32_t read_rirera_image(frames::data_plugin& plugin, std::string_view value, std::int32_t nx, std::int32_t ny,
                               std::int32_t debug, std::span<std::int32_t> image);

// Writes X-CORRECTIONS.cbf and Y-CORRECTIONS.cbf, or ends the step with
// CANNOT WRITE "X-CORRECTIONS.cbf" (or the Y table).
void put_correction_tables(toolkit::report_sink& report, const formats::spatial_correction_tables& tables);

using toolkit::nint;

}  // namespace qem::detector
