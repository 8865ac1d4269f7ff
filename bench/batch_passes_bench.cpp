// The pixel passes of an integration batch on frames of 2463 x 2527 pixels (a large pixel-array
// detector): decoding one frame from its CBF file (the yardstick); the strong-reflection pass
// over eight frames taken from the frame cache (classification, indexing of the strong pixels,
// the reflections' tests and spot shape, the group files); and the integration pass of every
// reflection predicted on those frames (box, expected profile, background, intensity); each on
// 1 to 8 threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "formats/correction_grid.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_reader.hpp"
#include "integration/batch_reflections.hpp"
#include "integration/group_integration.hpp"
#include "integration/strong_reflections.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/vector_math.hpp"

namespace {

using namespace qem;
namespace fs = std::filesystem;

// One frame holds 2463 * 2527 = 6,224,001 pixels, so the product nx * ny still fits the 32-bit
// type it is computed in below.
constexpr std::int32_t nx = 2463, ny = 2527, frame_count = 8;
// Used twice: as the Poisson mean of the simulated pixels, and times 1000 as the value of the
// background table. Sharing it keeps the table in agreement with the frames.
constexpr float background_level = 3.0f;

// Frame 1 becomes strong_00001.cbf. The five digits have to agree with the five question marks of
// the name template given to the frame source.
std::string frame_name(std::int32_t f)
{
    std::string n = "strong_";
    toolkit::put_i(n, f, 5, 5);
    return n + ".cbf";
}

// Poisson background with module gaps of -1 and Gaussian spots of 1.5 pixels at random places.
std::vector<std::int32_t> spot_frame(unsigned seed)
{
    // The frame number is the seed, so the frames differ from one another but each comes out the
    // same whenever it is generated again.
    std::mt19937 rng(seed);
    std::vector<double> expected(static_cast<std::size_t>(nx) * ny, background_level);
    // The margins keep the 11 x 11 box of a spot inside the frame without bounds tests. In x the
    // centre truncates to 8 at least and 2453 at most, so the box runs from column 3 to 2458 at
    // the extremes.
    std::uniform_real_distribution<double> px(8, nx - 9), py(8, ny - 9);
    std::lognormal_distribution<double> photons(7.0, 1.2);
    // The spots are added to the expected counts before any noise is drawn, so overlapping spots
    // simply sum and each pixel gets a single Poisson draw.
    for (int s = 0; s < 2500; ++s) {
        const double x0 = px(rng), y0 = py(rng), total = photons(rng);
        for (int y = static_cast<int>(y0) - 5; y <= static_cast<int>(y0) + 5; ++y)
            for (int x = static_cast<int>(x0) - 5; x <= static_cast<int>(x0) + 5; ++x) {
                const double r2 = (x - x0) * (x - x0) + (y - y0) * (y - y0);
                // A normalised Gaussian: with a width of 1.5 the variance is 2.25, hence 2 * 2.25
                // = 4.5 in the exponent. A spot of 1097 photons, the median of the distribution,
                // adds about 1097 / 14.14 = 78 counts to a pixel at its centre.
                expected[static_cast<std::size_t>(y) * nx + x] += total / (2 * M_PI * 2.25) * std::exp(-r2 / 4.5);
            }
    }
    std::vector<std::int32_t> f(expected.size());
    for (std::size_t k = 0; k < f.size(); ++k) {
        std::poisson_distribution<int> draw(expected[k]);
        f[k] = draw(rng);
    }
    // Modules of 487 x 195 pixels are separated by 7 columns and 17 rows, giving periods of 494
    // and 212; the first column gap is 487 to 493. This comes after the noise so that nothing
    // overwrites the -1. The constructor below repeats the same test for its table, and the two
    // must change together.
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            if (x % 494 >= 487 || y % 212 >= 195) f[static_cast<std::size_t>(y) * nx + x] = -1;
    return f;
}

// Owns all that the passes read. Its setups point into the object itself (source to plugin and
// cache, setup to source, geometry, tables and background), so it must stay at one address: a copy
// would still point at the members of the first.
struct strong_pass_data {
    fs::path dir;
    frames::data_plugin plugin;
    frames::frame_cache cache;
    integration::frame_source source;
    integration::integration_tables tables;
    pixels::background_summary background;
    toolkit::refinement_geometry geometry;
    integration::strong_search_setup setup;
    // The reflections of the eight images and what their integration reads.
    std::vector<toolkit::segment_geometry_record> segments;
    std::vector<integration::batch_reflection_index> index;
    std::vector<integration::batch_reflection_geometry> predicted;
    std::vector<integration::profile_shape> shapes;
    std::vector<float> profiles;
    integration::integration_setup integrate;

