// Dispatch of a frame read over the format readers, in their fixed order.
#include "frames/frame_reader.hpp"

#include <unistd.h>

#include "frames/cbf_reader.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

namespace {

// The slot of a reader that this build does not contain yet: a file that cannot be opened is
// -1, as for every reader, any other file is not of this format.
std::int32_t absent_reader(std::string_view name, frame_header& header)
{
    header = frame_header{};
    const std::string path(rtrim(name));
    const int fd = toolkit::open_regular(path);
    if (fd < 0) return frame_status::unreadable;
    ::close(fd);
    return frame_status::not_this_format;
}

}  // namespace

std::int32_t getfrm(data_plugin& plugin, std::int32_t debug, std::string_view name, std::span<std::int32_t> image,
                    std::string& format, frame_header& header)
{
    const std::string field = fixed(format, format_name_length);
    const bool unknown = is_blank(field);
    std::int32_t status = frame_status::not_this_format;
    for (const frame_format_entry& reader : frame_formats) {
        if (!unknown && field.compare(0, reader.test.size(), reader.test) != 0) continue;
        switch (reader.format) {
        case frame_format::generic:
            status = generic_getfrm(plugin, name, image, header);
            break;
        case frame_format::cbf:
            status = fcb_read(debug, name, image, header);
            break;
        default:
            status = absent_reader(name, header);
            break;
        }
        if (status == frame_status::ok || status == frame_status::unsupported_variant) {
            format = fixed(reader.name, format_name_length);
            return status;
        }
    }
    return status;
}

}  // namespace qem::frames
