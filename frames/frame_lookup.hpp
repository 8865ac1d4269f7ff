// Finding a frame file before it is read: under its name or with a compression suffix, waiting
// while frames are still being recorded, and expanding a compressed file or converting one frame
// of an HDF5 data set into the caller's scratch file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frames/generic_data_plugin.hpp"

namespace qem::frames {

// Suffixes tried after the name itself, in this order.
inline constexpr std::string_view compression_suffixes[] = {"", ".Z", ".z", ".gz", ".bz2", ".xz"};

// Looks for `name` (surrounding blanks ignored) and sets `found` to the name to pass to read_any_frame.
// Only a regular file (or a link to one) counts as found: a FIFO or a device is not a frame.
// Each pass fails at once while a file "stop" exists in the working directory; a pass that finds
// nothing sleeps one second and tries again, at most `maxwait` times. The plain file is preferred
// to a compressed one. A name made of a prefix, six digits and ".h5" is one frame of an HDF5
// data set and is not tested for existence; any other name ending in ".h5" is a plain file name.
// With a data plug-in library set, `found` is the name that was found, as it is.
// Otherwise a compressed file is expanded by gunzip, bunzip2 or unxz, and a ".h5" frame is
// converted by H5ToQem, into `scratch`, which then becomes `found`; the scratch file is removed
// first, and a program that cannot be found on the absolute PATH entries, fails, or leaves no
// scratch file makes the lookup fail; one that cannot be found or started is named in a warning
// on standard output. Returns 0 when found, -1 otherwise (`found` then empty). A frame whose
// expansion cannot be written into `scratch` (a full disk) ends the lookup with a fatal_error
// that names the frame and the scratch file.
std::int32_t locate_frame_file(const data_plugin& plugin, std::int32_t maxwait, std::string_view name,
                               std::string_view scratch, std::string& found);

}  // namespace qem::frames
