// The global refinement and the space-group checks of the correction step on reflection files
// made by the generator from a known truth, with the mistakes a user makes in QEM.INP: a wrong
// cell under a given group (with or without REIDX=, on few frames, with a high MIN_RFL_Rmeas=),
// a group that the intensities contradict on a lattice that it fits, REIDX= on a centred
// lattice written without its factor IDXV, and (on the bundled example's frames) a beam
// position about one spot spacing off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "correction/tests/keyword_values.hpp"
#include "formats/geometry_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qem::testing::run_result;
using qem::testing::temp_dir;
using qem::correction::testing::values_after;

constexpr const char* worse_fit = " !!! WARNING !!! REFINED GEOMETRY NOT ACCEPTED: IT FITS THE SPOTS FAR WORSE";
constexpr const char* contradicted = " !!! WARNING !!! THE DATA CONTRADICT THE GIVEN SPACE GROUP.";
constexpr const char* unchecked = " !!! WARNING !!! THE GIVEN SPACE GROUP COULD NOT BE CHECKED AGAINST THE DATA:";

double number_after(const fs::path& path, const std::string& keyword)
{
    const std::vector<double> v = values_after(path, keyword);
    return v.empty() ? -1e30 : v[0];
}

// QEM.INP with the line of `keyword` replaced by `keyword value`, or that line added.
void set_input(const temp_dir& dir, const std::string& keyword, const std::string& value)
{
    std::string input = "\n" + dir.read("QEM.INP");
    const std::size_t at = input.find("\n" + keyword);
    const std::string line = keyword + " " + value;
    if (at == std::string::npos) {
        input += line + "\n";
    } else {
        input.replace(at + 1, input.find('\n', at + 1) - at - 1, line);
    }
    dir.write("QEM.INP", input.substr(1));
}

// A data set made once per test, copied into a fresh directory for each case.
struct generated_set {
    temp_dir dir;
    explicit generated_set(const std::string& options)
    {
        const run_result r =
            qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate_hkl"), options);
        EXPECT_EQ(r.status, 0) << r.output;
    }
    void copy_to(const temp_dir& to) const
    {
        for (const char* name : {"VIVOVADOD.HKL", "QEM.INP", "VIVOVADOD_TRUTH.TXT"})
            fs::copy_file(dir / name, to / name, fs::copy_options::overwrite_existing);
    }
};

run_result run_step(const temp_dir& dir)
{
    return qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
}

bool said(const run_result& run, const temp_dir& dir, const std::string& text)
{
    return run.output.find(text) != std::string::npos && dir.read("VODIDAZ.LP").find(text) != std::string::npos;
}

