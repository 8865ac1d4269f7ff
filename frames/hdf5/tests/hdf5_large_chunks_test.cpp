// Chunks too large for the data set's cache (its bound made small here): every frame reads as the
// values h5py wrote, a pass over the frames reads each stored chunk about once instead of once
// per frame, and a damaged chunk spoils only the frames it must.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "frames/hdf5/hdf5_data_set.hpp"
#include "frames/hdf5/tests/hdf5_test_support.hpp"

namespace qem::frames::hdf5::testing {
namespace {

constexpr int frames = 16;
constexpr std::size_t bound = 64 << 10;  // the cache's bound in bytes: far below a chunk

// Writes <name>.h5, /entry/data/data of `frames` frames of 128 x 160 values in one chunk, random
// and so incompressible, and <name>.values, the values as int32. Kinds: "int32", "uint16",
// "userblock" (int32 behind a user block of 4096 bytes), "linked" (int32 in a data file linked
// from the master, itself behind a user block), "plain" (int32, the filter skipped for the
// chunk), "gzip" (int32, deflate alone), "shuffle" (int32, shuffle and deflate: the library's
// filters).
const char* const writer = R"(import sys
import h5py, hdf5plugin, numpy as np
name, kind, frames = sys.argv[1], sys.argv[2], int(sys.argv[3])
dtype = "uint16" if kind == "uint16" else "int32"
top = 65534 if dtype == "uint16" else 2**30
values = np.random.default_rng(7).integers(0, top, size=(frames, 128, 160)).astype(dtype)
filters = (dict(compression="gzip") if kind == "gzip" else dict(compression="gzip", shuffle=True) if kind == "shuffle"
           else hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))
block = 4096 if kind in ("userblock", "linked") else 0
target = name + "_data.h5" if kind == "linked" else name + ".h5"
with h5py.File(target, "w", userblock_size=block) as f:
    d = f.create_dataset("/entry/data/data", shape=values.shape, dtype=dtype, chunks=values.shape, **filters)
    if kind == "plain":
        d.id.write_direct_chunk((0, 0, 0), values.tobytes(), filter_mask=1)
    else:
        d[...] = values
if kind == "linked":
    with h5py.File(name + ".h5", "w") as f:
        f["/entry/data/data_000001"] = h5py.ExternalLink(target, "/entry/data/data")
values.astype("int32").tofile(name + ".values")
)";

