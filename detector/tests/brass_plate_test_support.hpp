// Synthetic brass-plate images for the calibration tests: Gaussian holes on a known square
// grid through the detector origin, optionally turned, spaced wider than the given hole
// distance, distorted parabolically about the origin or jittered hole by hole.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qem::detector::testing {

struct plate_grid {
    std::int32_t nx = 512, ny = 512;
    float orgx = 256.0f, orgy = 256.0f;  // a hole stands here
    float spacing = 20.0f;               // the given hole distance h, pixels
    float factor = 1.0f;                 // the holes are factor * h apart
    float rotation = 0.0f;               // degrees, from the x axis toward the y axis
    float parabolic = 0.0f;              // c: a hole at q from the origin is imaged at q (1 + c |q|^2)
    float jitter = 0.0f;                 // each hole moved by up to this (pixels) along x and y
    float sigma = 1.2f;                  // Gaussian width of a hole, pixels
    float peak = 2000.0f, background = 10.0f;
};

// Where a hole at q (pixels from the origin, on the undistorted grid) is imaged.
inline std::array<double, 2> imaged_offset(const plate_grid& g, double qx, double qy)
{
    const double u = 1.0 + g.parabolic * (qx * qx + qy * qy);
    return {qx * u, qy * u};
}

// The correction that takes an imaged position (pixels, absolute) to its ideal place on the
// grid of the given spacing: the undistorted position brought back from factor * h to h.
inline std::array<double, 2> true_correction(const plate_grid& g, double x, double y)
{
    const double ox = x - g.orgx, oy = y - g.orgy;
    double qx = ox, qy = oy;
    for (int it = 0; it < 50; ++it) {
        const double u = 1.0 + g.parabolic * (qx * qx + qy * qy);
        qx = ox / u;
        qy = oy / u;
    }
    return {qx / g.factor - ox, qy / g.factor - oy};
}

// The image, nx * ny pixels with x fastest; holes whose image falls within 6 pixels of the
// border are left out.
inline std::vector<std::int32_t> plate_image(const plate_grid& g)
{
    std::vector<double> sum(static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny), g.background);
    const double step = g.factor * g.spacing, t = g.rotation / 57.29578;
    const double ax = step * std::cos(t), ay = step * std::sin(t);
    const int reach = static_cast<int>(std::ceil(1.5 * std::max(g.nx, g.ny) / step)) + 1;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> shake(-g.jitter, g.jitter);
    const int box = static_cast<int>(std::ceil(5 * g.sigma));
    for (int j = -reach; j <= reach; ++j) {
        for (int i = -reach; i <= reach; ++i) {
            const std::array<double, 2> o = imaged_offset(g, i * ax - j * ay, i * ay + j * ax);
            double x = g.orgx + o[0], y = g.orgy + o[1];
            if (g.jitter > 0) {
                x += shake(rng);
                y += shake(rng);
            }
            if (x < 7 || y < 7 || x > g.nx - 6 || y > g.ny - 6) continue;
            const int x0 = static_cast<int>(std::lround(x)), y0 = static_cast<int>(std::lround(y));
            for (int py = std::max(1, y0 - box); py <= std::min(g.ny, y0 + box); ++py)
                for (int px = std::max(1, x0 - box); px <= std::min(g.nx, x0 + box); ++px) {
                    const double d2 = (px - x) * (px - x) + (py - y) * (py - y);
                    sum[static_cast<std::size_t>(py - 1) * static_cast<std::size_t>(g.nx) + static_cast<std::size_t>(px - 1)] +=
                        g.peak * std::exp(-d2 / (2 * g.sigma * g.sigma));
                }
        }
    }
    std::vector<std::int32_t> image(sum.size());
    for (std::size_t k = 0; k < sum.size(); ++k) image[k] = static_cast<std::int32_t>(std::lround(sum[k]));
    return image;
}

}  // namespace qem::detector::testing
