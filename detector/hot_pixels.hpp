// Hot pixels: detector pixels that read far above all their neighbours on most background
// frames. A Bragg spot is several pixels wide, so its brightest pixel never stands
// far above every neighbour; a cosmic-ray hit stands out on one frame only. INIT finds the hot
// pixels while it reads the background frames and untrusts them in the tables the later steps
// read, as it does the detector's own marked pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qem::toolkit {
class report_sink;
}

namespace qem::detector {

// A pixel stands out on a frame when its excess over the highest of its eight neighbours is
// more than `spread_factor` times the spread of the neighbours (highest minus lowest) and more
// than `noise_factor` times sqrt(highest + 1), the counting noise of that neighbour. Neighbours
// below the minimum valid value are left out; a pixel with fewer than `minimum_neighbours`
// valid ones is never tested. The brightest pixel of a Bragg spot of E.S.D. 0.3 pixel exceeds
// its highest neighbour by about 18 times the spread, of one of 0.6 pixel by about 3 times.
inline constexpr double spread_factor = 20.0;
inline constexpr double noise_factor = 20.0;
inline constexpr int minimum_neighbours = 3;

// Appends to `hits` the element (from 0) of every pixel of the nx * ny `frame` that is trusted
// in `mask` (0 trusted), at least `minimum_valid`, not in the outermost rows and columns, and
// stands out on this frame; in increasing order. Allocates one row of work space.
void find_standing_out_pixels(std::span<const std::int32_t> frame, std::span<const std::int8_t> mask, std::int32_t nx,
                              std::int32_t ny, std::int32_t minimum_valid, std::vector<std::uint32_t>& hits);

// Of `read` frames, the number on which a pixel must stand out to be hot: half of them (a
// reflection that passes over a hot pixel can hide it on several frames of fine slicing), and
// at least two (on a single frame a hot pixel cannot be told from a cosmic-ray hit).
std::int32_t hot_frames_required(std::int32_t read);

struct hot_pixel {
    std::uint32_t index = 0;  // element in the frame, from 0
    std::int32_t frames = 0;  // the number of frames on which it stood out
};

// The hot pixels from the hits of all frames read (in any order), in increasing element order.
// `hits` is sorted in place.
std::vector<hot_pixel> hot_pixels_of(std::vector<std::uint32_t>& hits, std::int32_t frames_read);

// The warning on standard output and in the report, and the positions (x, y from 1) of the
// first `listed_hot_pixels` in the report only, with the number left out. Nothing without hot
// pixels.
inline constexpr std::size_t listed_hot_pixels = 100;
void report_hot_pixels(toolkit::report_sink& report, std::span<const hot_pixel> hot, std::int32_t nx,
                       std::int32_t frames_read);

}  // namespace qem::detector
