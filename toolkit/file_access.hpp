// Opening files of the working directory safely: outputs are created afresh without following
// a planted link, inputs are read only when they are regular files and within a size bound.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qem::toolkit {

// Creates `path` afresh for writing: whatever stands under the name (an old file, or a link
// planted there) is removed first, and the new file is created exclusively without following
// a link, so no write ever reaches another file through the name. Returns the descriptor, or
// -1 (errno set) when the name cannot be cleared or created.
int create_fresh(const std::string& path);
// The same as a stdio stream opened with `mode` ("w", "wb"); nullptr on failure.
std::FILE* open_fresh(const std::string& path, const char* mode = "wb");

// Opens `path` for reading when it names a regular file (after following links); -1 for a
// directory, a FIFO, a device or a socket, which could block a reader or never end. The
// descriptor is close-on-exec and blocking.
int open_regular(const std::string& path);
// The same as a stdio stream ("r" or "rb"); nullptr on failure.
std::FILE* open_regular_file(const std::string& path, const char* mode = "rb");

// Reads a whole regular file of at most `max_bytes` into `data`; false when the file is not a
// regular file, cannot be read or is larger.
bool read_regular_file(const std::string& path, std::size_t max_bytes, std::string& data);

}  // namespace qem::toolkit
