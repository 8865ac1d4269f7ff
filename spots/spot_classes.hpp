// The classes of the used strong pixels when they arrive in key order, found without a hash
// table: each frame's pixels are a sorted list, so the pixel to the left, the one above and
// the same pixel on the previous frame are found by walking the lists side by side. Runs of
// frames are labelled on separate threads and joined where they meet; the classes, and the
// spots measured from them, are those of the pixel table of spot_assembly.hpp whatever the
// number of runs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pixels/strong_pixels.hpp"
#include "spots/spot_filter.hpp"

namespace qem::spots {

// The used pixels of the data set, frame after frame. A pixel's position in the lists is its
// place in key order when the frames ascend and the indices ascend within each frame.
struct used_pixels {
    std::vector<std::int32_t> frame;  // frame number of each listed frame
    std::vector<std::int64_t> start;  // first position of each listed frame, and the end of the last
    std::vector<std::int32_t> index;  // pixel index in its frame, (y - 1) * NX + x
    std::vector<std::int16_t> value;

    used_pixels() : start{0} {}
    std::size_t frames() const { return frame.size(); }
    std::int64_t size() const { return static_cast<std::int64_t>(index.size()); }
};

// For every pixel of an nx * ny frame, the number of the last segment containing it, 0 for
// none.
std::vector<std::int16_t> segment_map(std::int32_t nx, std::int32_t ny,
                                      std::span<const pixels::segment_window> segments);

// The segment map as rows of the few kinds that a detector's segments make: rows crossed by the
// same segments are alike, so the map of a frame takes a few rows of memory, not a frame's.
class segment_rows {
public:
    segment_rows(std::int32_t nx, std::int32_t ny, std::span<const pixels::segment_window> segments);
    // The segment of every pixel of row y (from 0), as segment_map gives it.
    const std::int16_t* row(std::int32_t y) const
    {
        return kinds_.data() + static_cast<std::size_t>(kind_[static_cast<std::size_t>(y)]) * nx_;
    }

private:
    std::size_t nx_;
    std::vector<std::int32_t> kind_;   // of each row
    std::vector<std::int16_t> kinds_;  // the rows of each kind
};

// Unites every pixel with the pixel to its left and the one above it when both lie in the same
// segment, and with the same pixel on the previous frame. `pixels` must be in
// key order. `root` receives for every position the position of its class's first pixel;
// the result is the number of classes. The frames are split into up to `runs` runs that are
// labelled side by side on up to `threads` threads.
std::int64_t label_classes(const used_pixels& pixels, std::int32_t nx, const segment_rows& segments, std::int32_t runs,
                           std::int32_t threads, std::vector<std::int32_t>& root);

// The spots of the labelled classes, in the order of their first pixels: classes of fewer
// than `minimum_pixels` pixels, and those whose centroid lies more than `maximum_offset` from
// their largest pixel (in x or y), are left out. Sums run over each class in key order.
void measure_classes(const used_pixels& pixels, std::span<const std::int32_t> root, std::int32_t nx,
                     std::int32_t minimum_pixels, float maximum_offset, std::vector<measured_spot>& spots);

}  // namespace qem::spots
