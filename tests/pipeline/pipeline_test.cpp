// The whole pipeline, from the frames to QEM_ASCII.HKL, on simulated data sets whose truth is
// known: the bundled example (made by qem_simulate), an independently simulated tetragonal
// crystal (tests/pipeline/data/tetra-p43212, its frames stored gzipped), and finely sliced
// frames and whole turns of frames made by qem_simulate in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/pipeline/mistake_warnings.hpp"
#include "tests/pipeline/truth_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace {

namespace qt = qem::toolkit;
using qem::testing::hkl_key;
using qem::testing::read_truth;
using qem::testing::unique_key;

struct final_file {
    int space_group = 0;
    std::vector<double> cell;
    std::string header;  // every header line but the date
    struct record {
        int h, k, l;
        double iobs, sigma;
        std::string text;
    };
    std::vector<record> records;
};

final_file read_final_file(const std::filesystem::path& path)
{
    final_file f;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line.rfind("!END_OF_HEADER", 0) != 0) {
        if (line.rfind("!SPACE_GROUP_NUMBER=", 0) == 0) f.space_group = std::stoi(line.substr(20));
        if (line.rfind("!UNIT_CELL_CONSTANTS=", 0) == 0) {
            std::istringstream v(line.substr(21));
            double x = 0;
            while (v >> x) f.cell.push_back(x);
        }
        if (line.rfind("!OUTPUT_FILE=", 0) != 0) f.header += line + "\n";
    }
    while (std::getline(in, line) && line.rfind("!END_OF_DATA", 0) != 0) {
        std::istringstream v(line);
        final_file::record r{};
        v >> r.h >> r.k >> r.l >> r.iobs >> r.sigma;
        r.text = line;
        f.records.push_back(r);
    }
    return f;
}

std::vector<qt::symmetry_operator_record> operators_of(int space_group, const std::vector<double>& cell)
{
    qt::cell_constants c{};
    for (std::size_t i = 0; i < 6; ++i) c[i] = static_cast<float>(cell[i]);
    return qt::look_up_space_group(qt::xsymy_mode::operators, c, space_group).operators;
}

// The inverse-variance mean of every unique reflection, rejected observations left out.
std::map<hkl_key, double> merged(const final_file& f, const std::vector<qt::symmetry_operator_record>& ops)
{
    std::map<hkl_key, std::pair<double, double>> sums;
    for (const final_file::record& r : f.records) {
        if (!(r.sigma > 0)) continue;
        auto& s = sums[unique_key(r.h, r.k, r.l, ops)];
        s.first += r.iobs / (r.sigma * r.sigma);
        s.second += 1 / (r.sigma * r.sigma);
    }
    std::map<hkl_key, double> out;
    for (const auto& [key, s] : sums) out[key] = s.first / s.second;
    return out;
}

// The correlation of the merged intensities with the truth over the reflections in both.
double correlation(const std::map<hkl_key, double>& measured, const std::map<hkl_key, double>& truth, std::size_t* n)
{
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    *n = 0;
    for (const auto& [key, x] : measured) {
        const auto t = truth.find(key);
        if (t == truth.end()) continue;
        const double y = t->second;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        ++*n;
    }
    const double m = static_cast<double>(*n);
    return (m * sxy - sx * sy) / std::sqrt((m * sxx - sx * sx) * (m * syy - sy * sy));
}

// The merged intensities of the reflections in both, by resolution shells of equal count from
// the lowest resolution on: each shell's least-squares scale against the truth divided by the
// scale over all of them, and its resolution range. The cell's angles must be 90 degrees.
struct resolution_shell {
    double d_low = 0, d_high = 0, scale = 0;
};
struct shell_scales {
    std::size_t common = 0;  // reflections in both
    std::vector<resolution_shell> shells;
};

shell_scales scales_by_shell(const std::map<hkl_key, double>& measured, const std::map<hkl_key, double>& truth,
                             const std::vector<double>& cell, std::size_t shells)
{
    struct pair {
        double d, measured, truth;
    };
    std::vector<pair> common;
    for (const auto& [key, x] : measured) {
        const auto t = truth.find(key);
        if (t == truth.end()) continue;
        const auto [h, k, l] = key;
        const double inverse_d2 = h * h / (cell[0] * cell[0]) + k * k / (cell[1] * cell[1]) + l * l / (cell[2] * cell[2]);
        common.push_back({1 / std::sqrt(inverse_d2), x, t->second});
    }
    shell_scales out;
    out.common = common.size();
    if (common.size() < shells || shells == 0) return out;
    std::sort(common.begin(), common.end(), [](const pair& a, const pair& b) { return a.d > b.d; });
    const auto scale = [&](std::size_t first, std::size_t last) {
        double xy = 0, yy = 0;
        for (std::size_t i = first; i < last; ++i) {
            xy += common[i].measured * common[i].truth;
            yy += common[i].truth * common[i].truth;
        }
        return xy / yy;
    };
    const double global = scale(0, common.size());
    for (std::size_t s = 0; s < shells; ++s) {
        const std::size_t first = s * common.size() / shells, last = (s + 1) * common.size() / shells;
        out.shells.push_back({common[first].d, common[last - 1].d, scale(first, last) / global});
    }
    return out;
}

// The merged intensities of `f`, in the symmetry of `space_group`, against the truth file:
// more than `fewest` reflections in both, and every shell's scale within `tolerance` of the
// global one.
struct shell_check {
    std::size_t shells, fewest;
    double tolerance;
};

void expect_shells_on_scale(const final_file& f, int space_group, const std::filesystem::path& truth_file,
                            const shell_check& check)
{
    const std::vector<qt::symmetry_operator_record> ops = operators_of(space_group, f.cell);
    const shell_scales scales = scales_by_shell(merged(f, ops), read_truth(truth_file, ops), f.cell, check.shells);
    ASSERT_GT(scales.common, check.fewest);
    for (std::size_t s = 0; s < scales.shells.size(); ++s) {
        const resolution_shell& shell = scales.shells[s];
        EXPECT_NEAR(shell.scale, 1, check.tolerance)
            << "shell " << s + 1 << ", " << shell.d_low << " - " << shell.d_high << " Angstrom";
    }
}

