// Helpers of the spot-finding tests: detector tables in their stored layouts, synthetic frames
// with spots at known places, and text files.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frames/cbf_writer.hpp"
#include "pixels/strong_pixels.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::spots::testing {

inline std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

inline bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

// The line " FACTOR=" with 1000 in exponent form that scaled tables carry.
inline std::vector<std::string> factor_header()
{
    std::string l = " FACTOR=";
    toolkit::put_e(l, 1000.0, 14, 5);
    return {l};
}

// The detector tables of spot finding in their stored layouts: dark current and gain (x 1000)
// on the table grid, background (x 1000, negative where untrusted) and spatial corrections
// (tenths of a pixel) on the grid.
struct table_set {
    std::int32_t nx = 0, ny = 0;
    std::vector<std::int32_t> blank, gain, bkginit, xcorr, ycorr;

    table_set(std::int32_t nx_, std::int32_t ny_, std::int32_t dark = 0, double gain_value = 1.0,
              std::int32_t background = 10000)
        : nx(nx_), ny(ny_)
    {
        const std::size_t g = static_cast<std::size_t>(pixels::grid_extent(nx) * pixels::grid_extent(ny));
        blank.assign(g, dark);
        gain.assign(g, static_cast<std::int32_t>(std::lround(1000.0 * gain_value)));
        bkginit.assign(static_cast<std::size_t>(nx * ny), background);
        xcorr.assign(g, 0);
        ycorr.assign(g, 0);
    }
    void write(const std::string& dir = ".") const
    {
        const std::string d = dir + "/";
        ASSERT_EQ(frames::write_cbf_frame(d + "BLANK.cbf", {}, blank, pixels::grid_extent(nx), pixels::grid_extent(ny)),
                  0);
        ASSERT_EQ(frames::write_cbf_frame(d + "GAIN.cbf", factor_header(), gain, pixels::grid_extent(nx),
                                          pixels::grid_extent(ny)),
                  0);
        ASSERT_EQ(frames::write_cbf_frame(d + "BKGINIT.cbf", factor_header(), bkginit, nx, ny), 0);
        ASSERT_EQ(frames::write_cbf_frame(d + "X-CORRECTIONS.cbf", {}, xcorr, pixels::grid_extent(nx),
                                          pixels::grid_extent(ny)),
                  0);
        ASSERT_EQ(frames::write_cbf_frame(d + "Y-CORRECTIONS.cbf", {}, ycorr, pixels::grid_extent(nx),
                                          pixels::grid_extent(ny)),
                  0);
    }
};

// A spot planted on a frame series: a Gaussian in x and y of width sigma, spread over frames by
// a Gaussian in z (frame coordinate of its centre; frame f spans z = f - 1 .. f).
struct planted_spot {
    double x, y, z, photons, sigma = 0.9, sigma_z = 0.6;
};

// Frame `f` of a series: Poisson background of mean `background` (seeded by the frame number)
// plus the part of each spot that falls on it.
inline std::vector<std::int32_t> render_frame(std::int32_t nx, std::int32_t ny, std::int32_t f, double background,
                                              const std::vector<planted_spot>& spots, std::uint32_t seed = 11)
{
    std::mt19937 rng(seed * 7919u + static_cast<std::uint32_t>(f + 1000));
    std::vector<double> mean(static_cast<std::size_t>(nx * ny), background);
    for (const planted_spot& s : spots) {
        const double zf = 0.5 * (std::erf((f - s.z) / (std::sqrt(2.0) * s.sigma_z)) -
                                 std::erf((f - 1 - s.z) / (std::sqrt(2.0) * s.sigma_z)));
        if (zf < 1e-6) continue;
        const auto integral = [](double a, double b, double c, double sg) {
            return 0.5 * (std::erf((b - c) / (std::sqrt(2.0) * sg)) - std::erf((a - c) / (std::sqrt(2.0) * sg)));
        };
        for (int y = std::max(1, int(s.y - 6)); y <= std::min(ny, int(s.y + 6)); ++y)
            for (int x = std::max(1, int(s.x - 6)); x <= std::min(nx, int(s.x + 6)); ++x)
                mean[static_cast<std::size_t>((y - 1) * nx + x - 1)] += s.photons * zf *
                                                                        integral(x - 0.5, x + 0.5, s.x, s.sigma) *
                                                                        integral(y - 0.5, y + 0.5, s.y, s.sigma);
    }
    std::vector<std::int32_t> image(mean.size());
    for (std::size_t k = 0; k < mean.size(); ++k) image[k] = std::poisson_distribution<int>(mean[k])(rng);
    return image;
}

}  // namespace qem::spots::testing
