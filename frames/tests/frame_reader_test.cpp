// read_any_frame: which readers run for a format name, what the format name becomes, and reads from
// many threads at once.
#include "frames/frame_reader.hpp"

#include <algorithm>

#include "frames/cbf_writer.hpp"
#include "frames/tests/frames_test_support.hpp"

namespace qem::frames {
namespace {

using testing::read_file;
using testing::temp_dir;
using testing::write_file;

// One 3 x 2 CBF frame goes through the dispatch under different names. A blank name starts a
// search through the readers, while a given name confines the read to that format. A file that is
// recognised but cannot be read ends the search with its own status, as -4 for the big-endian
// copy, instead of the -3 for no match.
TEST(Getfrm, FormatNameSelectsTheReaders)
{
    temp_dir dir;
    const std::vector<std::int32_t> image{1, 2, 3, 4, 5, 6};
    const std::string cbf = dir.file("frame.cbf");
    ASSERT_EQ(write_cbf_frame(cbf, {}, image, 3, 2), 0);
    std::string big = read_file(cbf);
    // The new value is padded to the 13 characters it replaces, so nothing behind it moves and
    // only the declared byte order differs.
    big.replace(big.find("LITTLE_ENDIAN"), 13, "BIG_ENDIAN   ");
    write_file(dir.file("big.cbf"), big);
    write_file(dir.file("noise.img"), std::string(5000, '\x5a'));

    struct c { std::string name; std::string file; std::string format_in; std::int32_t status; std::string format_out; std::int32_t nx; };
    // A name found by the search comes back padded to ten columns, and one that failed comes back
    // exactly as it went in. An nx of -1 means that no reader filled the header.
    const std::vector<c> cases{
        {"blank format finds the CBF reader", "frame.cbf", "          ", 0, "CBF       ", 3},
        {"empty format is blank too", "frame.cbf", "", 0, "CBF       ", 3},
        {"the returned name goes straight there", "frame.cbf", "CBF       ", 0, "CBF       ", 3},
        {"a bare name matches", "frame.cbf", "CBF", 0, "CBF       ", 3},
        {"big-endian data end the search", "big.cbf", "", -4, "CBF       ", 3},
        {"another reader's name does not run the CBF reader", "frame.cbf", "MAR345    ", -3, "MAR345    ", -1},
        {"MAR is not MAR345", "frame.cbf", "MAR", -3, "MAR", -1},
        {"no format fits", "noise.img", "", -3, "", -1},
        {"no file at all", "missing.cbf", "", -1, "", -1},
    };
    data_plugin plugin;
    for (const c& k : cases) {
        std::string format = k.format_in;
        frame_header header;
        std::vector<std::int32_t> out(6, -99);
        const std::int32_t status = read_any_frame(plugin, 0, dir.file(k.file), out, format, header);
        EXPECT_EQ(status, k.status) << k.name;
        EXPECT_EQ(format, k.format_out) << k.name;
        EXPECT_EQ(header.nx, k.nx) << k.name;
        // The big-endian frame reports its sizes along with status -4, so the header is compared
        // in every case but the pixels only after a full read.
        if (status == 0) {
            EXPECT_EQ(out, image) << k.name;
        }
    }
}

TEST(Getfrm, UnknownFormatNameRunsNoReader)
{
    temp_dir dir;
    const std::vector<std::int32_t> image{1, 2};
    ASSERT_EQ(write_cbf_frame(dir.file("f.cbf"), {}, image, 2, 1), 0);
    data_plugin plugin;
    std::string format = "XYZ";
    // These values differ from the -1 of an untouched header, so a reset would show as well as a
    // read.
    frame_header header{5, 6, 0.1f, 0.2f};
    std::vector<std::int32_t> out(2, -99);
    EXPECT_EQ(read_any_frame(plugin, 0, dir.file("f.cbf"), out, format, header), -3);
    EXPECT_EQ(format, "XYZ");
    EXPECT_EQ(header.nx, 5);
    EXPECT_EQ(header.qy, 0.2f);
    EXPECT_EQ(out, (std::vector<std::int32_t>{-99, -99}));
}

// An empty pixel span asks for the sizes alone; the format name must still be filled in.
TEST(Getfrm, HeaderOnlyRead)
{
    temp_dir dir;
    const std::vector<std::int32_t> image(20, 4);
    ASSERT_EQ(write_cbf_frame(dir.file("f.cbf"), {}, image, 5, 4), 0);
    data_plugin plugin;
    std::string format;
    frame_header header;
    EXPECT_EQ(read_any_frame(plugin, 0, dir.file("f.cbf"), {}, format, header), 0);
    EXPECT_EQ(header.nx, 5);
    EXPECT_EQ(header.ny, 4);
    EXPECT_EQ(format, "CBF       ");
}

// Eight threads make 64 reads of 16 files and share only the plugin and the result vector.
TEST(Getfrm, ManyThreadsReadDifferentFiles)
{
    temp_dir dir;
    const int nx = 120, ny = 90, files = 16;
    std::vector<std::vector<std::int32_t>> frames;
    for (int f = 0; f < files; ++f) {
        frames.push_back(testing::synthetic_frame(nx, ny, static_cast<unsigned>(f)));
        ASSERT_EQ(write_cbf_frame(dir.file("f" + std::to_string(f) + ".cbf"), {}, frames.back(), nx, ny), 0);
    }
    data_plugin plugin;
    // One int per read lets threads store results side by side; the packed bits of a vector<bool>
    // would be a data race.
    std::vector<int> good(files * 4, 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(8)
    for (int i = 0; i < files * 4; ++i) {
        // Each file is read four times, file 5 for instance by iterations 5, 21, 37 and 53.
        const int f = i % files;
        std::string format;
        frame_header header;
        std::vector<std::int32_t> out(static_cast<std::size_t>(nx) * ny);
        const std::int32_t s =
            read_any_frame(plugin, 0, dir.file("f" + std::to_string(f) + ".cbf"), out, format, header);
        good[static_cast<std::size_t>(i)] = s == 0 && header.nx == nx && header.ny == ny && out == frames[static_cast<std::size_t>(f)];
    }
    EXPECT_EQ(std::count(good.begin(), good.end(), 1), files * 4);
}

}  // namespace
}  // namespace qem::frames