// A copy of `source` in a fresh directory.
void copy_data_set(const std::filesystem::path& source, const qem::testing::temp_dir& dir)
{
    for (const auto& e : std::filesystem::directory_iterator(source))
        std::filesystem::copy_file(e.path(), dir / e.path().filename().string());
}

qem::testing::run_result run_qem(const qem::testing::temp_dir& dir)
{
    return qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
}

// The generator's data set of the option words `words` in `dir`.
qem::testing::run_result simulate(const qem::testing::temp_dir& dir, const std::string& words)
{
    return qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate"), words);
}

// Writes `options` to simulate.opt, makes the data set and runs every step on it, whose
// standard output must hold none of the warnings right data never print; a failed simulation
// is returned in place of the run.
qem::testing::run_result simulate_and_run(const qem::testing::temp_dir& dir, const std::string& options)
{
    dir.write("simulate.opt", options);
    const qem::testing::run_result sim =
        qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate"), "@simulate.opt");
    if (sim.status != 0) return sim;
    qem::testing::run_result run = run_qem(dir);
    EXPECT_EQ(qem::testing::mistake_warning_in(run.output), "");
    return run;
}

// Makes and runs a data set that states its space group: QEM_ASCII.HKL must hold that group and
// a cell, and its merged intensities every resolution shell on scale against the truth.
final_file simulate_with_shells_on_scale(const qem::testing::temp_dir& dir, const std::string& options, int space_group,
                                         const shell_check& check)
{
    const qem::testing::run_result run = simulate_and_run(dir, options);
    EXPECT_EQ(run.status, 0) << run.output;
    final_file f = read_final_file(dir / "QEM_ASCII.HKL");
    EXPECT_EQ(f.space_group, space_group);
    if (f.cell.size() != 6u) {
        ADD_FAILURE() << "no cell in QEM_ASCII.HKL";
        return f;
    }
    expect_shells_on_scale(f, space_group, dir / "TRUTH.TXT", check);
    return f;
}

// Runs every step in `dir` and reads its QEM_ASCII.HKL, which must hold the expected space
// group and, within 0.2 % and 0.05 degrees, the true cell.
final_file run_and_check_cell(const qem::testing::temp_dir& dir, int space_group, const std::array<double, 6>& cell)
{
    const qem::testing::run_result run = run_qem(dir);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(qem::testing::mistake_warning_in(run.output), "");
    const final_file f = read_final_file(dir / "QEM_ASCII.HKL");
    EXPECT_EQ(f.space_group, space_group);
    if (f.cell.size() != 6u) {
        ADD_FAILURE() << "no cell in QEM_ASCII.HKL";
        return f;
    }
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(f.cell[i], cell[i], 0.002 * cell[i]) << i;
    for (std::size_t i = 3; i < 6; ++i) EXPECT_NEAR(f.cell[i], cell[i], 0.05) << i;
    return f;
}

// Every step (JOB= ALL) on the bundled example, an orthorhombic P2(1)2(1)2(1) crystal: the automatic choice
// tests no screw axes, so it is P222 of the right cell, and the merged intensities follow the
// true ones. Run again for the correction step alone, with the same and with one thread.
TEST(Pipeline, ExampleFromFramesToScaledReflections)
{
    const qem::testing::temp_dir dir;
    copy_data_set(std::filesystem::path(QEM_SOURCE_DIR) / "example", dir);
    dir.write("QEM.INP", "JOB= ALL\n" + dir.read("QEM.INP"));
    const final_file f = run_and_check_cell(dir, 16, {42.6, 51.8, 63.9, 90, 90, 90});
    ASSERT_EQ(f.cell.size(), 6u);

    // The truth lists every predicted reflection with its true intensity.
    const std::vector<qt::symmetry_operator_record> ops = operators_of(16, f.cell);
    const std::map<hkl_key, double> truth = read_truth(dir / "TRUTH.TXT", ops);
    std::size_t n = 0;
    const double cc = correlation(merged(f, ops), truth, &n);
    EXPECT_GT(n, 1500u);
    EXPECT_GE(cc, 0.995) << n << " reflections";

    // The correction step again: the same file but for its date; on one thread the same values
    // within the rounding of the last printed digit.
    std::filesystem::copy_file(dir / "QEM_ASCII.HKL", dir / "FIRST.HKL");
    std::string inp;
    {
        std::istringstream lines(dir.read("QEM.INP"));
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("JOB=", 0) != 0) inp += l + "\n";
    }
    dir.write("QEM.INP", "JOB= VODIDAZ\n" + inp);
    ASSERT_EQ(run_qem(dir).status, 0);
    const final_file again = read_final_file(dir / "QEM_ASCII.HKL");
    EXPECT_EQ(again.header, f.header);
    ASSERT_EQ(again.records.size(), f.records.size());
    for (std::size_t i = 0; i < f.records.size(); ++i) ASSERT_EQ(again.records[i].text, f.records[i].text) << i;

    dir.write("QEM.INP", "JOB= VODIDAZ\nMAXIMUM_NUMBER_OF_PROCESSORS= 1\n" + inp);
    ASSERT_EQ(run_qem(dir).status, 0);
    const final_file serial = read_final_file(dir / "QEM_ASCII.HKL");
    ASSERT_EQ(serial.records.size(), f.records.size());
    for (std::size_t i = 0; i < f.records.size(); ++i) {
        const final_file::record &a = serial.records[i], &b = f.records[i];
        ASSERT_EQ(std::make_tuple(a.h, a.k, a.l), std::make_tuple(b.h, b.k, b.l)) << i;
        EXPECT_NEAR(a.iobs, b.iobs, 2e-3 * std::fabs(b.iobs) + 1e-3) << i;
        EXPECT_NEAR(a.sigma, b.sigma, 2e-3 * std::fabs(b.sigma) + 1e-3) << i;
    }
}