// An orthorhombic crystal (42.6 51.8 63.9) given as tetragonal with a = b = 42.6: the refinement
// under those constraints drags the detector and the cell far off, and the check of the group
// against the intensities does not catch every such case (REIDX= given, few frames, a high
// MIN_RFL_Rmeas=). Judged against the integration's own geometry, the refinement is refused:
// the step goes on with the integration's detector and the given cell, and writes no
// GXPARM.QEM. The space-group check speaks in every case.
TEST(GeneratedRefinement, AWrongCellUnderAGivenGroupIsNotRefinedIntoTheGeometry)
{
    const generated_set set("frames=30 oscillation=1 qem_inp=yes seed=3");
    struct wrong_cell {
        const char* what;
        const char* keyword;  // added to QEM.INP besides the group and the cell
        const char* value;
        const char* group_warning;
    } cases[] = {
        {"with REIDX=", "REIDX=", "0 -1 0 0 1 0 0 0 0 0 -1 0", contradicted},
        {"on 12 frames", "DATA_RANGE=", "1 12", unchecked},
        {"with MIN_RFL_Rmeas= 2000", "MIN_RFL_Rmeas=", "2000", unchecked},
    };
    for (const wrong_cell& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_dir dir;
        set.copy_to(dir);
        set_input(dir, "SPACE_GROUP_NUMBER=", "89");
        set_input(dir, "UNIT_CELL_CONSTANTS=", "42.6 42.6 63.9 90 90 90");
        set_input(dir, c.keyword, c.value);
        const run_result run = run_step(dir);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(said(run, dir, worse_fit)) << run.output;
        EXPECT_TRUE(said(run, dir, c.group_warning)) << run.output;
        EXPECT_FALSE(fs::exists(dir / "GXPARM.QEM"));

        const fs::path truth = dir / "VIVOVADOD_TRUTH.TXT", final_file = dir / "QEM_ASCII.HKL";
        EXPECT_NEAR(number_after(final_file, "!ORGX="), number_after(truth, "ORGX="), 0.005);
        EXPECT_NEAR(number_after(final_file, "ORGY="), number_after(truth, "ORGY="), 0.005);
        EXPECT_NEAR(number_after(final_file, "!DETECTOR_DISTANCE="), number_after(truth, "DETECTOR_DISTANCE="), 0.0005);
        const std::vector<double> cell = values_after(final_file, "!UNIT_CELL_CONSTANTS=");
        const std::vector<double> given{42.6, 42.6, 63.9, 90, 90, 90};
        ASSERT_EQ(cell.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(cell[i], given[i], 0.0005) << i;
    }
}

// The refinement is judged against the integration's geometry whenever the header gives one:
// the step falls back to judging it against its own constrained start only where the header's
// cell or axes give no orientation, and a header without a usable cell never gets that far.
TEST(GeneratedRefinement, AHeaderWithoutAUsableCellIsRefused)
{
    const generated_set set("frames=30 oscillation=1 qem_inp=yes seed=3");
    const std::pair<const char*, const char*> cases[] = {
        {"0 0 0 0 0 0", " !!! ERROR !!! MISSING PARAMETERS OR DISALLOWED VALUES ON \"VIVOVADOD.HKL\""},
        {"42.6 51.8 63.9 90 90 0.5", " !!! ERROR !!! UNIT CELL VOLUME MUST BE POSITIVE"},
    };
    for (const auto& [cell, refusal] : cases) {
        SCOPED_TRACE(cell);
        const temp_dir dir;
        set.copy_to(dir);
        std::string hkl = dir.read("VIVOVADOD.HKL");
        const std::size_t at = hkl.find("!UNIT_CELL_CONSTANTS=");
        ASSERT_NE(at, std::string::npos);
        hkl.replace(at, hkl.find('\n', at) - at, std::string("!UNIT_CELL_CONSTANTS= ") + cell);
        dir.write("VIVOVADOD.HKL", hkl);
        set_input(dir, "SPACE_GROUP_NUMBER=", "89");
        set_input(dir, "UNIT_CELL_CONSTANTS=", "42.6 42.6 63.9 90 90 90");
        const run_result run = run_step(dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find(refusal), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(dir / "GXPARM.QEM"));
    }
}

// Groups that the intensities contradict on lattices whose metric they fit: the step warns
// about the group and accepts the refinement, whose cell and distance are the truth's. A
// tetragonal P4 crystal given as P422; a trigonal P3(1)21 crystal given as P6(1)22 in the
// integration's setting by REIDX=, where the check runs in that setting.
TEST(GeneratedRefinement, AGroupThatOnlyTheIntensitiesContradictIsWarnedAndTheRefinementThatFitsAccepted)
{
    struct symmetry_case {
        const char* what;
        const char* options;
        const char* group;
        const char* reidx;  // empty: none given
    } cases[] = {
        {"P4 given as P422",
         "frames=30 oscillation=1 qem_inp=yes state_space_group=yes space_group=75 cell= 50 50 70 90 90 90 "
         "misset=30,40,50 seed=3",
         "89", ""},
        {"P3(1)21 given as P6(1)22 with REIDX=",
         "frames=20 oscillation=1 qem_inp=yes state_space_group=yes space_group=152 cell= 55 55 90 90 90 120 "
         "misset=20,35,10 seed=4",
         "178", "1 0 0 0 0 1 0 0 0 0 1 0"},
    };
    for (const symmetry_case& c : cases) {
        SCOPED_TRACE(c.what);
        const generated_set set(c.options);
        const temp_dir dir;
        set.copy_to(dir);
        set_input(dir, "SPACE_GROUP_NUMBER=", c.group);
        if (*c.reidx != 0) set_input(dir, "REIDX=", c.reidx);
        const run_result run = run_step(dir);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(said(run, dir, contradicted)) << run.output;
        EXPECT_EQ(run.output.find("NOT ACCEPTED"), std::string::npos) << run.output;

        const fs::path truth = dir / "VIVOVADOD_TRUTH.TXT";
        const std::vector<double> true_cell = values_after(truth, "UNIT_CELL_CONSTANTS=");
        const double true_distance = number_after(truth, "DETECTOR_DISTANCE=");
        ASSERT_EQ(true_cell.size(), 6u);
        const qem::formats::geometry_file_result g = qem::formats::read_geometry_file((dir / "GXPARM.QEM").string());
        ASSERT_TRUE(g) << static_cast<int>(g.status);
        EXPECT_NEAR(g.parameters.distance, true_distance, 0.001 * true_distance);
        const std::vector<double> final_cell = values_after(dir / "QEM_ASCII.HKL", "!UNIT_CELL_CONSTANTS=");
        ASSERT_EQ(final_cell.size(), 6u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(g.parameters.cell[i], true_cell[i], 0.001 * true_cell[i]) << i;
            EXPECT_NEAR(final_cell[i], true_cell[i], 0.001 * true_cell[i]) << i;
        }
    }
}

// The indices of the data records of a reflection file, in file order.
std::vector<std::tuple<int, int, int>> indices_of(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line.find("!END_OF_HEADER") == std::string::npos) {
    }
    std::vector<std::tuple<int, int, int>> out;
    while (std::getline(in, line) && line.find("!END_OF_DATA") == std::string::npos) {
        std::istringstream s(line);
        int h = 0, k = 0, l = 0;
        s >> h >> k >> l;
        out.emplace_back(h, k, l);
    }
    return out;
}

