// Frames per second read from a 2463 x 2527 HDF5 data set in bitshuffle-LZ4 chunks through the
// data plug-in library, on 1 and 8 threads, against reading the same frames as CBF files with
// read_any_frame. The data set is written from the CBF frames by tools/write_hdf5_data_set.py (h5py);
// the plug-in is the one built beside the programs (<build>/bin/libqem_h5plugin.so).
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

struct data_set {
    fs::path dir;
    bool ok = false;
    data_set()
    {
        dir = fs::temp_directory_path() / ("qem_bench_hdf5_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::string args;
        for (int k = 1; k <= frames; ++k) {
            qem::frames::write_cbf_frame(cbf_name(dir, k), {}, detector_frame(k), nx, ny);
            args += " '" + cbf_name(dir, k) + "'";
        }
        const std::string cmd = "/usr/bin/python3 '" + std::string(QEM_SOURCE_DIR) +
                                "/tools/write_hdf5_data_set.py' --dtype uint32 '" + (dir / "x_").string() + "'" + args;
        ok = std::system(cmd.c_str()) == 0;
    }
    ~data_set()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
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

// Each benchmark thread reads the frames in turn, starting at its own.
void read_frames(benchmark::State& state, qem::frames::data_plugin& plugin, bool hdf5)
{
    if (!data().ok) {
        state.SkipWithError("the HDF5 data set could not be written");
        return;
    }
    std::vector<std::int32_t> image(static_cast<std::size_t>(nx) * ny);
    std::string format = hdf5 ? "GENERIC   " : "CBF       ";
    int k = state.thread_index();
    for (auto _ : state) {
        const int frame = k++ % frames + 1;
        qem::frames::frame_header header{nx, ny, 0.172f, 0.172f};
        const std::string name = hdf5 ? h5_name(data().dir, frame) : cbf_name(data().dir, frame);
        if (qem::frames::read_any_frame(plugin, 0, name, image, format, header) != 0)
            state.SkipWithError("getfrm failed");
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = frames");
}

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

void hdf5_through_plugin(benchmark::State& state) { read_frames(state, hdf5_plugin(), true); }

void cbf_through_getfrm(benchmark::State& state)
{
    static qem::frames::data_plugin none;
    read_frames(state, none, false);
}

}  // namespace

BENCHMARK(hdf5_through_plugin)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cbf_through_getfrm)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