// Cosmic-ray hits of one to three pixels at 10 to 100 times the local spot maximum on half of
// the frames, each on a reflection at its peak frame, on 30 degrees of a monoclinic crystal
// that records most reflections once, so that no equivalent can tell the hit observations from
// the rest: every accepted observation within 3 pixels and 3 frames of a hit, like every other,
// stays within five standard deviations (and 10 %) of the truth on the data set's scale. Most
// hit reflections are still written and accepted.
TEST(Pipeline, CosmicRayHitsLeaveNoObservationOff)
{
    const qem::testing::temp_dir dir;
    dir.write("simulate.opt",
              "seed= 5  space_group= 5  cell= 68.2 41.5 50.3 90 104.5 90  misset= 10 20 30\n"
              "frames= 60  oscillation= 0.5  cosmic_rays= 0.5  state_space_group= yes\n");
    const qem::testing::run_result sim =
        qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate"), "@simulate.opt");
    ASSERT_EQ(sim.status, 0) << sim.output;
    const final_file f = run_and_check_cell(dir, 5, {68.2, 41.5, 50.3, 90, 104.5, 90});
    ASSERT_EQ(f.cell.size(), 6u);
    const std::vector<qt::symmetry_operator_record> ops = operators_of(5, f.cell);
    const std::map<hkl_key, double> truth = read_truth(dir / "TRUTH.TXT", ops);

    struct hit {
        int frame;
        std::vector<std::pair<double, double>> pixels;
    };
    std::vector<hit> hits;
    {
        std::istringstream lines(dir.read("TRUTH.TXT"));
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("COSMIC_RAY=", 0) != 0) continue;
            std::istringstream v(l.substr(11));
            int frame = 0, x = 0, y = 0, length = 0, dx = 0, dy = 0;
            ASSERT_TRUE(v >> frame >> x >> y >> length >> dx >> dy) << l;
            hit h{frame, {}};
            for (int n = 0; n < length; ++n) h.pixels.emplace_back(x + n * dx, y + n * dy);
            hits.push_back(h);
        }
    }
    ASSERT_GT(hits.size(), 20u);

    struct observation {
        double iobs, sigma, truth;
        bool near_hit;
    };
    std::vector<observation> accepted;
    double xy = 0, yy = 0;
    for (const final_file::record& r : f.records) {
        const auto t = truth.find(unique_key(r.h, r.k, r.l, ops));
        if (!(r.sigma > 0) || t == truth.end()) continue;
        std::istringstream v(r.text);
        double skip = 0, x = 0, y = 0, z = 0;
        v >> skip >> skip >> skip >> skip >> skip >> x >> y >> z;
        const bool near_hit = std::any_of(hits.begin(), hits.end(), [&](const hit& h) {
            return std::fabs(z - (h.frame - 0.5)) <= 3 &&
                   std::any_of(h.pixels.begin(), h.pixels.end(),
                               [&](const auto& p) { return std::hypot(x - p.first, y - p.second) <= 3; });
        });
        accepted.push_back({r.iobs, r.sigma, t->second, near_hit});
        xy += r.iobs * t->second;
        yy += t->second * t->second;
    }
    const double k = xy / yy;
    std::size_t near = 0, off = 0, near_off = 0;
    for (const observation& o : accepted) {
        const double expected = k * o.truth;
        const bool is_off = std::fabs(o.iobs - expected) >
                            5 * std::sqrt(o.sigma * o.sigma + 0.01 * expected * expected);
        near += o.near_hit;
        off += is_off;
        near_off += o.near_hit && is_off;
    }
    EXPECT_GT(near, hits.size() / 2);
    EXPECT_EQ(near_off, 0u) << near << " accepted observations near a hit";
    EXPECT_EQ(off, 0u) << accepted.size() << " accepted observations";
}

// The example with its beam position off in QEM.INP. Off by about one spot spacing (20 pixels
// in x, or 10 in x and y; the spots are 9 to 14 pixels apart), the index origin nearest the
// given beam shifts every index by one vector: the indexing warns, on standard output and in
// VAZADU.LP, and names the INDEX_ORIGIN= that fits the spots best, whose direct beam is the
// true one. The steps repeated from VAZADU with it give the true intensities. The exact
// position and one 5 pixels off draw no warning. The spots are found once, with the true beam.
TEST(Pipeline, BeamPositionOffByASpotSpacingIsWarnedAndTheAdviceRepairsTheData)
{
    const qem::testing::temp_dir dir;
    copy_data_set(std::filesystem::path(QEM_SOURCE_DIR) / "example", dir);
    const std::string inp = dir.read("QEM.INP");
    const std::string origin_line = "ORGX= 259.3  ORGY= 253.8\n";
    const std::size_t origin = inp.find(origin_line);
    ASSERT_NE(origin, std::string::npos);
    dir.write("QEM.INP", "JOB= RIRERA INIT ZUZOVIR\n" + inp);
    ASSERT_EQ(run_qem(dir).status, 0);
    const std::string spots = dir.read("SPOT.QEM");

    struct beam_case {
        const char* orgx_orgy;
        bool warned;
    };
    const beam_case cases[] = {{"259.3 253.8", false}, {"264.3 253.8", false}, {"279.3 253.8", true},
                               {"269.3 263.8", true}};
    const std::string warning = " !!! WARNING !!! THE BEAM POSITION GIVEN MAY BE OFF";
    for (const beam_case& c : cases) {
        SCOPED_TRACE(c.orgx_orgy);
        std::string moved = inp;
        const std::string xy = c.orgx_orgy;
        moved.replace(origin, origin_line.size(),
                      "ORGX= " + xy.substr(0, xy.find(' ')) + "  ORGY= " + xy.substr(xy.find(' ') + 1) + "\n");
        dir.write("SPOT.QEM", spots);
        dir.write("QEM.INP", "JOB= VAZADU\n" + moved);
        const qem::testing::run_result r = run_qem(dir);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::size_t w = r.output.find(warning);
        EXPECT_EQ(w != std::string::npos, c.warned) << r.output;
        EXPECT_EQ(dir.read("VAZADU.LP").find(warning) != std::string::npos, c.warned);
        if (w == std::string::npos) continue;

        // " LIES AT XD=   260.43 YD=   253.81 (PIXELS). ..." and " WITH INDEX_ORIGIN=  1 -1 -1 IN ..."
        const std::size_t at = r.output.find(" LIES AT XD=", w), with = r.output.find(" WITH INDEX_ORIGIN=", w);
        ASSERT_NE(at, std::string::npos);
        ASSERT_NE(with, std::string::npos);
        double xd = 0, yd = 0;
        std::string word;
        std::istringstream(r.output.substr(at + 12)) >> xd >> word >> yd;
        EXPECT_NEAR(xd, 259.3, 2.0);
        EXPECT_NEAR(yd, 253.8, 2.0);
        int h = 0, k = 0, l = 0;
        std::istringstream(r.output.substr(with + 19)) >> h >> k >> l;

        dir.write("SPOT.QEM", spots);
        dir.write("QEM.INP", "JOB= VAZADU ZARUZO REZOR VIVOVADOD VODIDAZ\nINDEX_ORIGIN= " + std::to_string(h) + " " +
                                 std::to_string(k) + " " + std::to_string(l) + "\n" + moved);
        const final_file f = run_and_check_cell(dir, 16, {42.6, 51.8, 63.9, 90, 90, 90});
        ASSERT_EQ(f.cell.size(), 6u);
        const std::vector<qt::symmetry_operator_record> ops = operators_of(16, f.cell);
        std::size_t n = 0;
        const double cc = correlation(merged(f, ops), read_truth(dir / "TRUTH.TXT", ops), &n);
        EXPECT_GT(n, 1500u);
        EXPECT_GE(cc, 0.99) << n << " reflections";
    }
}

