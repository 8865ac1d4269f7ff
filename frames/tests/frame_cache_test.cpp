// The frame cache: slot mapping, hits and misses, opening rules, shrinking when memory runs
// short, and many threads storing and fetching at once.
#include "frames/frame_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace qem::frames {
namespace {

constexpr std::int32_t nxny = 64;

// The pixels of frame f: every pixel tells the frame and its own position.
std::vector<std::int32_t> frame_of(std::int32_t f, std::int32_t n = nxny)
{
    std::vector<std::int32_t> v(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = f * 100000 + i;
    return v;
}

bool hit(frame_cache& cache, std::int32_t f)
{
    std::vector<std::int32_t> out(nxny, -1);
    const std::int32_t s = get_cache(cache, f, out);
    if (s == 0) {
        EXPECT_EQ(out, frame_of(f)) << "frame " << f;
    }
    return s == 0;
}

TEST(FrameCache, DirectMappedSlots)
{
    frame_cache cache;
    open_cache(cache, nxny, 4);
    ASSERT_TRUE(cache.is_open());
    EXPECT_EQ(cache.slot_count(), 4);
    EXPECT_FALSE(hit(cache, 1)) << "every slot starts empty";
    put_cache(cache, 1, frame_of(1));
    EXPECT_TRUE(hit(cache, 1));
    put_cache(cache, 5, frame_of(5));  // same slot as frame 1
    EXPECT_FALSE(hit(cache, 1));
    EXPECT_TRUE(hit(cache, 5));
    put_cache(cache, 2, frame_of(2));
    EXPECT_TRUE(hit(cache, 5));
    EXPECT_TRUE(hit(cache, 2));
    // Frame 0 goes to the last slot, with frame 4.
    put_cache(cache, 4, frame_of(4));
    put_cache(cache, 0, frame_of(0));
    EXPECT_FALSE(hit(cache, 4));
    EXPECT_TRUE(hit(cache, 0));
    EXPECT_TRUE(hit(cache, 5));
    // The empty mark is never taken for a frame.
    EXPECT_FALSE(hit(cache, frame_cache::empty_slot));
}

TEST(FrameCache, StoringAFrameAgainKeepsTheFirstCopy)
{
    frame_cache cache;
    open_cache(cache, nxny, 3);
    put_cache(cache, 7, frame_of(7));
    put_cache(cache, 7, frame_of(99));  // the same frame number: not copied again
    std::vector<std::int32_t> out(nxny);
    ASSERT_EQ(get_cache(cache, 7, out), 0);
    EXPECT_EQ(out, frame_of(7));
}

TEST(FrameCache, MaskedFetchMarksUnusedPixelsAndLeavesTheSlotAlone)
{
    frame_cache cache;
    open_cache(cache, nxny, 2);
    std::vector<std::int32_t> pixels = frame_of(3);
    pixels[5] = -1;    // a gap pixel of the frame: below the minimum
    pixels[6] = 250;   // a weak pixel, not below the minimum
    pixels[7] = 249;   // below it
    put_cache(cache, 3, pixels);
    std::vector<std::int32_t> trusted(nxny, 0);
    trusted[9] = -3;
    trusted[10] = -2;  // only -3 means untrusted

    std::vector<std::int32_t> out(nxny, 7);
    ASSERT_EQ(get_cache_masked(cache, 3, out, trusted, 250), 0);
    std::vector<std::int32_t> expected = pixels;
    expected[5] = expected[7] = expected[9] = -3;
    EXPECT_EQ(out, expected);
    // The slot keeps the frame as it was read.
    ASSERT_EQ(get_cache(cache, 3, out), 0);
    EXPECT_EQ(out, pixels);

    // Misses: another frame, a short mask, a short image.
    EXPECT_EQ(get_cache_masked(cache, 5, out, trusted, 250), 1);
    EXPECT_EQ(get_cache_masked(cache, 3, out, std::span(trusted).first(nxny - 1), 250), 1);
    EXPECT_EQ(get_cache_masked(cache, 3, std::span(out).first(nxny - 1), trusted, 250), 1);
}

TEST(FrameCache, EveryValueComesBackWhateverItsWidth)
{
    // Mostly values of 16 bits, a few beyond them (fewer than one in sixteen), at the edges of
    // the narrow range; then a frame with many wide values, held in 32 bits.
    constexpr std::int32_t n = 4096;
    std::vector<std::int32_t> narrow_frame(n);
    for (std::int32_t i = 0; i < n; ++i) narrow_frame[static_cast<std::size_t>(i)] = (i * 37) % 65535 - 64;
    const std::int32_t edges[] = {-64, -65, 65470, 65471, 65535, -3, -1, INT32_MIN, INT32_MAX, 1048500, -2000000};
    for (std::size_t e = 0; e < std::size(edges); ++e) narrow_frame[100 * e + 1] = edges[e];
    std::vector<std::int32_t> wide_frame(n);
    for (std::int32_t i = 0; i < n; ++i) wide_frame[static_cast<std::size_t>(i)] = i % 3 ? i : 100000 + i;

    frame_cache cache;
    open_cache(cache, n, 2);
    put_cache(cache, 1, narrow_frame);
    put_cache(cache, 2, wide_frame);
    std::vector<std::int32_t> out(n);
    ASSERT_EQ(get_cache(cache, 1, out), 0);
    EXPECT_EQ(out, narrow_frame);
    ASSERT_EQ(get_cache(cache, 2, out), 0);
    EXPECT_EQ(out, wide_frame);

    // The masked copy marks by the true values, also those of the listed pixels.
    const std::vector<std::int32_t> trusted(n, 0);
    for (const std::vector<std::int32_t>* f : {&narrow_frame, &wide_frame}) {
        std::vector<std::int32_t> expected = *f;
        for (std::int32_t& v : expected)
            if (v < 0) v = -3;
        ASSERT_EQ(get_cache_masked(cache, f == &narrow_frame ? 1 : 2, out, trusted, 0), 0);
        EXPECT_EQ(out, expected);
    }

    // A slot that held a wide frame takes a narrow one again.
    put_cache(cache, 4, narrow_frame);
    ASSERT_EQ(get_cache(cache, 4, out), 0);
    EXPECT_EQ(out, narrow_frame);
}

TEST(FrameCache, OpeningRules)
{
    struct c { std::int32_t nxny, requested; bool open; };
    const c cases[] = {{nxny, 1, false}, {nxny, 0, false}, {0, 10, false}, {-5, 10, false}, {nxny, 2, true}};
    for (const c& k : cases) {
        frame_cache cache;
        open_cache(cache, k.nxny, k.requested);
        EXPECT_EQ(cache.is_open(), k.open) << k.nxny << " " << k.requested;
        put_cache(cache, 1, frame_of(1));
        EXPECT_EQ(hit(cache, 1), k.open);
    }
    // A second open changes nothing; after a close gets miss, puts do nothing, and it can reopen.
    frame_cache cache;
    open_cache(cache, nxny, 4);
    put_cache(cache, 3, frame_of(3));
    open_cache(cache, nxny, 8);
    EXPECT_EQ(cache.slot_count(), 4);
    EXPECT_TRUE(hit(cache, 3));
    close_cache(cache);
    EXPECT_FALSE(cache.is_open());
    EXPECT_FALSE(hit(cache, 3));
    put_cache(cache, 3, frame_of(3));
    EXPECT_FALSE(hit(cache, 3));
    close_cache(cache);  // closing twice is harmless
    open_cache(cache, nxny, 8);
    EXPECT_EQ(cache.slot_count(), 8);
    EXPECT_FALSE(hit(cache, 3)) << "a reopened cache starts empty";
    put_cache(cache, 3, frame_of(3));
    EXPECT_TRUE(hit(cache, 3));
    // Images smaller than a frame are neither filled nor stored.
    std::vector<std::int32_t> small(nxny - 1);
    EXPECT_EQ(get_cache(cache, 3, small), 1);
    put_cache(cache, 4, small);
    EXPECT_FALSE(hit(cache, 4));
}

TEST(FrameCache, ShortMemoryKeepsHalfOfTheSlotsObtained)
{
    const std::size_t per_slot = [] {
        // One slot's cost: find the smallest budget that gives the full count of two.
        frame_cache probe;
        std::size_t b = 1;
        for (;; ++b) {
            open_cache(probe, nxny, 2, 2 * b);
            if (probe.slot_count() == 2) break;
            close_cache(probe);
        }
        return b;
    }();
    ASSERT_GE(per_slot, nxny * sizeof(std::int32_t));
    struct c { std::int32_t fitting; std::int32_t kept; };  // slot fitting + 1 fails
    const c cases[] = {{8, 4}, {3, 2}, {1, 1}, {0, 0}, {20, 10}};
    for (const c& k : cases) {
        frame_cache cache;
        open_cache(cache, nxny, 20 + 1, per_slot * static_cast<std::size_t>(k.fitting + 1) - 1);
        EXPECT_TRUE(cache.is_open());
        EXPECT_EQ(cache.slot_count(), k.kept) << "fitting " << k.fitting;
        put_cache(cache, 1, frame_of(1));
        EXPECT_EQ(hit(cache, 1), k.kept > 0);
    }
}

TEST(FrameCache, ManyThreadsStoreAndFetch)
{
    // Frames cycle through more numbers than slots, so slots are overwritten while other threads
    // read them. Every hit must deliver exactly the frame asked for.
    const std::int32_t frames = 97, slots = 16, rounds = 40, big = 4096;
    frame_cache cache;
#pragma omp parallel num_threads(8)
    open_cache(cache, big, slots);
    ASSERT_EQ(cache.slot_count(), slots);

    const std::int32_t iterations = frames * rounds;
    std::vector<int> wrong(static_cast<std::size_t>(iterations), 0), hits(static_cast<std::size_t>(iterations), 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(8)
    for (std::int32_t i = 0; i < iterations; ++i) {
        const std::int32_t f = 1 + (i * 31) % frames;
        std::vector<std::int32_t> out(big, -1);
        if (get_cache(cache, f, out) == 0) {
            hits[static_cast<std::size_t>(i)] = 1;
            wrong[static_cast<std::size_t>(i)] = out != frame_of(f, big);
        } else {
            put_cache(cache, f, frame_of(f, big));
        }
    }
    EXPECT_EQ(std::accumulate(wrong.begin(), wrong.end(), 0), 0);

    // With no more frames than slots, every frame stored by some thread is then found by all.
#pragma omp parallel for num_threads(8)
    for (std::int32_t f = 1; f <= slots; ++f) put_cache(cache, f, frame_of(f, big));
    std::vector<int> found(static_cast<std::size_t>(slots * 8), 0);
#pragma omp parallel for num_threads(8)
    for (std::int32_t i = 0; i < slots * 8; ++i) {
        const std::int32_t f = 1 + i % slots;
        std::vector<std::int32_t> out(big);
        found[static_cast<std::size_t>(i)] = get_cache(cache, f, out) == 0 && out == frame_of(f, big);
    }
    EXPECT_EQ(std::accumulate(found.begin(), found.end(), 0), slots * 8);

#pragma omp parallel num_threads(8)
    close_cache(cache);
    EXPECT_FALSE(cache.is_open());
    EXPECT_EQ(cache.slot_count(), 0);
}

}  // namespace
}  // namespace qem::frames
