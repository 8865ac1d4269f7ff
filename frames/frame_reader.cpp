// Dispatch of a frame read over the format readers, in their fixed order.
#include "frames/frame_reader.hpp"

#include <algorithm>

#include "frames/bruker_reader.hpp"
#include "frames/cbf_reader.hpp"
#include "frames/frame_lookup.hpp"
#include "frames/harvard_reader.hpp"
#include "frames/image_plate_readers.hpp"
#include "frames/raxis_reader.hpp"
#include "frames/smv_reader.hpp"
#include "frames/stoe_reader.hpp"
#include "frames/tiff_reader.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

// Walks frame_formats in table order and stops at the first reader that recognises the file.
// `format` goes in as the choice of reader and comes out as the name of the one that matched; it
// is left alone when none did.
std::int32_t read_any_frame(data_plugin& plugin, std::int32_t debug, std::string_view name,
                            std::span<std::int32_t> image, std::string& format, frame_header& header)
{
    const std::string field = fixed(format, format_name_length);
    const bool unknown = is_blank(field);
    // Stays the result when a format name matches no entry, since no reader is then called.
    std::int32_t status = frame_status::not_this_format;
    for (const frame_format_entry& reader : frame_formats) {
        // Compares only the first test.size() characters: "CBF" padded to ten characters starts
        // with "CBF  " and passes, while the other entries are skipped.
        if (!unknown && field.compare(0, reader.test.size(), reader.test) != 0) continue;
        switch (reader.format) {
        case frame_format::generic:
            status = generic_getfrm(plugin, name, image, header);
            break;
        case frame_format::cbf: status = read_cbf_frame(debug, name, image, header); break;
        case frame_format::tiff:
            status = tiff_read(debug, name, image, header);
            break;
        case frame_format::smv:
            status = smv(debug, name, image, header);
            break;
        case frame_format::bruker:
            status = bruker(debug, name, image, header);
            break;
        case frame_format::mar345:
            status = mar345(debug, name, image, header);
            break;
        case frame_format::raxis:
            status = raxis(debug, name, image, header);
            break;
        case frame_format::stoe:
            status = stoe(debug, name, image, header);
            break;
        case frame_format::mar:
            status = mar(debug, name, image, header);
            break;
        case frame_format::ccp4:
            status = ccp4(debug, name, image, header);
            break;
        case frame_format::harvard:
            status = xengen(debug, name, image, header);
            break;
        }
        // An unsupported variant ends the search too, because its format is already known; after
        // unreadable or not_this_format the next matching entry is tried.
        if (status == frame_status::ok || status == frame_status::unsupported_variant) {
            // A caller that passes the same string again goes straight to this reader.
            format = fixed(reader.name, format_name_length);
            return status;
        }
    }
    // The status of the last reader called; in a search with a blank format, earlier failures have
    // been overwritten by then.
    return status;
}

std::int32_t read_table(data_plugin& plugin, std::int32_t debug, std::string_view name, std::string_view scratch,
                        std::int32_t nx, std::int32_t ny, std::vector<std::int32_t>& out)
{
    std::string found;
    // A wait of 0 gives a single pass without sleeping. `out` is still untouched when this fails.
    if (locate_frame_file(plugin, 0, name, scratch, found) != 0) return frame_status::unreadable;
    // The size of `out` is the capacity the reader sees, so it must be set before the read. The
    // clamp comes before the cast, as a negative size would turn into a huge unsigned one: 3 by 2
    // gives 6 elements, -1 by 2 gives none.
    out.assign(static_cast<std::size_t>(std::max(nx, 0)) * static_cast<std::size_t>(std::max(ny, 0)), 0);
    // A named format restricts the read to the CBF reader.
    std::string format = fixed("CBF", format_name_length);
    frame_header header;
    const std::int32_t st = read_any_frame(plugin, debug, found, out, format, header);
    if (st != frame_status::ok) return st;
    // A table of another size is not this detector's (and a larger one was not read at all).
    if (header.nx != nx || header.ny != ny) return frame_status::not_this_format;
    return frame_status::ok;
}

}  // namespace qem::frames
