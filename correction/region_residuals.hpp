// The residuals of the refined spot positions by detector region: a part of a detector segment
// whose spots the refined geometry predicts systematically off, as when the detector consists
// of more planes than its description has.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "correction/global_refinement.hpp"
#include "correction/observation_loading.hpp"
#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::correction {

// One spot of the refinement list: its observed position and the position the geometry
// predicts minus it (pixels), with the segment (index into the windows) it was recorded by.
struct spot_residual {
    std::int32_t segment = 0;
    float x = 0, y = 0;
    float dx = 0, dy = 0;
};

// The inclusive pixel window of a segment: columns x1 .. x2, rows y1 .. y2.
struct pixel_window {
    std::int32_t x1 = 1, x2 = 1, y1 = 1, y2 = 1;
};

// The strongest cut of a segment's spots into two parts along rows or columns.
struct region_split {
    bool apart = false;        // the parts fit apart from each other
    bool found = false;        // a cut was tried (enough spots on both sides)
    std::int32_t segment = 0;  // index into the windows
    bool rows = false;         // the cut runs between rows (else between columns)
    std::int32_t first = 0;    // first row (column) of the second part
    // The coordinates of the spots nearest to the cut on either side (pixels): the edge lies
    // somewhere between them.
    float last_low = 0, first_high = 0;
    std::array<float, 2> mean_low{}, mean_high{};  // mean residual x, y of each part (pixels)
    std::int32_t count_low = 0, count_high = 0;
    // The jump of the residuals across the cut (pixels): the difference of the residuals of the
    // two sides, each followed linearly up to the cut from the spots near it, with its length
    // over its standard error. A geometry that is off without a second plane leaves residuals
    // that vary smoothly over the detector, whose parts differ but do not jump.
    std::array<float, 2> jump{};
    float step = 0;
    float significance = 0;
};

// Predicted minus observed position of every entry of `list` with indices, under `geometry`;
// entries that cannot be predicted, or that lie farther off than `max_error` (pixels) in x or
// y, are left out.
std::vector<spot_residual> refined_spot_residuals(const global_geometry& geometry,
                                                  std::span<const refinement_entry> list, float max_error);

// Finds, over every segment and both directions, the cut of the segment's spots into two parts
// whose mean residuals differ most significantly, and judges whether the parts fit apart.
region_split find_region_apart(std::span<const spot_residual> spots, std::span<const pixel_window> windows);

// The windows of the segments.
std::vector<pixel_window> windows_of(std::span<const toolkit::segment_parameters> segments);

// The warning of a region that fits apart, with the segment descriptions (SEGMENT= and the
// keywords that go with it) of the two parts, each starting from the segment they share;
// nothing when the split is not apart.
void report_region_apart(toolkit::report_sink& report, const region_split& split,
                         std::span<const toolkit::segment_parameters> segments);

}  // namespace qem::correction
