// A short fixed-seed mutation run over the frames of the fuzz corpora of the image-plate and
// fixed-layout formats: every mutant is read by its own reader, header first and then whole,
// and every tenth through the dispatch with a blank format name. On the sanitizer build any
// read past a buffer or undefined arithmetic ends the test; elsewhere it checks that a read
// never writes beyond NX*NY and returns only frame statuses. The longer run is qem_fuzz's
// (tests/fuzz/main_fuzz_inputs.cpp).
#include <algorithm>
#include <filesystem>
#include <random>

#include "frames/frame_reader.hpp"
#include "frames/harvard_reader.hpp"
#include "frames/image_plate_readers.hpp"
#include "frames/raxis_reader.hpp"
#include "frames/stoe_reader.hpp"
#include "frames/tests/frame_builders.hpp"

namespace qem::frames {
namespace {

using testing::read_file;
using testing::temp_dir;
using testing::write_file;

using reader = std::int32_t (*)(std::int32_t, std::string_view, std::span<std::int32_t>, frame_header&);

// Mutations that reach the header words as often as the pixel data.
std::string mutant(const std::string& seed_file, std::mt19937_64& rng)
{
    std::string s = seed_file;
    auto below = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    static const std::uint32_t interesting[] = {0, 1, 2, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 1234, 1200,
                                                0x7fffffff, 0x80000000, 0xffffffff, 32767, 32768, 4096};
    const int rounds = 1 + static_cast<int>(below(4));
    for (int r = 0; r < rounds && !s.empty(); ++r) {
        const std::size_t at = below(2) ? below(std::min<std::size_t>(s.size(), 1100)) : below(s.size());
        switch (below(6)) {
        case 0:
            s[at] = static_cast<char>(s[at] ^ (1 << below(8)));
            break;
        case 1:
            s[at] = static_cast<char>(rng());
            break;
        case 2: {
            const std::uint32_t v = interesting[below(std::size(interesting))];
            const std::size_t n = std::min<std::size_t>(below(2) ? 4 : 2, s.size() - at);
            const bool big = below(2);
            for (std::size_t k = 0; k < n; ++k) s[at + k] = static_cast<char>(v >> (8 * (big ? n - 1 - k : k)));
            break;
        }
        case 3:
            s.resize(at);
            break;
        case 4:
            s.erase(at, 1 + below(64));
            break;
        default:
            s.insert(below(s.size() + 1), s.substr(at, 1 + below(64)));
            break;
        }
    }
    return s;
}

TEST(FrameReaderFuzz, MutatedFramesOfEachFormat)
{
    struct target {
        const char* format;
        reader read;
        const char* case_name;
        int cases;
    };
    const std::vector<target> targets{
        {"mar345", mar345, "case.mar3450", 2000}, {"mar", mar, "case.pck", 150},
        {"ccp4", ccp4, "case.pck", 2000},         {"raxis", raxis, "case.img", 2000},
        {"stoe", stoe, "case.ipf", 1000},         {"harvard", xengen, "case.img", 2000},
    };
    temp_dir dir;
    data_plugin plugin;
    std::vector<std::int32_t> image;
    for (const target& t : targets) {
        std::vector<std::string> seeds;
        for (const auto& e : std::filesystem::directory_iterator(std::string(QEM_SOURCE_DIR) + "/tests/fuzz/corpus/" + t.format))
            seeds.push_back(read_file(e.path().string()));
        std::sort(seeds.begin(), seeds.end());
        ASSERT_FALSE(seeds.empty()) << t.format;
        std::mt19937_64 rng(20261216);
        const std::string path = dir.file(t.case_name);
        int full_reads = 0;
        for (int c = 0; c < t.cases; ++c) {
            write_file(path, mutant(seeds[static_cast<std::size_t>(rng() % seeds.size())], rng));
            frame_header header;
            std::int32_t st = t.read(0, path, {}, header);
            ASSERT_TRUE(st == 0 || st == -1 || st == -3) << t.format << " case " << c;
            if (st != 0) continue;
            const std::int64_t npix = std::int64_t{header.nx} * header.ny;
            ASSERT_GE(header.nx, 1) << t.format << " case " << c;
            ASSERT_GE(header.ny, 1) << t.format << " case " << c;
            if (npix > (std::int64_t{1} << 22)) continue;
            image.assign(static_cast<std::size_t>(npix) + 16, -99);
            st = t.read(0, path, image, header);
            ASSERT_TRUE(st == 0 || st == -1 || st == -3) << t.format << " case " << c;
            ASSERT_TRUE(std::all_of(image.end() - 16, image.end(), [](std::int32_t v) { return v == -99; }))
                << t.format << " case " << c;
            full_reads += st == 0;
            if (c % 10 == 0) {
                std::string format;
                read_any_frame(plugin, 0, path, image, format, header);
            }
        }
        EXPECT_GT(full_reads, 0) << t.format;  // the mutants still reach the pixel data
    }
}

}  // namespace
}  // namespace qem::frames
