// read_any_frame: reading a frame or table of any supported format into a caller's image, by offering
// the file to one format reader after another until one recognises it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frames/frame_image.hpp"
#include "frames/generic_data_plugin.hpp"

namespace qem::frames {

// Reads `name` into `image` (capacity image.size(); 0 reads the header only) and returns the
// Frame status. `format` is the caller's 10-character format name: all blank tries every reader
// in the order of frame_formats; otherwise only the reader whose test text begins the field runs.
// The first reader that returns 0 or -4 writes its name, blank-padded to 10 characters, into
// `format`; otherwise `format` stays as it was and the status is that of the last reader tried.
// A format name that selects no reader runs none: -3, header and image untouched.
// `header` receives NX, NY, QX, QY as far as the file gives them, also when the status is not 0.
// Reentrant: every call opens its own file; only the data plug-in is shared.
std::int32_t read_any_frame(data_plugin& plugin, std::int32_t debug, std::string_view name,
                            std::span<std::int32_t> image, std::string& format, frame_header& header);

// Reads one of the suite's detector tables, a CBF image of exactly nx x ny values, into `out`:
// found without waiting, expanded into `scratch` when compressed. Returns the frame status: 0,
// -1 when it is missing or cannot be read, -3 when it is not a CBF image of that size. `out`
// is sized to nx x ny once the table has been found.
std::int32_t read_table(data_plugin& plugin, std::int32_t debug, std::string_view name, std::string_view scratch,
                        std::int32_t nx, std::int32_t ny, std::vector<std::int32_t>& out);

}  // namespace qem::frames
