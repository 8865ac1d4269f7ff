// Opening files of the working directory safely: outputs are created afresh without following
// a planted link, inputs are read only when they are regular files and within a size bound.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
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

// Why an output of a run may not be written where it is named.
struct output_conflict {
    enum class kind { not_a_regular_file, same_file };
    kind what = kind::same_file;
    std::string output;  // the output's name, as given
    std::string other;   // for same_file: the input or the other output it would replace
};

// Checks, before a program writes anything, the files it means to write: each output name must
// be a regular file or missing (a device, a FIFO, a directory or a socket under the name is
// refused), and no output may be the same file as one of `inputs` (its data, its input file,
// its report) or as another output. Files that exist are compared by device and inode, so that
// another name or a hard link of a file is found; names that do not exist yet are compared by
// their absolute form with links and "." and ".." resolved. The first conflict found, or none.
std::optional<output_conflict> check_outputs(std::span<const std::string> outputs, std::span<const std::string> inputs);

// The message text of a conflict, without the error mark: "OUTPUT FILE <name> IS NOT A REGULAR
// FILE" or "OUTPUT FILE <name> IS THE SAME FILE AS <other>".
std::string conflict_text(const output_conflict& c);

}  // namespace qem::toolkit
