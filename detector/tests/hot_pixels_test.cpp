// Hot pixels on small synthetic stacks of background frames: pixels that read far above all
// their neighbours on most frames are found, single or in clusters of two and three, bright
// spots that stay for every frame, narrow ones included, and cosmic-ray hits on one frame are
// not, at low and high background and for any number of frames.
#include "detector/hot_pixels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <utility>

#include "detector/init_pixels.hpp"
#include "detector/trusted_mask.hpp"

namespace qem::detector {
namespace {

constexpr int nx = 64, ny = 60;
constexpr int gap_x = 31;  // a column the detector marks -1

// The fraction of a Gaussian of E.S.D. s centred at c that falls on pixel p (edges p +- 0.5).
double pixel_share(int p, double c, double s)
{
    const double k = 1.0 / (s * std::sqrt(2.0));
    return 0.5 * (std::erf((p + 0.5 - c) * k) - std::erf((p - 0.5 - c) * k));
}

struct bright_spot {
    double x, y, sigma, photons;
};

// Every frame: Poisson background of mean `mu` with
//  - hot pixels at (10, 10) and (30, 12), beside the gap, reading 50000 on every frame, and at
//    (50, 44) reading 20000 but for every third frame, when it reads like its neighbours;
//  - a pair of hot pixels at (15, 30) and (16, 30) reading 50000, and a cluster of three at
//    (40, 52), (41, 52) and (41, 53) reading 30000, 30000 and 25000, on every frame;
//  - a pixel reading 50000 at (25, 25) that the mask untrusts already;
//  - bright spots on every frame, a wide one and two narrow ones centred on a pixel (the brightest
//    pixel of that of E.S.D. 0.35 exceeds its highest neighbour by 11 times their spread), and a
//    narrow one of E.S.D. 0.3 centred between the pixels (58, 30) and (59, 30), whose two
//    brightest pixels exceed the highest pixel around them by 16 times the spread of those;
//  - cosmic-ray hits on the first frame only, one pixel at (45, 50) and two at (12, 50), (13, 50);
//  - the gap column.
std::vector<std::int32_t> stack_frame(int f, double mu, unsigned seed)
{
    std::mt19937 rng(seed + 977u * static_cast<unsigned>(f));
    const bright_spot spots[] = {{20.0, 40.0, 1.0, 400000.0}, {40.0, 20.0, 0.6, 400000.0}, {55.0, 9.0, 0.35, 200000.0},
                                 {58.5, 30.0, 0.3, 200000.0}};
    std::vector<std::int32_t> v(static_cast<std::size_t>(nx) * ny);
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            double mean = mu;
            for (const bright_spot& s : spots)
                mean += s.photons * pixel_share(x, s.x, s.sigma) * pixel_share(y, s.y, s.sigma);
            v[pixel_index(x, y, nx)] = std::poisson_distribution<int>(mean)(rng);
            if (x == gap_x) v[pixel_index(x, y, nx)] = -1;
        }
    v[pixel_index(10, 10, nx)] = 50000;
    v[pixel_index(30, 12, nx)] = 50000;
    v[pixel_index(15, 30, nx)] = 50000;
    v[pixel_index(16, 30, nx)] = 50000;
    v[pixel_index(40, 52, nx)] = 30000;
    v[pixel_index(41, 52, nx)] = 30000;
    v[pixel_index(41, 53, nx)] = 25000;
    if (f % 3 != 2) v[pixel_index(50, 44, nx)] = 20000;
    v[pixel_index(25, 25, nx)] = 50000;
    if (f == 0) {
        v[pixel_index(45, 50, nx)] += 30000;
        v[pixel_index(12, 50, nx)] += 30000;
        v[pixel_index(13, 50, nx)] += 30000;
    }
    return v;
}

using position = std::pair<int, int>;

TEST(HotPixels, OnlyPixelsThatStandOutOnMostFramesAreHot)
{
    std::vector<std::int8_t> mask(static_cast<std::size_t>(nx) * ny, trusted_mark);
    mask[pixel_index(25, 25, nx)] = untrusted_mark;
    for (int y = 1; y <= ny; ++y) mask[pixel_index(gap_x, y, nx)] = untrusted_mark;

    struct stack_case {
        double mu;   // background photons per pixel
        int frames;  // frames read
        std::set<position> hot;
    };
    const std::set<position> all = {{10, 10}, {30, 12}, {50, 44}, {15, 30}, {16, 30}, {40, 52}, {41, 52}, {41, 53}};
    const stack_case cases[] = {
        {0.3, 1, {}},  // on one frame a hot pixel looks like a cosmic-ray hit
        {0.3, 2, all},
        {0.3, 3, all},
        {20.0, 5, all},
        {20.0, 20, all},
        {3000.0, 2, all},
        {3000.0, 12, all},
    };
    for (const stack_case& c : cases) {
        std::vector<std::uint32_t> hits;
        for (int f = 0; f < c.frames; ++f)
            find_standing_out_pixels(stack_frame(f, c.mu, 5u), mask, nx, ny, 0, hits);
        const std::vector<hot_pixel> hot = hot_pixels_of(hits, c.frames);
        std::set<position> found;
        for (const hot_pixel& h : hot) {
            const position p{static_cast<int>(h.index % nx) + 1, static_cast<int>(h.index / nx) + 1};
            found.insert(p);
            const int missed = p == position{50, 44} ? c.frames / 3 : 0;
            EXPECT_EQ(h.frames, c.frames - missed) << p.first << "," << p.second << " mu " << c.mu;
        }
        EXPECT_EQ(found, c.hot) << "mu " << c.mu << ", " << c.frames << " frames";
        for (std::size_t i = 1; i < hot.size(); ++i) EXPECT_LT(hot[i - 1].index, hot[i].index);
    }
}

TEST(HotPixels, HotOnHalfTheFrames)
{
    // Of 10 frames, a pixel that stands out on 5 is hot, on 4 it is not.
    const std::vector<std::int8_t> mask(static_cast<std::size_t>(nx) * ny, trusted_mark);
    for (const auto& [standing, hot] : {std::pair{5, true}, std::pair{4, false}}) {
        std::vector<std::uint32_t> hits;
        for (int f = 0; f < 10; ++f) {
            std::vector<std::int32_t> v = stack_frame(f, 20.0, 9u);
            for (const position& p : {position{10, 10}, position{30, 12}, position{25, 25}, position{15, 30},
                                      position{16, 30}, position{40, 52}, position{41, 52}, position{41, 53}})
                v[pixel_index(p.first, p.second, nx)] = 20;
            v[pixel_index(50, 44, nx)] = f < standing ? 20000 : 20;
            find_standing_out_pixels(v, mask, nx, ny, 0, hits);
        }
        const std::vector<hot_pixel> found = hot_pixels_of(hits, 10);
        EXPECT_EQ(found.size(), hot ? 1u : 0u) << standing << " of 10 frames";
        if (hot && found.size() == 1) {
            EXPECT_EQ(found[0].index, pixel_index(50, 44, nx));
            EXPECT_EQ(found[0].frames, standing);
        }
    }
}

}  // namespace
}  // namespace qem::detector
