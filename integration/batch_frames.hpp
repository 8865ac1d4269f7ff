// Reading the frames of an integration batch: each pass over a batch's images takes a frame
// from the frame cache when an earlier pass left it there, and otherwise finds, expands and
// reads its file; a frame that had to be expanded (or converted) is offered to the cache for
// the later passes, while one read straight from its file is simply read again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frames/frame_cache.hpp"
#include "frames/generic_data_plugin.hpp"

namespace qem::integration {

// Where the frames of a task come from; shared, read-only, by the groups of a batch.
struct frame_source {
    frames::data_plugin* plugin = nullptr;
    std::string name_template;     // NAME_TEMPLATE_OF_DATA_FRAMES=
    std::string format;            // the 10-character format word, blank: identified per frame
    frames::frame_cache* cache = nullptr;  // null or closed: every frame is read from its file
    std::int32_t nx = 0, ny = 0;   // the detector's size; a frame of another size is not read
};

// The file name of frame `number`, empty when the template gives none.
std::string batch_frame_name(const frame_source& source, std::int32_t number);

// Reads frame `number` (file `name`) into `image` (nx * ny values): from the cache, or by
// finding the file (waiting up to `seconds`, expanded into this thread's `scratch`) and reading
// it. Returns the frame status: 0, -1 when the file cannot be found or read, the reader's
// status otherwise, and -3 for a frame that is not of the detector's size, so that no pass
// works on what an earlier frame left in the buffer. A frame that was read, from the cache or
// its file, is offered to the cache unchanged.
std::int32_t read_batch_frame(const frame_source& source, std::int32_t number, const std::string& name,
                              std::int32_t seconds, std::string_view scratch, std::span<std::int32_t> image);

// The pixels a pass does not use: those the trusted-pixel table marks -3 and those below the
// smallest valid value.
struct unused_pixels {
    std::span<const std::int32_t> trusted;
    std::int32_t minimum = 0;
};

// As read_batch_frame, and the unused pixels of `image` are -3 afterwards; from the cache in the
// same pass as the copy. The cache is offered the frame as it was read.
std::int32_t read_batch_frame(const frame_source& source, std::int32_t number, const std::string& name,
                              std::int32_t seconds, std::string_view scratch, std::span<std::int32_t> image,
                              const unused_pixels& unused);

// Sizes a thread's frame buffer to `npix` values, as resize does. A buffer that has to grow is
// offered to the kernel for huge pages before its first touch: a box's rows lie a frame row
// apart, each on a 4 KB page of its own, and a whole frame in such pages overflows the
// processor's table of page addresses for every pass over the frame.
void size_frame_buffer(std::vector<std::int32_t>& frame, std::size_t npix);

}  // namespace qem::integration