// An independently simulated P4(3)2(1)2 crystal, 100 frames of 0.2 degrees, its QEM.INP as it
// stands (JOB= left out, so every step runs): the automatic choice is P422, the cell within
// 0.2 %, and the merged intensities correlate with |F|^2.
TEST(Pipeline, TetragonalCrystalOfAnIndependentSimulator)
{
    const qem::testing::temp_dir dir;
    const std::filesystem::path data = std::filesystem::path(QEM_SOURCE_DIR) / "tests/pipeline/data/tetra-p43212";
    copy_data_set(data, dir);
    const final_file f = run_and_check_cell(dir, 89, {79.1, 79.1, 37.9, 90, 90, 90});
    ASSERT_EQ(f.cell.size(), 6u);

    const std::vector<qt::symmetry_operator_record> ops = operators_of(89, f.cell);
    std::map<hkl_key, double> truth;
    std::ifstream in(data / "truth.hkl");
    int h = 0, k = 0, l = 0;
    double f2 = 0;
    while (in >> h >> k >> l >> f2) truth[unique_key(h, k, l, ops)] = f2;
    ASSERT_GT(truth.size(), 13000u);
    std::size_t n = 0;
    const double cc = correlation(merged(f, ops), truth, &n);
    EXPECT_GT(n, 4000u);
    EXPECT_GE(cc, 0.99) << n << " reflections";
}

// 80 frames of 0.1 degree, made here by qem_simulate: spots of some 1.5 pixels spread over four
// or five frames on two photons of background per pixel and frame, the reflections at the edge
// of the detector faint (a few tens of photons). The merged intensities of every resolution
// shell, from 18 to 1.85 Angstrom in ten shells of equal count, keep the global scale against
// the truth within 3 %: a background that takes in the faint spots' own pixels loses a
// quarter of them at the edge, and a profile wider than the spots puts the weak ones too high.
TEST(Pipeline, FinelySlicedFramesKeepTheWeakReflectionsAtTheEdge)
{
    const qem::testing::temp_dir dir;
    // Eight degrees leave the lattice's symmetry open (the file keeps P1, and standard output
    // names a test range that would judge the groups), and the cell is refined less closely
    // than from a wider rotation; the intensities merge in 222.
    const qem::testing::run_result run =
        simulate_and_run(dir,
                         "seed= 66  space_group= 19  cell= 42.6 51.8 63.9 90 90 90  misset= 12 -34 57\n"
                         "oscillation= 0.1  frames= 80  divergence= 0.15  distance= 100\n"
                         "mean_intensity= 1500  wilson_b= 25  background= 20\n");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(" !!! WARNING !!! TOO FEW REFLECTIONS IN TEST_RESOLUTION_RANGE= TO JUDGE ANY SPACE GROUP"),
              std::string::npos);
    const final_file f = read_final_file(dir / "QEM_ASCII.HKL");
    ASSERT_EQ(f.cell.size(), 6u);
    const std::array<double, 6> cell = {42.6, 51.8, 63.9, 90, 90, 90};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(f.cell[i], cell[i], 0.005 * cell[i]) << i;
    for (std::size_t i = 3; i < 6; ++i) EXPECT_NEAR(f.cell[i], cell[i], 0.2) << i;

    expect_shells_on_scale(f, 16, dir / "TRUTH.TXT", {10, 2000, 0.03});
}

// 120 frames of 0.1 degree on 75 micrometre pixels at 150 mm, the beam at a corner of the
// detector so that it reaches 1.7 Angstrom: spots of some 2 pixels spread over ten frames or
// more on a fifth of a photon of background per pixel and frame. The merged intensities of
// every resolution shell, in six shells of equal count, keep the global scale against the truth
// within 1.5 %: a background that takes in the low counts of a spot's flanks and leaves out
// the high ones puts the middle shells, whose reflections hold a few thousand photons, 2-3 %
// low.
TEST(Pipeline, FinelySlicedSmallPixelsKeepTheMiddleShellsOnScale)
{
    const qem::testing::temp_dir dir;
    simulate_with_shells_on_scale(dir,
                                  "seed= 1611  space_group= 96  cell= 79.1 79.1 37.9 90 90 90  misset= 23 -41 65\n"
                                  "state_space_group= yes  oscillation= 0.1  frames= 120  resolution= 1.7  background= 2\n"
                                  "nx= 1024  ny= 1024  pixel= 0.075 0.075  orgx= 30.3  orgy= 40.8  distance= 150\n",
                                  96, {6, 1500, 0.015});
}

// 150 frames of 0.1 degree with a twentieth of a photon of background per pixel and frame, on
// which most pixels read 0 and a few 1, and reflections of a few photons at high resolution
// spread over ten frames and more. The merged intensities of every resolution shell, in four
// shells of equal count, keep the global scale against the truth within 6 % (3.5 % at most):
// weights of the profile fit taken from each part's own sum put the outer shell 9 % high.
TEST(Pipeline, FinelySlicedFramesOfAFewCountsKeepTheOuterShellOnScale)
{
    const qem::testing::temp_dir dir;
    const final_file f = simulate_with_shells_on_scale(dir,
                                                       "seed= 93  space_group= 19  cell= 48.3 57.6 71.2 90 90 90  "
                                                       "misset= -31 17 52\n"
                                                       "state_space_group= yes  oscillation= 0.1  frames= 150\n"
                                                       "mean_intensity= 20  wilson_b= 25  background= 0.5\n",
                                                       19, {4, 4000, 0.06});
    if (f.cell.size() != 6u) return;
    const std::vector<qt::symmetry_operator_record> ops = operators_of(19, f.cell);
    std::size_t n = 0;
    EXPECT_GT(correlation(merged(f, ops), read_truth(dir / "TRUTH.TXT", ops), &n), 0.985);
}

