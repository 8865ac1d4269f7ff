// The data plug-in loader with a plug-in library of our own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <thread>
#include <vector>

#include "frames/frame_image.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"

using namespace qem::frames;

namespace {

struct counts {
    int opens = 0, headers = 0, datas = 0, closes = 0;
};

counts plugin_counts(const data_plugin& p)
{
    counts c;
    auto fn = reinterpret_cast<void (*)(int*, int*, int*, int*)>(dlsym(p.handle, "test_plugin_counts"));
    if (fn) fn(&c.opens, &c.headers, &c.datas, &c.closes);
    return c;
}

}  // namespace

TEST(DataPlugin, NoLibraryMeansNotThisFormat)
{
    data_plugin p;
    frame_header h;
    std::vector<std::int32_t> image(64 * 48);
    EXPECT_EQ(generic_getfrm(p, "x_000001.h5", image, h), frame_status::not_this_format);
    std::int32_t err = 5;
    generic_close(p, err);  // never opened: nothing at all
    EXPECT_EQ(err, 5);
}

TEST(DataPlugin, LoadsOnceAndReadsFromManyThreads)
{
    // Each test loads the library afresh in its own process state, so the counters start at 0
    // only for the first test that loads it; compare differences.
    data_plugin p;
    p.library = QEM_TEST_PLUGIN;
    p.firstqm = 5;  // "run_??????.h5": digits at positions 5..10
    p.lastqm = 10;
    constexpr int threads = 8;
    std::vector<std::vector<std::int32_t>> images(threads, std::vector<std::int32_t>(64 * 48));
    std::vector<std::int32_t> status(threads, 99);
    std::vector<frame_header> headers(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            char name[32];
            std::snprintf(name, sizeof name, "run_%06d.h5", t + 1);
            std::string format = "GENERIC";
            status[static_cast<std::size_t>(t)] = read_any_frame(p, 0, name, images[static_cast<std::size_t>(t)],
                                                                 format, headers[static_cast<std::size_t>(t)]);
        });
    for (auto& th : pool) th.join();
    const counts c = plugin_counts(p);
    EXPECT_EQ(c.opens, 1);
    EXPECT_EQ(c.headers, 1);
    EXPECT_EQ(c.datas, threads);
    EXPECT_EQ(p.image_data_filename, "run_master.h5");
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(status[static_cast<std::size_t>(t)], 0);
        EXPECT_EQ(images[static_cast<std::size_t>(t)][8], (t + 1) * 10 + 1);
    }
    EXPECT_EQ(headers[0].nx, 64);
    EXPECT_FLOAT_EQ(p.qx, 0.075f);  // metres of a vendor-1 header become millimetres

    // A header-only read queries the header again without reopening the data set.
    frame_header h;
    EXPECT_EQ(generic_getfrm(p, "run_000001.h5", {}, h), frame_status::ok);
    EXPECT_EQ(h.ny, 48);
    EXPECT_EQ(plugin_counts(p).opens, 1);

    // A failing data read is -1.
    std::vector<std::int32_t> image(64 * 48);
    EXPECT_EQ(generic_getfrm(p, "run_001000.h5", image, h), frame_status::unreadable);

    std::int32_t err = 9;
    generic_close(p, err);
    EXPECT_EQ(err, 0);
    generic_close(p, err);  // a second close does nothing
    EXPECT_EQ(plugin_counts(p).closes, 1);
}

TEST(DataPlugin, FailedLoadsCallNoEntryPoint)
{
    std::vector<std::int32_t> image(64 * 48);
    frame_header h;
    {
        data_plugin p;
        p.library = "/nonexistent/plugin.so";
        EXPECT_EQ(generic_getfrm(p, "x_000001.h5", image, h), frame_status::not_this_format);
        EXPECT_EQ(p.handle, nullptr);
    }
    {
        data_plugin p;
        p.library = QEM_TEST_PLUGIN_WITHOUT_CLOSE;
        EXPECT_EQ(generic_getfrm(p, "x_000001.h5", image, h), frame_status::not_this_format);
        EXPECT_TRUE(p.loading_error);
        EXPECT_EQ(generic_getfrm(p, "x_000002.h5", image, h), frame_status::not_this_format);
        EXPECT_FALSE(p.is_open);
    }
    {
        data_plugin p;
        p.library = QEM_TEST_PLUGIN;
        EXPECT_EQ(generic_getfrm(p, "x_000001.h5", image, h), 0);
        data_plugin q;  // a data set the plug-in cannot open
        q.library = QEM_TEST_PLUGIN;
        EXPECT_EQ(generic_getfrm(q, "missing_000001.h5", image, h), frame_status::not_this_format);
    }
}

// Of one- and two-byte pixels the plug-in's header names, the largest value is no count; of
// four-byte pixels 65535 and 255 are counts.
TEST(DataPlugin, LargestValueOfTheHeadersPixelTypeIsUntrusted)
{
    struct c {
        const char* name;
        std::vector<std::int32_t> expected;  // pixels 0, 1, 2 and 3
    };
    const std::vector<c> cases{
        {"bytes4_000901.h5", {65535, 65534, 255, 9013}},
        {"bytes2_000901.h5", {-3, 65534, 255, 9013}},
        {"bytes1_000901.h5", {65535, 65534, -3, 9013}},
    };
    for (const c& k : cases) {
        data_plugin p;
        p.library = QEM_TEST_PLUGIN;
        std::vector<std::int32_t> image(64 * 48);
        frame_header h;
        ASSERT_EQ(generic_getfrm(p, k.name, image, h), 0) << k.name;
        EXPECT_EQ(std::vector<std::int32_t>(image.begin(), image.begin() + 4), k.expected) << k.name;
        std::int32_t err = 0;
        generic_close(p, err);
    }
}

TEST(DataPlugin, FrameNumberFromTheName)
{
    data_plugin p;
    p.library = QEM_TEST_PLUGIN;
    std::vector<std::int32_t> image(64 * 48);
    frame_header h;
    EXPECT_EQ(generic_getfrm(p, "data_00abc1.h5", image, h), frame_status::not_this_format);
    EXPECT_EQ(generic_getfrm(p, "data_000042.h5", image, h), 0);
    EXPECT_EQ(image[0], 420);
}
