// The background-frame sums that INIT hands on to ZARUZO: the frames chosen, the sums formed
// from threads in any order against a direct computation, and the file that carries them,
// which is taken only for the frames it was made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "detector/background_frame_sums.hpp"
#include "detector/ice_rings.hpp"
#include "tests/support/temp_dir.hpp"

using namespace qem::detector;

namespace {

constexpr std::int32_t nx = 7, ny = 5;
constexpr std::size_t npix = static_cast<std::size_t>(nx) * ny;
constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();

// Frame `f` of a range: a smooth background with a spot on some frames, a pixel negative on
// one frame only, and a pixel near the 32-bit limit whose sums saturate.
std::vector<std::int32_t> frame(std::int32_t f)
{
    std::vector<std::int32_t> v(npix);
    for (std::size_t k = 0; k < npix; ++k)
        v[k] = static_cast<std::int32_t>(10 + (k * 7 + static_cast<std::size_t>(f) * 3) % 13);
    if (f == 20) v[12] += 5000;  // a reflection recorded on one frame
    if (f == 23) v[3] = -1;      // a pixel marked on one frame
    v[30] = top / 4;
    return v;
}

}  // namespace

// The frames: up to 15 in three groups and up to 30 pooled, spread over the range, both ends
// included; a short range takes every frame.
TEST(BackgroundFrameSums, FramesSpreadOverTheRange)
{
    const std::map<std::int32_t, int> few = background_sum_frames(4, 9, true);
    ASSERT_EQ(few.size(), 6u);
    std::vector<int> groups;
    for (const auto& [number, g] : few) groups.push_back(g);
    EXPECT_EQ(groups, (std::vector<int>{0, 0, 1, 1, 2, 2}));

    const std::map<std::int32_t, int> many = background_sum_frames(1, 100, true);
    EXPECT_EQ(many.begin()->first, 1);
    EXPECT_EQ(many.rbegin()->first, 100);
    EXPECT_EQ(many.size(), 30u + 15u - 2u);  // the two ends are in both lists
    int in_groups[3] = {0, 0, 0};
    for (const auto& [number, g] : many)
        if (g >= 0) ++in_groups[g];
    EXPECT_EQ(in_groups[0] + in_groups[1] + in_groups[2], 15);
    EXPECT_EQ(background_sum_frames(1, 100, false).size(), 15u);
    EXPECT_TRUE(background_sum_frames(5, 4, true).empty());
}

// Frames taken from four threads in a shuffled order give what a direct computation of the
// median of the three group means and of the pooled sums gives; an unreadable frame counts in
// no sum, and frames outside the chosen ones are ignored.
TEST(BackgroundFrameSums, SumsFromThreadsInAnyOrderAreTheDirectOnes)
{
    const std::int32_t first = 1, last = 40;
    const std::map<std::int32_t, int> chosen = background_sum_frames(first, last, true);
    const std::int32_t unreadable = 27;
    ASSERT_TRUE(chosen.count(unreadable));

    // The direct computation.
    std::vector<std::int64_t> group_sum[3], pooled(npix, 0);
    for (auto& s : group_sum) s.assign(npix, 0);
    std::vector<char> bad(npix, 0);
    int frames_in[3] = {0, 0, 0}, pooled_frames = 0;
    for (const auto& [number, g] : chosen) {
        if (number == unreadable) continue;
        const std::vector<std::int32_t> v = frame(number);
        for (std::size_t k = 0; k < npix; ++k) {
            if (v[k] < 0) bad[k] = 1;
            if (g >= 0) group_sum[g][k] += std::max(v[k], 0);
            pooled[k] += std::max(v[k], 0);
        }
        if (g >= 0) ++frames_in[g];
        ++pooled_frames;
    }

    background_frame_sums sums(first, last, true, nx, ny);
    std::vector<std::int32_t> order;
    for (std::int32_t f = first; f <= last; ++f) order.push_back(f);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < order.size(); i += 4) {
                const std::vector<std::int32_t> v = frame(order[i]);
                sums.take(order[i], order[i] == unreadable ? std::span<const std::int32_t>() : v);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(sums.not_taken().empty());
    const background_sums r = sums.finish();

    ASSERT_EQ(r.background.size(), npix);
    ASSERT_EQ(r.pooled.sum.size(), npix);
    EXPECT_EQ(r.pooled.frames, pooled_frames);
    for (std::size_t k = 0; k < npix; ++k) {
        if (bad[k]) {
            EXPECT_EQ(r.background[k], -3) << k;
            EXPECT_EQ(r.pooled.sum[k], -3) << k;
            continue;
        }
        double mean[3];
        for (int g = 0; g < 3; ++g)
            mean[g] = static_cast<double>(std::min<std::int64_t>(group_sum[g][k], top)) / frames_in[g];
        std::sort(mean, mean + 3);
        EXPECT_EQ(r.background[k], static_cast<std::int32_t>(std::min(std::round(1000.0 * mean[1]), 2147483647.0)))
            << k;
        EXPECT_EQ(r.pooled.sum[k], std::min<std::int64_t>(pooled[k], top)) << k;
    }
    EXPECT_EQ(r.pooled.sum[30], top);    // saturated
    EXPECT_LT(r.background[12], 20000);  // the spot of a few frames is not in the median
}

