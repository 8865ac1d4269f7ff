// The integration step of qem_par on generated frames, against the generator's truth: every
// reflection recorded whole appears once, at its true place, with its whole intensity and a
// sigma that describes its error; the spot shape of the header; the same file from three
// forked jobs as from one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "integration/tests/generated_strong_batch.hpp"

namespace {

namespace qt = qem::testing;

const std::string simulation = "nx=512 ny=512 frames=16 oscillation=0.5 mosaicity=0.25 divergence=0.15 "
                               "resolution=1.6 mean_intensity=8000 seed=5 space_group=1";

struct observation {
    std::array<int, 3> hkl{};
    double iobs = 0, sigma = 0, x = 0, y = 0, z = 0, peak = 0;
};

struct hkl_file {
    std::map<std::string, std::string> header;  // keyword -> rest of its line
    std::vector<std::string> header_lines;
    std::vector<observation> data;
};

hkl_file read_hkl(const std::filesystem::path& path)
{
    hkl_file f;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("!", 0) == 0) {
            f.header_lines.push_back(line);
            const std::size_t eq = line.find('=');
            if (eq != std::string::npos) f.header[line.substr(1, eq - 1)] = line.substr(eq + 1);
            continue;
        }
        std::istringstream s(line);
        observation o;
        s >> o.hkl[0] >> o.hkl[1] >> o.hkl[2] >> o.iobs >> o.sigma >> o.x >> o.y >> o.z;
        double rlp = 0;
        s >> rlp >> o.peak;
        if (s) f.data.push_back(o);
    }
    return f;
}

// The generated set with its tables and true geometry, the spot-shape values left for the step
// to estimate, and the step run by qem_par; `step` runs it again on the same frames with other
// input.
struct integrated_set {
    qt::strong_batch data;
    std::string kept;  // QEM.INP without JOB= and the spot-shape values
    qt::run_result run;

    explicit integrated_set(const std::string& extra_input, const std::string& simulated = simulation)
        : data(simulated)
    {
        if (!data.problem.empty()) return;
        std::ifstream in(data.dir / "QEM.INP");
        std::string line;
        while (std::getline(in, line))
            if (line.find("E.S.D.=") == std::string::npos && line.rfind("JOB=", 0) != 0) kept += line + "\n";
        run = step(extra_input);
    }

    qt::run_result step(const std::string& extra_input)
    {
        data.dir.write("QEM.INP", "JOB= VIVOVADOD\n" + extra_input + kept);
        return qt::run_program(data.dir.path(), qt::built_program("qem_par"));
    }
};

