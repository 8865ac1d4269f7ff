// Which detector pixels may be used at all: the trusted-region test, the user's untrusted
// ellipses, rectangles and quadrilaterals, and the trusted-pixel mask that INIT builds from
// them, the segments, the first background frame and the spatial correction tables.
// The shape tests are shared by every step that honours the untrusted shapes.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "detector/init_pixels.hpp"

namespace qem::detector {

// The trusted-region test on the raw pixel position (x, y): r is 0 at the detector centre and
// 1 at the middle of each edge (single precision); the pixel is untrusted when r < r1 or
// r > r2, so r = r1 and r = r2 are trusted.
inline bool outside_trusted_region(float x, float y, std::int32_t nx, std::int32_t ny, float r1, float r2)
{
    const float fnx = static_cast<float>(nx), fny = static_cast<float>(ny);
    const float u = (x - fnx * 0.5f) * 2.0f / fnx;
    const float v = (y - fny * 0.5f) * 2.0f / fny;
    const float r = std::sqrt(u * u + v * v);
    return r < r1 || r > r2;
}

// An untrusted ellipse, given by its extent X1, X2 along x and Y1, Y2 along y; centre and
// half-axes are derived once.
struct untrusted_ellipse {
    float cx = 0.0f, cy = 0.0f;  // centre
    float ax = 1.0f, ay = 1.0f;  // half-axes
};

inline untrusted_ellipse make_untrusted_ellipse(const std::array<float, 4>& x1x2y1y2)
{
    const auto& e = x1x2y1y2;
    return {(e[0] + e[1]) * 0.5f, (e[2] + e[3]) * 0.5f, (e[1] - e[0]) * 0.5f, (e[3] - e[2]) * 0.5f};
}

// Inside or on the boundary. The quotients are formed in double precision so that no finite
// input can overflow (the processing programs trap overflow).
inline bool in_untrusted_ellipse(const untrusted_ellipse& e, float x, float y)
{
    const double u = (static_cast<double>(x) - e.cx) / e.ax;
    const double v = (static_cast<double>(y) - e.cy) / e.ay;
    return u * u + v * v <= 1.0;
}

// X1, X2, Y1, Y2; only the pixels strictly inside are untrusted, the border lines stay trusted.
struct untrusted_rectangle {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
};

inline untrusted_rectangle make_untrusted_rectangle(const std::array<float, 4>& x1x2y1y2)
{
    return {x1x2y1y2[0], x1x2y1y2[1], x1x2y1y2[2], x1x2y1y2[3]};
}

inline bool in_untrusted_rectangle(const untrusted_rectangle& r, float x, float y)
{
    return r.x1 < x && x < r.x2 && r.y1 < y && y < r.y2;
}

// Four corners in the order given, either way round.
struct untrusted_quadrilateral {
    std::array<float, 4> x{};
    std::array<float, 4> y{};
};

inline untrusted_quadrilateral make_untrusted_quadrilateral(const std::array<float, 8>& corners)
{
    untrusted_quadrilateral q;
    for (int k = 0; k < 4; ++k) {
        q.x[k] = corners[2 * k];
        q.y[k] = corners[2 * k + 1];
    }
    return q;
}

// Untrusted when the four edge functions c_k = (x - X_k)(Y_k' - Y_k) - (y - Y_k)(X_k' - X_k),
// k' = k + 1 mod 4, are all non-zero and of one sign: strictly inside a convex quadrilateral,
// whatever the sense of its corners; a pixel on an edge stays trusted. Double precision: exact
// for pixel and corner values of ordinary size, and free of overflow for any finite corner.
inline bool in_untrusted_quadrilateral(const untrusted_quadrilateral& q, float x, float y)
{
    int positive = 0, negative = 0;
    for (int k = 0; k < 4; ++k) {
        const int k1 = (k + 1) & 3;
        const double c = (static_cast<double>(x) - q.x[k]) * (static_cast<double>(q.y[k1]) - q.y[k]) -
                         (static_cast<double>(y) - q.y[k]) * (static_cast<double>(q.x[k1]) - q.x[k]);
        positive += c > 0.0;
        negative += c < 0.0;
    }
    return positive == 4 || negative == 4;
}

// The user's untrusted shapes of one run.
struct untrusted_shapes {
    std::vector<untrusted_ellipse> ellipses;
    std::vector<untrusted_rectangle> rectangles;
    std::vector<untrusted_quadrilateral> quadrilaterals;
};

// From the keyword values: X1, X2, Y1, Y2 per ellipse and rectangle, four corners per
// quadrilateral.
untrusted_shapes make_untrusted_shapes(std::span<const std::array<float, 4>> ellipses,
                                       std::span<const std::array<float, 4>> rectangles,
                                       std::span<const std::array<float, 8>> quadrilaterals);

// True when any ellipse, rectangle or quadrilateral untrusts the raw pixel position (x, y).
// The quadrilaterals, the dearest test, come last.
bool in_untrusted_shape(const untrusted_shapes& s, float x, float y);

// The trusted-pixel mask: one signed byte per pixel, x fastest, 0 trusted, -3 untrusted.
inline constexpr std::int8_t trusted_mark = 0;
inline constexpr std::int8_t untrusted_mark = -3;
using trusted_pixel_mask = std::vector<std::int8_t>;

struct mask_geometry {
    std::int32_t nx = 0, ny = 0;
    std::int32_t nbx = 0, nby = 0;  // margins: x <= NBX or x >= NX - NBX is untrusted, likewise y
    float r1 = 0.0f, r2 = 1.05f;    // TRUSTED_REGION=
    std::span<const segment_window> segments;
};

// Starts from all untrusted; trusts the pixels of every segment outside row 1 and column 1 that
// are 0 or more in `first_frame` (NX*NY values, the detector's own negative marks of gaps and
// defects stay untrusted); then untrusts a trusted pixel whose X correction exceeds 1000 tenths,
// whose corrected position falls off the detector, that lies in the NBX/NBY margins, outside
// the trusted region or in an untrusted shape. The correction tables hold W*H tenths of a pixel.
trusted_pixel_mask build_trusted_mask(const mask_geometry& g, const untrusted_shapes& shapes,
                                      std::span<const std::int32_t> first_frame,
                                      std::span<const std::int32_t> x_corrections,
                                      std::span<const std::int32_t> y_corrections);

std::int64_t count_trusted(std::span<const std::int8_t> mask);

}  // namespace qem::detector
