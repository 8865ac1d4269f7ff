// Bands of the detector whose background sits apart from the rest: modules whose pixels carry
// an offset of their own that the dark current does not take off. At every resolution they
// stand above or below the mean, so the trust test removes the lowest of them whole and the
// radial profile steps where a circle enters them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qem::toolkit {
class report_sink;
}

namespace qem::detector {

// A band of whole rows (or columns) and its background relative to the mean at its resolution.
struct offset_band {
    bool rows = true;                  // a band of rows, else of columns
    std::int32_t first = 0, last = 0;  // its rows (columns), 1-based
    float level = 0;                   // median ratio of its lines to the mean at their resolution
    float reference = 0;               // the same over all lines of the detector
    float untrusted = 0;               // share of its pixels that the trust test removed
};

// The bands of rows and of columns of `ratios` (nx*ny, the unsmoothed ABS image: 10000 times
// each pixel's background over the mean at its resolution, negative where none) whose median
// sits more than 15 % from that of all lines. The lines are cut where the median of the 12
// lines before a line and that of the 12 after it (3 lines left out on each side, which the
// table blurs) differ by more than 10 %, and a band is at least 32 lines and a sixteenth of the
// detector wide: the slow changes of the background over the detector, a thin shade and the
// lines beside a module gap make no band. A line counts where at least a quarter of it has a
// ratio. The columns are cut after the bands of rows found are brought to the level of all
// rows. `removed` (nx*ny, 1 where the trust test removed a pixel) gives the untrusted share.
std::vector<offset_band> find_offset_bands(std::span<const std::int32_t> ratios, std::span<const std::uint8_t> removed,
                                           std::int32_t nx, std::int32_t ny);

// The warning naming the bands and DARK_CURRENT_IMAGE= as the remedy; nothing without bands.
void report_offset_bands(toolkit::report_sink& report, std::span<const offset_band> bands);

// The largest 4-connected region of `removed` (nx*ny) and its bounding box (1-based).
struct removed_region {
    std::int64_t pixels = 0;
    std::int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};
removed_region largest_removed_region(std::span<const std::uint8_t> removed, std::int32_t nx, std::int32_t ny);

// A region removed by the trust test larger than this share of the candidates is named.
inline constexpr double large_removed_share = 0.05;

// The warning that VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS= removes `region`, of `candidates`
// pixels that the test judged; nothing where the region is not larger than large_removed_share.
void report_large_removed_region(toolkit::report_sink& report, const removed_region& region, std::int64_t candidates);

}  // namespace qem::detector
