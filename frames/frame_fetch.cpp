// Finding, reading and checking one frame.
#include "frames/frame_fetch.hpp"

#include "frames/frame_image.hpp"
#include "frames/frame_lookup.hpp"
#include "frames/frame_reader.hpp"

namespace qem::frames {

std::int32_t fetch_frame(data_plugin& plugin, const frame_request& request, std::span<std::int32_t> image,
                         std::string* found)
{
    std::string file;
    const std::int32_t located = locate_frame_file(plugin, request.seconds, request.name, request.scratch, file);
    // Set before the status is tested, so a caller that reports a failed read still has the name.
    if (found) *found = file;
    if (located != 0) return frame_status::unreadable;
    // read_any_frame writes the recognised format into this string; the copy keeps request.format
    // as it was, so a blank one is searched afresh on every call.
    std::string format(request.format);
    frame_header header;
    const std::int32_t status = read_any_frame(plugin, request.debug, file, image, format, header);
    if (status != frame_status::ok) return status;
    if (header.nx != request.nx || header.ny != request.ny) return frame_status::not_this_format;
    return frame_status::ok;
}

}  // namespace qem::frames
