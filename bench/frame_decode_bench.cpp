// The unit in which the pipeline benchmark states the cost of a frame-bound step: the CPU time of
// reading and decoding one frame through read_any_frame on one thread, into a buffer that is reused (as
// the steps do), over every frame named on the command line, best of three passes.
// Beside it, the CPU time of taking one of these frames back from the frame cache with the unused
// pixels marked, as the integration passes take them ("cache-ms-per-frame").
//   frame_decode_bench frame_00001.cbf frame_00002.cbf ...   prints "ms-per-frame <value>"
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "frames/frame_cache.hpp"
#include "frames/frame_reader.hpp"

namespace {

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: frame_decode_bench frame ...\n");
        return 1;
    }
    qem::frames::data_plugin plugin;
    std::vector<std::int32_t> image;
    double best = -1;
    for (int pass = 0; pass < 3; ++pass) {
        const double t0 = cpu_seconds();
        for (int i = 1; i < argc; ++i) {
            std::string format;
            qem::frames::frame_header header;
            // The first read of a frame gives its size; the buffer then serves every frame.
            if (image.empty()) {
                qem::frames::read_any_frame(plugin, 0, argv[i], image, format, header);
                image.resize(static_cast<std::size_t>(std::max(header.nx, 0)) * std::max(header.ny, 0));
                format.clear();
            }
            if (qem::frames::read_any_frame(plugin, 0, argv[i], image, format, header) != 0) {
                std::fprintf(stderr, "frame_decode_bench: cannot read %s\n", argv[i]);
                return 1;
            }
        }
        const double per_frame = (cpu_seconds() - t0) / (argc - 1);
        if (best < 0 || per_frame < best) best = per_frame;
    }
    std::printf("ms-per-frame %.3f\n", 1000 * best);

    // The frame cache: every frame put once, then taken back three times.
    const std::int32_t frames = argc - 1;
    qem::frames::frame_cache cache;
    qem::frames::open_cache(cache, static_cast<std::int32_t>(image.size()), frames + 1);
    if (cache.slot_count() < frames) return 0;
    for (int i = 1; i < argc; ++i) {
        std::string format;
        qem::frames::frame_header header;
        if (qem::frames::read_any_frame(plugin, 0, argv[i], image, format, header) != 0) return 1;
        qem::frames::put_cache(cache, i, image);
    }
    const std::vector<std::int32_t> trusted(image.size(), 0);
    double cached = -1;
    for (int pass = 0; pass < 3; ++pass) {
        const double t0 = cpu_seconds();
        for (int i = 1; i < argc; ++i)
            if (qem::frames::get_cache_masked(cache, i, image, trusted, 0) != 0) return 1;
        const double per_frame = (cpu_seconds() - t0) / frames;
        if (cached < 0 || per_frame < cached) cached = per_frame;
    }
    std::printf("cache-ms-per-frame %.3f\n", 1000 * cached);
    return 0;
}