// A C2 crystal on a detector of modules with gaps and 20 hot pixels that read 50000 on every
// frame (TRUTH.TXT names them). INIT names them and untrusts them: the merged intensities
// follow the truth as on clean frames, and no observation within 3 pixels of a hot pixel is
// far off, whether or not the correction step rejected it.
// A small triclinic crystal (6.2 8.4 9.9 Angstrom) on 0.5 degree frames, made here by
// qem_simulate: the ten frames of the default DELPHI= hold some 25 indexed strong reflections,
// too few to refine a batch's geometry on or to learn its profiles from. With DELPHI= left out
// the batches grow until each holds 50 (standard output says so), every batch refines, and
// the merged intensities follow the truth. A DELPHI= given stays: standard output names its
// batches with the DELPHI= that would serve, which then serves. No failed refinement reports
// a return code of 0.
TEST(Pipeline, SparseBatchesOfASmallCrystalGrowUntilEachRefines)
{
    const qem::testing::temp_dir dir;
    const qem::testing::run_result sim = qem::testing::run_program(
        dir.path(), qem::testing::built_program("qem_simulate"),
        "seed=4711 space_group=1 cell='6.213 8.392 9.917 84.1 77.2 69.3' misset='-41.7 18.3 -126.4' wavelength=0.6 "
        "nx=512 ny=512 pixel='0.15 0.15' distance=56 orgx=254.3 orgy=258.1 frames=90 oscillation=0.5 "
        "starting_angle=30 resolution=0.8 mosaicity=0.2 wilson_b=8 mean_intensity=500");
    ASSERT_EQ(sim.status, 0) << sim.output;
    // One job: a batch grows within its task's share of the images.
    const std::string inp = dir.read("QEM.INP") + "MAXIMUM_NUMBER_OF_JOBS= 1\n";
    dir.write("QEM.INP", inp);
    const qem::testing::run_result run = run_qem(dir);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(" THE BATCHES GREW TO HOLD  50 INDEXED STRONG REFLECTIONS EACH:"), std::string::npos)
        << run.output;
    const auto refinements = [&dir](std::size_t& batches, std::size_t& refined, std::int32_t& fewest) {
        std::istringstream lines(dir.read("VIVOVADOD.LP"));
        batches = refined = 0;
        fewest = std::numeric_limits<std::int32_t>::max();
        for (std::string l; std::getline(lines, l);) {
            if (l.find(" PROCESSING OF IMAGES ") != std::string::npos) ++batches;
            std::int32_t accepted = 0;
            if (l.find(" REFLECTIONS ACCEPTED FOR REFINEMENT") != std::string::npos &&
                std::sscanf(l.c_str(), "%d", &accepted) == 1) {
                ++refined;
                fewest = std::min(fewest, accepted);
            }
            EXPECT_EQ(l.find("IER=       0"), std::string::npos) << l;
        }
    };
    std::size_t batches = 0, refined = 0;
    std::int32_t fewest = 0;
    refinements(batches, refined, fewest);
    EXPECT_GT(batches, 1u);
    EXPECT_LT(batches, 9u);  // the nine of the default DELPHI=
    EXPECT_EQ(refined, batches);
    EXPECT_GE(fewest, 50);
    const final_file f = read_final_file(dir / "QEM_ASCII.HKL");
    ASSERT_EQ(f.cell.size(), 6u);
    const std::vector<qt::symmetry_operator_record> ops = operators_of(1, f.cell);
    std::size_t n = 0;
    EXPECT_GE(correlation(merged(f, ops), read_truth(dir / "TRUTH.TXT", ops), &n), 0.998) << n << " reflections";
    EXPECT_GT(n, 400u);

    dir.write("QEM.INP", inp + "JOB= VIVOVADOD VODIDAZ\nDELPHI= 5\n");
    const qem::testing::run_result given = run_qem(dir);
    ASSERT_EQ(given.status, 0) << given.output;
    EXPECT_NE(given.output.find(" !!! WARNING !!!     9 BATCHES HOLD FEWER THAN THE  50 INDEXED STRONG REFLECTIONS"),
              std::string::npos)
        << given.output;
    EXPECT_NE(given.output.find("     IMAGES       1 ...      10"), std::string::npos);
    refinements(batches, refined, fewest);
    EXPECT_EQ(batches, 9u);
    EXPECT_EQ(refined, 0u);
    const std::size_t advice = given.output.find(" DELPHI=", given.output.find(" BATCHES HOLD FEWER"));
    ASSERT_NE(advice, std::string::npos);
    const double delphi = std::atof(given.output.c_str() + advice + 8);
    EXPECT_GT(delphi, 5.0);

    dir.write("QEM.INP", inp + "JOB= VIVOVADOD VODIDAZ\nDELPHI= " + std::to_string(delphi) + "\n");
    const qem::testing::run_result served = run_qem(dir);
    ASSERT_EQ(served.status, 0) << served.output;
    EXPECT_EQ(served.output.find(" BATCHES HOLD FEWER"), std::string::npos) << served.output;
    refinements(batches, refined, fewest);
    EXPECT_EQ(refined, batches);
    EXPECT_GE(fewest, 50);
}