    strong_pass_data()
    {
        dir = fs::temp_directory_path() / "qem_strong_reflections_bench";
        fs::create_directories(dir);
        // Frame and scratch files are named without a directory from here on, so the change of
        // working directory, which holds for the whole process, has to come before the first of
        // them is opened.
        fs::current_path(dir);
        frames::open_cache(cache, nx * ny, frame_count + 1);
        for (std::int32_t f = 1; f <= frame_count; ++f) {
            const std::vector<std::int32_t> image = spot_frame(static_cast<unsigned>(f));
            // A file left by an earlier run is kept, while the cache is always filled from the
            // image just generated. After a change to spot_frame the directory has to be emptied,
            // or decode_frame reads the earlier pixels.
            if (!fs::exists(frame_name(f))) frames::write_cbf_frame(frame_name(f), {}, image, nx, ny);
            frames::put_cache(cache, f, image);
        }
        source = {&plugin, "strong_?????.cbf", "CBF       ", &cache, nx, ny};

        // The correction tables are neutral: zero shifts in x and y, zero blank and a gain of one,
        // each with one entry per point of the grid rather than per pixel.
        tables.grid = formats::make_correction_grid(nx, ny);
        tables.x_correction.assign(tables.grid.size(), 0.0f);
        tables.y_correction.assign(tables.grid.size(), 0.0f);
        tables.blank.assign(tables.grid.size(), 0);
        tables.gain.assign(tables.grid.size(), 1.0f);
        // The table holds the background times 1000, here 3000 for 3 counts, and background_scale
        // below is set to the same factor. Gap pixels are then marked with -1, as in the frames.
        tables.trusted.assign(static_cast<std::size_t>(nx) * ny, static_cast<std::int32_t>(1000 * background_level));
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                if (x % 494 >= 487 || y % 212 >= 195) tables.trusted[static_cast<std::size_t>(y) * nx + x] = -1;
        tables.background_scale = 1000;
        // The summary is computed from the table, so the gaps must already be marked in it.
        pixels::summarise_background(tables.trusted, nx, ny, true, background);

        // A beam along z, a rotation axis along x at right angles to it, and 0.1 degrees per
        // frame. The origin lies at the middle of the detector: 2463 / 2 = 1231.5 and 2527 / 2 =
        // 1263.5.
        toolkit::diffraction_parameters& e = geometry.experiment;
        e.oscillation_range = 0.1f;
        e.rotation_axis = {1, 0, 0};
        e.wavelength = 1;
        e.incident_beam = {0, 0, 1};
        e.nx = nx;
        e.ny = ny;
        e.qx = e.qy = 0.172f;
        e.orgx = 1231.5f;
        e.orgy = 1263.5f;
        e.distance = 200;
        // One segment spans the whole detector. Its limits are counted from 1 and include both
        // ends, hence 1 to nx and not 0 to nx - 1.
        toolkit::segment_parameters s;
        s.x1 = 1;
        s.x2 = nx;
        s.y1 = 1;
        s.y2 = ny;
        e.segments = {s};
        geometry.orientation = toolkit::identity_matrix3;
        geometry.reciprocal_cell = {0.01f, 0.012f, 0.014f, 90, 90, 90};

        // The default keyword values of the input.
        predict();
        // Only addresses of members are stored for the source, geometry, tables and background, so
        // these must outlive the setup. The first frame is 1, the number under which the cache was
        // filled.
        setup = {.source = &source, .seconds = 0, .minimum_value = 0, .nbx = 3, .nby = 3, .background_pixel = 6,
                 .signal_pixel = 3, .maximum_position_error = 3, .minimum_zeta = 0.05f, .centring = 0,
                 .geometry = &geometry, .phi1 = 0, .tables = &tables, .background = &background, .excluded = {},
                 .fixed_scale = {}, .first_frame = 1};
    }

