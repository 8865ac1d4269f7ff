// The whole run on the frames of crystals that radiation damage fades over the sweep while the
// background stays: their symmetry mates recorded far apart disagree where the Friedel mates
// recorded together do not, which took the automatic space group down to a subgroup (P2 for
// an orthorhombic crystal, P222 for a cubic one). The groups are judged on the intensities put
// on one scale per image bin, so the crystal's point group is found, VODIDAZ.LP names the
// group the intensities as integrated would have given, and the merged intensities follow the
// truth.
#include <gtest/gtest.h>

#include <string>

#include "blend/tests/sample_correlation.hpp"
#include "tests/pipeline/truth_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using qem::testing::built_program;
using qem::testing::run_program;

TEST(RadiationDamagePipeline, FadingSpotsKeepThePointGroup)
{
    struct row {
        const char* crystal;
        const char* space_group;  // as QEM_ASCII.HKL names it
        double min_correlation;   // of the merged intensities with the truth; 0: not measured
    };
    // The cubic lattice has two settings of point group 23, between which the truth's indices
    // would have to be reindexed: its intensities are not compared here.
    const row rows[] = {
        {"seed=2101 space_group=19 cell=\"40.3 52.1 68.7 90 90 90\" misset=\"22 -17 49\" resolution=2.0",
         "!SPACE_GROUP_NUMBER=   16", 0.995},
        {"seed=2102 space_group=198 cell=\"70 70 70 90 90 90\" misset=\"13 40 -8\" resolution=2.2",
         "!SPACE_GROUP_NUMBER=  195", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.crystal);
        const qem::testing::temp_dir dir;
        const auto sim = run_program(dir.path(), built_program("qem_simulate"),
                                     std::string(r.crystal) + " frames=90 oscillation=1 decay_scale=0.6 decay_b=20");
        ASSERT_EQ(sim.status, 0) << sim.output;
        dir.write("QEM.INP", dir.read("QEM.INP") + "MAXIMUM_NUMBER_OF_PROCESSORS= 2\n");
        const auto run = run_program(dir.path(), built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("!!! WARNING"), std::string::npos) << run.output;
        EXPECT_NE(dir.read("QEM_ASCII.HKL").find(r.space_group), std::string::npos);
        EXPECT_NE(dir.read("VODIDAZ.LP").find(" THE INTENSITIES AS INTEGRATED, WITHOUT THE SCALE AND B-FACTOR PER IMAGE BIN,"),
                  std::string::npos);
        if (r.min_correlation <= 0) continue;
        const qem::testing::reflection_file merged = qem::testing::read_merged(dir / "QEM_ASCII.HKL");
        ASSERT_FALSE(merged.operators.empty());
        const auto truth = qem::testing::read_truth(dir / "TRUTH.TXT", merged.operators);
        const auto [measured, expected] = qem::testing::pair_with_truth(merged, truth);
        ASSERT_GT(measured.size(), 3000u);
        EXPECT_GE(qem::blend::testing::sample_correlation(measured, expected), r.min_correlation);
    }
}

}  // namespace
