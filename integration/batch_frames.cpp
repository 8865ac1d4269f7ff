// Frames of an integration batch through the frame cache.
#include "integration/batch_frames.hpp"

#include "control/run_utilities.hpp"
#include "frames/frame_image.hpp"
#include "frames/frame_lookup.hpp"
#include "frames/frame_reader.hpp"

namespace qem::integration {

std::string batch_frame_name(const frame_source& source, std::int32_t number)
{
    return control::getnam(number, source.name_template, source.plugin);
}

std::int32_t read_batch_frame(const frame_source& source, std::int32_t number, const std::string& name,
                              std::int32_t seconds, std::string_view scratch, std::span<std::int32_t> image)
{
    const std::size_t npix = static_cast<std::size_t>(source.nx) * static_cast<std::size_t>(source.ny);
    if (source.nx < 1 || source.ny < 1 || image.size() < npix) return frames::frame_status::not_this_format;
    const std::span<std::int32_t> frame = image.first(npix);
    if (source.cache && frames::get_cache(*source.cache, number, frame) == 0) {
        frames::put_cache(*source.cache, number, frame);
        return frames::frame_status::ok;
    }
    std::string found;
    if (frames::expandimage(*source.plugin, seconds, name, scratch, found) != 0) return frames::frame_status::unreadable;
    std::string format = source.format;
    frames::frame_header header;
    const std::int32_t status = frames::getfrm(*source.plugin, 0, found, frame, format, header);
    if (status != frames::frame_status::ok) return status;
    if (header.nx != source.nx || header.ny != source.ny) return frames::frame_status::not_this_format;
    // A frame read straight from its file is decoded again as fast as it is copied back from the
    // cache; only a frame that had to be expanded or converted first is worth a slot.
    if (source.cache && found != name) frames::put_cache(*source.cache, number, frame);
    return frames::frame_status::ok;
}

std::int32_t read_batch_frame(const frame_source& source, std::int32_t number, const std::string& name,
                              std::int32_t seconds, std::string_view scratch, std::span<std::int32_t> image,
                              const unused_pixels& unused)
{
    const std::size_t npix = static_cast<std::size_t>(source.nx) * static_cast<std::size_t>(source.ny);
    if (source.nx < 1 || source.ny < 1 || image.size() < npix || unused.trusted.size() < npix)
        return frames::frame_status::not_this_format;
    const std::span<std::int32_t> frame = image.first(npix);
    if (source.cache && frames::get_cache_masked(*source.cache, number, frame, unused.trusted, unused.minimum) == 0)
        return frames::frame_status::ok;
    const std::int32_t status = read_batch_frame(source, number, name, seconds, scratch, frame);
    if (status != frames::frame_status::ok) return status;
    const std::int32_t* __restrict mask = unused.trusted.data();
    std::int32_t* __restrict img = frame.data();
    for (std::size_t k = 0; k < npix; ++k)
        if (mask[k] == frames::untrusted_pixel || img[k] < unused.minimum) img[k] = frames::untrusted_pixel;
    return status;
}

}  // namespace qem::integration