    // Predicts the reflections of the eight frames and builds the integration setup from them. It
    // reads the experiment, the cell and the tables, so the constructor calls it only after
    // filling those.
    void predict()
    {
        toolkit::segment_geometry_record s;
        s.x1 = 1;
        s.x2 = nx;
        s.y1 = 1;
        s.y2 = ny;
        segments = {s};
        // Completes the segment records from the experiment; they are handed to the prediction and
        // the integration afterwards, so this has to come first.
        toolkit::place_segments(geometry.experiment, segments);
        const toolkit::diffraction_parameters& e = geometry.experiment;
        const toolkit::cell_basis b = toolkit::standard_basis(geometry.reciprocal_cell);
        integration::prediction_geometry g;
        g.dphi = e.oscillation_range;
        g.rotation_axis = e.rotation_axis;
        g.s0 = e.incident_beam;
        g.reciprocal_basis = {toolkit::vec3{b[0], b[1], b[2]}, toolkit::vec3{b[3], b[4], b[5]},
                              toolkit::vec3{b[6], b[7], b[8]}};
        g.nx = nx;
        g.ny = ny;
        g.qx = e.qx;
        g.qy = e.qy;
        g.segments = segments;
        // Nine profile positions, all at the same pixel near the middle of the detector. The count
        // has to match the nine shapes and the nine sets of profiles assigned below.
        const std::vector<float> px(9, 1231.0f), py(9, 1263.0f);
        const integration::profile_positions positions{px, py, 1e6f, 1e6f};
        const integration::batch_request request{1.5f, 0.05f, 0, 1, frame_count, 0.5f};
        std::vector<std::int32_t> per_image(frame_count);
        // The first call gets empty outputs and serves only to count. The arrays are then sized to
        // that count, and a second call with the same arguments fills them.
        const std::int32_t n = integration::predict_batch_reflections(request, g, tables.corrections(), tables.trusted,
                                                                      positions, {}, {}, per_image);
        // A negative return becomes zero here; cast directly to an unsigned size it would ask for
        // an enormous array.
        index.resize(static_cast<std::size_t>(std::max(n, 0)));
        predicted.resize(index.size());
        integration::predict_batch_reflections(request, g, tables.corrections(), tables.trusted, positions, index,
                                               predicted, per_image);

        // Flat reference profiles of a 9 x 9 x 9 grid at every position.
        const integration::profile_grid grid{4, 4};
        shapes.assign(9, {0.1f, 0.1f, 0, 0.1f});
        // Two profiles per position: with 9 * 9 * 9 = 729 points in the grid this is 9 * 2 * 729 =
        // 13,122 values.
        profiles.assign(9 * 2 * static_cast<std::size_t>(grid.points()), 1.0f);
        // Assembled last, because it takes the segments, shapes, profiles, index and predicted
        // reflections as they stand at this point.
        integrate = {.source = &source, .first_frame = 1, .show_image = 0, .minimum_value = 0, .tables = &tables,
                     .pass = {nx, ny, e.qx, e.qy, segments, e.incident_beam, e.rotation_axis, 0, e.oscillation_range},
                     .delta_b = 0.5f,
                     .delta_r = 0.5f, .grid = grid, .shapes = shapes, .profiles = profiles, .profile_fitting = true,
                     .signal_pixel = 3, .reduce = toolkit::identity_matrix3,
                     .lattice = {.basis = toolkit::mat_mul(geometry.orientation, b), .index = index, .geometry = predicted},
                     .second = {}};
    }
};

// Built on the first call and shared by the benchmarks. Each of them calls it before its timing
// loop, so generating the frames is not counted.
strong_pass_data& data()
{
    static strong_pass_data d;
    return d;
}

void decode_frame(benchmark::State& state)
{
    strong_pass_data& d = data();
    std::vector<std::int32_t> image(static_cast<std::size_t>(nx) * ny);
    for (auto _ : state) {
        // The format and header start afresh for every read, so nothing left by one iteration
        // reaches the next; only the pixel buffer is reused.
        std::string format = "CBF       ";
        frames::frame_header header;
        if (frames::read_any_frame(d.plugin, 0, frame_name(1), image, format, header) != 0)
            state.SkipWithError("getfrm");
        benchmark::DoNotOptimize(image.data());
    }
}

// One pass over the eight cached frames; the time per frame is the reported time / 8.
void strong_pass(benchmark::State& state)
{
    strong_pass_data& d = data();
    const std::int32_t threads = static_cast<std::int32_t>(state.range(0));
    // The frames are divided into groups, one task each. Everything below is sized by the number
    // of groups obtained, not by the number of threads asked for.
    const std::vector<integration::image_group> groups = integration::image_groups(frame_count, threads);
    // One workspace per group, so that concurrent groups share none; they live outside the loop
    // and are carried from one iteration to the next.
    std::vector<integration::strong_search_workspace> work(groups.size());
    std::vector<integration::group_files> files;
    // File names count groups from 1, while the loop body counts from 0: group 0 uses
    // SCRATCH1_011.tmp and SCRATCH2_011.tmp.
    for (std::size_t g = 1; g <= groups.size(); ++g)
        files.push_back({"SCRATCH1_01" + std::to_string(g) + ".tmp", "SCRATCH2_01" + std::to_string(g) + ".tmp"});
    const threads::thread_count_scope scope(static_cast<int>(groups.size()));
    std::int64_t strong = 0;
    for (auto _ : state) {
        // New for every iteration, so the counts added up below belong to one pass only. All
        // groups write into this one object.
        integration::batch_image_statistics statistics(frame_count);
        integration::for_each_group(static_cast<std::int32_t>(groups.size()), [&](std::int32_t g) {
            const std::size_t k = static_cast<std::size_t>(g);
            if (integration::find_strong_reflections(d.setup, groups[k], files[k], statistics, work[k]) != 0)
                throw std::runtime_error("stronghkl failed");
        });
        for (const std::int32_t n : statistics.nstrong) strong += n;
    }
    // The sum runs over all iterations and frames: two iterations finding 16,000 reflections each
    // give 32,000 / (2 * 8) = 2000 per frame.
    state.counters["reflections/frame"] =
        static_cast<double>(strong) / static_cast<double>(state.iterations() * frame_count);
}

// One integration pass over the eight cached frames of every reflection predicted on them.
void integration_pass(benchmark::State& state)
{
    strong_pass_data& d = data();
    const std::int32_t threads = static_cast<std::int32_t>(state.range(0));
    const std::vector<integration::image_group> groups = integration::image_groups(frame_count, threads);
    std::vector<integration::integration_workspace> work(groups.size());
    const std::size_t nr = d.index.size();
    // Each group has its own full-length arrays, indexed like the predicted reflections, so a
    // reflection that reaches into two groups is summed separately in each and no locking is
    // needed here.
    std::vector<std::vector<integration::reflection_peak_value>> peak(groups.size(), std::vector<std::int32_t>(nr));
    std::vector<std::vector<integration::reflection_integration_sums>> sums(
        groups.size(), std::vector<integration::reflection_integration_sums>(nr));
    const std::vector<std::int32_t> ier(frame_count, 0);
    const std::vector<float> scale(frame_count, 1.0f);
    const threads::thread_count_scope scope(static_cast<int>(groups.size()));
    for (auto _ : state) {
        integration::for_each_group(static_cast<std::int32_t>(groups.size()), [&](std::int32_t g) {
            const std::size_t k = static_cast<std::size_t>(g);
            // The g + 1 gives the name that strong_pass uses for the second file of the same
            // group.
            integration::integrate_group(d.integrate, groups[k], "SCRATCH2_01" + std::to_string(g + 1) + ".tmp", ier,
                                         scale, peak[k], sums[k], work[k]);
        });
    }
    // Parts: a reflection integrated on the images of two groups counts in both.
    std::size_t parts = 0;
    // With one group the count cannot exceed the number of reflections; with eight it can, since
    // the parts are not merged.
    for (const auto& group : sums)
        for (const integration::reflection_integration_sums& s : group) parts += s[4] > 0;
    state.counters["reflections"] = static_cast<double>(nr);
    state.counters["integrated"] = static_cast<double>(parts);
}

}  // namespace

BENCHMARK(decode_frame)->Unit(benchmark::kMillisecond);
// The argument is the number of threads. Real time is used because the CPU time reported by
// default is that of the main thread, which would leave out work done on others.
BENCHMARK(strong_pass)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(integration_pass)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