TEST(VivovadodStep, GeneratedFramesGiveTheTrueReflections)
{
    integrated_set s("DELPHI= 2.0\n");
    if (!s.data.problem.empty()) GTEST_SKIP() << s.data.problem;
    ASSERT_EQ(s.run.status, 0) << s.run.output;
    // The task files and the groups' scratch files are gone.
    for (const char* name : {"LP_01.tmp", "bin1_01.tmp", "bin2_01.tmp", "SCRATCH1_0101.tmp", "SCRATCH2_0101.tmp"})
        EXPECT_FALSE(std::filesystem::exists(s.data.dir / name)) << name;
    const hkl_file f = read_hkl(s.data.dir / "VIVOVADOD.HKL");
    ASSERT_GT(f.data.size(), 1000u);
    EXPECT_NE(std::find(f.header_lines.begin(), f.header_lines.end(), "!END_OF_HEADER"), f.header_lines.end());
    EXPECT_EQ(f.header_lines.back(), "!END_OF_DATA");

    // The spot shape of the header: per-axis divergence 0.15, reflecting range 0.25 degree.
    EXPECT_NEAR(std::stod(f.header.at("BEAM_DIVERGENCE_E.S.D.")), 0.15, 0.15 * 0.15);
    EXPECT_NEAR(std::stod(f.header.at("REFLECTING_RANGE_E.S.D.")), 0.25, 0.15 * 0.25);

    std::map<std::array<int, 3>, int> seen;
    for (const observation& o : f.data) ++seen[o.hkl];
    std::map<std::array<int, 3>, const qt::truth_spot*> truth;
    for (const qt::truth_spot& t : s.data.truth.spots) truth[t.hkl] = &t;

    // Every reflection recorded whole on the trusted pixels, away from the ends of the sweep.
    std::size_t whole = 0, found = 0, twice = 0;
    for (const qt::truth_spot& t : s.data.truth.spots) {
        if (t.z < 2 || t.z > 14 || t.x < 10 || t.x > 502 || t.y < 10 || t.y > 502 || std::fabs(t.zeta) < 0.2) continue;
        ++whole;
        const auto it = seen.find(t.hkl);
        if (it == seen.end()) continue;
        ++found;
        twice += it->second > 1;
    }
    ASSERT_GT(whole, 1000u);
    EXPECT_GE(static_cast<double>(found), 0.995 * static_cast<double>(whole));
    EXPECT_EQ(twice, 0u);

    // Positions (written to 0.1 pixel and frame), recorded fractions, and intensities on the
    // generator's scale.
    std::vector<double> dx, dz, peak;
    double num = 0, den = 0;
    std::vector<std::array<double, 3>> pairs;
    for (const observation& o : f.data) {
        const auto t = truth.find(o.hkl);
        if (t == truth.end()) continue;
        const qt::truth_spot& u = *t->second;
        if (u.z < 2 || u.z > 14 || std::fabs(u.zeta) < 0.2) continue;
        dx.push_back(std::max(std::fabs(o.x - u.x), std::fabs(o.y - u.y)));
        dz.push_back(std::fabs(o.z - u.z));
        peak.push_back(o.peak);
        pairs.push_back({o.iobs, o.sigma, u.intensity});
        num += o.iobs * u.intensity;
        den += u.intensity * u.intensity;
    }
    std::sort(dx.begin(), dx.end());
    std::sort(dz.begin(), dz.end());
    std::sort(peak.begin(), peak.end());
    EXPECT_LE(dx[dx.size() / 2], 0.1);
    EXPECT_LE(dz[dz.size() / 2], 0.05);
    EXPECT_LE(dx[dx.size() * 95 / 100], 0.2);
    EXPECT_LE(dz[dz.size() * 95 / 100], 0.2);
    EXPECT_GE(peak[peak.size() / 2], 99.0);
    // IOBS is the true intensity on a scale of its own; the deviations in units of SIGMA centre
    // near 0 and spread by about 1. (On this set the weaker reflections come out about one
    // sigma low against the strong ones, which sets the scale; the limit below allows that.)
    const double k = num / den;
    double mean = 0, square = 0;
    for (const auto& [iobs, sigma, intensity] : pairs) {
        const double z = (iobs - k * intensity) / sigma;
        mean += z;
        square += z * z;
    }
    mean /= static_cast<double>(pairs.size());
    const double spread = std::sqrt(square / static_cast<double>(pairs.size()) - mean * mean);
    EXPECT_NEAR(mean, 0.0, 1.0);
    EXPECT_GT(spread, 0.6);
    EXPECT_LT(spread, 2.0);
}

