// The whole run on the frames of a split crystal: a second lattice of the same crystal, turned
// 5 degrees and at 0.35 of its strength, whose spots fall on some of the main lattice's
// reflections. The indexing names it, the integration leaves its spots out of the main
// lattice's reflections, and the overlapped observations and the merged intensities follow
// the truth: the space group is found, few of the strong observations that a second-lattice
// spot overlaps are far off their true intensities, and the merged intensities correlate with
// the true ones as those of a single crystal do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "blend/tests/sample_correlation.hpp"
#include "tests/pipeline/truth_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/space_group.hpp"

namespace {

using qem::testing::built_program;
using qem::testing::run_program;

constexpr const char* split_crystal = "seed=5304 frames=60 oscillation=0.5 mean_intensity=2000 second_lattice=5";

struct spot_position {
    double x = 0, y = 0, phi = 0;
};

// The positions of the reflections of a truth file (x, y in pixels, phi in degrees).
std::vector<spot_position> truth_positions(const std::filesystem::path& path)
{
    std::vector<spot_position> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line.rfind("#    h", 0) != 0) {
    }
    while (std::getline(in, line)) {
        std::istringstream v(line);
        double skip = 0;
        spot_position p;
        if (v >> skip >> skip >> skip >> skip >> skip >> skip >> skip >> p.x >> p.y >> skip >> p.phi) out.push_back(p);
    }
    return out;
}

struct observation {
    int h = 0, k = 0, l = 0;
    double iobs = 0, sigma = 0;
    spot_position at;
};

// The observations of VIVOVADOD.HKL, their positions from XCAL, YCAL and ZCAL.
std::vector<observation> observations(const std::filesystem::path& path, double oscillation)
{
    std::vector<observation> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '!') continue;
        std::istringstream v(line);
        observation o;
        double z = 0;
        if (!(v >> o.h >> o.k >> o.l >> o.iobs >> o.sigma >> o.at.x >> o.at.y >> z) || !(o.sigma > 0)) continue;
        o.at.phi = z * oscillation;
        out.push_back(o);
    }
    return out;
}

TEST(SplitCrystalPipeline, OverlappedObservationsFollowTheTruth)
{
    const qem::testing::temp_dir dir;
    const auto sim = run_program(dir.path(), built_program("qem_simulate"), split_crystal);
    ASSERT_EQ(sim.status, 0) << sim.output;
    dir.write("QEM.INP", dir.read("QEM.INP") + "MAXIMUM_NUMBER_OF_PROCESSORS= 2\n");
    const auto run = run_program(dir.path(), built_program("qem_par"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("A SPLIT CRYSTAL."), std::string::npos) << run.output;
    EXPECT_NE(dir.read("VIVOVADOD.LP").find(" THE SPOTS OF THE SECOND LATTICE OF SECOND_LATTICE.QEM ARE LEFT OUT"),
              std::string::npos);

    // The merged intensities and the space group, P222 without its screw axes.
    const qem::testing::reflection_file merged = qem::testing::read_merged(dir / "QEM_ASCII.HKL");
    ASSERT_FALSE(merged.operators.empty());
    EXPECT_NE(dir.read("QEM_ASCII.HKL").find("!SPACE_GROUP_NUMBER=   16"), std::string::npos);
    const std::map<qem::testing::hkl_key, double> truth = qem::testing::read_truth(dir / "TRUTH.TXT", merged.operators);
    const auto [measured, expected] = qem::testing::pair_with_truth(merged, truth);
    ASSERT_GT(measured.size(), 4000u);
    EXPECT_GE(qem::blend::testing::sample_correlation(measured, expected), 0.9995) << measured.size() << " merged";

    // The strong observations (true intensity above the median) that a spot of the second
    // lattice overlaps (within 5 pixels and 0.6 degree), on the observations' scale.
    const std::vector<spot_position> second = truth_positions(dir / "TRUTH2.TXT");
    const std::vector<observation> seen = observations(dir / "VIVOVADOD.HKL", 0.5);
    std::vector<double> intensity;
    std::vector<bool> overlapped;
    for (const observation& o : seen) {
        const auto t = truth.find(qem::testing::unique_key(o.h, o.k, o.l, merged.operators));
        intensity.push_back(t == truth.end() ? 0.0 : t->second);
        overlapped.push_back(std::any_of(second.begin(), second.end(), [&o](const spot_position& s) {
            return std::hypot(s.x - o.at.x, s.y - o.at.y) < 5 && std::fabs(s.phi - o.at.phi) < 0.6;
        }));
    }
    std::vector<double> sorted = intensity;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double strong = sorted[sorted.size() / 2];
    std::vector<double> ratios;
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (intensity[i] >= strong && intensity[i] > 0) ratios.push_back(seen[i].iobs / intensity[i]);
    ASSERT_FALSE(ratios.empty());
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    const double scale = ratios[ratios.size() / 2];
    std::size_t count = 0, off = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!overlapped[i] || intensity[i] < strong || !(intensity[i] > 0)) continue;
        ++count;
        if (std::fabs(seen[i].iobs / (scale * intensity[i]) - 1) > 0.3) ++off;
    }
    ASSERT_GT(count, 100u);
    EXPECT_LE(double(off), 0.044 * double(count)) << off << " of " << count << " overlapped strong observations off";
    std::printf(" %zu of %zu overlapped strong observations more than 30 %% off\n", off, count);
}

}  // namespace