std::vector<std::int32_t> values_of(const qem::testing::temp_dir& dir, const std::string& name)
{
    std::ifstream in(dir / (name + ".values"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::int32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

void write_stack(const qem::testing::temp_dir& dir, const std::string& name, const std::string& kind)
{
    dir.write("writer.py", writer);
    const auto w = qem::testing::run_program(dir.path(), "/usr/bin/python3",
                                             "writer.py " + name + " " + kind + " " + std::to_string(frames));
    ASSERT_EQ(w.status, 0) << w.output;
}

std::uint64_t file_size(const qem::testing::temp_dir& dir, const std::string& name)
{
    return std::filesystem::file_size(dir / name);
}

// A pass over the frames in order reads each frame as the values written (also of the 16-bit
// stack, where 65535 would read -3: none is written) and reads about twice the stored chunk at
// most, where reading it whole for each frame would read it sixteen times: of bitshuffle-LZ4
// no chunk whole, of deflate six groups of three frames inflated on from one stream; through
// the library's filters the same groups, each read whole, where frame by frame would read the
// chunk sixteen times. Then four threads read every frame, each in an order of its own.
TEST(Hdf5LargeChunks, EveryFrameReadsAsWrittenAndAPassReadsTheChunkAFewTimes)
{
    qem::testing::temp_dir dir;
    for (const std::string kind : {"int32", "uint16", "userblock", "linked", "plain", "gzip", "shuffle"}) {
        write_stack(dir, kind, kind);
        const std::vector<std::int32_t> values = values_of(dir, kind);
        // Groups of three frames of 81920 bytes fit half the larger bound of the gzip stack.
        const bool grouped = kind == "gzip" || kind == "shuffle";
        const std::size_t most_bytes = grouped ? 2 * 3 * 81920 + 100 : bound;
        std::string error;
        const std::unique_ptr<data_set> d = data_set::open((dir / (kind + ".h5")).string(), error, most_bytes);
        ASSERT_TRUE(d) << kind << ": " << error;
        ASSERT_EQ(d->frames(), frames) << kind;
        const std::size_t n = static_cast<std::size_t>(d->nx()) * static_cast<std::size_t>(d->ny());
        ASSERT_EQ(values.size(), frames * n) << kind;
        auto same = [&](const std::vector<std::int32_t>& image, int k) {
            return std::memcmp(image.data(), values.data() + static_cast<std::size_t>(k - 1) * n, n * 4) == 0;
        };
        std::vector<std::int32_t> image(n);
        for (int k = 1; k <= frames; ++k) {
            ASSERT_EQ(d->read_frame(k, image), read_status::ok) << kind << ", frame " << k;
            EXPECT_TRUE(same(image, k)) << kind << ", frame " << k;
        }
        const std::uint64_t chunk = file_size(dir, kind + (kind == "linked" ? "_data.h5" : ".h5"));
        ASSERT_GT(chunk, most_bytes) << kind;
        EXPECT_EQ(d->chunks_read(), grouped ? 6u : 0u) << kind;
        EXPECT_LE(d->stored_bytes_read(), 5 * chunk / 2) << kind;

        std::atomic<int> failed{0}, wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                std::vector<std::int32_t> mine(n);
                for (int r = 0; r < frames; ++r) {
                    const int k = (t * 5 + r * (t % 2 ? 7 : 3)) % frames + 1;
                    if (d->read_frame(k, mine) != read_status::ok)
                        ++failed;
                    else if (!same(mine, k))
                        ++wrong;
                }
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(failed.load(), 0) << kind;
        EXPECT_EQ(wrong.load(), 0) << kind;
    }
}

// Damaged data spoils the frame that holds it; a damaged size field the frames from its block
// on, the frames before it reading as written; a hostile header every frame, with no scratch
// sized by it. A deflate chunk whose checksum is wrong spoils every frame where the chunk is
// inflated whole, and the last group of frames where it is inflated in groups.
TEST(Hdf5LargeChunks, DamageSpoilsOnlyTheFramesThatHoldIt)
{
    qem::testing::temp_dir dir;
    dir.write("spoil.py", chunk_spoiler);
    struct damage_case {
        const char* what;
        int frame;  // counted from 0, of the damage
        int first_spoiled, last_spoiled;
    };
    for (const damage_case& c : {damage_case{"data", 5, 6, 6}, {"size", 9, 10, frames}, {"header", 0, 1, frames}}) {
        write_stack(dir, c.what, "int32");
        const auto s = qem::testing::run_program(dir.path(), "/usr/bin/python3",
                                                 std::string("spoil.py ") + c.what + ".h5 " + c.what + " " + std::to_string(c.frame));
        ASSERT_EQ(s.status, 0) << s.output;
        const std::vector<std::int32_t> values = values_of(dir, c.what);
        std::string error;
        const std::unique_ptr<data_set> d = data_set::open((dir / (std::string(c.what) + ".h5")).string(), error, bound);
        ASSERT_TRUE(d) << c.what << ": " << error;
        const std::size_t n = static_cast<std::size_t>(d->nx()) * static_cast<std::size_t>(d->ny());
        std::vector<std::int32_t> image(n);
        for (int k = 1; k <= frames; ++k) {
            const bool spoiled = k >= c.first_spoiled && k <= c.last_spoiled;
            ASSERT_EQ(d->read_frame(k, image), spoiled ? read_status::unreadable : read_status::ok)
                << c.what << ", frame " << k;
            if (!spoiled) {
                EXPECT_EQ(std::memcmp(image.data(), values.data() + static_cast<std::size_t>(k - 1) * n, n * 4), 0)
                    << c.what << ", frame " << k;
            }
        }
        EXPECT_EQ(d->chunks_read(), 0u) << c.what;
    }

    write_stack(dir, "checksum", "gzip");
    const auto s = qem::testing::run_program(dir.path(), "/usr/bin/python3", "spoil.py checksum.h5 checksum 0");
    ASSERT_EQ(s.status, 0) << s.output;
    for (const std::size_t most_bytes : {data_set::most_bytes_held, std::size_t{2 * 3 * 81920 + 100}}) {
        std::string error;
        const std::unique_ptr<data_set> d = data_set::open((dir / "checksum.h5").string(), error, most_bytes);
        ASSERT_TRUE(d) << error;
        std::vector<std::int32_t> image(static_cast<std::size_t>(d->nx()) * static_cast<std::size_t>(d->ny()));
        for (int k = 1; k <= frames; ++k) {
            const bool spoiled = most_bytes == data_set::most_bytes_held || k == frames;
            EXPECT_EQ(d->read_frame(k, image), spoiled ? read_status::unreadable : read_status::ok)
                << most_bytes << ", frame " << k;
        }
    }
}

}  // namespace
}  // namespace qem::frames::hdf5::testing
