// Data sets whose chunks hold several frames: the frames read the same as from their CBF
// originals in any order and from many threads, each chunk is read from the file once for all
// its frames, a frame of a bitshuffle-LZ4 chunk decodes only its own blocks, and no data set
// finds a chunk of another. Also the bounds of the chunk cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "frames/hdf5/bitshuffle_lz4.hpp"
#include "frames/hdf5/chunk_cache.hpp"
#include "frames/hdf5/hdf5_data_set.hpp"
#include "frames/hdf5/tests/hdf5_test_support.hpp"

namespace qem::frames::hdf5::testing {
namespace {

constexpr int frames = 9;
// An odd frame size: the frames of a chunk begin and end within blocks of the filter.
const char* const simulation = "seed=11 frames=9 nx=203 ny=181 modules=\"100 88 3 5\" oscillation=0.2";

std::string binary_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<data_set> open_set(const qem::testing::temp_dir& dir, const std::string& master)
{
    std::string error;
    std::unique_ptr<data_set> d = data_set::open((dir / master).string(), error);
    EXPECT_TRUE(d) << master << ": " << error;
    return d;
}

// The frames of the data generator, written once for all tests of the file.
class Hdf5Chunks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new qem::testing::temp_dir;
        simulate(*dir, simulation);
        originals = new std::vector<frame_image>(read_originals(*dir, frames, nx, ny));
    }
    static void TearDownTestSuite()
    {
        delete originals;
        delete dir;
        originals = nullptr;
        dir = nullptr;
    }
    static qem::testing::temp_dir* dir;
    static std::vector<frame_image>* originals;
    static std::int32_t nx, ny;
};

qem::testing::temp_dir* Hdf5Chunks::dir = nullptr;
std::vector<frame_image>* Hdf5Chunks::originals = nullptr;
std::int32_t Hdf5Chunks::nx = 0;
std::int32_t Hdf5Chunks::ny = 0;

struct chunking_case {
    const char* name;
    const char* options;  // of the writer
    const char* prefix;
    std::int64_t type_max;
    std::uint64_t chunks;  // of the data set; 0: chunks of one frame, read for each frame
};

const chunking_case chunkings[] = {
    {"bitshuffle-LZ4, chunks of four frames", "--layout nxmx --chunk-frames 4", "b4_", 1LL << 40, 3},
    {"bitshuffle-LZ4, unsigned 16-bit, two data files", "--layout linked --frames-per-file 5 --chunk-frames 4 --dtype uint16",
     "u4_", 65535, 3},
    {"gzip, chunks of four frames", "--layout nxmx --compression gzip --chunk-frames 4", "g4_", 1LL << 40, 3},
    {"bitshuffle-LZ4, chunks of one frame", "--layout nxmx", "b1_", 1LL << 40, 0},
};

// Eight threads read every frame at once, each in an order of its own; then every frame again.
// All read as their originals, and each chunk of several frames was read from the file once.
TEST_F(Hdf5Chunks, EveryFrameInAnyOrderFromManyThreadsAndEachChunkReadOnce)
{
    for (const chunking_case& c : chunkings) {
        write_hdf5(*dir, c.options, c.prefix, frames);
        const std::vector<frame_image> expected = expected_frames(*originals, 0, c.type_max);
        const std::unique_ptr<data_set> d = open_set(*dir, std::string(c.prefix) + "master.h5");
        ASSERT_TRUE(d);
        std::atomic<int> failed{0}, wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                std::vector<std::int32_t> image(expected[0].size());
                for (int r = 0; r < frames; ++r) {
                    const int k = (t * 5 + r * (t % 2 ? 7 : 2)) % frames + 1;
                    if (d->read_frame(k, image) != read_status::ok)
                        ++failed;
                    else if (differing_pixels(image, expected[static_cast<std::size_t>(k - 1)]) != 0)
                        ++wrong;
                }
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(failed.load(), 0) << c.name;
        EXPECT_EQ(wrong.load(), 0) << c.name;
        if (c.chunks != 0) {
            EXPECT_EQ(d->chunks_read(), c.chunks) << c.name;
        }

        std::vector<std::int32_t> image(expected[0].size());
        for (int k = frames; k >= 1; --k) {
            ASSERT_EQ(d->read_frame(k, image), read_status::ok) << c.name << ", frame " << k;
            EXPECT_EQ(differing_pixels(image, expected[static_cast<std::size_t>(k - 1)]), 0u) << c.name << ", frame " << k;
        }
        if (c.chunks != 0) {
            EXPECT_EQ(d->chunks_read(), c.chunks) << c.name << ": the chunks are held";
        }
    }
}

