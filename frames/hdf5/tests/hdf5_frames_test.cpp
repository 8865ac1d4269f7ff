// Frames of HDF5 data sets written by an independent writer (h5py with the bitshuffle-LZ4
// filter) from the frames of the data generator, read back through the frame lookup and the
// converter H5ToQem, and through the data plug-in library, also from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <tuple>

#include "frames/frame_lookup.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"
#include "frames/hdf5/tests/hdf5_test_support.hpp"
#include "toolkit/fp_mode.hpp"

namespace qem::frames::hdf5::testing {
namespace {

namespace fs = std::filesystem;

constexpr int frames = 5;
// An odd frame size: neither a multiple of eight pixels nor of the filter's block.
const char* const simulation = "seed=7 frames=5 nx=203 ny=181 modules=\"100 88 3 5\" oscillation=0.2 starting_angle=10";

struct layout_case {
    const char* name;
    const char* options;  // of the writer
    const char* prefix;
    int mask_every;
    std::int64_t type_max;
};

const layout_case layouts[] = {
    {"older layout, one data file, unsigned 32-bit", "--layout linked --dtype uint32 --mask-every 101", "x_", 101,
     std::numeric_limits<std::int32_t>::max()},
    {"older layout, three data files beside a master elsewhere", "--layout linked --frames-per-file 2 --mask-every 37",
     "sub/x_", 37, std::numeric_limits<std::int32_t>::max()},
    {"NXmx layout, frames in the master, unsigned 16-bit", "--layout nxmx --dtype uint16", "x_", 0, 65535},
    // Other compressions are read through the library's filters.
    {"LZ4 chunks", "--layout linked --compression lz4 --mask-every 53", "x_", 53,
     std::numeric_limits<std::int32_t>::max()},
    {"gzip chunks, unsigned 16-bit", "--layout nxmx --compression gzip --dtype uint16", "x_", 0, 65535},
    // Chunks of several frames, the last one partly filled; the frames begin within a block of
    // the filter, and the chunk ends in the elements it stores as they are.
    {"bitshuffle-LZ4 chunks of three frames", "--layout nxmx --chunk-frames 3 --mask-every 41", "x_", 41,
     std::numeric_limits<std::int32_t>::max()},
    {"two data files of two-frame chunks, unsigned 16-bit",
     "--layout linked --frames-per-file 3 --chunk-frames 2 --dtype uint16", "x_", 0, 65535},
    {"gzip chunks of four frames", "--layout nxmx --compression gzip --chunk-frames 4 --mask-every 29", "x_", 29,
     std::numeric_limits<std::int32_t>::max()},
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

std::string hdf5_frame(const std::string& prefix, int k)
{
    char b[16];
    std::snprintf(b, sizeof b, "%06d.h5", k);
    return prefix + b;
}

// The data set of each layout is written once, for both tests of the layout.
struct prepared_layout {
    std::unique_ptr<qem::testing::temp_dir> dir;
    std::int32_t nx = 0, ny = 0;
    std::vector<frame_image> expected;
};

class Hdf5Frames : public ::testing::TestWithParam<layout_case> {
protected:
    static std::map<std::string, prepared_layout>& layouts_written()
    {
        static std::map<std::string, prepared_layout> m;
        return m;
    }
    static void TearDownTestSuite() { layouts_written().clear(); }

    void SetUp() override
    {
        const layout_case& c = GetParam();
        prepared_layout& p = layouts_written()[c.name];
        if (!p.dir) {
            p.dir = std::make_unique<qem::testing::temp_dir>();
            const qem::testing::temp_dir& d = *p.dir;
            simulate(d, simulation);
            if (std::string(c.prefix).find('/') != std::string::npos) fs::create_directories(d / "sub");
            write_hdf5(d, c.options, c.prefix, frames);
            p.expected = expected_frames(read_originals(d, frames, p.nx, p.ny), c.mask_every, c.type_max);
        }
        nx = p.nx;
        ny = p.ny;
        expected = p.expected;
        cwd = std::make_unique<working_directory>(p.dir->path());
        std::error_code ec;
        fs::remove("scratch.tmp", ec);
    }

    std::unique_ptr<working_directory> cwd;
    std::int32_t nx = 0, ny = 0;
    std::vector<frame_image> expected;
    // H5ToQem is found on PATH, as the lookup finds its other outside programs.
    environment_variable path{"PATH", path_with(qem::testing::built_program(""))};
};

TEST_P(Hdf5Frames, EveryFrameThroughTheConverterEqualsTheOriginal)
{
    const layout_case& c = GetParam();
    data_plugin none;
    for (int k = 1; k <= frames; ++k) {
        std::string found;
        ASSERT_EQ(locate_frame_file(none, 0, hdf5_frame(c.prefix, k), "scratch.tmp", found), 0) << k;
        EXPECT_EQ(found, "scratch.tmp");
        frame_image image(expected[0].size());
        std::string format(10, ' ');
        frame_header h;
        ASSERT_EQ(read_any_frame(none, 0, found, image, format, h), 0) << k;
        EXPECT_EQ(format, "CBF       ");
        EXPECT_EQ(h.nx, nx);
        EXPECT_EQ(h.ny, ny);
        EXPECT_EQ(differing_pixels(image, expected[static_cast<std::size_t>(k - 1)]), 0u) << "frame " << k;
    }
}

TEST_P(Hdf5Frames, EveryFrameThroughThePluginEqualsTheOriginalAlsoFromManyThreads)
{
    const layout_case& c = GetParam();
    data_plugin plugin;
    plugin.library = qem::testing::built_program("libqem_h5plugin.so");
    for (int k = 1; k <= frames; ++k) {
        std::string found;
        ASSERT_EQ(locate_frame_file(plugin, 0, hdf5_frame(c.prefix, k), "scratch.tmp", found), 0);
        EXPECT_EQ(found, hdf5_frame(c.prefix, k)) << "the plug-in reads the data set itself";
        frame_image image(expected[0].size());
        std::string format(10, ' ');
        frame_header h{nx, ny, 0.172f, 0.172f};
        ASSERT_EQ(read_any_frame(plugin, 0, found, image, format, h), 0) << k;
        EXPECT_EQ(format, "GENERIC   ");
        EXPECT_EQ(h.nx, nx);
        EXPECT_EQ(h.ny, ny);
        EXPECT_FLOAT_EQ(h.qx, 0.172f);
        EXPECT_EQ(differing_pixels(image, expected[static_cast<std::size_t>(k - 1)]), 0u) << "frame " << k;
    }
    EXPECT_FALSE(fs::exists("scratch.tmp"));

    // Eight threads, each reading every frame in its own order into its own buffer.
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            frame_image image(expected[0].size());
            for (int r = 0; r < 3 * frames; ++r) {
                const int k = (t + r) % frames + 1;
                std::string format = "GENERIC   ";
                frame_header h{nx, ny, 0.172f, 0.172f};
                if (read_any_frame(plugin, 0, hdf5_frame(c.prefix, k), image, format, h) != 0)
                    ++failed;
                else if (differing_pixels(image, expected[static_cast<std::size_t>(k - 1)]) != 0)
                    ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    std::int32_t error = 5;
    generic_close(plugin, error);
    EXPECT_EQ(error, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Hdf5Frames, ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<layout_case>& i) { return std::to_string(i.index); });

class Hdf5Failures : public ::testing::Test {
protected:
    void SetUp() override
    {
        simulate(dir, simulation);
        write_hdf5(dir, "--layout linked --frames-per-file 2", "x_", frames);
    }
    qem::testing::run_result convert(const std::string& args)
    {
        return qem::testing::run_program(dir.path(), qem::testing::built_program("H5ToQem"), args);
    }
    qem::testing::temp_dir dir{true};
};

TEST_F(Hdf5Failures, ConverterHeaderCarriesTheGeometryOfTheMaster)
{
    ASSERT_EQ(convert("x_master.h5 000003 out.cbf").status, 0);
    const std::string head = dir.read("out.cbf").substr(0, 1500);
    for (const char* item : {"# Pixel_size 0.000172 m x 0.000172 m", "# Wavelength 1.00000 A",
                             "# Detector_distance 0.10000 m", "# Start_angle 10.4000 deg.",
                             "# Angle_increment 0.2000 deg.", "# Count_cutoff ", "# Beam_xy ("})
        EXPECT_NE(head.find(item), std::string::npos) << item << "\n" << head;
}

TEST_F(Hdf5Failures, BitshuffleChunksDecodeWithoutTheFilterPlugin)
{
    // The chunks are decoded by our own code: with no filter plug-in to be found the frame
    // still reads, while an LZ4 data set, which needs one, does not.
    qem::testing::temp_dir no_plugins;
    write_hdf5(dir, "--layout linked --compression lz4", "lz4_", frames);
    int bitshuffle = -1, lz4 = -1;
    {
        environment_variable no_filters("HDF5_PLUGIN_PATH", no_plugins.path().string());
        bitshuffle = convert("x_master.h5 000002 out.cbf").status;
        lz4 = convert("lz4_master.h5 000002 lz4.cbf").status;
    }
    EXPECT_EQ(bitshuffle, 0);
    EXPECT_EQ(lz4, 1);
    frame_image image(203 * 181);
    frame_header h;
    ASSERT_EQ(read_cbf_frame(0, (dir / "out.cbf").string(), image, h), 0);
    const auto expected = expected_frames(read_originals(dir, 2, h.nx, h.ny), 0, 1LL << 40);
    EXPECT_EQ(differing_pixels(image, expected[1]), 0u);
}

TEST_F(Hdf5Failures, AFailedConversionEndsWithStatusOneAndWritesNothing)
{
    struct failure {
        const char* args;
        const char* why;
    };
    const failure cases[] = {
        {"missing_master.h5 000001 out.cbf", "the master is missing"},
        {"x_master.h5 000000 out.cbf", "frames are counted from 1"},
        {"x_master.h5 000006 out.cbf", "beyond the last frame"},
        {"x_master.h5 00001x out.cbf", "not a number"},
        {"x_master.h5 000001", "an argument is missing"},
        {"frame_00001.cbf 000001 out.cbf", "not an HDF5 file"},
    };
    for (const failure& f : cases) {
        const auto r = convert(f.args);
        EXPECT_EQ(r.status, 1) << f.why << ": " << r.output;
        EXPECT_FALSE(fs::exists(dir / "out.cbf")) << f.why;
    }
    // A data file that is gone: its frames cannot be read, and the master does not open.
    fs::remove(dir / "x_data_000002.h5");
    EXPECT_EQ(convert("x_master.h5 000001 out.cbf").status, 1);
    EXPECT_FALSE(fs::exists(dir / "out.cbf"));
}

TEST_F(Hdf5Failures, TheFrameReplacesNeitherTheMasterNorAnythingButAFile)
{
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const std::string master = dir.read("x_master.h5");
    for (const char* args : {"x_master.h5 000001 x_master.h5", "x_master.h5 000001 ./x_master.h5", "x_master.h5 000001 pipe"}) {
        const auto r = convert(args);
        EXPECT_EQ(r.status, 1) << args << ": " << r.output;
        EXPECT_NE(r.output.find("H5ToQem: OUTPUT FILE "), std::string::npos) << args << ": " << r.output;
        EXPECT_EQ(dir.read("x_master.h5"), master) << args;
        EXPECT_TRUE(fs::is_fifo(dir / "pipe")) << args;
    }
}

TEST_F(Hdf5Failures, PluginFailuresAreFailedReads)
{
    {
        data_plugin plugin;
        plugin.library = qem::testing::built_program("libqem_h5plugin.so");
        frame_image image(16);
        std::string format(10, ' ');
        frame_header h;
        EXPECT_NE(read_any_frame(plugin, 0, "missing_000001.h5", image, format, h), 0) << "no such data set";
    }
    data_plugin plugin;
    plugin.library = qem::testing::built_program("libqem_h5plugin.so");
    frame_header h;
    std::string format = "GENERIC   ";
    ASSERT_EQ(read_any_frame(plugin, 0, "x_000001.h5", {}, format, h), 0);
    frame_image image(static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny));
    EXPECT_EQ(read_any_frame(plugin, 0, "x_000005.h5", image, format, h), 0);
    // A frame read states the geometry that the converter's header carries, for INIT to compare.
    EXPECT_FLOAT_EQ(h.stated_distance, 100.0f);
    EXPECT_FLOAT_EQ(h.stated_wavelength, 1.0f);
    ASSERT_TRUE(h.states_rotation);
    EXPECT_NEAR(h.stated_start_angle, 10.8f, 1e-4f);
    EXPECT_NEAR(h.stated_oscillation, 0.2f, 1e-6f);
    EXPECT_EQ(read_any_frame(plugin, 0, "x_000006.h5", image, format, h), -1) << "beyond the last frame";
    EXPECT_EQ(read_any_frame(plugin, 0, "x_000000.h5", image, format, h), -1) << "frames are counted from 1";
    std::int32_t error = 5;
    generic_close(plugin, error);
    EXPECT_EQ(error, 0);
}

// Data sets no detector writes, made by h5py from the script in the test's directory.
class Hdf5Hostile : public ::testing::Test {
protected:
    void write(const std::string& script)
    {
        dir.write("make.py", "import h5py\nimport numpy as np\n" + script);
        const auto r = qem::testing::run_program(dir.path(), "/usr/bin/python3", "make.py");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    qem::testing::run_result convert(const std::string& args)
    {
        return qem::testing::run_program(dir.path(), qem::testing::built_program("H5ToQem"), args);
    }
    frame_image converted(const std::string& name)
    {
        frame_header h;
        EXPECT_EQ(read_cbf_frame(0, (dir / name).string(), {}, h), 0);
        frame_image image(static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny));
        EXPECT_EQ(read_cbf_frame(0, (dir / name).string(), image, h), 0);
        return image;
    }
    qem::testing::temp_dir dir{true};
};

// Real pixels that are no number, infinite or beyond the counts, a NaN in the pixel mask and
// 1e308 or NaN in the geometry: the pixels and the masked ones read as untrusted, the geometry items
// as missing, through the converter and through the plug-in with the run's floating-point
// traps on.
TEST_F(Hdf5Hostile, NonFinitePixelsMaskAndGeometry)
{
    write("f = h5py.File('f_master.h5', 'w')\n"
          "frames = np.full((2, 6, 8), 5.0, dtype=np.float32)\n"
          "frames[0, 0, :5] = [np.nan, np.inf, -np.inf, 3e9, 12.7]\n"
          "f['/entry/data/data'] = frames\n"
          "mask = np.zeros((6, 8), dtype=np.float32)\n"
          "mask[1, 1] = np.nan\n"
          "mask[1, 2] = 1\n"
          "d = '/entry/instrument/detector/'\n"
          "f[d + 'pixel_mask'] = mask\n"
          "f[d + 'x_pixel_size'] = 1e308\n"
          "f[d + 'y_pixel_size'] = 0.000172\n"
          "f[d + 'detector_distance'] = 1e308\n"
          "f[d + 'beam_center_x'] = -1e308\n"
          "f[d + 'beam_center_y'] = 3.0\n"
          "f['/entry/instrument/beam/incident_wavelength'] = 1.0\n"
          "f['/entry/sample/goniometer/omega'] = np.array([np.nan, 1e308])\n");
    frame_image expected(6 * 8, 5);
    for (std::size_t i : {0u, 1u, 2u, 3u, 9u, 10u}) expected[i] = untrusted_pixel;
    expected[4] = 12;

    const auto r = convert("f_master.h5 000001 out.cbf");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(converted("out.cbf"), expected);
    const std::string head = dir.read("out.cbf").substr(0, 1500);
    EXPECT_NE(head.find("# Wavelength 1.00000 A"), std::string::npos) << head;
    for (const char* item : {"# Pixel_size", "# Detector_distance", "# Beam_xy", "# Start_angle"})
        EXPECT_EQ(head.find(item), std::string::npos) << item << "\n" << head;

    toolkit::set_processing_fp_mode();
    data_plugin plugin;
    plugin.library = qem::testing::built_program("libqem_h5plugin.so");
    frame_header h;
    std::string format = "GENERIC   ";
    ASSERT_EQ(read_any_frame(plugin, 0, "f_000001.h5", {}, format, h), 0);
    ASSERT_EQ(h.nx, 8);
    frame_image image(6 * 8);
    ASSERT_EQ(read_any_frame(plugin, 0, "f_000001.h5", image, format, h), 0);
    EXPECT_EQ(image, expected);
    std::int32_t error = 5;
    generic_close(plugin, error);
    EXPECT_EQ(error, 0);
}

// A count cutoff of the master below the data: the plug-in, and the frame the converter writes,
// name it and how many unmasked pixels of the frame lie above it, for INIT's warning; a master
// without one states none.
TEST_F(Hdf5Hostile, PixelsAboveTheMastersCutoffAreCounted)
{
    write("for name, cutoff in (('s', 1000), ('n', None)):\n"
          "    f = h5py.File(name + '_master.h5', 'w')\n"
          "    frames = np.full((2, 6, 8), 5, dtype=np.int32)\n"
          "    frames[0, 2, :7] = 2000\n"
          "    frames[0, 3, 3] = 5000\n"
          "    f['/entry/data/data'] = frames\n"
          "    mask = np.zeros((6, 8), dtype=np.uint32)\n"
          "    mask[3, 3] = 1\n"
          "    d = '/entry/instrument/detector/'\n"
          "    f[d + 'pixel_mask'] = mask\n"
          "    if cutoff: f[d + 'saturation_value'] = cutoff\n");
    toolkit::set_processing_fp_mode();
    for (const auto& [name, key, above] : {std::tuple<std::string, std::string, std::int64_t>{"s", "saturation_value", 7},
                                           {"n", "", 0}}) {
        data_plugin plugin;
        plugin.library = qem::testing::built_program("libqem_h5plugin.so");
        frame_header h;
        std::string format = "GENERIC   ";
        ASSERT_EQ(read_any_frame(plugin, 0, name + "_000001.h5", {}, format, h), 0) << name;
        frame_image image(6 * 8);
        ASSERT_EQ(read_any_frame(plugin, 0, name + "_000001.h5", image, format, h), 0) << name;
        EXPECT_EQ(h.cutoff_key, key) << name;
        EXPECT_EQ(h.above_cutoff, above) << name;
        if (!key.empty()) {
            EXPECT_FLOAT_EQ(h.stated_cutoff, 1000.0f);
        }
        ASSERT_EQ(read_any_frame(plugin, 0, name + "_000002.h5", image, format, h), 0) << name;
        EXPECT_EQ(h.above_cutoff, 0) << name << ": frame 2 holds none";
        std::int32_t error = 5;
        generic_close(plugin, error);
        EXPECT_EQ(error, 0);

        for (const auto& [frame, count] : {std::pair<const char*, std::int64_t>{"000001", above}, {"000002", 0}}) {
            const auto r = convert(name + "_master.h5 " + frame + " out.cbf");
            ASSERT_EQ(r.status, 0) << r.output;
            frame_header c;
            ASSERT_EQ(read_cbf_frame(0, (dir / "out.cbf").string(), image, c), 0) << name << frame;
            EXPECT_EQ(c.cutoff_key, count > 0 ? key : "") << name << frame;
            EXPECT_EQ(c.above_cutoff, count) << name << frame;
            if (count > 0) {
                EXPECT_FLOAT_EQ(c.stated_cutoff, 1000.0f);
                EXPECT_EQ(image[2 * 8 + 1], untrusted_pixel) << "the pixels above the cutoff are untrusted";
            }
        }
    }
}

// A master of a few kilobytes that declares two frames of 32767 x 32767 pixels and holds no
// data for them: refused at once, without allocating the frame, by both readers.
TEST_F(Hdf5Hostile, DeclaredFramesWithoutTheirDataAreRefused)
{
    write("f = h5py.File('e_master.h5', 'w')\n"
          "f.create_dataset('/entry/data/data', shape=(2, 32767, 32767), dtype=np.int32, chunks=(1, 32767, 32767))\n"
          "g = h5py.File('c_master.h5', 'w')\n"
          "g.create_dataset('/entry/data/data', shape=(2, 32767, 32767), dtype=np.int32)\n"
          "k = h5py.File('k_master.h5', 'w')\n"
          "data = k.create_dataset('/entry/data/data', shape=(3, 4, 5), dtype=np.int32, chunks=(1, 4, 5))\n"
          "data[1] = 7\n");
    for (const char* master : {"e_master.h5", "c_master.h5"}) {
        const auto r = convert(std::string(master) + " 000001 out.cbf");
        EXPECT_EQ(r.status, 1) << master << r.output;
        EXPECT_NE(r.output.find("holds no frame data"), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(dir / "out.cbf"));
    }
    // Of three declared frames only the second was written: the others are missing frames.
    EXPECT_EQ(convert("k_master.h5 000001 out.cbf").status, 1);
    EXPECT_EQ(convert("k_master.h5 000003 out.cbf").status, 1);
    ASSERT_EQ(convert("k_master.h5 000002 out.cbf").status, 0);
    EXPECT_EQ(converted("out.cbf"), frame_image(20, 7));

    data_plugin plugin;
    plugin.library = qem::testing::built_program("libqem_h5plugin.so");
    frame_header h;
    std::string format = "GENERIC   ";
    EXPECT_NE(read_any_frame(plugin, 0, "e_000001.h5", {}, format, h), 0);
}

// With the data files data_000001 and data_000005 alone linked, frames 3 to 8 (of the files not
// linked) are missing and frame 9 is the first of data_000005, not frame 3.
TEST_F(Hdf5Hostile, FramesOfDataFilesThatAreNotLinkedAreMissing)
{
    write("f = h5py.File('x_master.h5', 'w')\n"
          "for n, first in ((1, 1), (5, 9)):\n"
          "    name = 'x_data_%06d.h5' % n\n"
          "    d = h5py.File(name, 'w')\n"
          "    d['/entry/data/data'] = np.stack([np.full((4, 5), first + i, dtype=np.int32) for i in range(2)])\n"
          "    d.close()\n"
          "    f['/entry/data/data_%06d' % n] = h5py.ExternalLink(name, '/entry/data/data')\n");
    for (int frame = 1; frame <= 11; ++frame) {
        char number[8];
        std::snprintf(number, sizeof number, "%06d", frame);
        fs::remove(dir / "out.cbf");
        const auto r = convert(std::string("x_master.h5 ") + number + " out.cbf");
        const bool present = frame <= 2 || frame == 9 || frame == 10;
        EXPECT_EQ(r.status, present ? 0 : 1) << frame << r.output;
        if (present && r.status == 0) {
            EXPECT_EQ(converted("out.cbf"), frame_image(20, frame)) << frame;
        }
    }
    data_plugin plugin;
    plugin.library = qem::testing::built_program("libqem_h5plugin.so");
    frame_header h;
    std::string format = "GENERIC   ";
    ASSERT_EQ(read_any_frame(plugin, 0, "x_000001.h5", {}, format, h), 0);
    frame_image image(20);
    EXPECT_EQ(read_any_frame(plugin, 0, "x_000003.h5", image, format, h), -1);
    ASSERT_EQ(read_any_frame(plugin, 0, "x_000010.h5", image, format, h), 0);
    EXPECT_EQ(image, frame_image(20, 10));
    std::int32_t error = 5;
    generic_close(plugin, error);
}

}  // namespace
}  // namespace qem::frames::hdf5::testing
