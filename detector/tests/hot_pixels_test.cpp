// Hot pixels on small synthetic stacks of background frames: pixels that read far above all
// their neighbours on most frames are found, single or in clusters of two and three, bright
// spots that stay for every frame, narrow ones included, and cosmic-ray hits on one frame are
// not, at low and high background and for any number of frames.
#include "detector/hot_pixels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

// The search pixel by pixel as the hot pixels are defined, without the first, cheap tests: a
// trusted pixel of the inner rows and columns, at least minimum_valid, whose excess over the
// highest of its valid neighbours (at least minimum_neighbours of them) is more than
// spread_factor times their spread and noise_factor times sqrt(highest + 1) stands out; a pixel
// that does not is the highest pixel of a cluster when the cluster grown from it by the highest
// valid neighbour passes the same test with its lowest pixel against the valid pixels around it.
std::vector<std::uint32_t> standing_out_by_definition(const std::vector<std::int32_t>& frame,
                                                      const std::vector<std::int8_t>& mask, int w, int h,
                                                      std::int32_t minimum_valid)
{
    const auto value = [&](int x, int y) -> std::int64_t {
        return x < 0 || x >= w || y < 0 || y >= h ? std::numeric_limits<std::int64_t>::min()
                                                  : frame[static_cast<std::size_t>(y * w + x)];
    };
    // Highest, lowest and count of the valid pixels around `members`.
    const auto ring = [&](const std::vector<position>& members, std::int64_t& high, std::int64_t& low) {
        int valid = 0;
        for (const position& c : members)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const position q{c.first + dx, c.second + dy};
                    const std::int64_t u = value(q.first, q.second);
                    if (u < minimum_valid || std::find(members.begin(), members.end(), q) != members.end()) continue;
                    high = valid == 0 ? u : std::max(high, u);
                    low = valid == 0 ? u : std::min(low, u);
                    ++valid;
                }
        return valid;
    };
    const auto passes = [&](std::int64_t lowest_inside, std::int64_t high, std::int64_t low) {
        const double excess = double(lowest_inside) - double(high), spread = double(high) - double(low);
        return excess > spread_factor * spread && excess > noise_factor * std::sqrt(std::max(double(high), 0.0) + 1.0);
    };
    std::set<std::uint32_t> hits;
    for (int y = 1; y + 1 < h; ++y)
        for (int x = 1; x + 1 < w; ++x) {
            const std::int64_t v = value(x, y);
            if (v < minimum_valid) continue;
            std::vector<position> members = {{x, y}};
            std::int64_t high = 0, low = 0;
            if (ring(members, high, low) >= minimum_neighbours && passes(v, high, low)) {
                if (mask[static_cast<std::size_t>(y * w + x)] == trusted_mark) hits.insert(std::uint32_t(y * w + x));
                continue;
            }
            while (members.size() < 3) {
                // The highest valid neighbour of the cluster joins it, the first of equal ones.
                std::int64_t best = std::numeric_limits<std::int64_t>::min();
                position next{};
                for (const position& c : members)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const position q{c.first + dx, c.second + dy};
                            const std::int64_t u = value(q.first, q.second);
                            if (u < minimum_valid || u <= best ||
                                std::find(members.begin(), members.end(), q) != members.end())
                                continue;
                            best = u;
                            next = q;
                        }
                if (best == std::numeric_limits<std::int64_t>::min()) break;
                members.push_back(next);
                std::int64_t lowest = v;
                for (const position& c : members) lowest = std::min(lowest, value(c.first, c.second));
                if (ring(members, high, low) < minimum_neighbours) break;
                if (!passes(lowest, high, low)) continue;
                // Found once, from its highest pixel (the first in the frame among equal ones).
                bool top = true;
                for (std::size_t k = 1; k < members.size(); ++k) {
                    const std::int64_t u = value(members[k].first, members[k].second);
                    top = top && (u < v || (u == v && members[k].second * w + members[k].first > y * w + x));
                }
                if (top)
                    for (const position& c : members)
                        if (mask[static_cast<std::size_t>(c.second * w + c.first)] == trusted_mark)
                            hits.insert(std::uint32_t(c.second * w + c.first));
                break;
            }
        }
    return {hits.begin(), hits.end()};
}

