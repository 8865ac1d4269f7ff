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
#include <array>
#include <string>
#include <vector>

#include "blend/tests/sample_correlation.hpp"
#include "formats/geometry_file.hpp"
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

using axes = std::array<std::array<double, 3>, 3>;

// The cell axes a, b, c of a truth file.
axes truth_axes(const std::filesystem::path& path)
{
    axes a{};
    std::ifstream in(path);
    std::string line;
    const char* names[] = {"UNIT_CELL_A-AXIS=", "UNIT_CELL_B-AXIS=", "UNIT_CELL_C-AXIS="};
    while (std::getline(in, line))
        for (int i = 0; i < 3; ++i)
            if (line.rfind(names[i], 0) == 0) {
                std::istringstream v(line.substr(std::string(names[i]).size()));
                v >> a[i][0] >> a[i][1] >> a[i][2];
            }
    return a;
}

// The largest angle (degrees) between an axis of `found` and the line of the axis of `true_axes`
// closest to it in length (the cells here have three different lengths).
double worst_axis_angle(const axes& found, const axes& true_axes)
{
    const auto length = [](const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    double worst = 0;
    for (const auto& u : found) {
        const auto& v = *std::min_element(true_axes.begin(), true_axes.end(), [&](const auto& p, const auto& q) {
            return std::fabs(length(p) - length(u)) < std::fabs(length(q) - length(u));
        });
        const double c = std::fabs(u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (length(u) * length(v));
        worst = std::max(worst, std::acos(std::min(1.0, c)) * 57.29577951308232);
    }
    return worst;
}

// A short sweep of a split crystal (40 frames, the second lattice turned 5 degrees at the
// default 0.35 of the strength): the second lattice's spots pulled the first refinement of the
// lattice off both lattices, and so many spots stayed unindexed that the solution was refused.
// The indexing keeps the true main lattice, names the second one, and judges the share of the
// solution among the spots that the second lattice leaves, even against a minimum above the
// share of all spots; the same crystal without the second lattice names none.
TEST(SplitCrystalPipeline, ShortSweepIndexesTheMainLatticeAndNamesTheSecond)
{
    struct row {
        const char* options;
        bool split;
    };
    const row rows[] = {
        {"seed=7301 second_lattice=5", true},
        {"seed=7302 second_lattice=5", true},
        {"seed=7303 second_lattice=5 second_axis=\"0.6 0 0.8\"", true},
        {"seed=7301", false},
    };
    for (const row& r : rows) {
        const qem::testing::temp_dir dir;
        const auto sim = run_program(dir.path(), built_program("qem_simulate"), std::string(r.options) + " frames=40 oscillation=0.5");
        ASSERT_EQ(sim.status, 0) << sim.output;
        dir.write("QEM.INP", "JOB= RIRERA INIT ZUZOVIR VAZADU\n" + dir.read("QEM.INP") +
                                 "MAXIMUM_NUMBER_OF_PROCESSORS= 2\nMINIMUM_FRACTION_OF_INDEXED_SPOTS= 0.7\n");
        const auto run = run_program(dir.path(), built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << r.options << "\n" << run.output;
        EXPECT_EQ(run.output.find("!!! ERROR"), std::string::npos) << r.options << "\n" << run.output;

        const qem::formats::geometry_file_result xparm = qem::formats::read_geometry_file((dir / "XPARM.QEM").string());
        ASSERT_TRUE(xparm) << r.options;
        axes found{};
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t k = 0; k < 3; ++k) found[i][k] = xparm.parameters.cell_axes[3 * i + k];
        const double off_main = worst_axis_angle(found, truth_axes(dir / "TRUTH.TXT"));
        EXPECT_LT(off_main, 0.1) << r.options << ": the main lattice is off the truth's";
        const std::size_t warning = run.output.find(" !!! WARNING !!! A SECOND LATTICE INDEXES");
        if (!r.split) {
            EXPECT_EQ(warning, std::string::npos) << r.options << "\n" << run.output;
            continue;
        }
        ASSERT_NE(warning, std::string::npos) << r.options << "\n" << run.output;
        EXPECT_NE(run.output.find("A SPLIT CRYSTAL.", warning), std::string::npos) << run.output;
        EXPECT_GT(worst_axis_angle(found, truth_axes(dir / "TRUTH2.TXT")), 4.0) << r.options;
        // The share of the solution both ways, the second one judged.
        const std::string left = " LEFT BY THE SECOND LATTICE THE SOLUTION INDEXES";
        const std::size_t judged = run.output.find(left, warning);
        ASSERT_NE(judged, std::string::npos) << run.output;
        std::istringstream share(run.output.substr(judged + left.size()));
        double percent = 0;
        share >> percent;
        EXPECT_GT(percent, 90.0) << r.options;
        std::printf(" %s: main lattice %.3f degrees off the truth, %.1f %% of the spots the second lattice leaves\n",
                    r.options, off_main, percent);
    }
}

}  // namespace