// Frames that were not taken are named, and a range of which no frame is read gives no
// background.
TEST(BackgroundFrameSums, FramesNotTakenAndNothingRead)
{
    background_frame_sums sums(1, 3, true, nx, ny);
    const std::vector<std::int32_t> v = frame(2);
    sums.take(2, v);
    sums.take(9, v);
    EXPECT_EQ(sums.not_taken(), (std::vector<std::int32_t>{1, 3}));

    background_frame_sums none(1, 3, true, nx, ny);
    for (std::int32_t f = 1; f <= 3; ++f) none.take(f, {});
    const background_sums r = none.finish();
    EXPECT_TRUE(r.background.empty());
    EXPECT_EQ(r.pooled.frames, 0);
}

// The file gives back the sums exactly for the key it was written with, and nothing for
// another template, range or size, a cut or missing file; the table's untrusted pixels are
// marked afterwards in both sums.
TEST(BackgroundFrameSums, FileIsTakenOnlyForItsOwnFrames)
{
    qem::testing::temp_dir dir(true);
    background_frame_sums sums(1, 20, true, nx, ny);
    for (std::int32_t f = 1; f <= 20; ++f) sums.take(f, frame(f));
    const background_sums written = sums.finish();
    const background_sums_key key{"frame_?????.cbf CBF       ", 1, 20, nx, ny};
    ASSERT_TRUE(write_background_sums("SUMS.bin", key, written));

    background_sums read;
    ASSERT_TRUE(read_background_sums("SUMS.bin", key, read));
    EXPECT_EQ(read.background, written.background);
    EXPECT_EQ(read.pooled.sum, written.pooled.sum);
    EXPECT_EQ(read.pooled.frames, written.pooled.frames);

    struct other_key {
        const char* what;
        background_sums_key key;
        bool fits;
    };
    const other_key others[] = {
        {"template without its format", {"frame_?????.cbf", 1, 20, nx, ny}, true},
        {"template", {"other_?????.cbf CBF", 1, 20, nx, ny}, false},
        {"template without a format", {"other_?????.cbf", 1, 20, nx, ny}, false},
        {"format", {"frame_?????.cbf SMV", 1, 20, nx, ny}, false},
        {"first frame", {key.name_template, 2, 20, nx, ny}, false},
        {"last frame", {key.name_template, 1, 21, nx, ny}, false},
        {"size", {key.name_template, 1, 20, ny, nx}, false},
    };
    for (const other_key& o : others) {
        background_sums s;
        EXPECT_EQ(read_background_sums("SUMS.bin", o.key, s), o.fits) << o.what;
        EXPECT_EQ(s.background.empty(), !o.fits) << o.what;
    }
    std::filesystem::resize_file("SUMS.bin", std::filesystem::file_size("SUMS.bin") - 4);
    EXPECT_FALSE(read_background_sums("SUMS.bin", key, read));
    std::ofstream("SUMS.bin", std::ios::app) << "abcdefgh";
    EXPECT_FALSE(read_background_sums("SUMS.bin", key, read));  // data beyond the sums

    // Sums without a background leave no file, not even an older one.
    ASSERT_TRUE(write_background_sums("SUMS.bin", key, background_sums{}));
    EXPECT_FALSE(std::filesystem::exists("SUMS.bin"));
    EXPECT_FALSE(read_background_sums("SUMS.bin", key, read));

    std::vector<std::int32_t> table(npix, 0);
    table[5] = -3;
    background_sums marked = written;
    mark_untrusted_in_sums(table, marked);
    for (std::size_t k = 0; k < npix; ++k) {
        EXPECT_EQ(marked.background[k], k == 5 ? -3 : written.background[k]) << k;
        EXPECT_EQ(marked.pooled.sum[k], k == 5 ? -3 : written.pooled.sum[k]) << k;
    }
}