// C2 data integrated in C2: REIDX= holds twice the coefficients of the new axes. The plain
// identity would halve every index; it is refused with a message that names IDXV and the
// REIDX= that keeps the setting, and that one processes the data with the true cell and the
// generator's indices.
TEST(GeneratedRefinement, REIDXOnACentredLatticeWithoutItsFactorIsRefused)
{
    const generated_set set("frames=40 oscillation=1 qem_inp=yes state_space_group=yes space_group=5 "
                            "cell= 80 45 50 90 105 90 misset=15,25,35 seed=6");
    {
        const temp_dir dir;
        set.copy_to(dir);
        set_input(dir, "REIDX=", "1 0 0 0 0 1 0 0 0 0 1 0");
        const run_result run = run_step(dir);
        EXPECT_EQ(run.status, 1) << run.output;
        for (const char* text : {" !!! ERROR !!! REIDX= DOES NOT FIT THE GIVEN UNIT_CELL_CONSTANTS=.",
                                 "                 IDXV IS 2 FOR THE CENTRED LATTICE OF THE INTEGRATION",
                                 "                 REIDX=  2  0  0  0  0  2  0  0  0  0  2  0 KEEPS THE SETTING"})
            EXPECT_TRUE(said(run, dir, text)) << text << "\n" << run.output;
        EXPECT_FALSE(fs::exists(dir / "QEM_ASCII.HKL"));
        EXPECT_FALSE(fs::exists(dir / "GXPARM.QEM"));
    }
    const temp_dir dir;
    set.copy_to(dir);
    set_input(dir, "REIDX=", "2 0 0 0 0 2 0 0 0 0 2 0");
    const run_result run = run_step(dir);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("NOT ACCEPTED"), std::string::npos) << run.output;
    const std::vector<double> true_cell = values_after(dir / "VIVOVADOD_TRUTH.TXT", "UNIT_CELL_CONSTANTS=");
    const std::vector<double> final_cell = values_after(dir / "QEM_ASCII.HKL", "!UNIT_CELL_CONSTANTS=");
    ASSERT_EQ(true_cell.size(), 6u);
    ASSERT_EQ(final_cell.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(final_cell[i], true_cell[i], 0.001 * true_cell[i]) << i;
    EXPECT_NEAR(final_cell[4], true_cell[4], 0.05);
    EXPECT_TRUE(fs::exists(dir / "GXPARM.QEM"));
    // Every final index is one of the generator's, and odd ones are still there.
    const std::vector<std::tuple<int, int, int>> generated = indices_of(dir / "VIVOVADOD.HKL");
    const std::set<std::tuple<int, int, int>> known(generated.begin(), generated.end());
    const std::vector<std::tuple<int, int, int>> written = indices_of(dir / "QEM_ASCII.HKL");
    ASSERT_GT(written.size(), 1000u);
    std::size_t odd = 0;
    for (const auto& hkl : written) {
        EXPECT_TRUE(known.count(hkl)) << std::get<0>(hkl) << " " << std::get<1>(hkl) << " " << std::get<2>(hkl);
        odd += std::get<0>(hkl) % 2 != 0;
    }
    EXPECT_GT(odd, written.size() / 4);
}

