// A generated data set stored as HDF5 runs through RIRERA, INIT, ZUZOVIR and VAZADU, once
// through the converter and once through the data plug-in, and finds the same spots and the
// same lattice as the run on the CBF original; stored as 16-bit pixels without a pixel mask,
// through every step it merges to the true intensities.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "frames/hdf5/hdf5_data_set.hpp"
#include "frames/hdf5/tests/hdf5_test_support.hpp"

namespace qem::frames::hdf5::testing {
namespace {

namespace fs = std::filesystem;

constexpr int frames = 8;

void run_qem(const fs::path& dir)
{
    const auto r = qem::testing::run_program(dir, qem::testing::built_program("qem_par"));
    ASSERT_EQ(r.status, 0) << r.output;
}

// `text` with the line that begins with `key` replaced by `line`.
std::string replace_line(std::string text, const std::string& key, const std::string& line)
{
    const std::size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, text.find('\n', at) - at, line);
    return text;
}

// QEM.INP of the CBF run with the HDF5 frame names, and the plug-in library when given.
void hdf5_input(const qem::testing::temp_dir& from, const qem::testing::temp_dir& to, const std::string& library)
{
    std::string inp = replace_line(from.read("QEM.INP"), "NAME_TEMPLATE_OF_DATA_FRAMES=",
                                   "NAME_TEMPLATE_OF_DATA_FRAMES= " + (from / "h5").string() + "/x_??????.h5");
    if (!library.empty()) inp += "LIB= " + library + "\n";
    to.write("QEM.INP", inp);
}

std::string cell_line(const std::string& report)
{
    const std::size_t at = report.find(" UNIT CELL PARAMETERS");
    return at == std::string::npos ? std::string() : report.substr(at, report.find('\n', at) - at);
}

// The run on the HDF5 copies of `cbf`: one through the converter, one through the plug-in.
void run_both_paths(const qem::testing::temp_dir& cbf, const qem::testing::temp_dir& converted,
                    const qem::testing::temp_dir& plugin)
{
    hdf5_input(cbf, converted, "");
    hdf5_input(cbf, plugin, qem::testing::built_program("libqem_h5plugin.so"));
    {
        environment_variable path("PATH", path_with(qem::testing::built_program("")));
        run_qem(converted.path());
    }
    run_qem(plugin.path());
}

TEST(Hdf5Run, ConverterAndPluginIndexLikeTheCbfOriginal)
{
    qem::testing::temp_dir cbf;
    simulate(cbf, "'@" + std::string(QEM_SOURCE_DIR) + "/example/simulate.opt' gzip=no frames=8 nx=384 ny=384 "
                  "pixel=\"0.229 0.229\" orgx=194.4 orgy=190.3 modules=\"384 187 0 10\"");
    std::string inp = replace_line(cbf.read("QEM.INP"), "DATA_RANGE=", "DATA_RANGE= 1 8");
    inp = replace_line(inp, "BACKGROUND_RANGE=", "BACKGROUND_RANGE= 1 8");
    cbf.write("QEM.INP", "JOB= RIRERA INIT ZUZOVIR VAZADU\n" + replace_line(inp, "SPOT_RANGE=", "SPOT_RANGE= 1 8"));
    run_qem(cbf.path());
    const std::string spots = cbf.read("SPOT.QEM"), xparm = cbf.read("XPARM.QEM");
    ASSERT_GT(spots.size(), 1000u);
    // The true cell is 42.6 51.8 63.9 90 90 90.
    const std::string found_cell = cell_line(cbf.read("VAZADU.LP"));
    ASSERT_GT(found_cell.size(), 22u) << "VAZADU found no cell";
    std::istringstream cell(found_cell.substr(22));
    double a = 0, b = 0, c = 0;
    cell >> a >> b >> c;
    EXPECT_NEAR(a, 42.6, 0.1);
    EXPECT_NEAR(b, 51.8, 0.1);
    EXPECT_NEAR(c, 63.9, 0.1);

    // Two data files of at most five frames, the gaps between the modules in the mask.
    fs::create_directories(cbf / "h5");
    std::string args = "'" + std::string(QEM_SOURCE_DIR) + "/tools/write_hdf5_data_set.py' --frames-per-file 5 h5/x_";
    for (int k = 1; k <= frames; ++k) args += " " + frame_name(k);
    const auto w = qem::testing::run_program(cbf.path(), "/usr/bin/python3", args);
    ASSERT_EQ(w.status, 0) << w.output;

    qem::testing::temp_dir converted, plugin;
    run_both_paths(cbf, converted, plugin);
    EXPECT_NE(plugin.read("INIT.LP").find("GENERIC"), std::string::npos) << "the plug-in read the frames";
    for (const qem::testing::temp_dir* d : {&converted, &plugin}) {
        EXPECT_EQ(d->read("SPOT.QEM"), spots);
        EXPECT_EQ(d->read("XPARM.QEM"), xparm);
        EXPECT_EQ(cell_line(d->read("VAZADU.LP")), cell_line(cbf.read("VAZADU.LP")));
    }
}


// "REFLECTIONS n CC c" of the independent oracle on the run in `dir`: c, or -2 when it printed none.
double merged_correlation(const fs::path& dir, std::size_t& reflections)
{
    const auto r = qem::testing::run_program(
        dir, "/usr/bin/python3", "'" + std::string(QEM_SOURCE_DIR) + "/frames/hdf5/tests/merged_correlation.py' .");
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream words(r.output);
    std::string a, b;
    double cc = -2;
    reflections = 0;
    words >> a >> reflections >> b >> cc;
    return a == "REFLECTIONS" && b == "CC" ? cc : -2;
}

// A data set stored as unsigned 16-bit pixels without a pixel mask: the dead band between the
// modules and 0.2 % dead pixels (negative in the CBF original) read 65535, the largest value of
// the type, on every frame. Run
// through every step, once through the converter and once through the plug-in, it must merge
// to the true intensities as the CBF original does, the dead pixels no spots.
TEST(Hdf5Run, SixteenBitDataSetWithoutMaskMergesToTheTruth)
{
    qem::testing::temp_dir cbf;
    simulate(cbf, "'@" + std::string(QEM_SOURCE_DIR) + "/example/simulate.opt' gzip=no dead_pixels=0.002");
    fs::create_directories(cbf / "h5");
    std::string args = "'" + std::string(QEM_SOURCE_DIR) +
                       "/tools/write_hdf5_data_set.py' --layout nxmx --dtype uint16 --no-mask h5/x_";
    for (int k = 1; k <= 30; ++k) args += " " + frame_name(k);
    const auto w = qem::testing::run_program(cbf.path(), "/usr/bin/python3", args);
    ASSERT_EQ(w.status, 0) << w.output;

    // No mask, and in frame 1 the band of 12 rows and the dead pixels, at 65535, read untrusted.
    std::string error;
    const std::unique_ptr<data_set> d = data_set::open((cbf / "h5" / "x_master.h5").string(), error);
    ASSERT_TRUE(d) << error;
    std::vector<std::int32_t> image(512 * 512);
    ASSERT_EQ(d->read_frame(1, image), read_status::ok);
    const auto untrusted = std::count(image.begin(), image.end(), untrusted_pixel);
    EXPECT_GT(untrusted, 12 * 512 + 300);
    EXPECT_LT(untrusted, 12 * 512 + 800);

    qem::testing::temp_dir converted, plugin;
    run_both_paths(cbf, converted, plugin);
    for (const qem::testing::temp_dir* r : {&converted, &plugin}) {
        fs::copy_file(cbf / "TRUTH.TXT", *r / "TRUTH.TXT");
        std::size_t n = 0;
        const double cc = merged_correlation(r->path(), n);
        EXPECT_GT(n, 3000u);
        EXPECT_GE(cc, 0.999) << n << " reflections";
    }
}

}  // namespace
}  // namespace qem::frames::hdf5::testing
