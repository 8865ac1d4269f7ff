// Two data sets of one crystal, simulated as frames (qem_simulate), processed by qem_par and
// scaled together by qemblend: the blended intensities follow the truth at least as well as
// either data set alone, and the export program reads the blended file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "blend/tests/sample_correlation.hpp"
#include "tests/pipeline/truth_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace {

namespace qt = qem::toolkit;
using qem::testing::hkl_key;
using qem::testing::read_merged;
using qem::testing::read_truth;
using qem::testing::reflection_file;
using qem::testing::built_program;
using qem::testing::run_program;
using qem::testing::temp_dir;

// The crystal of the bundled example, weaker, so that the noise of one data set shows. The
// true intensities follow from the seed and the indices, the counting noise from the seed and
// the frame number: another first frame number is another measurement of the same crystal.
std::string simulation_options(int starting_frame)
{
    return "seed= 31\nspace_group= 19  cell= 42.6 51.8 63.9 90 90 90  misset= 12 -34 57\n"
           "wavelength= 1.0  beam= 0 0 1  rotation_axis= 1 0 0\n"
           "starting_angle= 0  oscillation= 0.5  frames= 30  starting_frame= " + std::to_string(starting_frame) +
           "\n"
           "divergence= 0.06  mosaicity= 0.15\n"
           "mean_intensity= 400  wilson_b= 20\n"
           "nx= 512  ny= 512  pixel= 0.172 0.172  distance= 100  orgx= 259.3  orgy= 253.8\n"
           "background= 2\n";
}

TEST(BlendPipeline, TwoDataSetsOfOneCrystalBlendAtLeastAsWellAsEither)
{
    const temp_dir root;
    const std::string names[] = {"a", "b"};
    for (int s = 0; s < 2; ++s) {
        const std::filesystem::path dir = root / names[s];
        std::filesystem::create_directory(dir);
        std::ofstream(dir / "simulate.opt") << simulation_options(1 + 100 * s);
        const auto sim = run_program(dir, built_program("qem_simulate"), "@simulate.opt");
        ASSERT_EQ(sim.status, 0) << sim.output;
        const auto run = run_program(dir, built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        std::filesystem::copy_file(dir / "QEM_ASCII.HKL", root / (names[s] + ".hkl"));
    }
    root.write("QEMBLEND.INP", "OUTPUT_FILE=blend.hkl\n MERGE=TRUE\n INPUT_FILE=a.hkl\n INPUT_FILE=b.hkl\n");
    const auto blend = run_program(root.path(), built_program("qemblend_par"));
    ASSERT_EQ(blend.status, 0) << blend.output;
    EXPECT_NE(root.read("QEMBLEND.LP").find(" cpu time used by QEMBLEND "), std::string::npos);

    const reflection_file a = read_merged(root / "a.hkl");
    const reflection_file b = read_merged(root / "b.hkl");
    const reflection_file blended = read_merged(root / "blend.hkl");
    ASSERT_FALSE(blended.operators.empty());
    const std::map<hkl_key, double> truth = read_truth(root / "a" / "TRUTH.TXT", blended.operators);

    // The same reflections for all three: those of both data sets with a true intensity.
    std::vector<double> xa, xb, xblend, t;
    for (const auto& [key, ia] : a.merged) {
        const auto ib = b.merged.find(key), ic = blended.merged.find(key), it = truth.find(key);
        if (ib == b.merged.end() || ic == blended.merged.end() || it == truth.end()) continue;
        xa.push_back(ia);
        xb.push_back(ib->second);
        xblend.push_back(ic->second);
        t.push_back(it->second);
    }
    ASSERT_GT(t.size(), 1500u);
    using qem::blend::testing::sample_correlation;
    const double ca = sample_correlation(xa, t), cb = sample_correlation(xb, t), cblend = sample_correlation(xblend, t);
    EXPECT_GE(cblend, std::max(ca, cb)) << "a " << ca << " b " << cb << " blended " << cblend << " over " << t.size();

    // The export program takes the blended file.
    root.write("QEMEXPORT.INP", "INPUT_FILE=blend.hkl\nOUTPUT_FILE=blend.shelx SHELX\n");
    const auto exported = run_program(root.path(), built_program("qemexport"));
    EXPECT_EQ(exported.status, 0) << exported.output;
    EXPECT_GT(root.read("blend.shelx").size(), 1000u);
}

}  // namespace