TEST(Pipeline, HotPixelsLeaveTheIntensitiesTrue)
{
    const qem::testing::temp_dir dir;
    const qem::testing::run_result sim = qem::testing::run_program(
        dir.path(), qem::testing::built_program("qem_simulate"),
        "seed=21 space_group=5 cell='68.2 41.5 50.3 90 104.5 90' misset='10 20 30' frames=60 oscillation=0.5 "
        "modules='120 120 6 6' hot_pixels=20");
    ASSERT_EQ(sim.status, 0) << sim.output;
    const qem::testing::run_result run = run_qem(dir);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(" !!! WARNING !!! 20 HOT PIXELS ARE UNTRUSTED:"), std::string::npos) << run.output;
    const final_file f = read_final_file(dir / "QEM_ASCII.HKL");
    ASSERT_EQ(f.space_group, 5);
    ASSERT_EQ(f.cell.size(), 6u);
    const std::vector<qt::symmetry_operator_record> ops = operators_of(5, f.cell);
    const std::map<hkl_key, double> truth = read_truth(dir / "TRUTH.TXT", ops);
    const std::map<hkl_key, double> means = merged(f, ops);
    std::size_t n = 0;
    EXPECT_GE(correlation(means, truth, &n), 0.998) << n << " reflections";
    EXPECT_GT(n, 3000u);

    std::vector<std::pair<double, double>> hot;
    {
        std::istringstream lines(dir.read("TRUTH.TXT"));
        for (std::string l; std::getline(lines, l);) {
            std::istringstream v(l);
            std::string key;
            double x = 0, y = 0;
            if (v >> key >> x >> y && key == "HOT_PIXEL=") hot.emplace_back(x, y);
        }
    }
    ASSERT_EQ(hot.size(), 20u);
    double mt = 0, tt = 0;  // the scale of the measured intensities to the true ones
    for (const auto& [key, m] : means)
        if (const auto t = truth.find(key); t != truth.end()) {
            mt += m * t->second;
            tt += t->second * t->second;
        }
    const double k = mt / tt;
    int near = 0;
    for (const final_file::record& r : f.records) {
        std::istringstream v(r.text);
        double h = 0, kk = 0, l = 0, i = 0, sigma = 0, xd = 0, yd = 0;
        v >> h >> kk >> l >> i >> sigma >> xd >> yd;
        const auto t = truth.find(unique_key(r.h, r.k, r.l, ops));
        if (t == truth.end()) continue;
        for (const auto& [x, y] : hot) {
            if (std::hypot(xd - x, yd - y) > 3) continue;
            ++near;
            EXPECT_LE(std::fabs(i - k * t->second), 6 * std::fabs(sigma) + 0.1 * k * t->second)
                << r.text << " near the hot pixel " << x << "," << y;
        }
    }
    EXPECT_GE(near, 5);
}

// Few photons and dark regions, each data set of the generator run with its own QEM.INP: module
// gaps at a background of 0.1 and 0.5 photons per pixel and degree (0.02 and 0.1 per frame), a
// beamstop whose arm of 4 pixels leaves no dip in the table of INIT, one whose arm of 8 pixels
// reads 0 on most background frames, and a pair of hot pixels beside a strong reflection. The
// merged intensities follow the truth, the per-image scales of VIVOVADOD.LP follow the constant
// exposure, at most 2 observations on or beside the beamstop's shadow are off, and the
// observations beside the hot pair are true; only the pair is warned of.
struct low_count_case {
    const char* name;
    const char* simulation;
    bool hot_pair;
};

// The per-image SCALE column of the batch tables of VIVOVADOD.LP.
std::vector<double> image_scales(const std::string& report)
{
    std::vector<double> scales;
    std::istringstream lines(report);
    bool table = false;
    for (std::string l; std::getline(lines, l);) {
        if (l.find(" IMAGE IER    SCALE") == 0) {
            table = true;
            continue;
        }
        std::istringstream v(l);
        int image = 0, ier = 0;
        double scale = 0;
        if (table && v >> image >> ier >> scale)
            scales.push_back(scale);
        else
            table = false;
    }
    return scales;
}

// The beamstop's shadow of the truth line "BEAMSTOP= x y radius arm angle", widened by `margin`.
bool near_shadow(const std::vector<double>& stop, double x, double y, double margin)
{
    const double dx = x - stop[0], dy = y - stop[1], a = stop[4] * 3.14159265358979323846 / 180;
    const double along = dx * std::cos(a) + dy * std::sin(a), across = -dx * std::sin(a) + dy * std::cos(a);
    return std::hypot(dx, dy) <= stop[2] + margin || (along >= -margin && std::fabs(across) <= 0.5 * stop[3] + margin);
}

void PrintTo(const low_count_case& c, std::ostream* os) { *os << c.name; }

class FewPhotonsAndDarkRegions : public ::testing::TestWithParam<low_count_case> {};

TEST_P(FewPhotonsAndDarkRegions, KeepTheIntensitiesTrue)
{
    const low_count_case& c = GetParam();
    const qem::testing::temp_dir dir;
    const qem::testing::run_result sim = simulate(dir, c.simulation);
    ASSERT_EQ(sim.status, 0) << sim.output;
    const qem::testing::run_result run = run_qem(dir);
    ASSERT_EQ(run.status, 0) << run.output;
    if (c.hot_pair) {
        EXPECT_NE(run.output.find(" !!! WARNING !!! 2 HOT PIXELS ARE UNTRUSTED:"), std::string::npos) << run.output;
    } else {
        EXPECT_EQ(qem::testing::mistake_warning_in(run.output), "");
    }
    const final_file f = read_final_file(dir / "QEM_ASCII.HKL");
    ASSERT_EQ(f.cell.size(), 6u);
    const std::vector<qt::symmetry_operator_record> ops = operators_of(f.space_group, f.cell);
    const std::map<hkl_key, double> truth = read_truth(dir / "TRUTH.TXT", ops);
    const std::map<hkl_key, double> means = merged(f, ops);
    std::size_t n = 0;
    EXPECT_GE(correlation(means, truth, &n), 0.999) << n << " reflections";
    EXPECT_GT(n, 1000u);

    const std::vector<double> scales = image_scales(dir.read("VIVOVADOD.LP"));
    ASSERT_EQ(scales.size(), 30u);
    const auto [lowest, highest] = std::minmax_element(scales.begin(), scales.end());
    EXPECT_GT(*lowest, 0);
    EXPECT_LT(*highest, 1.2 * *lowest) << "per-image scales " << *lowest << " - " << *highest;

    std::vector<double> stop;
    std::vector<std::pair<double, double>> hot;
    {
        std::istringstream lines(dir.read("TRUTH.TXT"));
        for (std::string l; std::getline(lines, l);) {
            std::istringstream v(l);
            std::string key;
            v >> key;
            if (key == "BEAMSTOP=")
                for (double x = 0; v >> x;) stop.push_back(x);
            double x = 0, y = 0;
            if (key == "HOT_PIXEL=" && v >> x >> y) hot.emplace_back(x, y);
        }
    }
    ASSERT_EQ(hot.size(), c.hot_pair ? 2u : 0u);
    double mt = 0, tt = 0;
    for (const auto& [key, m] : means)
        if (const auto t = truth.find(key); t != truth.end()) {
            mt += m * t->second;
            tt += t->second * t->second;
        }
    const double k = mt / tt;
    int near_stop = 0, off = 0, near_hot = 0;
    for (const final_file::record& r : f.records) {
        std::istringstream v(r.text);
        double skip = 0, x = 0, y = 0;
        v >> skip >> skip >> skip >> skip >> skip >> x >> y;
        const auto t = truth.find(unique_key(r.h, r.k, r.l, ops));
        if (!(r.sigma > 0) || t == truth.end()) continue;
        const double expected = k * t->second;
        if (stop.size() == 5 && near_shadow(stop, x, y, 4)) {
            ++near_stop;
            off += std::fabs(r.iobs - expected) > 5 * std::sqrt(r.sigma * r.sigma + 0.01 * expected * expected);
        }
        for (const auto& [hx, hy] : hot)
            if (std::hypot(x - hx, y - hy) <= 3) {
                ++near_hot;
                EXPECT_LE(std::fabs(r.iobs - expected), 6 * r.sigma + 0.1 * expected) << r.text;
            }
    }
    if (stop.size() == 5) {
        EXPECT_GT(near_stop, 3);
        EXPECT_LE(off, 2) << near_stop << " observations near the beamstop";
    }
    if (c.hot_pair) {
        EXPECT_GE(near_hot, 1);
    }
}

