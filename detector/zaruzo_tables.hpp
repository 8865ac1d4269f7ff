// The tables of the final background step: the ratio of every pixel's background to the mean
// background at its resolution (the ABS image), the resolution window that decides which
// pixels take part, the box smoothing of an image with negative marks, and the narrow box that
// finds a shaded strip too thin for the wide one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "control/job_parameter_set.hpp"
#include "detector/resolution_map.hpp"
#include "formats/resolution_limits.hpp"
#include "toolkit/geometry.hpp"

namespace qem::detector {

struct background_profile;

inline constexpr std::int32_t profile_shells_per_shell = 4;
// A sector of the profile's shells (profile_sectors of them about the beam) needs
// min_sector_pixels pixels to count, a shell min_profile_sectors such sectors.
inline constexpr std::int64_t min_sector_pixels = 8;
inline constexpr std::size_t min_profile_sectors = 3;

// The resolution accepted for the background: d_high <= d < d_low (INCLUDE_RESOLUTION_RANGE=
// d_low, d_high), outside every excluded ring, the open interval b < d < a of each
// EXCLUDE_RESOLUTION_RANGE= entry (a, b). Tested on q = 1/d as d_low*q <= 1, d_high*q > 1,
// a*q > 1 and b*q < 1, so that a pixel exactly at a limit is decided by these comparisons.
struct resolution_window {
    float d_low = 20.0f;
    float d_high = 0.0f;
    std::span<const control::resolution_range> excluded;