// Reflections close to the rotation axis cross the sphere slowly and spread over many finely
// sliced frames, but their diffracted beam stays where they cross it: their boxes must stay
// there too. Those below zeta 0.1 keep on average the scale of the others (unpolarized beam)
// within 2.5 %; a box that followed the crystal's rotation from frame to frame lost a tenth
// and more of some of them.
TEST(VivovadodStep, ReflectionsNearTheAxisKeepTheirIntensity)
{
    // The reflections near the axis fall near the line of the axis through the beam: a strip
    // of the detector along it holds them all.
    integrated_set s("", "nx=512 ny=128 orgy=61.8 frames=200 oscillation=0.1 mosaicity=0.15 divergence=0.1 "
                         "resolution=1.6 cell=\"70 80 90 90 90 90\" mean_intensity=8000 polarization=0.5 seed=5 "
                         "space_group=1");
    if (!s.data.problem.empty()) GTEST_SKIP() << s.data.problem;
    ASSERT_EQ(s.run.status, 0) << s.run.output;
    const hkl_file f = read_hkl(s.data.dir / "VIVOVADOD.HKL");
    std::map<std::array<int, 3>, const qt::truth_spot*> truth;
    for (const qt::truth_spot& t : s.data.truth.spots) truth[t.hkl] = &t;

    // Whole reflections away from the ends of the sweep and the edges of the detector.
    double num = 0, den = 0;
    std::vector<std::pair<double, double>> near_axis;  // zeta, IOBS / true intensity
    for (const observation& o : f.data) {
        const auto t = truth.find(o.hkl);
        if (t == truth.end() || o.peak < 95) continue;
        const qt::truth_spot& u = *t->second;
        if (u.z < 8 || u.z > 192 || u.x < 20 || u.x > 492 || u.y < 20 || u.y > 108 || !(u.intensity > 0)) continue;
        const double zeta = std::fabs(u.zeta);
        if (zeta >= 0.3) {
            num += o.iobs * u.intensity;
            den += u.intensity * u.intensity;
        } else if (zeta < 0.2) {
            near_axis.push_back({zeta, o.iobs / u.intensity});
        }
    }
    ASSERT_GT(den, 0);
    const double k = num / den;
    const auto mean_ratio = [&](double below) {
        double sum = 0;
        std::size_t n = 0;
        for (const auto& [zeta, ratio] : near_axis)
            if (zeta < below) {
                sum += ratio / k;
                ++n;
            }
        return std::pair{n > 0 ? sum / static_cast<double>(n) : 0.0, n};
    };
    const auto [closest, n_closest] = mean_ratio(0.1);
    const auto [close, n_close] = mean_ratio(0.2);
    ASSERT_GE(n_closest, 10u);
    ASSERT_GE(n_close, 50u);
    EXPECT_NEAR(closest, 1.0, 0.025) << n_closest << " reflections below zeta 0.1";
    EXPECT_NEAR(close, 1.0, 0.02) << n_close << " reflections below zeta 0.2";
}

// With one job the task runs in qem_par itself, before the join: when it fails (its geometry
// or a table unreadable) the step ends with an error and leaves no VIVOVADOD.HKL of an earlier
// run, which the correction step would take for this run's.
TEST(VivovadodStep, FailedTaskLeavesNoEarlierReflectionFile)
{
    struct task_fault {
        const char* what;
        void (*apply)(qt::strong_batch&);
    };
    const task_fault faults[] = {
        {"XPARM.QEM unreadable", [](qt::strong_batch& d) { d.dir.write("XPARM.QEM", "GEOMETRY\n"); }},
        {"BKGPIX.cbf unreadable", [](qt::strong_batch& d) { d.dir.write("BKGPIX.cbf", "no table\n"); }},
    };
    for (const task_fault& f : faults) {
        SCOPED_TRACE(f.what);
        qt::strong_batch data(simulation);
        if (!data.problem.empty()) GTEST_SKIP() << data.problem;
        std::istringstream in(data.dir.read("QEM.INP"));
        std::string input = "JOB= VIVOVADOD\nMAXIMUM_NUMBER_OF_JOBS= 1\nDELPHI= 2.0\n";
        for (std::string line; std::getline(in, line);)
            if (line.rfind("JOB=", 0) != 0) input += line + "\n";
        data.dir.write("QEM.INP", input);
        data.dir.write("VIVOVADOD.HKL", "an earlier run's reflections\n");
        f.apply(data);
        const qt::run_result run = qt::run_program(data.dir.path(), qt::built_program("qem_par"));
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_FALSE(std::filesystem::exists(data.dir / "VIVOVADOD.HKL")) << run.output;
    }
}