TEST(HotPixels, SearchFindsWhatTheDefinitionFindsPixelByPixel)
{
    // Random frames at backgrounds from a fraction of a photon to near the 32-bit limit, with
    // pixels and clusters of two and three planted anywhere (the outermost and the last inner
    // rows and columns included) at excesses about the thresholds of the test, pixels below the
    // minimum valid value and untrusted ones.
    constexpr int w = 37, h = 29;
    std::mt19937 rng(2024);
    std::size_t found = 0;
    for (const double mu : {0.4, 30.0, 5.0e4, 4.0e8, 2.0e9}) {
        for (int f = 0; f < 60; ++f) {
            std::vector<std::int32_t> frame(static_cast<std::size_t>(w * h));
            std::poisson_distribution<std::int64_t> poisson(mu);
            std::normal_distribution<double> normal(mu, std::sqrt(mu));
            for (std::int32_t& v : frame)
                v = static_cast<std::int32_t>(mu < 1e5 ? poisson(rng) : std::max(0.0, std::round(normal(rng))));
            std::vector<std::int8_t> mask(frame.size(), trusted_mark);
            std::uniform_int_distribution<int> px(0, w - 1), py(0, h - 1), kind(0, 11), step(0, 2);
            std::uniform_real_distribution<double> near(0.8, 1.25), share(0.05, 1.0);
            for (int k = 0; k < 25; ++k) {
                // Most plants on the last inner columns and rows, where an off-by-one would bite.
                int x = px(rng), y = py(rng);
                if (k % 3 == 0) x = w - 2 - (k % 2);
                if (k % 4 == 0) y = h - 2 - (k % 2);
                const std::size_t i = static_cast<std::size_t>(y * w + x);
                const double level = mu + 3 * std::sqrt(mu);
                const double threshold = noise_factor * std::sqrt(level + 1) + 30 * std::sqrt(mu);
                const auto planted = [&](double excess) {
                    return static_cast<std::int32_t>(std::min(2.1e9, std::round(level + excess)));
                };
                switch (kind(rng)) {
                case 0: frame[i] = -1; break;
                case 1:
                    frame[i] = -2;
                    mask[i] = untrusted_mark;
                    break;
                case 2: mask[i] = untrusted_mark; [[fallthrough]];
                case 3:
                case 4: frame[i] = planted(near(rng) * threshold); break;
                case 5: frame[i] = planted(1e3 * threshold); break;
                case 10:
                case 11: {
                    // Flat neighbours and the smallest excesses about the noise threshold, where
                    // the rounding of the first test in single precision matters most.
                    if (x < 1 || x > w - 2 || y < 1 || y > h - 2) break;
                    const std::int32_t flat = planted(std::sqrt(mu) * share(rng));
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) frame[static_cast<std::size_t>((y + dy) * w + x + dx)] = flat;
                    frame[i] =
                        static_cast<std::int32_t>(flat + std::floor(noise_factor * std::sqrt(flat + 1.0)) + step(rng));
                    break;
                }
                default: {
                    // A cluster of two or three pixels, of unequal or equal values.
                    const double top = near(rng) * threshold * (kind(rng) < 5 ? 1.0 : 10.0);
                    frame[i] = planted(top);
                    const int size = 2 + kind(rng) % 2;
                    const int dx[] = {1, 0, 1}, dy[] = {0, 1, 1};
                    for (int j = 0; j + 1 < size; ++j) {
                        const int cx = x + dx[j], cy = y + dy[j];
                        if (cx >= w || cy >= h) continue;
                        frame[static_cast<std::size_t>(cy * w + cx)] =
                            kind(rng) < 4 ? frame[i] : planted(std::max(threshold, share(rng) * top));
                    }
                }
                }
            }
            for (const std::int32_t minimum_valid : {0, 1}) {
                std::vector<std::uint32_t> hits;
                find_standing_out_pixels(frame, mask, w, h, minimum_valid, hits);
                const std::vector<std::uint32_t> expected =
                    standing_out_by_definition(frame, mask, w, h, minimum_valid);
                ASSERT_EQ(hits, expected) << "mu " << mu << " frame " << f << " minimum " << minimum_valid;
                found += expected.size();
            }
        }
    }
    EXPECT_GT(found, 1000u);  // the frames hold many pixels to find
}

}  // namespace
}  // namespace qem::detector
