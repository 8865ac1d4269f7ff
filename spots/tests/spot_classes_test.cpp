// Classes of pixels in key order from their sorted lists: the same classes and spots as the
// pixel table, whatever the runs of frames they are labelled in and the threads; spots that
// cross the border of two runs are one spot.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "spots/spot_assembly.hpp"
#include "spots/spot_classes.hpp"
#include "toolkit/hashing.hpp"

using namespace qem::spots;

namespace {

struct frame_of_pixels {
    std::int32_t frame;
    std::vector<qem::formats::strong_pixel_record> pixels;  // increasing index
};

used_pixels lists_of(const std::vector<frame_of_pixels>& frames)
{
    used_pixels u;
    for (const frame_of_pixels& f : frames) {
        if (f.pixels.empty()) continue;
        for (const qem::formats::strong_pixel_record& p : f.pixels) {
            u.index.push_back(p.index);
            u.value.push_back(p.value);
        }
        u.frame.push_back(f.frame);
        u.start.push_back(u.size());
    }
    return u;
}

// What the pixel table makes of the same pixels: class count, spots, and the root key of
// every pixel in key order.
struct table_result {
    std::int64_t classes = 0;
    std::vector<measured_spot> spots;
    std::vector<std::int64_t> roots;
};

table_result through_table(const std::vector<frame_of_pixels>& frames, std::int32_t nx, std::int32_t ny,
                           const std::vector<qem::pixels::segment_window>& segments, std::int32_t minimum, float offset)
{
    std::int32_t count = 0;
    for (const auto& f : frames) count += static_cast<std::int32_t>(f.pixels.size());
    pixel_collector c(nx, ny, segments, 1, qem::toolkit::prime(2 * count + 1));
    for (const auto& f : frames) EXPECT_EQ(c.add(f.frame, f.pixels), 0);
    table_result r;
    r.classes = c.table().resolve_classes();
    EXPECT_TRUE(measure_table_classes(c.table(), nx, ny, minimum, offset, r.spots));
    const std::int64_t frame_pixels = static_cast<std::int64_t>(nx) * ny;
    for (const auto& f : frames)
        for (const auto& p : f.pixels) {
            const std::int32_t rec = c.table().find(pixel_key(f.frame, p.index, frame_pixels));
            EXPECT_GE(rec, 0);
            r.roots.push_back(c.table().parents()[static_cast<std::size_t>(rec)]);
        }
    return r;
}

void expect_same_spots(const std::vector<measured_spot>& a, const std::vector<measured_spot>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The same sums in the same order: equal to the bit.
        EXPECT_EQ(a[i].x, b[i].x) << i;
        EXPECT_EQ(a[i].y, b[i].y) << i;
        EXPECT_EQ(a[i].frame, b[i].frame) << i;
        EXPECT_EQ(a[i].intensity, b[i].intensity) << i;
    }
}

// Frames of blobs that reach over several frames, on a detector of overlapping segments with
// a gap, with frames missing now and then so that some blobs break apart.
std::vector<frame_of_pixels> random_frames(std::int32_t nx, std::int32_t ny, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<frame_of_pixels> frames;
    struct blob {
        std::int32_t x, y, r, first, last;
    };
    std::vector<blob> blobs;
    std::uniform_int_distribution<int> px(1, nx), py(1, ny), radius(0, 3), start(0, 30), length(0, 5);
    for (int b = 0; b < 150; ++b) {
        const int f = start(rng);
        blobs.push_back({px(rng), py(rng), radius(rng), f, f + length(rng)});
    }
    std::uniform_int_distribution<int> keep(0, 9), value(2, 127);
    for (std::int32_t f = 0; f <= 36; ++f) {
        if (f % 11 == 7) continue;  // a frame not scanned
        std::vector<std::int16_t> v(static_cast<std::size_t>(nx) * ny, 0);
        for (const blob& b : blobs) {
            if (f < b.first || f > b.last) continue;
            for (int y = b.y - b.r; y <= b.y + b.r; ++y)
                for (int x = b.x - b.r; x <= b.x + b.r; ++x)
                    if (x >= 1 && x <= nx && y >= 1 && y <= ny && keep(rng) < 8)
                        v[static_cast<std::size_t>(y - 1) * nx + (x - 1)] = static_cast<std::int16_t>(value(rng));
        }
        frame_of_pixels fp{f, {}};
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] > 0) fp.pixels.push_back({static_cast<std::int32_t>(i + 1), v[i]});
        frames.push_back(fp);
    }
    return frames;
}

