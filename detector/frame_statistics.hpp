// Gain and background of one background frame on the table grid, from the mean and variance
// of the dark-subtracted pixel values in a box around each point, and the moving-box mean of
// a grid table.
#pragma once

#include <cstdint>
#include <span>

#include "detector/init_pixels.hpp"

namespace qem::detector {

// The mark of a grid point without a value in the GAIN and BKG tables.
inline constexpr float no_value = -1.0f;

// The pixels that count as marked (-3) whatever their value: those below `minimum` and those
// untrusted in `mask` (NX*NY bytes).
struct pixel_filter {
    std::span<const std::int8_t> mask;
    std::int32_t minimum = 0;
};

// `estimate_gain_background`: estimates at every point (c, r) whose representative pixel (4c + 4, 4r + 4) lies
// in a segment. Over the box |x - cx| <= NBX, |y - cy| <= NBY of the same segment, each pixel
// that is not marked (negative) counts with d = value - dark current when d >= 0; with
// S0 = count, S1 = sum d, S2 = sum d^2 and S1 > 0, S0 > 2 the gain is the unbiased variance over
// the mean and the background is the mean; a box with S0 > 2 and S1 = 0 is dark, of background 0
// and no gain. Per segment, gains at or above the median plus the larger of 2.5 * 1.4826 * MAD
// and 2.5 times the spread that counting noise gives the box's gain are replaced by the median
// with no background; so are the points without a gain, but for the dark ones, which keep their
// background. Missing backgrounds are filled from neighbouring points by smooth_table.
// `frame` holds NX*NY values in which rejected pixels are marked -3, by the caller or, with a
// `filter`, on the fly (the frame is then left as it is); `blank`, `gain`, `bkg` and `work` hold
// W*H values. Reentrant: only its own arguments are touched.
void estimate_gain_background(std::span<const segment_window> segments, std::int32_t nx, std::int32_t ny,
                              std::int32_t nbx, std::int32_t nby, std::span<const std::int32_t> frame,
                              std::span<const std::int32_t> blank, std::span<float> gain, std::span<float> bkg,
                              std::span<float> work, const pixel_filter* filter = nullptr);

// The k-th smallest (k counted from 1) of values that are all 0 or more and not NaN; `values`
// is left as it is. The value is the one any partitioning selection puts at position k.
float kth_smallest_non_negative(std::span<const float> values, std::int64_t k);

// `smooth_table`: out(c, r) is the mean of the values >= 0 of `in` over |c' - c| <= NBX,
// |r' - r| <= NBY inside the W x H grid (sums in double precision), or in(c, r) when there are
// none. `in` and `out` must not overlap.
void smooth_table(std::int32_t nbx, std::int32_t nby, std::int32_t w, std::int32_t h, std::span<const float> in,
                  std::span<float> out);

}  // namespace qem::detector
