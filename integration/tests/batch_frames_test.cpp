// The frames of an integration pass: a frame read straight from its file is not kept in the
// frame cache (decoding it again costs no more than copying it back), a frame that had to be
// expanded first is, and the later passes take it from there with the unused pixels marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "frames/cbf_writer.hpp"
#include "frames/frame_cache.hpp"
#include "frames/frame_image.hpp"
#include "integration/batch_frames.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace qt = qem::testing;
namespace frames = qem::frames;
namespace integration = qem::integration;

TEST(BatchFrames, OnlyExpandedFramesAreCached)
{
    qt::temp_dir dir{true};
    constexpr std::int32_t nx = 40, ny = 30;
    std::vector<std::int32_t> pixels(nx * ny);
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<std::int32_t>(k % 97) * 3 + (k == 17 ? 90000 : 0);
    const std::string header[] = {"frame"};
    ASSERT_EQ(frames::write_cbf_frame("frame_00001.cbf", header, pixels, nx, ny), 0);
    ASSERT_EQ(frames::write_cbf_frame("frame_00002.cbf", header, pixels, nx, ny), 0);
    ASSERT_EQ(std::system("gzip frame_00002.cbf"), 0);

    frames::data_plugin plugin;
    frames::frame_cache cache;
    frames::open_cache(cache, nx * ny, 4);
    ASSERT_EQ(cache.slot_count(), 4);
    const integration::frame_source source{&plugin, "frame_?????.cbf", "", &cache, nx, ny};
    std::vector<std::int32_t> image(nx * ny, -1), back(nx * ny, -1);

    // The plain file: read, and not kept.
    ASSERT_EQ(integration::read_batch_frame(source, 1, "frame_00001.cbf", 0, "SCRATCH2_0101.tmp", image), 0);
    EXPECT_EQ(image, pixels);
    EXPECT_EQ(frames::get_cache(cache, 1, back), 1);

    // The compressed file: expanded, read and kept as it was read.
    ASSERT_EQ(integration::read_batch_frame(source, 2, "frame_00002.cbf", 0, "SCRATCH2_0101.tmp", image), 0);
    EXPECT_EQ(image, pixels);
    ASSERT_EQ(frames::get_cache(cache, 2, back), 0);
    EXPECT_EQ(back, pixels);

    // A later pass takes it from the cache, the untrusted and too small pixels marked.
    std::vector<std::int32_t> trusted(nx * ny, 0);
    trusted[5] = frames::untrusted_pixel;
    ASSERT_EQ(integration::read_batch_frame(source, 2, "frame_00002.cbf", 0, "SCRATCH2_0101.tmp", image, {trusted, 10}), 0);
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        const std::int32_t expected = k == 5 || pixels[k] < 10 ? frames::untrusted_pixel : pixels[k];
        ASSERT_EQ(image[k], expected) << k;
    }
    frames::close_cache(cache);
}

// A frame buffer sized as resize sizes it, whether it grows into new room (offered for huge
// pages) or stays within what it holds.
TEST(BatchFrames, FrameBufferKeepsItsValuesWhenSized)
{
    std::vector<std::int32_t> frame = {4, -3, 7};
    const std::size_t npix = 2463 * 2527;
    integration::size_frame_buffer(frame, npix);
    ASSERT_EQ(frame.size(), npix);
    EXPECT_EQ(frame[0], 4);
    EXPECT_EQ(frame[1], -3);
    EXPECT_EQ(frame[2], 7);
    EXPECT_EQ(std::count(frame.begin() + 3, frame.end(), 0), static_cast<std::ptrdiff_t>(npix - 3));
    frame[npix - 1] = 9;
    const std::int32_t* room = frame.data();
    integration::size_frame_buffer(frame, 5);
    EXPECT_EQ(frame, (std::vector<std::int32_t>{4, -3, 7, 0, 0}));
    integration::size_frame_buffer(frame, npix);
    EXPECT_EQ(frame.data(), room);  // the room it had is used again
    EXPECT_EQ(frame[npix - 1], 0);
}

}  // namespace