TEST(SpotClasses, SameClassesAndSpotsAsThePixelTableInAnyRuns)
{
    const std::int32_t nx = 37, ny = 29;
    const std::vector<qem::pixels::segment_window> segments = {{1, 20, 1, 14}, {18, 37, 1, 14}, {1, 37, 17, 29}};
    for (unsigned seed : {1u, 2u, 3u}) {
        const std::vector<frame_of_pixels> frames = random_frames(nx, ny, seed);
        const table_result want = through_table(frames, nx, ny, segments, 3, 2.0f);
        ASSERT_GT(want.classes, 100);
        const used_pixels lists = lists_of(frames);
        const segment_rows rows(nx, ny, segments);
        for (std::int32_t runs : {1, 2, 3, 7, 40}) {
            for (std::int32_t threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << " runs " << runs << " threads " << threads);
                std::vector<std::int32_t> root;
                EXPECT_EQ(label_classes(lists, nx, rows, runs, threads, root), want.classes);
                ASSERT_EQ(root.size(), want.roots.size());
                // Root positions name the same pixels as the table's root keys.
                std::vector<std::int64_t> keys;
                for (std::size_t k = 0; k < lists.frames(); ++k)
                    for (std::int64_t p = lists.start[k]; p < lists.start[k + 1]; ++p)
                        keys.push_back(pixel_key(lists.frame[k], lists.index[static_cast<std::size_t>(p)],
                                                 static_cast<std::int64_t>(nx) * ny));
                for (std::size_t p = 0; p < root.size(); ++p)
                    ASSERT_EQ(keys[static_cast<std::size_t>(root[p])], want.roots[p]) << p;
                std::vector<measured_spot> spots;
                measure_classes(lists, root, nx, 3, 2.0f, spots);
                sort_by_intensity(spots);
                expect_same_spots(spots, want.spots);
            }
        }
    }
}

TEST(SpotClasses, SpotAcrossTheBorderOfTwoRunsIsOneSpot)
{
    // One pixel per frame, the same pixel on frames 1 to 6 and another on frames 8 and 9
    // (frame 7 missing): with one run per frame every union is made at a border.
    const std::int32_t nx = 5, ny = 4;
    std::vector<frame_of_pixels> frames;
    for (std::int32_t f = 1; f <= 6; ++f) frames.push_back({f, {{7, static_cast<std::int16_t>(10 * f)}}});
    for (std::int32_t f = 8; f <= 9; ++f) frames.push_back({f, {{7, 10}, {8, 10}}});
    const used_pixels lists = lists_of(frames);
    const segment_rows rows(nx, ny, std::vector<qem::pixels::segment_window>{{1, nx, 1, ny}});
    for (std::int32_t runs : {1, 2, 8}) {
        std::vector<std::int32_t> root;
        EXPECT_EQ(label_classes(lists, nx, rows, runs, 2, root), 2) << runs;
        EXPECT_EQ(root, (std::vector<std::int32_t>{0, 0, 0, 0, 0, 0, 6, 6, 6, 6})) << runs;
        std::vector<measured_spot> spots;
        measure_classes(lists, root, nx, 1, 3.0f, spots);
        ASSERT_EQ(spots.size(), 2u);
        EXPECT_FLOAT_EQ(spots[0].intensity, 210.0f);
        EXPECT_FLOAT_EQ(spots[0].frame, (10 * 1 + 20 * 2 + 30 * 3 + 40 * 4 + 50 * 5 + 60 * 6) / 210.0f);
        EXPECT_FLOAT_EQ(spots[1].x, 2.5f);
    }
}

TEST(SpotClasses, SegmentRowsAreTheSegmentMap)
{
    const std::int32_t nx = 12, ny = 9;
    const std::vector<qem::pixels::segment_window> segments = {
        {1, 6, 1, 4}, {5, 12, 1, 4}, {0, 20, 6, 9}, {3, 4, 8, 12}};
    const std::vector<std::int16_t> map = segment_map(nx, ny, segments);
    const segment_rows rows(nx, ny, segments);
    for (std::int32_t y = 0; y < ny; ++y)
        for (std::int32_t x = 0; x < nx; ++x)
            EXPECT_EQ(rows.row(y)[x], map[static_cast<std::size_t>(y) * nx + x]) << x << " " << y;
}

}  // namespace
