// The geometry stages of qem_par's VODIDAZ step on a generated VIVOVADOD.HKL: the sections in
// their order, the refined geometry close to the generator's truth and read back through the
// reader of XPARM.QEM, and the same files from two runs and from any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "formats/geometry_file.hpp"
#include "frames/cbf_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace qt = qem::toolkit;

// A generated data set to 2.8 A (some 8000 spots for the refinement) with flat
// spatial-correction tables for the distortion check, run with `threads` processors.
void prepare(const qem::testing::temp_dir& dir, int threads)
{
    const qem::testing::run_result g =
        qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate_hkl"),
                                  "frames=60 resolution=2.8 oscillation=1 qem_inp=yes seed=3");
    ASSERT_EQ(g.status, 0) << g.output;
    const std::int32_t gx = (512 - 2) / 4 + 1, gy = gx;
    const std::vector<std::int32_t> zero(static_cast<std::size_t>(gx * gy), 0);
    for (const char* name : {"X-CORRECTIONS.cbf", "Y-CORRECTIONS.cbf"})
        ASSERT_EQ(qem::frames::write_cbf_frame((dir / name).string(), {}, zero, gx, gy), 0);
    dir.write("QEM.INP", dir.read("QEM.INP") + "MAXIMUM_NUMBER_OF_PROCESSORS= " + std::to_string(threads) + "\n");
}

void run(const qem::testing::temp_dir& dir)
{
    const qem::testing::run_result r = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    ASSERT_EQ(r.status, 0) << r.output;
}

// Whether a line holds a time of day (hh:mm:ss) or a date (dd-Mon-yyyy).
bool holds_clock(const std::string& line)
{
    auto digit = [&](std::size_t i) { return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); };
    for (std::size_t i = 0; i + 8 <= line.size(); ++i) {
        if (digit(i) && digit(i + 1) && line[i + 2] == ':' && digit(i + 3) && digit(i + 4) && line[i + 5] == ':' &&
            digit(i + 6) && digit(i + 7))
            return true;
        if (digit(i) && line[i + 2] == '-' && std::isupper(static_cast<unsigned char>(line[i + 3])) &&
            line[i + 6] == '-' && digit(i + 7))
            return true;
    }
    return false;
}

// The report with its date, time and CPU lines blanked out.
std::string masked(const std::string& report)
{
    std::istringstream in(report);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        const bool variable = line.find("cpu time used") != std::string::npos ||
                              line.find("elapsed wall-clock time") != std::string::npos || holds_clock(line);
        out += (variable ? std::string("*") : line) + "\n";
    }
    return out;
}

TEST(VodidazGeometry, TheStagesReportInOrderRefineTowardsTheTruthAndRepeatThemselves)
{
    const qem::testing::temp_dir dir;
    prepare(dir, 1);
    run(dir);
    const std::string report = dir.read("VODIDAZ.LP");
    std::size_t last = 0;
    for (const char* section :
         {"EQUIVALENT POSITIONS IN SPACE GROUP", "      MEAN DISCREPANCIES BETWEEN OBSERVED AND CALCULATED SPOT LOCATIONS",
          "  REFINEMENT OF DIFFRACTION PARAMETERS USING ALL IMAGES",
          " REFINED VALUES OF DIFFRACTION PARAMETERS DERIVED FROM", " THE DATA COLLECTION STATISTICS REPORTED BELOW ASSUMES:",
          "CORRECTION PARAMETERS FOR THE STANDARD ERROR OF REFLECTION INTENSITIES", "WILSON STATISTICS OF DATA SET"}) {
        const std::size_t at = report.find(section, last);
        ASSERT_NE(at, std::string::npos) << section << "\n" << report;
        last = at;
    }
    EXPECT_EQ(report.find("UNABLE TO CARRY OUT DIAGNOSTICS"), std::string::npos);
    EXPECT_EQ(report.find("SKIPPING GLOBAL PARAMETER REFINEMENT"), std::string::npos);
    EXPECT_EQ(report.find("REFINEMENT DID NOT CONVERGE"), std::string::npos);
    for (const char* map : {"DX-CORRECTIONS.cbf", "DY-CORRECTIONS.cbf", "GX-CORRECTIONS.cbf", "GY-CORRECTIONS.cbf"})
        EXPECT_TRUE(std::filesystem::exists(dir / map)) << map;

    // The generator's truth: cell 42.6 51.8 63.9, origin 259.3 253.8, distance 100, axis along x.
    const qem::formats::geometry_file_result g = qem::formats::read_geometry_file((dir / "GXPARM.QEM").string());
    ASSERT_TRUE(g) << static_cast<int>(g.status);
    const qt::diffraction_parameters& p = g.parameters;
    EXPECT_NEAR(p.cell[0], 42.6f, 0.05f);
    EXPECT_NEAR(p.cell[1], 51.8f, 0.05f);
    EXPECT_NEAR(p.cell[2], 63.9f, 0.05f);
    EXPECT_NEAR(p.orgx, 259.3f, 0.2f);
    EXPECT_NEAR(p.orgy, 253.8f, 0.2f);
    EXPECT_NEAR(p.distance, 100.0f, 0.3f);
    EXPECT_NEAR(p.rotation_axis[0], 1.0f, 1e-4f);
    // The final file carries the refined cell.
    const std::string hkl = dir.read("QEM_ASCII.HKL");
    char line[100];
    std::snprintf(line, sizeof line, "!UNIT_CELL_CONSTANTS=%10.3f%10.3f%10.3f", p.cell[0], p.cell[1], p.cell[2]);
    EXPECT_NE(hkl.find(line), std::string::npos) << line;

    // A second run writes the same.
    const std::string first_report = masked(report), first_geometry = dir.read("GXPARM.QEM");
    run(dir);
    EXPECT_EQ(masked(dir.read("VODIDAZ.LP")), first_report);
    EXPECT_EQ(dir.read("GXPARM.QEM"), first_geometry);
}

// Every file that the step writes, the reflection file, the report (but for its clock lines),
// the geometry and the tables, is the same byte for byte on 1, 2, 5 and 8 threads.
TEST(VodidazGeometry, EveryThreadCountWritesTheSameFiles)
{
    const auto files = [](const qem::testing::temp_dir& dir) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.is_regular_file()) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const qem::testing::temp_dir one;
    prepare(one, 1);
    const std::vector<std::string> inputs = files(one);
    run(one);
    // The step's outputs: the files that the run added.
    std::vector<std::string> names;
    const std::vector<std::string> all = files(one);
    std::set_difference(all.begin(), all.end(), inputs.begin(), inputs.end(), std::back_inserter(names));
    for (const char* name : {"QEM_ASCII.HKL", "VODIDAZ.LP", "GXPARM.QEM", "GX-CORRECTIONS.cbf"})
        ASSERT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    for (const int threads : {2, 5, 8}) {
        const qem::testing::temp_dir other;
        prepare(other, threads);
        run(other);
        for (const std::string& name : names) {
            ASSERT_TRUE(std::filesystem::exists(other / name)) << name << " " << threads;
            const bool report = name.ends_with(".LP");
            const std::string a = other.read(name), b = one.read(name);
            EXPECT_TRUE(report ? masked(a) == masked(b) : a == b) << name << " " << threads;
        }
    }
}

}  // namespace
