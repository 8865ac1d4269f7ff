// Fetching one frame of a run: finding its file, reading it, and checking that it has the size
// of the run's frames.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frames/generic_data_plugin.hpp"

namespace qem::frames {

// Where a frame is looked for and how it is read.
struct frame_request {
    std::string_view name;        // the frame's file name, as built from the name template
    std::int32_t seconds = 0;     // how long to wait for a frame that is still being recorded
    std::string_view scratch;     // the file a compressed or converted frame is expanded into
    std::int32_t debug = 0;       // diagnostic flag of the read
    std::string_view format;      // the 10-character format name (all blank: any reader)
    std::int32_t nx = 0, ny = 0;  // the size every frame of the run has
};

// Finds the frame (locate_frame_file), reads it into `image` (read_any_frame) and checks its
// size. Returns frame_status::ok; unreadable when no file is found; the reader's status; or
// not_this_format for a frame of another size, which would leave pixels of an earlier frame in
// the buffer. `found`, when given, receives the name that was read (the scratch file for an
// expanded one), empty when no file was found.
std::int32_t fetch_frame(data_plugin& plugin, const frame_request& request, std::span<std::int32_t> image,
                         std::string* found = nullptr);

}  // namespace qem::frames
