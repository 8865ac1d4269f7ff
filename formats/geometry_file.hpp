// XPARM.QEM, the geometry file: the indexing step writes it and the background, strategy and
// integration steps read it back; GXPARM.QEM of the global refinement has the same layout.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/physical_values.hpp"

namespace qem::formats {

// The marker that line 1 must hold.
inline constexpr std::string_view geometry_file_marker = "XPARM.QEM";

// How much of line 1 is searched for the marker: every reader accepts a file whose marker
// ends within the first 132 characters.
inline constexpr std::size_t geometry_file_marker_window = 132;

// The whole file text in its fixed columns, line 1 carrying `version` without trailing blanks.
std::string format_geometry_file(const toolkit::diffraction_parameters& p, std::string_view version);

// Writes the file under a temporary name and renames it when complete; false when it cannot
// be created or written (an older file under `path` is then left as it was).
bool write_geometry_file(const std::string& path, const toolkit::diffraction_parameters& p, std::string_view version);

enum class geometry_file_status {
    ok,
    cannot_open,   // the file cannot be opened or read
    no_marker,     // line 1 lacks the marker within its first 132 characters
    unreadable,    // a value is missing or is not a number of its type
    out_of_range,  // segment count, detector size, a segment window or a segment number is wrong
    not_physical,  // a real is not finite or lies far outside what any experiment has
};

using toolkit::physical_limits;

struct geometry_file_result {
    geometry_file_status status = geometry_file_status::cannot_open;
    toolkit::diffraction_parameters parameters;  // complete only when status is ok
    // For not_physical: the value that is not, in the file's terms, e.g.
    // "X-RAY_WAVELENGTH= 1e-05 (OUTSIDE 0.001...100)".
    std::string bad_value;
    std::string file_name = "XPARM.QEM";  // for the message; read_geometry_file sets it
    explicit operator bool() const { return status == geometry_file_status::ok; }
};

// Reads the geometry from its file text. Line 1 is read as text, of which the first 132
// characters must contain the marker; the version text is not examined. The values then follow
// in free format, one read per line group of the layout: each read starts on a new line, takes
// its values separated by blanks or commas (continuing on the next lines when a line runs
// short) and ignores the rest of its last line. Whatever the columns, a file with the numbers
// in this grouping is accepted. Since users edit the file by hand, the values that size arrays
// and index pixels are checked: at least one segment, NX and NY at least 1 with NX*NY within
// the 32-bit pixel count, windows 1 <= x1 <= x2 <= NX and 1 <= y1 <= y2 <= NY, and segment j
// numbered j; a file that breaks one of these is out of range. A real too large for single
// precision is unreadable. A file that passes these checks is then not physical when, in file
// order, a real is NaN or infinite or lies outside `physical_limits`: the starting angle,
// the oscillation range, the wavelength, the cell constants (angles within 0...180), the
// lengths of the cell axes, the pixel sizes, the origins and distances, or a component of the
// rotation axis, S0 or an axis of the detector or a segment.
geometry_file_result parse_geometry_file(std::string_view text);

// The same from a file, whose name (without its directory) the result carries.
geometry_file_result read_geometry_file(const std::string& path);

using toolkit::cell_problem;
using toolkit::physical_problem;

// The text of the error line (without " !!! ERROR !!! ") with which a step refuses the file:
// "ILLEGAL VALUE IN <file>: <bad value>" for values that are not physical, else the step's own
// `text` for a file that cannot be opened or read.
std::string geometry_file_refusal(const geometry_file_result& r, std::string_view text);

}  // namespace qem::formats
