// Classification of the pixels of one frame into untrusted, background, signal and strong
// pixels: a sliding-window variance test flags candidates, and only those are tested against
// the expected background with Poisson limits. Shared by spot finding and integration.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qem::pixels {

// x1, x2, y1, y2 of a detector segment: inclusive pixel ranges counted from 1.
using segment_window = std::array<std::int32_t, 4>;

// One signed byte per pixel, in frame order (x fastest).
namespace pixel_class {
inline constexpr std::int8_t untrusted = -3;
inline constexpr std::int8_t background = 0;
inline constexpr std::int8_t signal = 1;
inline constexpr std::int8_t strongest = 127;  // strong pixels carry 2..127
}  // namespace pixel_class
using pixel_class_map = std::vector<std::int8_t>;

// The sampling grid of the dark-current, gain and spatial-correction tables: every fourth
// pixel, starting with pixel 2. Pixel (x, y), counted from 1, uses point
// (x - 2) / 4 + width * ((y - 2) / 4), with divisions truncating toward zero.
inline std::int32_t grid_extent(std::int32_t n) { return (n - 2) / 4 + 1; }
inline std::int32_t grid_point(std::int32_t x, std::int32_t y, std::int32_t width)
{
    return (x - 2) / 4 + width * ((y - 2) / 4);
}

// Poisson limits for expected values 0.1, 0.2, ..., 30.0 (entry i - 1 for mean i / 10): the
// smallest n in 1..127 with P(X <= n) > q, 127 when none, 0 when already P(X = 0) > q, where
// q = min(0.99999988, (1 + erf(t / sqrt 2)) / 2) is the one-sided normal level of t.
std::array<std::int16_t, 300> background_limits(float t);

struct pixel_classification {
    float scale = 0.001f;       // factor that maps the background table onto this frame
    std::int32_t returned = 0;  // window-flagged pixels put back into the background
    std::int32_t strong = 0;    // pixels found strong
};

// Pixels that the caller counts as untrusted besides the negative ones, so that a frame need
// not be rewritten before it is classified: values below `minimum_value`, and pixels whose
// background-table entry is negative when `negative_background` is set. Classifying with a
// rule gives the same result as setting those pixels to -3 first.
struct trust_rule {
    std::int32_t minimum_value = 0;
    bool negative_background = false;
};

// The background table as a frame's classification reads it: which entries the trust rule
// keeps, and the sum of the kept entries of each row. Built once for a table and shared by the
// threads that classify frames against it, so that the pass over a frame reads one byte of the
// table per pixel instead of the whole table.
struct background_summary {
    std::span<const std::int32_t> table;  // the table itself, read at the flagged pixels only
    std::int32_t nx = 0, ny = 0;
    std::vector<std::int8_t> kept;      // 0 where the entry is kept, -3 where it is not
    std::vector<std::int64_t> row_sum;  // the sum of the kept entries of each row
};

// Summarises an nx * ny background table; with `negative_untrusted` its negative entries are
// not kept. `out` refers to `background`, which must outlive it.
void summarise_background(std::span<const std::int32_t> background, std::int32_t nx, std::int32_t ny,
                          bool negative_untrusted, background_summary& out);

// Buffers that classify_pixels reuses from call to call; one per thread.
struct pixel_classification_workspace {
    std::vector<std::int32_t> column_grid, dark_row_a, dark_row_b, dark_row_c;
    std::vector<float> gain_row;
    std::vector<std::int64_t> col_n, col_s, col_q, prefix_n, prefix_s, prefix_q;   // any values
    std::vector<std::uint32_t> fast_n, fast_s, fast_q, fast_pn, fast_ps, fast_pq;  // bounded values
    std::vector<std::int32_t> usable_rows, no_row;  // value minus dark current, -1 when unusable
    std::vector<std::uint8_t> codes, prepared;
    std::vector<std::int32_t> row_maximum;
    std::vector<std::uint64_t> exact_q;   // exact column sums of squares, for windows of large sums
    std::vector<std::int32_t> exact_row;  // the row each was formed for
    std::vector<const std::int32_t*> window_rows;
    // The flagged pixels: index, value, value minus dark current and gain as the window pass
    // finds them, then the background-table entry. After a call, the first flag_class.size()
    // entries of flag_index and flag_class are the flagged pixels of that frame (indices from
    // 0, increasing within each segment) and their final classes.
    std::vector<std::int32_t> flag_index, flag_value, flag_background;
    std::vector<float> flag_excess, flag_gain;
    std::vector<std::int8_t> flag_class;
    std::vector<std::int32_t> decision_entry;
    std::vector<float> decision_limit, decision_observed;
    background_summary summary;  // of the table, for the calls that are given the table itself
};

// Classifies the nx * ny pixels of `image` (negative values are untrusted) into `classes`.
// `dark` and `gain` are sampled on the table grid (see grid_point), `background` is a full
// frame that is scaled onto this one; t is the background level (BACKGROUND_PIXEL=) and `cut`
// the significance a strong pixel must exceed (SIGNAL_PIXEL=). The window of the variance test
// is (2 nbx + 1) x (2 nby + 1) pixels, clipped at the first row and column of each segment.
// A window larger than the frame, or an empty one, flags nothing and leaves the scale 0.001.
// Strong pixels get nint(min(127, 10 s)) for their significance s. Never fails.
// `rule` names further untrusted pixels (see trust_rule); the frame itself is only read.
pixel_classification classify_pixels(std::int32_t nbx, std::int32_t nby, std::span<const segment_window> segments,
                                     std::int32_t nx, std::int32_t ny, std::span<const std::int32_t> image,
                                     std::span<const std::int32_t> dark, std::span<const std::int32_t> background,
                                     std::span<const float> gain, float t, float cut, std::span<std::int8_t> classes,
                                     pixel_classification_workspace& work, const trust_rule& rule = {});

// The same against a summarised table, which carries the rule for negative entries; pixels
// below `minimum_value` are untrusted as well.
pixel_classification classify_pixels(std::int32_t nbx, std::int32_t nby, std::span<const segment_window> segments,
                                     std::int32_t nx, std::int32_t ny, std::span<const std::int32_t> image,
                                     std::span<const std::int32_t> dark, const background_summary& background,
                                     std::span<const float> gain, float t, float cut, std::span<std::int8_t> classes,
                                     pixel_classification_workspace& work, std::int32_t minimum_value);

pixel_classification classify_pixels(std::int32_t nbx, std::int32_t nby, std::span<const segment_window> segments,
                                     std::int32_t nx, std::int32_t ny, std::span<const std::int32_t> image,
                                     std::span<const std::int32_t> dark, std::span<const std::int32_t> background,
                                     std::span<const float> gain, float t, float cut, std::span<std::int8_t> classes);

}  // namespace qem::pixels
