// getfrm: reading a frame or table of any supported format into a caller's image, by offering
// the file to one format reader after another until one recognises it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
std::int32_t getfrm(data_plugin& plugin, std::int32_t debug, std::string_view name, std::span<std::int32_t> image,
                    std::string& format, frame_header& header);

}  // namespace qem::frames