// The correlation of the intensities of QEM_ASCII.HKL, averaged per unique reflection of Laue
// class mmm, with the true ones of the example's truth file (TRUTH.TXT).
double correlation_with_truth(const fs::path& final_file, const fs::path& truth_file, std::size_t* pairs)
{
    using key = std::tuple<int, int, int>;
    const auto unique = [](int h, int k, int l) { return key{std::abs(h), std::abs(k), std::abs(l)}; };
    std::map<key, double> truth;
    {
        std::ifstream in(truth_file);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream s(line);
            int h = 0, k = 0, l = 0;
            double intensity = 0, lp = 0, total = 0;
            if (s >> h >> k >> l >> intensity >> lp >> total) truth[unique(h, k, l)] = intensity;
        }
    }
    std::map<key, std::pair<double, int>> sums;
    {
        std::ifstream in(final_file);
        std::string line;
        while (std::getline(in, line) && line.find("!END_OF_HEADER") == std::string::npos) {
        }
        while (std::getline(in, line) && line.find("!END_OF_DATA") == std::string::npos) {
            std::istringstream s(line);
            int h = 0, k = 0, l = 0;
            double iobs = 0, sigma = 0;
            s >> h >> k >> l >> iobs >> sigma;
            if (sigma <= 0) continue;
            auto& [sum, n] = sums[unique(h, k, l)];
            sum += iobs;
            ++n;
        }
    }
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    std::size_t n = 0;
    for (const auto& [k, v] : sums) {
        const auto t = truth.find(k);
        if (t == truth.end()) continue;
        const double x = v.first / v.second, y = t->second;
        sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
        ++n;
    }
    *pairs = n;
    if (n < 2) return 0;
    const double cov = sxy - sx * sy / n, vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
    return cov / std::sqrt(vx * vy);
}

// The bundled example with the beam position given 10 pixels off along x and along y, about
// one spot spacing: the indexing picks the index origin nearest the given beam and the spots
// carry indices off by a lattice vector. VODIDAZ's refinement finds the beam again, and its
// warning of the large move gives the values with which the indexing and everything after it,
// run again, give data that follow the truth.
TEST(GeneratedRefinement, TheAdviceOfTheLargeMoveWarningRepairsAWrongBeamPosition)
{
    const temp_dir dir;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(QEM_SOURCE_DIR) / "example"))
        if (e.is_regular_file()) fs::copy_file(e.path(), dir / e.path().filename().string());
    set_input(dir, "ORGX=", "269.3  ORGY= 263.8");
    // The spots of all 30 frames are indexed, the first 15 integrated: enough reflections to
    // tell data that follow the truth from data whose indices are off.
    set_input(dir, "DATA_RANGE=", "1 15");
    const run_result first = run_step(dir);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(said(first, dir, " !!! WARNING !!! THE REFINED DETECTOR POSITION IS FAR FROM THE STARTING ONE."))
        << first.output;
    const std::size_t advice = first.output.find("\n                 ORGX=");
    ASSERT_NE(advice, std::string::npos) << first.output;
    double x = 0, y = 0, distance = 0;
    ASSERT_EQ(std::sscanf(first.output.c_str() + advice, " ORGX=%lf ORGY=%lf DETECTOR_DISTANCE=%lf", &x, &y, &distance), 3);
    EXPECT_NE(first.output.find("                 AND RUN AGAIN WITH JOB= VAZADU ZARUZO VIVOVADOD VODIDAZ."),
              std::string::npos);

    char line[80];
    std::snprintf(line, sizeof line, "%.2f  ORGY= %.2f", x, y);
    set_input(dir, "ORGX=", line);
    std::snprintf(line, sizeof line, "%.3f", distance);
    set_input(dir, "DETECTOR_DISTANCE=", line);
    set_input(dir, "JOB=", "VAZADU ZARUZO VIVOVADOD VODIDAZ");
    const run_result again = run_step(dir);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output.find("FAR FROM THE STARTING ONE"), std::string::npos) << again.output;
    const std::vector<double> cell = values_after(dir / "QEM_ASCII.HKL", "!UNIT_CELL_CONSTANTS=");
    const std::vector<double> true_cell{42.6, 51.8, 63.9};
    ASSERT_EQ(cell.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(cell[i], true_cell[i], 0.002 * true_cell[i]) << i;
    std::size_t pairs = 0;
    EXPECT_GE(correlation_with_truth(dir / "QEM_ASCII.HKL", dir / "TRUTH.TXT", &pairs), 0.99);
    EXPECT_GT(pairs, 1500u);
}

}  // namespace
