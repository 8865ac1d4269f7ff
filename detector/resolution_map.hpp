// The resolution of every detector pixel, computed once from the geometry and the spatial
// corrections, for the pixel tables that sort pixels by resolution (the ABS image and the
// background profile of the ice rings).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/geometry.hpp"

namespace qem::detector {

// The sectors about the beam into which the background profile divides its shells.
inline constexpr std::int32_t profile_sectors = 16;

// Per segment window, every pixel's sin(theta) at its position corrected by the spatial tables
// (negative where the diffracted beam misses the detector plane) and its azimuthal sector
// about the beam (0 .. profile_sectors - 1). A pixel in several windows has a value in each: the
// tables handle it once per window.
struct pixel_resolution_map {
    struct window {
        std::int32_t x1 = 1, x2 = 0, y1 = 1, y2 = 0;  // within the detector, from 1, inclusive
        std::vector<float> sin_theta;                 // per pixel of the window, x fastest
        std::vector<std::uint8_t> sector;
        std::size_t width() const { return x2 < x1 ? 0 : static_cast<std::size_t>(x2 - x1 + 1); }
    };
    std::int32_t nx = 0, ny = 0;
    float wavelength = 0;  // Angstrom
    // False when the wavelength or the beam is not positive, or the detector has no pixels: no
    // pixel has a resolution then.
    bool defined = false;
    std::vector<window> windows;
};

// The map of the detector nx x ny of `geometry` (its wavelength and incident beam), whose
// segment windows and laboratory positions are `segments`, with the spatial corrections
// `xcorr`, `ycorr` (tenths of a pixel on the correction grid). The rows of a window are shared
// among the threads; the map does not depend on their number.
pixel_resolution_map make_pixel_resolution_map(const toolkit::diffraction_parameters& geometry,
                                               std::span<const toolkit::segment_geometry_record> segments,
                                               std::span<const std::int32_t> xcorr,
                                               std::span<const std::int32_t> ycorr);

}  // namespace qem::detector