// Two data sets of the same shape and chunks, the second with the frames in reverse order, read
// in turn: each gives its own frames.
TEST_F(Hdf5Chunks, DataSetsOfTheSameShapeKeepTheirOwnChunks)
{
    write_hdf5(*dir, "--layout nxmx --chunk-frames 4", "f_", frames);
    std::string args = "'" + std::string(QEM_SOURCE_DIR) + "/tools/write_hdf5_data_set.py' --layout nxmx --chunk-frames 4 r_";
    for (int k = frames; k >= 1; --k) args += " " + frame_name(k);
    const auto w = qem::testing::run_program(dir->path(), "/usr/bin/python3", args);
    ASSERT_EQ(w.status, 0) << w.output;
    const std::vector<frame_image> forward = expected_frames(*originals, 0, 1LL << 40);
    const std::vector<frame_image> backward =
        expected_frames(std::vector<frame_image>(originals->rbegin(), originals->rend()), 0, 1LL << 40);

    const std::unique_ptr<data_set> f = open_set(*dir, "f_master.h5"), r = open_set(*dir, "r_master.h5");
    ASSERT_TRUE(f && r);
    std::vector<std::int32_t> image(forward[0].size());
    for (int k : {2, 7, 1, 9, 4, 5}) {
        ASSERT_EQ(f->read_frame(k, image), read_status::ok);
        EXPECT_EQ(differing_pixels(image, forward[static_cast<std::size_t>(k - 1)]), 0u) << "frame " << k;
        ASSERT_EQ(r->read_frame(k, image), read_status::ok);
        EXPECT_EQ(differing_pixels(image, backward[static_cast<std::size_t>(k - 1)]), 0u) << "frame " << k;
    }
}

// A damaged block of the middle frame of a chunk of three: that frame is unreadable, while the
// frames before and after it in the chunk, which step over the block, read as their originals.
TEST_F(Hdf5Chunks, ADamagedBlockSpoilsOnlyTheFrameThatHoldsIt)
{
    write_hdf5(*dir, "--layout nxmx --chunk-frames 3", "d_", frames);
    dir->write("spoil.py", chunk_spoiler);
    const auto s = qem::testing::run_program(dir->path(), "/usr/bin/python3", "spoil.py d_master.h5 data 1");
    ASSERT_EQ(s.status, 0) << s.output;
    const std::vector<frame_image> expected = expected_frames(*originals, 0, 1LL << 40);
    const std::unique_ptr<data_set> d = open_set(*dir, "d_master.h5");
    ASSERT_TRUE(d);
    std::vector<std::int32_t> image(expected[0].size());
    EXPECT_EQ(d->read_frame(2, image), read_status::unreadable);
    for (int k : {3, 1, 4}) {
        ASSERT_EQ(d->read_frame(k, image), read_status::ok) << "frame " << k;
        EXPECT_EQ(differing_pixels(image, expected[static_cast<std::size_t>(k - 1)]), 0u) << "frame " << k;
    }
    EXPECT_EQ(d->read_frame(2, image), read_status::unreadable) << "the damage is found again in the held chunk";
}

