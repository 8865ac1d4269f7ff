// Frames per second read from a 2463 x 2527 HDF5 data set in bitshuffle-LZ4 chunks through the
// data plug-in library, on 1 and 8 threads, against reading the same frames as CBF files with
// read_any_frame. The data set is written from the CBF frames by tools/write_hdf5_data_set.py (h5py);
// the plug-in is the one built beside the programs (<build>/bin/libqem_h5plugin.so). Also every
// frame of 1024 x 1024 incompressible frames held in one bitshuffle-LZ4 chunk larger than the
// data set's cache bound, against the same frames in chunks of one frame (written by h5py).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "frames/cbf_writer.hpp"
#include "frames/frame_reader.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int nx = 2463, ny = 2527, frames = 8;

// Poisson background, module gaps of -1 and a few thousand spots that differ from frame to frame.
std::vector<std::int32_t> detector_frame(int k)
{
    std::mt19937 rng(2463 + k);
    std::poisson_distribution<int> background(3.0);
    std::vector<std::int32_t> f(static_cast<std::size_t>(nx) * ny);
    for (auto& v : f) v = background(rng);
    std::uniform_int_distribution<int> px(3, nx - 4), py(3, ny - 4);
    std::lognormal_distribution<double> peak(6.0, 1.5);
    for (int s = 0; s < 3000; ++s) {
        const int x0 = px(rng), y0 = py(rng);
        const double h = std::min(peak(rng), 1.0e5);
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                f[static_cast<std::size_t>(y0 + dy) * nx + x0 + dx] += static_cast<std::int32_t>(h / (1 + dx * dx + dy * dy));
    }
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            if (x % 494 >= 487 || y % 212 >= 195) f[static_cast<std::size_t>(y) * nx + x] = -1;
    return f;
}

std::string cbf_name(const fs::path& dir, int k)
{
    char b[32];
    std::snprintf(b, sizeof b, "frame_%05d.cbf", k);
    return (dir / b).string();
}

std::string h5_name(const fs::path& dir, int k)
{
    char b[32];
    std::snprintf(b, sizeof b, "x_%06d.h5", k);
    return (dir / b).string();
}

// A directory of the process for the files of a data set, removed at the end.
struct bench_dir {
    fs::path dir;
    bool ok = false;  // the data set was written
    explicit bench_dir(const std::string& name)
        : dir(fs::temp_directory_path() / (name + std::to_string(::getpid())))
    {
        fs::create_directories(dir);
    }
    ~bench_dir()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bench_dir(const bench_dir&) = delete;
    bench_dir& operator=(const bench_dir&) = delete;
};

struct data_set : bench_dir {
    data_set() : bench_dir("qem_bench_hdf5_")
    {
        std::string args;
        for (int k = 1; k <= frames; ++k) {
            qem::frames::write_cbf_frame(cbf_name(dir, k), {}, detector_frame(k), nx, ny);
            args += " '" + cbf_name(dir, k) + "'";
        }
        const std::string cmd = "/usr/bin/python3 '" + std::string(QEM_SOURCE_DIR) +
                                "/tools/write_hdf5_data_set.py' --dtype uint32 '" + (dir / "x_").string() + "'" + args;
        ok = std::system(cmd.c_str()) == 0;
    }
};

const data_set& data()
{
    static const data_set d;
    return d;
}

std::string plugin_path()
{
    return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "libqem_h5plugin.so").string();
}

// Each benchmark thread reads the frames of `set` in turn, starting at its own: the k-th read
// (from 0) reads the frame named name_of(k), of `width` x `height` pixels of `pixel` mm.
template <typename namer>
void read_in_turn(benchmark::State& state, const bench_dir& set, qem::frames::data_plugin& plugin, bool hdf5,
                  int width, int height, float pixel, namer name_of)
{
    if (!set.ok) {
        state.SkipWithError("the HDF5 data set could not be written");
        return;
    }
    std::vector<std::int32_t> image(static_cast<std::size_t>(width) * height);
    std::string format = hdf5 ? "GENERIC   " : "CBF       ";
    int k = state.thread_index();
    for (auto _ : state) {
        qem::frames::frame_header header{width, height, pixel, pixel};
        if (qem::frames::read_any_frame(plugin, 0, name_of(k++), image, format, header) != 0)
            state.SkipWithError("getfrm failed");
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = frames");
}

void read_frames(benchmark::State& state, qem::frames::data_plugin& plugin, bool hdf5)
{
    read_in_turn(state, data(), plugin, hdf5, nx, ny, 0.172f, [hdf5](int k) {
        const int frame = k % frames + 1;
        return hdf5 ? h5_name(data().dir, frame) : cbf_name(data().dir, frame);
    });
}

// 136 frames of 4 MiB of random values: one chunk of 544 MiB in the first data file, one
// chunk per frame in the second, of one master.
constexpr int large_nx = 1024, large_ny = 1024, large_frames = 136;

const char* const large_writer = R"(import sys
import h5py, hdf5plugin, numpy as np
prefix, frames = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(3)
with h5py.File(prefix + "master.h5", "w") as m:
    for part, chunk in ((1, frames), (2, 1)):
        name = "%sdata_%06d.h5" % (prefix, part)
        with h5py.File(name, "w") as f:
            d = f.create_dataset("/entry/data/data", shape=(frames, 1024, 1024), dtype="int32",
                                 chunks=(chunk, 1024, 1024), **hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))
            for k in range(0, frames, 8):
                d[k:k + 8] = rng.integers(0, 2**31 - 1, size=(min(8, frames - k), 1024, 1024), dtype=np.int32)
        m["/entry/data/data_%06d" % part] = h5py.ExternalLink(name.split("/")[-1], "/entry/data/data")
)";

struct large_data_set : bench_dir {
    large_data_set() : bench_dir("qem_bench_hdf5_large_")
    {
        const fs::path script = dir / "write.py";
        if (FILE* f = std::fopen(script.c_str(), "w")) {
            std::fputs(large_writer, f);
            std::fclose(f);
        }
        const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + (dir / "l_").string() + "' " +
                                std::to_string(large_frames);
        ok = std::system(cmd.c_str()) == 0;
    }
};

const large_data_set& large_data()
{
    static const large_data_set d;
    return d;
}

// The plug-in as loaded for data set `which`: each data set has a loader of its own.
template <int which>
qem::frames::data_plugin& hdf5_plugin()
{
    static qem::frames::data_plugin p;
    static const bool set = [] {
        p.library = plugin_path();
        return true;
    }();
    (void)set;
    return p;
}

// Frames 1..136 of the large chunk, or 137..272 of the chunks of one frame, in turn.
void read_large_frames(benchmark::State& state, int first)
{
    read_in_turn(state, large_data(), hdf5_plugin<1>(), true, large_nx, large_ny, 0.075f, [first](int k) {
        char name[32];
        std::snprintf(name, sizeof name, "l_%06d.h5", first + k % large_frames);
        return (large_data().dir / name).string();
    });
}

void hdf5_through_plugin(benchmark::State& state) { read_frames(state, hdf5_plugin<0>(), true); }

void hdf5_chunk_above_the_bound(benchmark::State& state) { read_large_frames(state, 1); }
void hdf5_same_frames_one_per_chunk(benchmark::State& state) { read_large_frames(state, large_frames + 1); }

void cbf_through_getfrm(benchmark::State& state)
{
    static qem::frames::data_plugin none;
    read_frames(state, none, false);
}

}  // namespace

BENCHMARK(hdf5_through_plugin)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(hdf5_chunk_above_the_bound)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(hdf5_same_frames_one_per_chunk)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cbf_through_getfrm)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
