// A generated data set stored as HDF5 runs through RIRERA, INIT, ZUZOVIR and VAZADU, once
// through the converter and once through the data plug-in, and finds the same spots and the
// same lattice as the run on the CBF original.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "frames/hdf5/tests/hdf5_test_support.hpp"

namespace qem::frames::hdf5::testing {
namespace {

namespace fs = std::filesystem;

constexpr int frames = 12;

void run_qem(const fs::path& dir)
{
    const auto r = qem::testing::run_program(dir, qem::testing::built_program("qem_par"));
    ASSERT_EQ(r.status, 0) << r.output;
}

// QEM.INP of the CBF run with the HDF5 frame names, and the plug-in library when given.
void hdf5_input(const qem::testing::temp_dir& from, const qem::testing::temp_dir& to, const std::string& library)
{
    std::string inp = std::regex_replace(from.read("QEM.INP"), std::regex("NAME_TEMPLATE_OF_DATA_FRAMES=[^\n]*"),
                                         "NAME_TEMPLATE_OF_DATA_FRAMES= " + (from / "h5").string() + "/x_??????.h5");
    if (!library.empty()) inp += "LIB= " + library + "\n";
    to.write("QEM.INP", inp);
}

std::string cell_line(const std::string& report)
{
    const std::size_t at = report.find(" UNIT CELL PARAMETERS");
    return at == std::string::npos ? std::string() : report.substr(at, report.find('\n', at) - at);
}

TEST(Hdf5Run, ConverterAndPluginIndexLikeTheCbfOriginal)
{
    qem::testing::temp_dir cbf;
    simulate(cbf, "'@" + std::string(QEM_SOURCE_DIR) + "/example/simulate.opt' gzip=no frames=12 nx=384 ny=384 "
                  "pixel=\"0.229 0.229\" orgx=194.4 orgy=190.3 modules=\"384 187 0 10\"");
    const std::string inp = cbf.read("QEM.INP");
    cbf.write("QEM.INP", "JOB= RIRERA INIT ZUZOVIR VAZADU\n" +
                             std::regex_replace(inp, std::regex("(DATA|SPOT)_RANGE= 1 30"), "$1_RANGE= 1 12"));
    run_qem(cbf.path());
    const std::string spots = cbf.read("SPOT.QEM"), xparm = cbf.read("XPARM.QEM");
    ASSERT_GT(spots.size(), 1000u);
    // The true cell is 42.6 51.8 63.9 90 90 90.
    EXPECT_TRUE(std::regex_search(cell_line(cbf.read("VAZADU.LP")), std::regex(" 42\\.[56]\\d* +51\\.[78]\\d* +63\\.[89]")))
        << cell_line(cbf.read("VAZADU.LP"));

    // Three data files of at most five frames, the gaps between the modules in the mask.
    fs::create_directories(cbf / "h5");
    std::string args = "'" + std::string(QEM_SOURCE_DIR) + "/tools/write_hdf5_data_set.py' --frames-per-file 5 h5/x_";
    for (int k = 1; k <= frames; ++k) args += " " + frame_name(k);
    const auto w = qem::testing::run_program(cbf.path(), "/usr/bin/python3", args);
    ASSERT_EQ(w.status, 0) << w.output;

    qem::testing::temp_dir converted, plugin;
    hdf5_input(cbf, converted, "");
    hdf5_input(cbf, plugin, qem::testing::built_program("libqem_h5plugin.so"));
    {
        path_first path(qem::testing::built_program(""));
        run_qem(converted.path());
    }
    run_qem(plugin.path());
    EXPECT_NE(plugin.read("INIT.LP").find("GENERIC"), std::string::npos) << "the plug-in read the frames";
    for (const qem::testing::temp_dir* d : {&converted, &plugin}) {
        EXPECT_EQ(d->read("SPOT.QEM"), spots);
        EXPECT_EQ(d->read("XPARM.QEM"), xparm);
        EXPECT_EQ(cell_line(d->read("VAZADU.LP")), cell_line(cbf.read("VAZADU.LP")));
    }
}

}  // namespace
}  // namespace qem::frames::hdf5::testing