// Without refinement every batch starts from XPARM.QEM, so three forked jobs, each taking two
// batches of two images, write the reflections that one job writes (on the same frames).
TEST(VivovadodStep, ForkedJobsGiveTheFileOfOneJob)
{
    const std::string input = "DELPHI= 1.0\nREFINE(VIVOVADOD)=\n";
    integrated_set s(input + "MAXIMUM_NUMBER_OF_JOBS= 1\n",
                     "nx=512 ny=512 frames=12 oscillation=0.5 mosaicity=0.25 divergence=0.15 resolution=1.6 "
                     "mean_intensity=8000 seed=5 space_group=1");
    if (!s.data.problem.empty()) GTEST_SKIP() << s.data.problem;
    ASSERT_EQ(s.run.status, 0) << s.run.output;
    const hkl_file a = read_hkl(s.data.dir / "VIVOVADOD.HKL");
    std::filesystem::remove(s.data.dir / "VIVOVADOD.HKL");
    const qt::run_result three = s.step(input + "MAXIMUM_NUMBER_OF_JOBS= 3\nMAXIMUM_NUMBER_OF_PROCESSORS= 2\n");
    ASSERT_EQ(three.status, 0) << three.output;
    // The timing table of the join lists one line per task.
    const std::string lp = s.data.dir.read("VIVOVADOD.LP");
    const std::size_t table = lp.rfind(" TASK     cpu time (sec)");
    ASSERT_NE(table, std::string::npos);
    EXPECT_NE(lp.find("\n   3 ", table), std::string::npos) << "not three tasks";
    const hkl_file b = read_hkl(s.data.dir / "VIVOVADOD.HKL");
    ASSERT_GT(a.data.size(), 1000u);
    ASSERT_EQ(a.data.size(), b.data.size());
    for (std::size_t i = 0; i < a.data.size(); ++i) {
        ASSERT_EQ(a.data[i].hkl, b.data[i].hkl) << i;
        EXPECT_NEAR(a.data[i].iobs, b.data[i].iobs, 1e-3 * std::fabs(a.data[i].iobs) + 1e-3) << i;
        EXPECT_EQ(a.data[i].x, b.data[i].x) << i;
        EXPECT_EQ(a.data[i].z, b.data[i].z) << i;
    }
}

// Every thread count integrates the same short image groups and sums their parts in the same
// order: batches of twelve images (six groups) on 1, 2, 6 and 8 threads give the same files.
TEST(VivovadodStep, EveryThreadCountWritesTheSameFiles)
{
    const std::string input = "DELPHI= 6.0\nMAXIMUM_NUMBER_OF_JOBS= 1\n";
    // The report up to its timing table, without the lines that name the processors.
    const auto report = [](const std::string& text) {
        std::istringstream in(text);
        std::string kept, line;
        while (std::getline(in, line) && line.find("elapsed wall-clock time") == std::string::npos)
            if (line.find("PROCESSORS") == std::string::npos) kept += line + "\n";
        return kept;
    };
    // One set of frames for all thread counts; a quarter of the detector holds spots enough.
    integrated_set s(input + "MAXIMUM_NUMBER_OF_PROCESSORS= 1\n",
                     "nx=256 ny=256 orgx=131.3 orgy=125.8 frames=24 oscillation=0.5 mosaicity=0.25 divergence=0.15 "
                     "resolution=1.6 mean_intensity=8000 seed=5 space_group=1");
    if (!s.data.problem.empty()) GTEST_SKIP() << s.data.problem;
    std::string hkl, lp;
    for (const int threads : {1, 2, 6, 8}) {
        const qt::run_result run =
            threads == 1 ? s.run : s.step(input + "MAXIMUM_NUMBER_OF_PROCESSORS= " + std::to_string(threads) + "\n");
        ASSERT_EQ(run.status, 0) << run.output;
        const std::string h = s.data.dir.read("VIVOVADOD.HKL"), l = report(s.data.dir.read("VIVOVADOD.LP"));
        ASSERT_GT(h.size(), 10000u);
        if (threads == 1) {
            hkl = h;
            lp = l;
            continue;
        }
        EXPECT_TRUE(h == hkl) << "VIVOVADOD.HKL differs at " << threads << " threads";
        const auto differ = std::mismatch(l.begin(), l.end(), lp.begin(), lp.end());
        EXPECT_TRUE(l == lp) << "VIVOVADOD.LP differs at " << threads << " threads, from: "
                             << std::string(differ.first, std::min(differ.first + 200, l.end()));
    }
}

}  // namespace