    bool accepts(float q) const
    {
        if (d_low * q <= 1.0f || d_high * q > 1.0f) return false;
        for (const control::resolution_range& r : excluded)
            if (r.first * q > 1.0f && r.second * q < 1.0f) return false;
        return true;
    }
};

// Half-width of the smoothing box along one axis for pixels of size `pixel_mm`: about 2.5 mm,
// NINT(2.5 / pixel_mm) limited to 3 .. 25 pixels.
std::int32_t smoothing_half_width(float pixel_mm);

// Fills `abs_image` (nx*ny of `map`) from the background table (nx*ny, negative where
// excluded) and returns the resolution range of the accepted pixels. For each segment window of
// the map (a pixel in several windows is handled once per window) a pixel with background
// v >= 0 whose resolution the window accepts falls into shell max(1, NINT(nx sin(theta))) <= nx,
// the shells being of equal width in sin(theta); its ABS value becomes the ratio of v to its
// shell's mean background times 10000 (10000 where the shell mean is below 1, at most
// 2147483647). Every other pixel, outside all windows included, gets -3. With a map that is not
// defined the range is (0, 1) and every pixel -3. The range is 1 / max(2 sin(theta) /
// wavelength, 0.0005) at the smallest and the largest accepted sin(theta). The rows of a window
// are shared among the threads; the result does not depend on their number. With `levels` given
// (nx*ny), each pixel with a shell receives its shell's mean background there, every other
// pixel -1.
formats::resolution_limits make_abs_table(const pixel_resolution_map& map, const resolution_window& window,
                                          std::span<const std::int32_t> background, std::span<std::int32_t> abs_image,
                                          std::span<float> levels = {});

// The levels and pixel counts of the values of `background` that make_abs_table accepts, in
// shells profile_shells_per_shell times finer (the profile of a ring a few pixels wide), and
// each accepted pixel's shell (0 elsewhere); nothing with a map that is not defined. A shell's
// level is the lower quartile of the means of its sectors about the beam (0 and no pixels
// where fewer than min_profile_sectors sectors hold enough pixels).
background_profile fine_shell_profile(const pixel_resolution_map& map, const resolution_window& window,
                                      std::span<const std::int32_t> background);

// Box smoothing of an nx*ny image (x fastest). A pixel with a negative source value keeps it;
// every other pixel gets the mean of the non-negative source values in the (2hx+1) x (2hy+1)
// box around it, rounded half away from zero (-3 when the box holds none). The box does not
// shrink at the edges: a pixel within hx columns or hy rows of an edge takes the box centred
// at the nearest pixel that is at least hx and hy inside. An image smaller than one box is
// copied unchanged. `source` and `destination` may be the same array (the source is then
// copied first). Values enter as single-precision reals summed in double precision (exact for
// any box up to 51 x 51), so the cost per pixel does not grow with the box, and bands of rows
// are smoothed in parallel with the same result at any thread count.
void smooth(std::int32_t hx, std::int32_t hy, std::int32_t nx, std::int32_t ny, std::span<const std::int32_t> source,
            std::span<std::int32_t> destination);

// Half-width of the narrow box of the strip test along one axis, for the smoothing half-width
// `half_width` along it: NINT(half_width / 4), at least 2 (4 pixels for a half-width of 15).
std::int32_t strip_half_width(std::int32_t half_width);

// The pixels of shaded strips a few pixels wide (a beamstop arm, the shadow of a cable), which the
// wide box averages with their bright surroundings: `ratios` (the unsmoothed ABS image) smoothed
// as by `smooth` with the narrow half-widths sx, sy lies below `low` there. A pixel whose own
// ratio is negative, or whose narrow box reaches a pixel excluded in `background` (negative), is
// not tested: the initial background is lower over the few pixels next to a module gap or another
// excluded region, and the narrow box would take that for shade. The initial background blurs a
// strip's edges, so every pixel within sx/2, sy/2 (at least 1) of a pixel found goes with it, and
// an untested pixel within sx, sy of one goes too (a strip that crosses a module gap).
// Returns one byte per pixel, 1 in a strip.
std::vector<std::uint8_t> find_shaded_strips(std::int32_t sx, std::int32_t sy, std::int32_t nx, std::int32_t ny,
                                             float low, std::span<const std::int32_t> background,
                                             std::span<const std::int32_t> ratios);

// The background frames summed pixel by pixel (ring_background): the sum of the values of the
// frames read, -3 where the table or a frame read is negative, and the number of frames read.
struct pooled_frames {
    std::vector<std::int32_t> sum;
    std::int32_t frames = 0;
};

// What the pooled background frames tell of shade. `level` (nx*ny) is the background per frame
// that the table leads one to expect at each pixel, in the table's units (1000 times pixel
// values above the dark current; negative where none): a level that follows the slow changes
// of the background over the detector, or boxes where it falls below the mean of their
// resolution by polarization are taken for shade. `dark` and `gain` are the dark current and
// 1000 times the gain on the correction grid (BLANK.cbf, GAIN.cbf).
struct shade_evidence {
    const pooled_frames* frames = nullptr;
    std::span<const float> level;
    std::span<const std::int32_t> dark, gain;
};

// The significance, in standard deviations of the square root of a Poisson count (1/2 whatever
// its mean), by which a box of the pooled frames must fall short of its expected photons to be
// taken for shade: for a box with no count at all, one that expects 16 photons (a chance of
// 1e-7).
inline constexpr float shade_significance = 6.0f;

// A reflection recorded on a shade, or beside it, raises the boxes around it out of shade (at a
// photon per pixel over the frames, one on a thin arm outshines the background even at 2 %
// transmission); a gap of up to this many pixels between pixels found, along a row, a column or
// a diagonal, is closed.
inline constexpr std::int32_t shade_gap = 16;

// The pixels of shade in the pooled frames: a trusted pixel whose (2s+1) x (2s+1) box (for any s
// of `half_widths`) holds fewer photons than `low` times what the levels expect there, and
// short of them by shade_significance. A box counts the pixels with a level, a gain and a
// pooled value only, so that it is cut by a module gap as the frames are. A single frame of a
// few photons cannot tell shade from noise; the frames pooled can, at pixel resolution, which
// the table, sampled every 4 pixels and averaged over boxes wider than a thin arm, cannot. Gaps of
// up to shade_gap pixels are closed, and every pixel within max(2, s/2) of one found with the box
// of s goes with it, the edges of the shade. Returns one byte per pixel, 1 in shade.
std::vector<std::uint8_t> find_shade_in_frames(std::int32_t nx, std::int32_t ny, std::span<const std::int32_t> half_widths,
                                               float low, const shade_evidence& evidence);

}  // namespace qem::detector
