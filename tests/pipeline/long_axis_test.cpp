// The first steps, from the frames to the indexed lattice, on a crystal whose long axis puts
// its rows of spots about 3 pixels apart: closer than the spot separation SEPMIN= of 7 pixels
// that the indexing uses by default; and the whole run on finely sliced frames of a crystal
// whose neighbours along its long axis lie half a degree apart in rotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "blend/tests/sample_correlation.hpp"
#include "formats/geometry_file.hpp"
#include "tests/pipeline/mistake_warnings.hpp"
#include "tests/pipeline/truth_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using qem::testing::built_program;
using qem::testing::run_program;

// P3(1)21, a = b = 58, c = 150 Angstrom; 40 frames of 0.1 degrees on 512 x 512 pixels of
// 0.172 mm at 79 mm, so that neighbours along c* are about 3 pixels apart.
constexpr const char* simulation = "seed=67 space_group=152 cell='58 58 150 90 90 120' misset='23 -41 67' "
                                   "oscillation=0.1 frames=40 nx=512 ny=512 pixel='0.172 0.172' distance=79 "
                                   "orgx=258.4 orgy=255.1 mosaicity=0.1 divergence=0.03";

std::string with_job(const std::string& job, const std::string& inp, const std::string& extra = "")
{
    return "JOB= " + job + "\n" + extra + inp;
}

double cell_volume(const std::array<float, 6>& c)
{
    const double d = 3.14159265358979 / 180;
    const double ca = std::cos(c[3] * d), cb = std::cos(c[4] * d), cg = std::cos(c[5] * d);
    return double(c[0]) * c[1] * c[2] * std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
}

// With the settings a new user writes (no cell, no space group, SEPMIN= and CLUSTER_RADIUS=
// left out) the indexing finds the true lattice. The same settings given explicitly are kept,
// and the lattice they give, in which the cluster subtrees stay unmerged, is not passed on as
// a success: the run ends with status 1 after writing the files to go on from by hand.
TEST(LongAxisPipeline, DefaultSeparationFollowsTheRowsAndAGivenOneTooLargeStopsTheRun)
{
    const qem::testing::temp_dir dir;
    const auto sim = run_program(dir.path(), built_program("qem_simulate"), simulation);
    ASSERT_EQ(sim.status, 0) << sim.output;
    const std::string inp = dir.read("QEM.INP");

    dir.write("QEM.INP", with_job("RIRERA INIT ZUZOVIR VAZADU", inp));
    const auto run = run_program(dir.path(), built_program("qem_par"));
    ASSERT_EQ(run.status, 0) << run.output;
    const auto xparm = qem::formats::read_geometry_file((dir / "XPARM.QEM").string());
    ASSERT_TRUE(xparm);
    std::array<float, 6> cell{};
    std::copy(xparm.parameters.cell.begin(), xparm.parameters.cell.end(), cell.begin());
    std::array<float, 3> lengths = {cell[0], cell[1], cell[2]};
    std::sort(lengths.begin(), lengths.end());
    const std::array<double, 3> true_lengths = {58, 58, 150};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(lengths[i], true_lengths[i], 0.002 * true_lengths[i]) << i;
    const double true_volume = 58.0 * 58.0 * 150.0 * std::sqrt(3.0) / 2;
    EXPECT_NEAR(cell_volume(cell), true_volume, 0.005 * true_volume);
    const std::string report = dir.read("VAZADU.LP");
    EXPECT_NE(report.find(" ROWS OF SPOTS ABOUT"), std::string::npos);
    EXPECT_EQ(report.find("not merged"), std::string::npos);

    std::filesystem::remove(dir / "XPARM.QEM");
    dir.write("QEM.INP", with_job("VAZADU", inp, "SEPMIN= 7.0  CLUSTER_RADIUS= 3.5\n"));
    const auto given = run_program(dir.path(), built_program("qem_par"));
    EXPECT_EQ(given.status, 1) << given.output;
    EXPECT_NE(given.output.find(" !!! ERROR !!! THE LATTICE BASIS MAY BE WRONG"), std::string::npos) << given.output;
    EXPECT_NE(given.output.find(" FOR EXAMPLE  SEPMIN="), std::string::npos) << given.output;
    EXPECT_TRUE(std::filesystem::exists(dir / "XPARM.QEM"));
    EXPECT_NE(dir.read("VAZADU.LP").find("not merged"), std::string::npos);
}

// P6(1)22 with c = 250 Angstrom on 0.1-degree frames: a reflection's neighbours along c* come
// 0.6 degree later a few pixels away, and a strong spot's far side indexes as its neighbour.
// The spot shape is estimated from the reflections themselves, not from those pieces: the
// reflecting range of the output is the true 0.05 degree, the merged intensities follow the
// truth as closely as those of the same crystal with a short c axis, and the true spot shape
// given in QEM.INP is not taken for a contradiction.
TEST(LongAxisPipeline, NeighboursInTheRotationDirectionStayOutOfTheSpotShape)
{
    constexpr double true_range = 0.05;
    const struct {
        const char* name;
        const char* cell;
    } crystals[] = {{"long c axis", "90 90 250 90 90 120"}, {"short c axis", "90 90 90 90 90 120"}};
    for (const auto& crystal : crystals) {
        SCOPED_TRACE(crystal.name);
        const qem::testing::temp_dir dir;
        const std::string options =
            std::string("nx=512 ny=512 orgx=30.2 orgy=24.7 distance=250 space_group=178 cell='") + crystal.cell +
            "' misset='23 -38 17' oscillation=0.1 frames=60 resolution=3.0 mosaicity=0.05 seed=401";
        const auto sim = run_program(dir.path(), built_program("qem_simulate"), options);
        ASSERT_EQ(sim.status, 0) << sim.output;
        const std::string inp = dir.read("QEM.INP") + "MAXIMUM_NUMBER_OF_PROCESSORS= 2\n";
        dir.write("QEM.INP", inp);
        const auto run = run_program(dir.path(), built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(qem::testing::mistake_warning_in(run.output), "");

        const qem::testing::reflection_file hkl = qem::testing::read_merged(dir / "QEM_ASCII.HKL");
        ASSERT_FALSE(hkl.operators.empty());
        const std::map<qem::testing::hkl_key, double> truth =
            qem::testing::read_truth(dir / "TRUTH.TXT", hkl.operators);
        const auto [measured, expected] = qem::testing::pair_with_truth(hkl, truth);
        ASSERT_GT(measured.size(), 400u);
        EXPECT_GE(qem::blend::testing::sample_correlation(measured, expected), 0.999) << measured.size() << " merged";
        const std::string header = dir.read("QEM_ASCII.HKL");
        const std::string key = "!REFLECTING_RANGE_E.S.D.=";
        const std::size_t at = header.find(key);
        ASSERT_NE(at, std::string::npos);
        EXPECT_NEAR(std::stod(header.substr(at + key.size(), 12)), true_range, 0.2 * true_range);

        dir.write("QEM.INP",
                  with_job("VIVOVADOD VODIDAZ", inp, "REFLECTING_RANGE_E.S.D.= 0.05  BEAM_DIVERGENCE_E.S.D.= 0.06\n"));
        const auto given = run_program(dir.path(), built_program("qem_par"));
        ASSERT_EQ(given.status, 0) << given.output;
        EXPECT_EQ(given.output.find("CONTRADICT THE SPOT SHAPE"), std::string::npos) << given.output;
    }
}

}  // namespace
