// Bands of rows whose background sits apart (module offsets not taken off) in a small ABS
// image, against the slow changes, thin shade and module gaps of right data; and the largest
// region that the trust test removes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "detector/module_offsets.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/threads.hpp"

using namespace qem::detector;

namespace {

constexpr std::int32_t n = 256;

// A right ABS image: 10000 with a slow slope of 20 % across the columns and 10 % along the rows,
// 2 % noise, a shaded strip four columns wide at 30 %, and a module gap (-3) across rows
// 128 .. 131 with the rows beside it 10 % low.
std::vector<std::int32_t> right_image()
{
    std::mt19937 rng(5);
    std::normal_distribution<double> gauss(0.0, 0.02);
    std::vector<std::int32_t> a(static_cast<std::size_t>(n * n));
    for (std::int32_t y = 1; y <= n; ++y)
        for (std::int32_t x = 1; x <= n; ++x) {
            double v = (0.9 + 0.2 * x / n) * (0.95 + 0.1 * y / n) * (1.0 + gauss(rng));
            if (x >= 100 && x < 104) v *= 0.3;
            if (y == 127 || y == 132) v *= 0.9;
            a[static_cast<std::size_t>((y - 1) * n + (x - 1))] = y >= 128 && y <= 131 ? -3 : static_cast<std::int32_t>(10000 * v);
        }
    return a;
}

// What `write` reports, on standard output.
template <typename F>
std::string reported(F write)
{
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    {
        qem::toolkit::report_sink report;
        write(report);
    }
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace

// Right data name no band; rows 1 .. 64 at half the background and 193 .. 256 at 1.5 times it
// are named, the lower one as wholly untrusted where the trust test removed it.
TEST(ModuleOffsets, BandsApartAreNamedAndRightDataIsSilent)
{
    const std::vector<std::int32_t> right = right_image();
    std::vector<std::uint8_t> none(right.size(), 0);
    EXPECT_TRUE(find_offset_bands(right, none, n, n).empty());

    std::vector<std::int32_t> offset = right;
    std::vector<std::uint8_t> removed(right.size(), 0);
    for (std::int32_t y = 1; y <= n; ++y)
        for (std::int32_t x = 1; x <= n; ++x) {
            const std::size_t i = static_cast<std::size_t>((y - 1) * n + (x - 1));
            if (offset[i] < 0) continue;
            if (y <= 64) {
                offset[i] /= 2;
                removed[i] = 1;
            }
            if (y > 192) offset[i] = offset[i] * 3 / 2;
        }
    const std::vector<offset_band> bands = find_offset_bands(offset, removed, n, n);
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_TRUE(bands[0].rows);
    EXPECT_NEAR(bands[0].first, 1, 1);
    EXPECT_NEAR(bands[0].last, 64, 2);
    EXPECT_NEAR(bands[0].level / bands[0].reference, 0.5, 0.06);
    EXPECT_FLOAT_EQ(bands[0].untrusted, 1.0f);
    EXPECT_NEAR(bands[1].first, 193, 2);
    EXPECT_NEAR(bands[1].last, 256, 1);
    EXPECT_NEAR(bands[1].level / bands[1].reference, 1.5, 0.15);
    EXPECT_FLOAT_EQ(bands[1].untrusted, 0.0f);

    const std::string out = reported([&bands](qem::toolkit::report_sink& r) { report_offset_bands(r, bands); });
    EXPECT_NE(out.find(" !!! WARNING !!! A DETECTOR MODULE'S BACKGROUND SITS FAR FROM THE OTHERS'"), std::string::npos)
        << out;
    EXPECT_NE(out.find("DARK_CURRENT_IMAGE="), std::string::npos) << out;
}

// Bands of columns (after the rows, which have none), on an image whose width is no whole number
// of the blocks in which the columns are gathered: the same bands for 1, 2, 3 and 8 threads.
TEST(ModuleOffsets, AnyThreadCountFindsTheSameBands)
{
    const std::int32_t nx = 250, ny = 200;
    const std::vector<std::int32_t> right = right_image();
    std::vector<std::int32_t> offset(static_cast<std::size_t>(nx * ny));
    std::vector<std::uint8_t> removed(offset.size(), 0);
    for (std::int32_t y = 1; y <= ny; ++y)
        for (std::int32_t x = 1; x <= nx; ++x) {
            const std::size_t i = static_cast<std::size_t>((y - 1) * nx + (x - 1));
            std::int32_t v = right[static_cast<std::size_t>((y - 1) * n + (x - 1))];
            if (v >= 0 && x > 180) v = v * 3 / 5;
            removed[i] = v >= 0 && x > 180 ? 1 : 0;
            offset[i] = v;
        }
    const auto bands = [&](int threads) {
        qem::threads::thread_count_scope scope(threads);
        std::vector<std::tuple<bool, std::int32_t, std::int32_t, float, float, float>> b;
        for (const offset_band& o : find_offset_bands(offset, removed, nx, ny))
            b.emplace_back(o.rows, o.first, o.last, o.level, o.reference, o.untrusted);
        return b;
    };
    const auto one = bands(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(std::get<0>(one[0]));
    EXPECT_NEAR(std::get<1>(one[0]), 181, 2);
    EXPECT_EQ(std::get<2>(one[0]), nx);
    for (int threads : {2, 3, 8}) EXPECT_EQ(bands(threads), one) << threads << " threads";
}

// The largest 4-connected region removed, its box, and the warning only above 5 % of the pixels
// judged: a band of 64 rows is named, a shade of 20 x 20 pixels and two pixels touching at a
// corner are not.
TEST(ModuleOffsets, LargeRemovedRegionIsNamed)
{
    std::vector<std::uint8_t> removed(static_cast<std::size_t>(n * n), 0);
    const auto set = [&removed](std::int32_t x, std::int32_t y) { removed[static_cast<std::size_t>((y - 1) * n + (x - 1))] = 1; };
    for (std::int32_t y = 50; y < 70; ++y)
        for (std::int32_t x = 30; x < 50; ++x) set(x, y);
    set(200, 200);
    set(201, 201);
    removed_region r = largest_removed_region(removed, n, n);
    EXPECT_EQ(r.pixels, 400);
    EXPECT_EQ(r.x1, 30);
    EXPECT_EQ(r.x2, 49);
    EXPECT_EQ(r.y1, 50);
    EXPECT_EQ(r.y2, 69);
    EXPECT_EQ(reported([&r](qem::toolkit::report_sink& s) { report_large_removed_region(s, r, n * n); }), "");

    for (std::int32_t y = 1; y <= 64; ++y)
        for (std::int32_t x = 1; x <= n; ++x) set(x, y);
    r = largest_removed_region(removed, n, n);
    EXPECT_EQ(r.pixels, 64 * n + 5 * 20);  // the shade joins the band, rows 65 .. 69 beyond it
    const std::string out = reported([&r](qem::toolkit::report_sink& s) { report_large_removed_region(s, r, n * n); });
    EXPECT_NE(out.find(" !!! WARNING !!! VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS= REMOVES A LARGE CONNECTED REGION"),
              std::string::npos)
        << out;
}
