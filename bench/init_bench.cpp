// INIT on 100 background frames of a 2463 x 2527 pixel-array detector (60 modules with gaps),
// for 1, 2, 4 and 8 threads, the per-frame gain and background statistics alone, and the search
// for hot pixels on one frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "detector/frame_statistics.hpp"
#include "detector/hot_pixels.hpp"
#include "detector/init.hpp"
#include "formats/correction_grid.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/generic_data_plugin.hpp"
#include "toolkit/text.hpp"

namespace {

using namespace qem;

constexpr int nx = 2463, ny = 2527, frames_count = 100;

bool in_gap(int x, int y)
{
    // Pixels count from 1 and modules repeat every 494 columns and 212 rows. Column 487 gives mx =
    // 486, the last of a module; 488 to 494 give 487 to 493, the gap; 495 gives 0 again. Five by
    // twelve modules without a trailing gap make 5 * 494 - 7 = 2463 by 12 * 212 - 17 = 2527
    // pixels.
    const int mx = (x - 1) % (487 + 7), my = (y - 1) % (195 + 17);
    return mx >= 487 || my >= 195;
}

// Dark current 20 plus gain 2 times counts of mean 50 (a table of Poisson draws, indexed by a
// fast hash), -1 in the gaps.
std::vector<std::int32_t> synthetic_frame(unsigned seed)
{
    // The table is built on the first call and only read afterwards. Initialisation of a local
    // static is thread-safe, which matters because data_set calls this function from a parallel
    // loop.
    static const std::vector<std::int32_t> draws = [] {
        std::vector<std::int32_t> d(1 << 16);
        std::uint64_t s = 12345;
        for (auto& v : d) {
            // Knuth's product method with mean 50.
            double l = std::exp(-50.0), p = 1.0;
            int k = 0;
            do {
                s = s * 6364136223846793005ull + 1442695040888963407ull;
                // The upper 53 bits times 2^-53 give a double in [0, 1).
                p *= static_cast<double>(s >> 11) * 0x1p-53;
                ++k;
            } while (p > l);
            // k also counts the factor that brought the product down to the limit, so the draw is
            // one less; a first factor already at or below the limit gives 0.
            v = k - 1;
        }
        return d;
    }();
    std::vector<std::int32_t> f(static_cast<std::size_t>(nx) * ny);
    // Adding 1 keeps the state from being zero for seed 0. A zero state would stay zero through
    // the shifts below, and each pixel outside the gaps would get draws[0].
    std::uint64_t s = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            // The mask matches the 65536 entries of the table. A draw of 50 becomes 20 + 2 * 50 =
            // 120.
            f[static_cast<std::size_t>(y - 1) * nx + (x - 1)] = in_gap(x, y) ? -1 : 20 + 2 * draws[s & 0xFFFF];
        }
    return f;
}

// The data set, written once into a directory of its own.
struct data_set {
    std::filesystem::path dir;
    data_set()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qem-init-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        const formats::correction_grid g = formats::make_correction_grid(nx, ny);
        const std::vector<std::int32_t> zero(g.size(), 0);
        frames::write_cbf_frame((dir / "X-CORRECTIONS.cbf").string(), {}, zero, g.width, g.height);
        frames::write_cbf_frame((dir / "Y-CORRECTIONS.cbf").string(), {}, zero, g.width, g.height);
#pragma omp parallel for schedule(dynamic, 1)
        for (int f = 1; f <= frames_count; ++f) {
            // The buffer is local to the iteration, so threads do not share it; each iteration
            // also builds its own frame and writes its own file.
            char name[32];
            std::snprintf(name, sizeof name, "bkg_%04d.cbf", f);
            frames::write_cbf_frame((dir / name).string(), {}, synthetic_frame(static_cast<unsigned>(f)), nx, ny);
        }
    }
    ~data_set() { std::filesystem::remove_all(dir); }
};

data_set& the_data_set()
{
    // Made at the first use and removed by the destructor at program exit, so a run that filters
    // out BM_init writes no frames.
    static data_set d;
    return d;
}

detector::init_arguments arguments(int threads)
{
    detector::init_arguments a;
    a.version = fixed("bench", 40);
    a.threads = threads;
    // The four question marks stand for the four digits that data_set writes with %04d; the two
    // must agree.
    a.name_template = fixed("bkg_????.cbf CBF", 512);
    a.dark_current_image = fixed("", 512);
    a.background_first = 1;
    a.background_last = frames_count;
    // The same 20 that synthetic_frame adds to each pixel outside the gaps.
    a.offset = 20.0f;
    a.nx = nx;
    a.ny = ny;
    a.segments = {{1, nx, 1, ny}};
    return a;
}

void BM_init(benchmark::State& state)
{
    data_set& d = the_data_set();
    const std::filesystem::path here = std::filesystem::current_path();
    // The name template has no directory, so the frames are found only from here; the old
    // directory is restored after the loop.
    std::filesystem::current_path(d.dir);
    // Text already buffered must leave before descriptor 1 is switched, or it would end up in
    // /dev/null.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    frames::data_plugin plugin;
    for (auto _ : state) {
        dup2(null, 1);
        detector::init(arguments(static_cast<int>(state.range(0))), plugin);
        // The report may still sit in the C buffer. Flushing before descriptor 1 is restored sends
        // it to /dev/null instead of among the benchmark's own output.
        std::fflush(stdout);
        dup2(saved, 1);
    }
    ::close(null);
    ::close(saved);
    std::filesystem::current_path(here);
    // kIsRate divides by the elapsed time, so the two iterations count as 200 frames.
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames_count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_init)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_gainbkg1(benchmark::State& state)
{
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    const std::vector<std::int32_t> frame = synthetic_frame(7), blank(g.size(), 20);
    std::vector<float> gain(g.size()), bkg(g.size()), work(g.size());
    const std::vector<detector::segment_window> segments = {{1, nx, 1, ny}};
    const int nb = static_cast<int>(state.range(0));
    for (auto _ : state) {
        detector::estimate_gain_background(segments, nx, ny, nb, nb, frame, blank, gain, bkg, work);
        benchmark::DoNotOptimize(bkg.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nx) * ny);
}
BENCHMARK(BM_gainbkg1)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

// The search for pixels that stand out above all their neighbours, the pass INIT makes over
// every background frame besides the statistics; compare with the decoding of a frame
// (frame_decode_bench).
void BM_standing_out(benchmark::State& state)
{
    std::vector<std::int32_t> frame = synthetic_frame(7);
    // Twenty bright pixels on a slanted line, the last at row 2380 and column 2190 counted from 0,
    // so still inside the frame. A larger count or step must keep within nx and ny.
    for (int k = 0; k < 20; ++k) frame[static_cast<std::size_t>(100 + 120 * k) * nx + 100 + 110 * k] = 50000;
    const std::vector<std::int8_t> mask(frame.size(), 0);
    std::vector<std::uint32_t> hits;
    for (auto _ : state) {
        // clear keeps the capacity, so later passes can reuse the memory of the first.
        hits.clear();
        detector::find_standing_out_pixels(frame, mask, nx, ny, 0, hits);
        benchmark::DoNotOptimize(hits.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nx) * ny);
}
BENCHMARK(BM_standing_out)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