const low_count_case low_count_cases[] = {
    {"GapsAtATenthOfAPhoton", "seed=23 modules='120 100 6 12' background=0.1", false},
    {"GapsAtHalfAPhoton", "seed=23 modules='120 100 6 12' background=0.5", false},
    {"BeamstopArmOf4Pixels", "seed=23 beamstop='12 4'", false},
    {"DarkBeamstopArmOf8Pixels", "seed=23 beamstop='12 8' background=0.5", false},
    {"HotPairBesideAStrongReflection", "seed=23 hot_pair=yes", true},
};

INSTANTIATE_TEST_SUITE_P(Pipeline, FewPhotonsAndDarkRegions, ::testing::ValuesIn(low_count_cases),
                         [](const ::testing::TestParamInfo<low_count_case>& i) { return std::string(i.param.name); });

// A whole turn of frames and more, as most rotation data are taken, each run with nothing but
// the generator's QEM.INP. Over more than half a turn many reflections are recorded at both of
// their passages through the Ewald sphere, and over two turns once more at each: the run ends
// with status 0, indexes its spots as well as its first half alone does, refines the cell to
// within 0.2 % and merges intensities that follow the truth as closely as those of the first
// half.
struct turn_case {
    const char* name;
    const char* simulation;
    int frames;
    int space_group;  // the automatic choice of the correction step
    std::array<double, 6> cell;
};

// The fraction of spots indexed in space group 1 that VAZADU.LP reports.
double indexed_fraction(const std::string& report)
{
    const std::size_t end = report.find(" SPOTS INDEXED.");
    if (end == std::string::npos) return 0;
    std::istringstream v(report.substr(report.rfind('\n', end) + 1, end - report.rfind('\n', end) - 1));
    double indexed = 0, total = 0;
    std::string out, of;
    if (!(v >> indexed >> out >> of >> total) || !(total > 0)) return 0;
    return indexed / total;
}

// `inp` with its data and spot ranges cut to frames 1 to `last`.
std::string first_frames(const std::string& inp, int last)
{
    std::string out;
    std::istringstream lines(inp);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("DATA_RANGE=", 0) == 0 || l.rfind("SPOT_RANGE=", 0) == 0)
            l = l.substr(0, l.find('=') + 1) + " 1 " + std::to_string(last);
        out += l + "\n";
    }
    return out;
}

void PrintTo(const turn_case& c, std::ostream* os) { *os << c.name; }

class WholeTurn : public ::testing::TestWithParam<turn_case> {};

TEST_P(WholeTurn, IndexesAndMergesAsWellAsItsFirstHalf)
{
    const turn_case& c = GetParam();
    const qem::testing::temp_dir dir;
    const qem::testing::run_result sim = simulate(dir, c.simulation);
    ASSERT_EQ(sim.status, 0) << sim.output;
    const std::string inp = dir.read("QEM.INP");
    const final_file whole = run_and_check_cell(dir, c.space_group, c.cell);
    ASSERT_EQ(whole.cell.size(), 6u);
    const double whole_fraction = indexed_fraction(dir.read("VAZADU.LP"));
    const std::vector<qt::symmetry_operator_record> ops = operators_of(c.space_group, whole.cell);
    const std::map<hkl_key, double> truth = read_truth(dir / "TRUTH.TXT", ops);
    std::size_t whole_count = 0;
    const double whole_cc = correlation(merged(whole, ops), truth, &whole_count);

    dir.write("QEM.INP", first_frames(inp, c.frames / 2));
    const final_file half = run_and_check_cell(dir, c.space_group, c.cell);
    ASSERT_EQ(half.cell.size(), 6u);
    const double half_fraction = indexed_fraction(dir.read("VAZADU.LP"));
    std::size_t half_count = 0;
    const double half_cc = correlation(merged(half, ops), truth, &half_count);

    EXPECT_GT(half_fraction, 0.9);
    EXPECT_GE(whole_fraction, half_fraction - 0.02);
    EXPECT_GE(whole_count, half_count);
    // Both follow the truth to within a few parts in ten thousand. Spots cut by the edge of
    // these small detectors (less than 95 % of the profile recorded) come out a few per cent
    // high in either run; the whole sweep records twice as many of them and may lose a few
    // parts in a hundred thousand to them, never more than half a part in a thousand.
    EXPECT_GE(whole_cc, half_cc - 5e-4) << whole_count << " and " << half_count << " reflections";
}

