// Reading and writing a 2463 x 2527 byte-offset CBF frame (the size of a large pixel-array
// detector): read_any_frame against CBFlib reading the same file into memory, the decoder alone, and
// write_cbf_frame. The frame has Poisson background counts, module gaps of -1 and some strong spots.
#include <benchmark/benchmark.h>
#include <cbf.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "frames/byte_offset.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_reader.hpp"

namespace {

constexpr int nx = 2463, ny = 2527;

std::vector<std::int32_t> detector_frame()
{
    // The seed is fixed, so every run encodes and decodes the same pixels.
    std::mt19937 rng(2463);
    std::poisson_distribution<int> background(3.0);
    std::vector<std::int32_t> f(static_cast<std::size_t>(nx) * ny);
    for (auto& v : f) v = background(rng);
    // Strong spots: a few thousand, with peaks up to 10^5 counts.
    std::uniform_int_distribution<int> px(3, nx - 4), py(3, ny - 4);
    // The median peak is e^6, about 400 counts; the long tail is cut at 10^5 when the peak is
    // drawn.
    std::lognormal_distribution<double> peak(6.0, 1.5);
    for (int s = 0; s < 3000; ++s) {
        const int x0 = px(rng), y0 = py(rng);
        const double h = std::min(peak(rng), 1.0e5);
        // The spot falls off as 1 / (1 + r^2), truncated to whole counts: a peak of 1000 adds 1000
        // at the centre, 500 beside it and 52 at the corners, where r^2 is 18. Centres stay 3
        // pixels from the edges, so the 7 x 7 box needs no bounds test.
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                f[static_cast<std::size_t>(y0 + dy) * nx + x0 + dx] +=
                    static_cast<std::int32_t>(h / (1 + dx * dx + dy * dy));
    }
    // Gaps between the modules of 487 x 195 pixels: 7 columns and 17 rows of -1.
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            if (x % 494 >= 487 || y % 212 >= 195) f[static_cast<std::size_t>(y) * nx + x] = -1;
    return f;
}

// Holds the reference pixels and two files of them, one from each writer, so that each reader can
// be timed on both. The destructor deletes the files, so a copy of this object would delete them
// too early.
struct files {
    std::string ours, cbflib;
    std::vector<std::int32_t> frame;
    files()
    {
        frame = detector_frame();
        const auto dir = std::filesystem::temp_directory_path();
        ours = (dir / "qem_bench_ours.cbf").string();
        cbflib = (dir / "qem_bench_cbflib.cbf").string();
        qem::frames::write_cbf_frame(ours, {}, frame, nx, ny);
        cbf_handle h = nullptr;
        cbf_make_handle(&h);
        cbf_new_datablock(h, "image_1");
        cbf_new_category(h, "array_data");
        cbf_new_column(h, "data");
        // The elements are stored as signed because the gaps hold -1. The dimensions are given
        // fastest first, nx and then ny.
        cbf_set_integerarray_wdims_fs(h, CBF_BYTE_OFFSET, 1, frame.data(), sizeof(std::int32_t), 1, frame.size(),
                                      "little_endian", nx, ny, 0, 4095);
        // Opened for reading as well as writing because CBFlib is told below that it may read the
        // file back. It then owns the stream and closes it, so there is no fclose here.
        FILE* f = std::fopen(cbflib.c_str(), "w+b");
        cbf_write_file(h, f, 1, CBF, MSG_DIGEST | MIME_HEADERS | PAD_4K, 0);
        cbf_free_handle(h);
    }
    ~files()
    {
        std::remove(ours.c_str());
        std::remove(cbflib.c_str());
    }
    const std::string& path(int which) const { return which == 0 ? ours : cbflib; }
};

const files& data()
{
    // Created at the first use and destroyed at normal program exit, which is when the two files
    // are removed.
    static const files f;
    return f;
}

// Items are pixels, so the reported rate is pixels per second and is comparable between the
// readers and the bare decoder.
void label(benchmark::State& state)
{
    state.SetLabel(state.range(0) == 0 ? "written by fcb_write" : "written by CBFlib");
    state.SetItemsProcessed(state.iterations() * std::int64_t{nx} * ny);
}

void getfrm_cbf(benchmark::State& state)
{
    const std::string& path = data().path(static_cast<int>(state.range(0)));
    qem::frames::data_plugin plugin;
    std::vector<std::int32_t> image(static_cast<std::size_t>(nx) * ny);
    std::string format = "CBF";
    for (auto _ : state) {
        qem::frames::frame_header header;
        const std::int32_t status = qem::frames::read_any_frame(plugin, 0, path, image, format, header);
        if (status != 0) state.SkipWithError("getfrm failed");
        benchmark::DoNotOptimize(image.data());
    }
    // Compared once, after the loop, so that the check is not timed; it sees the image of the last
    // iteration.
    if (image != data().frame) state.SkipWithError("getfrm read other pixels");
    label(state);
}

void cbflib_read(benchmark::State& state)
{
    const std::string& path = data().path(static_cast<int>(state.range(0)));
    std::vector<std::int32_t> image(static_cast<std::size_t>(nx) * ny);
    for (auto _ : state) {
        cbf_handle h = nullptr;
        cbf_make_handle(&h);
        // The stream passes to CBFlib, which closes it, hence no fclose.
        FILE* f = std::fopen(path.c_str(), "rb");
        // Message digests are not verified in this read. The status codes of the steps are
        // combined with |=, so a failure in any one of them shows up in the single test at the end
        // of the iteration.
        int e = cbf_read_file(h, f, MSG_NODIGEST);
        e |= cbf_rewind_datablock(h);
        e |= cbf_find_category(h, "array_data");
        e |= cbf_find_column(h, "data");
        int id = 0;
        std::size_t nread = 0;
        // This is where the pixels are decompressed into the buffer. The number of elements read
        // is tested too, since a short array would leave pixels of the previous iteration in
        // place.
        e |= cbf_get_integerarray(h, &id, image.data(), sizeof(std::int32_t), 1, image.size(), &nread);
        cbf_free_handle(h);
        if (e || nread != image.size()) state.SkipWithError("CBFlib failed");
        benchmark::DoNotOptimize(image.data());
    }
    if (image != data().frame) state.SkipWithError("CBFlib read other pixels");
    label(state);
}

void byte_offset_decode_only(benchmark::State& state)
{
    const std::vector<std::int32_t>& frame = data().frame;
    // Encoding is done once in memory before the loop, so the timing contains neither file access
    // nor header parsing. The buffer is sized by byte_offset_size beforehand because the encoder
    // receives only a bare pointer.
    std::vector<unsigned char> packed(static_cast<std::size_t>(qem::frames::byte_offset_size(frame)));
    qem::frames::byte_offset_encode(frame, packed.data());
    std::vector<std::int32_t> image(frame.size());
    for (auto _ : state) {
        qem::frames::byte_offset_decode(packed, image, 2000000000, -3);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{nx} * ny);
    state.SetLabel(std::to_string(packed.size()) + " bytes");
}

void fcb_write_frame(benchmark::State& state)
{
    // Every iteration writes the same path, which is removed after the loop. The time includes the
    // file system as well as the encoding.
    const std::string path = (std::filesystem::temp_directory_path() / "qem_bench_write.cbf").string();
    for (auto _ : state) {
        if (qem::frames::write_cbf_frame(path, {}, data().frame, nx, ny) != 0) state.SkipWithError("fcb_write failed");
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * std::int64_t{nx} * ny);
}

}  // namespace

// Argument 0 selects the file written by write_cbf_frame and 1 the one written by CBFlib.
BENCHMARK(getfrm_cbf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(cbflib_read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(byte_offset_decode_only)->Unit(benchmark::kMillisecond);
BENCHMARK(fcb_write_frame)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
