// The geometry stages of qem_par's VODIDAZ step on a generated VIVOVADOD.HKL: the sections in
// their order, the refined geometry close to the generator's truth and read back through the
// reader of XPARM.QEM, and the same files from two runs and from one and eight threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "frames/cbf_writer.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/diffraction_parameters.hpp"

namespace {

namespace qt = qem::toolkit;

// A generated data set with flat spatial-correction tables for the distortion check, run with
// `threads` processors.
void prepare(const qem::testing::temp_dir& dir, int threads)
{
    const qem::testing::run_result g = qem::testing::run_program(
        dir.path(), qem::testing::built_program("qem_simulate_hkl"), "frames=60 oscillation=1 qem_inp=yes seed=3");
    ASSERT_EQ(g.status, 0) << g.output;
    const std::int32_t gx = (512 - 2) / 4 + 1, gy = gx;
    const std::vector<std::int32_t> zero(static_cast<std::size_t>(gx * gy), 0);
    for (const char* name : {"X-CORRECTIONS.cbf", "Y-CORRECTIONS.cbf"})
        ASSERT_EQ(qem::frames::fcb_write((dir / name).string(), {}, zero, gx, gy), 0);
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
    const qem::testing::temp_dir dir, eight;
    prepare(dir, 1);
    prepare(eight, 8);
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
    const qt::xparm_read_result g = qt::read_diffraction_parameters((dir / "GXPARM.QEM").string(), 72);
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

    // A second run writes the same; eight threads agree to the last digits that the engine's
    // sums over threads may change.
    const std::string first_report = masked(report), first_geometry = dir.read("GXPARM.QEM");
    run(dir);
    EXPECT_EQ(masked(dir.read("VODIDAZ.LP")), first_report);
    EXPECT_EQ(dir.read("GXPARM.QEM"), first_geometry);
    run(eight);
    const qt::xparm_read_result b = qt::read_diffraction_parameters((eight / "GXPARM.QEM").string(), 72);
    ASSERT_TRUE(b);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(b.parameters.cell[i], p.cell[i], 2e-4f) << i;
    EXPECT_NEAR(b.parameters.orgx, p.orgx, 1e-3f);
    EXPECT_NEAR(b.parameters.distance, p.distance, 1e-3f);
}

}  // namespace