const turn_case whole_turns[] = {
    {"OneDegreeFramesOrthorhombic",
     "seed=12 space_group=19 cell='40.3 52.1 68.7 90 90 90' misset='10 20 30' frames=360 oscillation=1.0 "
     "nx=192 ny=192 orgx=97.3 orgy=94.1 distance=60",
     360, 16, {40.3, 52.1, 68.7, 90, 90, 90}},
    {"TenthDegreeFramesTetragonal",
     "seed=11 space_group=96 cell='79.1 79.1 37.9 90 90 90' misset='23 -41 65' frames=3600 oscillation=0.1 "
     "nx=128 ny=128 orgx=65.3 orgy=62.8 distance=50",
     3600, 89, {79.1, 79.1, 37.9, 90, 90, 90}},
    {"TwoTurnsOfTwoDegreeFrames",
     "seed=13 space_group=19 cell='40.3 52.1 68.7 90 90 90' misset='10 20 30' frames=360 oscillation=2.0 "
     "nx=128 ny=128 orgx=65.3 orgy=62.8 distance=50",
     360, 16, {40.3, 52.1, 68.7, 90, 90, 90}},
};

INSTANTIATE_TEST_SUITE_P(Pipeline, WholeTurn, ::testing::ValuesIn(whole_turns),
                         [](const ::testing::TestParamInfo<turn_case>& i) { return std::string(i.param.name); });

// A monoclinic crystal, 60 frames of 0.5 degree made here by qem_simulate, with hexagonal-ice
// rings on the frames (the strongest at 6 x the background) and without. The rings raise the
// background that the reflections on them do not see, so their merged intensities are too high;
// ZARUZO names the rings at the true spacings, each with an EXCLUDE_RESOLUTION_RANGE= line whose
// range holds the ring, and the steps repeated from ZARUZO with the lines added to QEM.INP give
// the true intensities and no advice for the rings excluded. Without ice nothing is advised.
TEST(Pipeline, IceRingsAreNamedAndTheAdvisedExclusionsRepairTheIntensities)
{
    const std::string crystal = "seed= 5  space_group= 5  cell= 68.2 41.5 50.3 90 104.5 90  misset= 10 20 30\n"
                                "oscillation= 0.5  frames= 60  mean_intensity= 1000\n";
    const std::string warning = " !!! WARNING !!! ICE RINGS IN THE BACKGROUND";
    struct advice {
        double d_low, d_high, ring;
    };
    const auto run_on = [&](const qem::testing::temp_dir& dir, double& cc, std::vector<advice>& lines) {
        const qem::testing::run_result run = run_qem(dir);
        ASSERT_EQ(run.status, 0) << run.output;
        const std::string other = qem::testing::mistake_warning_in(run.output);  // the ice warning comes last
        EXPECT_TRUE(other.empty() || other == warning) << other;
        EXPECT_EQ(run.output.find(warning) != std::string::npos,
                  dir.read("ZARUZO.LP").find(warning) != std::string::npos);
        std::istringstream out(run.output);
        std::string line;
        while (std::getline(out, line)) {
            const std::size_t at = line.find(" EXCLUDE_RESOLUTION_RANGE=");
            const std::size_t ring = line.find("! ICE RING AT");
            if (at != 0 || ring == std::string::npos) continue;
            advice a{};
            std::istringstream(line.substr(26)) >> a.d_low >> a.d_high;
            std::istringstream(line.substr(ring + 13)) >> a.ring;
            lines.push_back(a);
        }
        const final_file f = read_final_file(dir / "QEM_ASCII.HKL");
        ASSERT_EQ(f.cell.size(), 6u);
        const std::vector<qt::symmetry_operator_record> ops = operators_of(5, f.cell);
        std::size_t n = 0;
        cc = correlation(merged(f, ops), read_truth(dir / "TRUTH.TXT", ops), &n);
        EXPECT_GT(n, 2000u);
    };

    {
        SCOPED_TRACE("without ice");
        const qem::testing::temp_dir dir;
        dir.write("simulate.opt", crystal);
        ASSERT_EQ(
            qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate"), "@simulate.opt").status,
            0);
        double cc = 0;
        std::vector<advice> lines;
        run_on(dir, cc, lines);
        EXPECT_TRUE(lines.empty());
        EXPECT_GE(cc, 0.999);
    }

    const qem::testing::temp_dir dir;
    dir.write("simulate.opt", crystal + "ice_rings= 6\n");
    ASSERT_EQ(
        qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate"), "@simulate.opt").status, 0);
    std::vector<double> true_rings;
    {
        std::istringstream truth(dir.read("TRUTH.TXT"));
        std::string line;
        while (std::getline(truth, line))
            if (line.rfind("ICE_RING= ", 0) == 0) true_rings.push_back(std::stod(line.substr(10)));
    }
    ASSERT_EQ(true_rings.size(), 9u);
    double cc = 0;
    std::vector<advice> lines;
    run_on(dir, cc, lines);
    EXPECT_LT(cc, 0.999);
    // Every ring named is a true one, inside its range; the strong rings are all named.
    for (const advice& a : lines) {
        EXPECT_NE(std::find_if(true_rings.begin(), true_rings.end(),
                               [&a](double d) { return std::fabs(d - a.ring) < 0.0005; }),
                  true_rings.end())
            << a.ring;
        EXPECT_GT(a.d_low, a.ring);
        EXPECT_LT(a.d_high, a.ring);
    }
    for (const double d : {3.897, 3.669, 3.441, 2.249, 2.072}) {
        EXPECT_NE(
            std::find_if(lines.begin(), lines.end(), [d](const advice& a) { return std::fabs(a.ring - d) < 0.0005; }),
            lines.end())
            << d;
    }

    std::string added;
    for (const advice& a : lines) {
        char text[80];
        std::snprintf(text, sizeof text, "EXCLUDE_RESOLUTION_RANGE= %.3f %.3f\n", a.d_low, a.d_high);
        added += text;
    }
    dir.write("QEM.INP", "JOB= ZARUZO VIVOVADOD VODIDAZ\n" + dir.read("QEM.INP") + added);
    double repaired = 0;
    std::vector<advice> again;
    run_on(dir, repaired, again);
    EXPECT_GE(repaired, 0.999) << "before " << cc;
    // A weak ring between strong ones may stand out only once they are excluded; a ring
    // already excluded is never advised again.
    for (const advice& a : again)
        EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                               [&a](const advice& b) { return a.ring < b.d_low && a.ring > b.d_high; }),
                  lines.end())
            << "advised again: " << a.ring;
}

}  // namespace
