// Spot search on frames of 2463 x 2527 pixels (a large pixel-array detector): reading and
// decoding one frame (the yardstick), the strong-pixel classification of a decoded frame, the
// job routine over a series of frames on 1 to 8 threads, and the join of its task files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "frames/cbf_writer.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"
#include "jobs/job_files.hpp"
#include "spots/spot_assembly.hpp"
#include "pixels/strong_pixels.hpp"
#include "spots/zuzovir.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"

namespace {

// 48 frames give each of 8 threads six, as a real job gives each thread many.
constexpr int nx = 2463, ny = 2527, frame_count = 48;
namespace fs = std::filesystem;

// Poisson background of mean 3 with module gaps of -1 (modules of 487 x 195 pixels, gaps of 7
// columns and 17 rows) and a few thousand spots of peak heights up to 10^5 per frame.
std::vector<std::int32_t> detector_frame(unsigned seed)
{
    std::mt19937 rng(seed);
    std::poisson_distribution<int> background(3.0);
    std::vector<std::int32_t> f(static_cast<std::size_t>(nx) * ny);
    for (auto& v : f) v = background(rng);
    // Pixels count from 0 here. The margin of 4 exceeds the spot radius of 3, so the additions
    // below stay inside the frame and need no bounds check: the lowest index reached is 1 and the
    // highest nx - 2 or ny - 2.
    std::uniform_int_distribution<int> px(4, nx - 5), py(4, ny - 5);
    // The median height is e^6, about 400; the long tail is cut at 10^5 below.
    std::lognormal_distribution<double> peak(6.0, 1.5);
    for (int s = 0; s < 3000; ++s) {
        const int x0 = px(rng), y0 = py(rng);
        const double h = std::min(peak(rng), 1.0e5);
        // The height falls as 1 / (1 + r^2): h at the centre, h / 2 at the four nearest pixels and
        // h / 19 at the corners. Overlapping spots add up.
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                f[static_cast<std::size_t>(y0 + dy) * nx + x0 + dx] += static_cast<std::int32_t>(h / (1 + dx * dx + dy * dy));
    }
    // The gaps are written last, so they also cut off spots that reach into them. Columns 487 to
    // 493 of each 494 are gap.
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            if (x % 494 >= 487 || y % 212 >= 195) f[static_cast<std::size_t>(y) * nx + x] = -1;
    return f;
}

std::string frame_name(int f)
{
    std::string n = "bench_";
    // Five digits with leading zeros, as in bench_00001.cbf, to match the five question marks of
    // the template in bench_job.
    qem::toolkit::put_i(n, f, 5, 5);
    return n + ".cbf";
}

// Standard output goes to /dev/null while it lives: the job routine echoes its report there.
class quiet_stdout {
public:
    quiet_stdout()
    {
        // Earlier text must go out before the switch, or it would be lost in /dev/null.
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        // If /dev/null cannot be opened, output simply stays where it was.
        if (null >= 0) {
            dup2(null, 1);
            // Descriptor 1 is now its own reference to /dev/null, so the first one can go.
            close(null);
        }
    }
    ~quiet_stdout()
    {
        // Report text still in the buffer has to be written while descriptor 1 points to
        // /dev/null; flushed later, it would appear on the real output.
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    // A copy would restore and close the same saved descriptor a second time.
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
    // -1, which is also what dup returns on failure, means there is nothing to restore.
    int saved_ = -1;
};

// A working directory with the frames and the detector tables, made once.
struct data_set {
    fs::path dir;
    std::vector<std::int32_t> first_frame;
    data_set()
    {
        dir = fs::temp_directory_path() / "qem_spots_bench";
        fs::create_directories(dir);
        // This changes the directory of the whole process and is not undone. The file names used
        // by the benchmarks are relative, so each of them calls data() before it touches a file.
        fs::current_path(dir);
        // Generated in each run even if its file exists, because the classification benchmark
        // takes it from memory. The fixed seed makes it the same frame as file 1.
        first_frame = detector_frame(1);
        // Frames left by an earlier run are reused, which saves generating 48 of them. After a
        // change to detector_frame the directory must be deleted for the new frames to be written.
        for (int f = 1; f <= frame_count; ++f)
            if (!fs::exists(frame_name(f)))
                qem::frames::write_cbf_frame(frame_name(f), {},
                                             f == 1 ? first_frame : detector_frame(static_cast<unsigned>(f)), nx, ny);
        const std::int32_t gw = qem::pixels::grid_extent(nx), gh = qem::pixels::grid_extent(ny);
        std::vector<std::int32_t> zero(static_cast<std::size_t>(gw) * gh, 0), gain(zero.size(), 1000);
        std::vector<std::int32_t> background(first_frame.size());
        // 3000 corresponds to the Poisson mean of 3, in thousandths; the gaps keep their -1.
        for (std::size_t k = 0; k < background.size(); ++k) background[k] = first_frame[k] < 0 ? -1 : 3000;
        qem::frames::write_cbf_frame("BLANK.cbf", {}, zero, gw, gh);
        qem::frames::write_cbf_frame("GAIN.cbf", {}, gain, gw, gh);
        qem::frames::write_cbf_frame("X-CORRECTIONS.cbf", {}, zero, gw, gh);
        qem::frames::write_cbf_frame("Y-CORRECTIONS.cbf", {}, zero, gw, gh);
        qem::frames::write_cbf_frame("BKGINIT.cbf", {}, background, nx, ny);
    }
};

const data_set& data()
{
    static const data_set d;
    return d;
}

qem::jobs::zuzovir_job bench_job()
{
    qem::jobs::zuzovir_job job;
    job.name_template = qem::fixed("bench_?????.cbf CBF", qem::control::text512);
    job.nbx = job.nby = 3;
    job.background_pixel = 6.0f;
    job.signal_pixel = 3.0f;
    job.nx = nx;
    job.ny = ny;
    job.data_range_first = 1;
    job.data_range_last = frame_count;
    job.spot_range = {{1, frame_count}};
    job.segments = {{1, nx, 1, ny}};
    job.jobs = 1;
    return job;
}

void frame_read(benchmark::State& state)
{
    // Called for its effect: it writes the frames and enters their directory.
    data();
    qem::frames::data_plugin plugin;
    std::vector<std::int32_t> image(static_cast<std::size_t>(nx) * ny);
    for (auto _ : state) {
        // Format and header are made anew in each pass, so no read depends on what the one before
        // left in them.
        std::string format = qem::fixed("CBF", 10);
        qem::frames::frame_header header;
        // A nonzero return is a failure, and the run is then reported as an error instead of a
        // timing.
        if (qem::frames::read_any_frame(plugin, 0, frame_name(1), image, format, header) != 0)
            state.SkipWithError("getfrm");
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{nx} * ny);
}

void strong_pixel_classification(benchmark::State& state)
{
    const std::vector<std::int32_t>& frame = data().first_frame;
    const std::int32_t gw = qem::pixels::grid_extent(nx), gh = qem::pixels::grid_extent(ny);
    const std::vector<std::int32_t> dark(static_cast<std::size_t>(gw) * gh, 0);
    const std::vector<float> gain(dark.size(), 1.0f);
    std::vector<std::int32_t> background(frame.size());
    // The same table that data_set writes to BKGINIT.cbf, here built in memory, so that this
    // benchmark times no file access.
    for (std::size_t k = 0; k < frame.size(); ++k) background[k] = frame[k] < 0 ? -1 : 3000;
    const std::vector<qem::pixels::segment_window> segments = {{1, nx, 1, ny}};
    std::vector<std::int8_t> classes(frame.size());
    qem::pixels::pixel_classification_workspace work;
    // The job summarises its background table once for all frames.
    qem::pixels::background_summary summary;
    qem::pixels::summarise_background(background, nx, ny, true, summary);
    // One argument serves both directions; 3 is also the size used in bench_job, as are the limits
    // 6 and 3 passed below.
    const int nbx = static_cast<int>(state.range(0));
    qem::pixels::pixel_classification r;
    for (auto _ : state) {
        r = qem::pixels::classify_pixels(nbx, nbx, segments, nx, ny, frame, dark, summary, gain, 6.0f, 3.0f, classes,
                                         work, 0);
        benchmark::DoNotOptimize(classes.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{nx} * ny);
    // The count comes from the last pass. For a given box size it should not change between runs,
    // so the label also reveals a change in the result.
    state.SetLabel(std::to_string(r.strong) + " strong pixels");
}

// The job routine over all frames with state.range(0) threads (one subtask per thread).
void spot_job(benchmark::State& state)
{
    data();
    const qem::jobs::zuzovir_job job = bench_job();
    {
        // The inner block restores standard output as soon as the loop ends.
        quiet_stdout quiet;
        for (auto _ : state) qem::spots::zuzovir(job, static_cast<std::int32_t>(state.range(0)), 1);
    }
    state.SetItemsProcessed(state.iterations() * frame_count);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * frame_count,
                                                    benchmark::Counter::kIsRate);
}

// The join of the task files of the job above, on state.range(0) threads.
void spot_join(benchmark::State& state)
{
    data();
    const qem::jobs::zuzovir_job job = bench_job();
    qem::spots::join_parameters p;
    p.nx = nx;
    p.ny = ny;
    p.segments = job.segments;
    p.threads = static_cast<std::int32_t>(state.range(0));
    quiet_stdout quiet;
    // An untimed run makes the task files, with 8 threads whatever the argument, so that each join
    // benchmark works on the output of the same job setup.
    qem::spots::zuzovir(job, 8, 1);
    const std::string lp = qem::formats::task_file("LP_", 1), spot = qem::formats::task_file("SPOT_", 1);
    // Copies are kept because the loop puts the task files back before each join; a pass then
    // starts from the same input whatever the previous one did to them.
    fs::copy_file(lp, "LP_keep", fs::copy_options::overwrite_existing);
    fs::copy_file(spot, "SPOT_keep", fs::copy_options::overwrite_existing);
    for (auto _ : state) {
        // Copying the files back is left out of the time.
        state.PauseTiming();
        fs::copy_file("LP_keep", lp, fs::copy_options::overwrite_existing);
        fs::copy_file("SPOT_keep", spot, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        // The report is opened after the clock resumes, so opening it counts as part of the join,
        // and each pass has its own.
        qem::toolkit::report_sink report("ZUZOVIR.LP");
        qem::spots::join_spot_tasks(report, 0, 1, p);
    }
}

}  // namespace

BENCHMARK(frame_read)->Unit(benchmark::kMillisecond);
BENCHMARK(strong_pixel_classification)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);
// At least two seconds per thread count, so that one slow pass weighs less in the average.
BENCHMARK(spot_job)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(spot_join)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
