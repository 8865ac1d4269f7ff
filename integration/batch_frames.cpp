// Frames of an integration batch through the frame cache.
#include "integration/batch_frames.hpp"

#include <sys/mman.h>

#include <cstdint>

#include "control/run_utilities.hpp"
#include "frames/frame_fetch.hpp"
#include "frames/frame_image.hpp"

namespace qem::integration {

namespace {

// Sets the unused pixels of `image` to -3. Every pixel is stored back, in blocks of a fixed
// size, so that the loop runs on whole vectors of pixels.
constexpr std::size_t mark_block = 16;
void mark_block_unused(std::int32_t* __restrict image, const std::int32_t* __restrict trusted, std::int32_t minimum)
{
    for (std::size_t j = 0; j < mark_block; ++j)
        image[j] = (trusted[j] == frames::untrusted_pixel) | (image[j] < minimum) ? frames::untrusted_pixel : image[j];
}

void mark_unused(std::int32_t* image, const std::int32_t* trusted, std::size_t npix, std::int32_t minimum)
{
    std::size_t k = 0;
    for (; k + mark_block <= npix; k += mark_block) mark_block_unused(image + k, trusted + k, minimum);
    for (; k < npix; ++k)
        if (trusted[k] == frames::untrusted_pixel || image[k] < minimum) image[k] = frames::untrusted_pixel;
}

}  // namespace

std::string batch_frame_name(const frame_source& source, std::int32_t number)
{
    return control::build_frame_name(number, source.name_template, source.plugin);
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
    const frames::frame_request request{name, seconds, scratch, 0, source.format, source.nx, source.ny};
    const std::int32_t status = frames::fetch_frame(*source.plugin, request, frame, &found);
    if (status != frames::frame_status::ok) return status;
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
    mark_unused(frame.data(), unused.trusted.data(), npix, unused.minimum);
    return status;
}

void size_frame_buffer(std::vector<std::int32_t>& frame, std::size_t npix)
{
    if (frame.capacity() < npix) {
        std::vector<std::int32_t> grown;
        grown.reserve(npix);
#ifdef MADV_HUGEPAGE
        // The whole 2 MB pages inside the new room; advice only.
        constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
        const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(grown.data()) + huge - 1) / huge * huge;
        const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(grown.data() + npix)) / huge * huge;
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
        grown.assign(frame.begin(), frame.end());
        frame.swap(grown);
    }
    frame.resize(npix);
}

}  // namespace qem::integration