// One stored chunk of three frames of 7 x 143 values, written by h5py, and the values themselves:
// any run of elements decodes as the same run of the values, whether it lies within a block, across
// blocks, in the last short block or in the last elements, which are stored as they are.
TEST(Hdf5ChunkParts, AnyRunOfElementsDecodesAsTheValues)
{
    qem::testing::temp_dir dir;
    dir.write("chunk.py", R"(import sys
import h5py, hdf5plugin, numpy as np
for dtype in ("int32", "uint16"):
    values = (np.arange(3 * 7 * 143, dtype=np.int64) * 7919 % 60013).astype(dtype).reshape(3, 7, 143)
    with h5py.File(dtype + ".h5", "w") as f:
        d = f.create_dataset("d", data=values, chunks=values.shape, **hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))
        open(dtype + ".chunk", "wb").write(d.id.read_direct_chunk((0, 0, 0))[1])
    open(dtype + ".values", "wb").write(values.tobytes())
)");
    const auto w = qem::testing::run_program(dir.path(), "/usr/bin/python3", "chunk.py");
    ASSERT_EQ(w.status, 0) << w.output;
    for (const auto& [type, size] : {std::pair<std::string, std::size_t>{"int32", 4}, {"uint16", 2}}) {
        const std::string chunk = binary_file(dir / (type + ".chunk")), values = binary_file(dir / (type + ".values"));
        const std::span<const unsigned char> stored(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
        const std::size_t elements = values.size() / size;
        ASSERT_EQ(elements, 3u * 7 * 143);
        std::vector<unsigned char> scratch, out(values.size());
        ASSERT_TRUE(decode_bitshuffle_lz4(stored, size, out, scratch)) << type;
        EXPECT_EQ(std::memcmp(out.data(), values.data(), values.size()), 0) << type;
        // Blocks of 8192 bytes: int32 holds one of 2048 elements, one of 952 and 3 as they are;
        // uint16 one block of 3000 elements and 3 as they are.
        const std::size_t runs[][2] = {{0, 1},    {0, 1001},    {1001, 1001}, {2000, 100},  {2047, 2},
                                       {2048, 952}, {2100, 903}, {2999, 4},   {3000, 3},    {3002, 1},
                                       {5, 0},    {0, elements}, {1, elements - 1}};
        for (const auto& [first, count] : runs) {
            std::vector<unsigned char> part(count * size, 0xAB);
            ASSERT_TRUE(decode_bitshuffle_lz4_part(stored, size, first * size, part, scratch))
                << type << " " << first << "+" << count;
            EXPECT_TRUE(std::equal(part.begin(), part.end(),
                                   reinterpret_cast<const unsigned char*>(values.data()) + first * size))
                << type << " " << first << "+" << count;
        }
        // Beyond the chunk, or not on an element, is refused.
        std::vector<unsigned char> two(2 * size);
        EXPECT_FALSE(decode_bitshuffle_lz4_part(stored, size, (elements - 1) * size, two, scratch)) << type;
        EXPECT_FALSE(decode_bitshuffle_lz4_part(stored, size, 1, two, scratch)) << type;
        // A header whose block is larger than the frame asked for (and than the default block) is
        // refused before any scratch is sized by it, also for the whole chunk as one frame.
        for (const std::uint32_t block : {0xFFFFFFE0u, 1u << 20}) {
            std::string hostile = chunk;
            for (int b = 0; b < 4; ++b) hostile[std::size_t(8 + b)] = static_cast<char>(block >> (24 - 8 * b));
            const std::span<const unsigned char> h(reinterpret_cast<const unsigned char*>(hostile.data()), hostile.size());
            std::vector<unsigned char> fresh, frame(7 * 143 * size);
            EXPECT_FALSE(decode_bitshuffle_lz4_part(h, size, 0, frame, fresh)) << type << " " << block;
            EXPECT_FALSE(decode_bitshuffle_lz4(h, size, out, fresh)) << type << " " << block;
            EXPECT_LT(fresh.capacity(), out.size()) << type << " " << block;
        }
    }
}

std::shared_ptr<const held_chunk> chunk_of(std::size_t bytes, unsigned char fill)
{
    auto c = std::make_shared<held_chunk>();
    c->bytes.assign(bytes, fill);
    return c;
}

// The cache holds what its bounds allow, the least recently used chunk going first, and a chunk
// handed out stays whole after it is put out.
TEST(Hdf5ChunkCache, KeepsWithinItsBoundsAndPutsOutTheLeastRecentlyUsed)
{
    chunk_cache cache(3, 1000);
    cache.keep({0, 0}, chunk_of(300, 1));
    cache.keep({0, 4}, chunk_of(300, 2));
    cache.keep({1, 0}, chunk_of(300, 3));
    EXPECT_EQ(cache.chunks(), 3u);
    EXPECT_EQ(cache.bytes(), 900u);
    const auto first = cache.find({0, 0});  // now the most recently used
    ASSERT_TRUE(first);
    EXPECT_FALSE(cache.find({0, 0, false})) << "the same chunk held as values is another";
    EXPECT_FALSE(cache.find({2, 0})) << "another part";

    cache.keep({1, 4}, chunk_of(300, 4));  // the fourth chunk puts out the least recently used
    EXPECT_EQ(cache.chunks(), 3u);
    EXPECT_FALSE(cache.find({0, 4}));
    EXPECT_TRUE(cache.find({0, 0}));
    EXPECT_TRUE(cache.find({1, 0}));

    cache.keep({2, 0}, chunk_of(700, 5));  // the bytes bound puts out two
    EXPECT_LE(cache.bytes(), 1000u);
    EXPECT_EQ(cache.chunks(), 2u);
    EXPECT_FALSE(cache.find({0, 0}));
    EXPECT_TRUE(cache.find({1, 0}));
    ASSERT_EQ(first->bytes.size(), 300u);
    EXPECT_EQ(first->bytes.front(), 1) << "a chunk put out stays valid for its reader";

    cache.keep({3, 0}, chunk_of(1001, 6));  // larger than the bound: not held, nothing put out
    EXPECT_FALSE(cache.find({3, 0}));
    EXPECT_EQ(cache.chunks(), 2u);

    chunk_cache none(0, 1000);
    none.keep({0, 0}, chunk_of(10, 7));
    EXPECT_FALSE(none.find({0, 0}));
}

}  // namespace
}  // namespace qem::frames::hdf5::testing
