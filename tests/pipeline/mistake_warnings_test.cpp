// Mistakes in QEM.INP, or files of another data set, that end with status 0 while the steps'
// own figures show them, on an orthorhombic P2(1)2(1)2(1) crystal that qem_simulate makes here
// (30 frames of 1 degree, cell 40.3 52.1 68.7): each is named on standard output and in the
// step's report and the status stays 0, while the right input prints none of these warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "blend/tests/sample_correlation.hpp"
#include "formats/geometry_file.hpp"
#include "tests/pipeline/mistake_warnings.hpp"
#include "tests/pipeline/truth_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qem::testing::mistake_warning_in;

constexpr std::array<double, 3> true_cell = {40.3, 52.1, 68.7};
constexpr const char* crystal =
    "seed= 79  space_group= 19  cell= 40.3 52.1 68.7 90 90 90  misset= 20 -10 35\n"
    "oscillation= 1  frames= 30  mosaicity= 0.3  divergence= 0.08\n";

std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A substitution in QEM.INP: `from` (which must be there) becomes `to`.
using edit = std::pair<std::string, std::string>;

struct step_run {
    int status = -1;
    std::string output;  // standard output and standard error
    fs::path dir;
    std::string report(const std::string& name) const { return read_text(dir / name); }
};

// The cell constants a, b, c of QEM_ASCII.HKL, empty when it has none.
std::vector<double> final_cell(const fs::path& dir)
{
    std::ifstream in(dir / "QEM_ASCII.HKL");
    std::vector<double> cell;
    for (std::string line; std::getline(in, line) && line.rfind("!END_OF_HEADER", 0) != 0;)
        if (line.rfind("!UNIT_CELL_CONSTANTS=", 0) == 0) {
            std::istringstream v(line.substr(21));
            for (double x = 0; cell.size() < 3 && v >> x;) cell.push_back(x);
        }
    return cell;
}

// Whether a, b, c (in any order) are the true ones within 1 %.
bool is_true_cell(std::vector<double> cell)
{
    if (cell.size() != 3) return false;
    std::sort(cell.begin(), cell.end());
    for (std::size_t i = 0; i < 3; ++i)
        if (std::abs(cell[i] - true_cell[i]) > 0.01 * true_cell[i]) return false;
    return true;
}

class MistakeWarnings : public ::testing::Test {
protected:
    // The right run, every step; the cases start from a copy of its files.
    static void SetUpTestSuite()
    {
        base_ = new qem::testing::temp_dir();
        const fs::path right = base_->path() / "right";
        fs::create_directories(right);
        std::ofstream(right / "simulate.opt") << crystal;
        const qem::testing::run_result sim =
            qem::testing::run_program(right, qem::testing::built_program("qem_simulate"), "@simulate.opt");
        ASSERT_EQ(sim.status, 0) << sim.output;
        inp_ = read_text(right / "QEM.INP");
        right_ = new step_run(run(right, "ALL", {}));
    }
    static void TearDownTestSuite()
    {
        delete right_;
        delete base_;
        right_ = nullptr;
        base_ = nullptr;
    }

    // A copy of the right run's files in a directory of its own.
    static fs::path copy_of_right(const std::string& name)
    {
        const fs::path dir = base_->path() / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& e : fs::directory_iterator(base_->path() / "right"))
            if (e.is_regular_file()) fs::copy_file(e.path(), dir / e.path().filename());
        return dir;
    }

    // Runs the steps of `job` in `dir` on the right QEM.INP with `edits` and `extra` lines.
    static step_run run(const fs::path& dir, const std::string& job, const std::vector<edit>& edits,
                        const std::string& extra = "")
    {
        std::string inp = inp_;
        for (const edit& e : edits) {
            const std::size_t at = inp.find(e.first);
            EXPECT_NE(at, std::string::npos) << e.first;
            if (at != std::string::npos) inp.replace(at, e.first.size(), e.second);
        }
        std::ofstream(dir / "QEM.INP") << "JOB= " << job << "\n" << inp << extra;
        const qem::testing::run_result r = qem::testing::run_program(dir, qem::testing::built_program("qem_par"));
        return {r.status, r.output, dir};
    }

    static qem::testing::temp_dir* base_;
    static step_run* right_;
    static std::string inp_;
};

qem::testing::temp_dir* MistakeWarnings::base_ = nullptr;
step_run* MistakeWarnings::right_ = nullptr;
std::string MistakeWarnings::inp_;

// Every line of `lines` is on standard output and in the report `lp`.
void expect_lines(const step_run& r, const std::string& lp, const std::vector<std::string>& lines, const std::string& name)
{
    const std::string report = r.report(lp);
    for (const std::string& l : lines) {
        EXPECT_NE(r.output.find(l), std::string::npos) << name << ": " << l << "\n" << r.output;
        EXPECT_NE(report.find(l), std::string::npos) << name << ", " << lp << ": " << l;
    }
}

TEST_F(MistakeWarnings, RightInputPrintsNone)
{
    ASSERT_EQ(right_->status, 0) << right_->output;
    EXPECT_TRUE(is_true_cell(final_cell(right_->dir)));
    EXPECT_EQ(mistake_warning_in(right_->output), "");
    for (const char* lp : {"INIT.LP", "VAZADU.LP", "VIVOVADOD.LP", "VODIDAZ.LP"})
        EXPECT_EQ(mistake_warning_in(right_->report(lp)), "") << lp;
}

// The indexing fails, its advice to go on is followed, and the correction step's figures are
// those of noise: the warning gives them and the indexed fraction of VAZADU.LP.
TEST_F(MistakeWarnings, NoiseAfterAFailedIndexing)
{
    struct c {
        const char* name;
        edit mistake;
        std::vector<std::string> lines;
    };
    const std::vector<c> cases = {
        {"reversed_axis", {"ROTATION_AXIS= 1.0", "ROTATION_AXIS= -1.0"}, {" THE LAST VAZADU RUN INDEXED"}},
        {"double_oscillation",
         {"OSCILLATION_RANGE= 1.0", "OSCILLATION_RANGE= 2.0"},
         {" THE LAST VAZADU RUN INDEXED", " TOO FEW SPOTS FIT THE LATTICE: CHECK ROTATION_AXIS=, THE DETECTOR AXES,"}},
    };
    for (const c& k : cases) {
        const fs::path dir = copy_of_right(k.name);
        EXPECT_EQ(run(dir, "VAZADU", {k.mistake}).status, 1) << k.name;
        const step_run r = run(dir, "ZARUZO VIVOVADOD VODIDAZ", {k.mistake});
        ASSERT_EQ(r.status, 0) << k.name << r.output;
        EXPECT_FALSE(is_true_cell(final_cell(dir))) << k.name;
        std::vector<std::string> lines = {" !!! WARNING !!! THE DATA SHOW NO SIGNAL ABOVE NOISE: THEY ARE PROBABLY MISINDEXED OR",
                                          " RESOLUTION SHELL TO"};
        lines.insert(lines.end(), k.lines.begin(), k.lines.end());
        expect_lines(r, "VODIDAZ.LP", lines, k.name);
    }
}

// XPARM.QEM of another crystal (cell, distance 120 mm and origin 37 pixels away) left in the
// directory: VIVOVADOD names the distance, VODIDAZ the noise with the distance and origin. A
// refined geometry of this data set in its place, from a distance given 9 % off, is silent.
TEST_F(MistakeWarnings, GeometryFileOfAnotherDataSet)
{
    const fs::path dir = copy_of_right("foreign");
    qem::formats::geometry_file_result x = qem::formats::read_geometry_file((dir / "XPARM.QEM").string());
    ASSERT_TRUE(x);
    qem::toolkit::diffraction_parameters& p = x.parameters;
    p.distance = 120.0f;
    p.orgx += 37.0f;
    // A cell that is no permutation of the true one (40.3 52.1 68.7): 47.2 44.8 83.1.
    const std::array<float, 3> other = {1.17f, 0.86f, 1.21f};
    for (std::size_t i = 0; i < 3; ++i) {
        p.cell[i] *= other[i];
        for (std::size_t j = 0; j < 3; ++j) p.cell_axes[3 * i + j] *= other[i];
    }
    ASSERT_TRUE(qem::formats::write_geometry_file((dir / "XPARM.QEM").string(), p, "another crystal"));
    const step_run r = run(dir, "VIVOVADOD VODIDAZ", {});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(is_true_cell(final_cell(dir)));
    const std::string distance = " DETECTOR_DISTANCE=   120.000  IN THE FILE,   100.000  IN QEM.INP";
    expect_lines(r, "VIVOVADOD.LP", {" !!! WARNING !!! XPARM.QEM DOES NOT DESCRIBE THE EXPERIMENT OF QEM.INP:", distance},
                 "foreign");
    expect_lines(r, "VODIDAZ.LP",
                 {" !!! WARNING !!! THE DATA SHOW NO SIGNAL ABOVE NOISE", distance,
                  "        ORGX= ORGY=   296.3   253.8  IN THE FILE,   259.3   253.8  IN QEM.INP"},
                 "foreign");

    const fs::path refined = copy_of_right("refined");
    const std::vector<edit> off = {{"DETECTOR_DISTANCE= 100.0", "DETECTOR_DISTANCE= 91.0"}};
    ASSERT_EQ(run(refined, "VAZADU VIVOVADOD VODIDAZ", off).status, 0);
    const qem::formats::geometry_file_result g = qem::formats::read_geometry_file((refined / "GXPARM.QEM").string());
    ASSERT_TRUE(g);
    EXPECT_NEAR(g.parameters.distance, 100.0, 1.0);
    fs::copy_file(refined / "GXPARM.QEM", refined / "XPARM.QEM", fs::copy_options::overwrite_existing);
    const step_run again = run(refined, "VIVOVADOD", off);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(mistake_warning_in(again.output), "") << again.output;
}

// QX=, QY=, X-RAY_WAVELENGTH=, DETECTOR_DISTANCE= or STARTING_ANGLE= that the frames'
// pixel-array header (0.172 mm, 1 Angstrom, 100 mm, frames of 1 degree from 0) contradicts:
// INIT names the keyword, both values and the frame. A GAIN=
// that the background contradicts more than two-fold is named with the estimate.
TEST_F(MistakeWarnings, InitNamesHeaderAndGainContradictions)
{
    struct c {
        const char* name;
        std::vector<edit> edits;
        std::string extra;
        std::vector<std::string> lines;  // empty: no warning
    };
    const std::string header = " !!! WARNING !!! THE FRAME HEADER CONTRADICTS QEM.INP:";
    const std::string gain = " !!! WARNING !!! THE BACKGROUND OF THE FRAMES CONTRADICTS GAIN= OF QEM.INP:";
    const std::vector<c> cases = {
        {"qx015", {{"QX= 0.172", "QX= 0.15"}}, "",
         {header, "                QX=   0.15000 IN QEM.INP,   0.17200 IN THE HEADER OF frame_00001.cbf"}},
        {"nanometres", {{"X-RAY_WAVELENGTH= 1.0", "X-RAY_WAVELENGTH= 0.1"}}, "",
         {header, "  X-RAY_WAVELENGTH=   0.10000 IN QEM.INP,   1.00000 IN THE HEADER OF frame_00001.cbf"}},
        {"close", {{"QX= 0.172  QY= 0.172", "QX= 0.1705  QY= 0.1735"}, {"X-RAY_WAVELENGTH= 1.0", "X-RAY_WAVELENGTH= 1.009"}},
         "", {}},
        {"start15", {{"STARTING_ANGLE= 0.0", "STARTING_ANGLE= 15.0"}}, "",
         {header, "    STARTING_ANGLE=  15.00000 IN QEM.INP,   0.00000 IN THE HEADER OF frame_00001.cbf"}},
        {"distance", {{"DETECTOR_DISTANCE= 100.0", "DETECTOR_DISTANCE= 120.0"}}, "",
         {header, " DETECTOR_DISTANCE= 120.00000 IN QEM.INP, 100.00000 IN THE HEADER OF frame_00001.cbf"}},
        {"gain025", {}, "GAIN= 0.25\n",
         {gain, " GAIN=     0.250  GIVEN,", " IF THE FRAMES CARRY AN OFFSET, GIVE IT BY OFFSET= OR DARK_CURRENT_IMAGE= FIRST."}},
        {"gain3", {}, "GAIN= 3.0\n", {gain, " GAIN=     3.000  GIVEN,"}},
        {"gain15", {}, "GAIN= 1.5\n", {}},
    };
    for (const c& k : cases) {
        const step_run r = run(copy_of_right(k.name), "INIT", k.edits, k.extra);
        EXPECT_EQ(r.status, 0) << k.name << r.output;
        if (k.lines.empty())
            EXPECT_EQ(mistake_warning_in(r.output), "") << k.name;
        else
            expect_lines(r, "INIT.LP", k.lines, k.name);
    }
}

// Frames of the same crystal with a pedestal of 40 and read noise of 3 (a background of 10
// photons): with nothing said, INIT's variance/mean is the pedestal's share too small and
// INIT names OFFSET= and DARK_CURRENT_IMAGE=; with OFFSET= 40 given it says nothing.
TEST_F(MistakeWarnings, InitNamesAPedestalThatIsNotTakenOff)
{
    const fs::path dir = base_->path() / "pedestal";
    fs::create_directories(dir);
    std::ofstream(dir / "simulate.opt") << crystal << "frames= 5  dark= 40  read_noise= 3\n";
    const qem::testing::run_result sim =
        qem::testing::run_program(dir, qem::testing::built_program("qem_simulate"), "@simulate.opt");
    ASSERT_EQ(sim.status, 0) << sim.output;
    const std::string inp = read_text(dir / "QEM.INP");
    const std::string warning = " !!! WARNING !!! THE BACKGROUND VARIES FAR LESS THAN ITS MEAN: THE FRAMES CARRY AN OFFSET.";
    for (const char* extra : {"", " OFFSET= 40\n"}) {
        std::ofstream(dir / "QEM.INP") << "JOB= RIRERA INIT\n" << inp << extra;
        const qem::testing::run_result r = qem::testing::run_program(dir, qem::testing::built_program("qem_par"));
        const step_run run{r.status, r.output, dir};
        EXPECT_EQ(r.status, 0) << extra << r.output;
        if (*extra == 0)
            expect_lines(run, "INIT.LP",
                         {warning, " GIVE THE OFFSET BY OFFSET= OR DARK_CURRENT_IMAGE= IN QEM.INP AND REPEAT INIT."},
                         "no offset given");
        else
            EXPECT_EQ(mistake_warning_in(r.output), "") << extra;
    }
}

// Frames whose four bands of rows carry offsets of 20, 45, 70 and 95 (no read noise, which
// alone moves the intensities by a few per cent at this background): with nothing said, ZARUZO names the bands (the lowest untrusted whole) and DARK_CURRENT_IMAGE=,
// and gives no ice-ring advice for the steps of the background. With the generator's frame
// without X-rays given it says nothing, and the whole run gives the reflections and intensities
// of the same photons without offsets: as many observations, the same scale, the truth.
TEST_F(MistakeWarnings, ZaruzoNamesModulesWithOffsetsOfTheirOwn)
{
    const fs::path plain = base_->path() / "no_offsets", dir = base_->path() / "module_offsets";
    for (const auto& [d, extra] : {std::pair{plain, ""}, std::pair{dir, "module_offsets= 20,45,70,95\n"}}) {
        fs::create_directories(d);
        std::ofstream(d / "simulate.opt") << crystal << "frames= 5\n" << extra;
        const qem::testing::run_result sim =
            qem::testing::run_program(d, qem::testing::built_program("qem_simulate"), "@simulate.opt");
        ASSERT_EQ(sim.status, 0) << sim.output;
    }
    const std::string inp = read_text(dir / "QEM.INP");
    std::ofstream(dir / "QEM.INP") << "JOB= RIRERA INIT ZUZOVIR VAZADU ZARUZO\n" << inp;
    const qem::testing::run_result defaults = qem::testing::run_program(dir, qem::testing::built_program("qem_par"));
    EXPECT_EQ(defaults.status, 0) << defaults.output;
    EXPECT_EQ(defaults.output.find("ICE RINGS"), std::string::npos) << defaults.output;
    EXPECT_NE(defaults.output.find(" !!! WARNING !!! A DETECTOR MODULE'S BACKGROUND SITS FAR FROM THE OTHERS'"),
              std::string::npos)
        << defaults.output;
    EXPECT_NE(defaults.output.find(" GIVE A FRAME RECORDED WITHOUT X-RAYS BY DARK_CURRENT_IMAGE= IN QEM.INP"),
              std::string::npos)
        << defaults.output;

    std::ofstream(dir / "QEM.INP") << inp << "DARK_CURRENT_IMAGE= DARK.cbf\n";
    const qem::testing::run_result dark = qem::testing::run_program(dir, qem::testing::built_program("qem_par"));
    EXPECT_EQ(dark.status, 0) << dark.output;
    EXPECT_EQ(mistake_warning_in(dark.output), "") << dark.output;
    const qem::testing::run_result right = qem::testing::run_program(plain, qem::testing::built_program("qem_par"));
    ASSERT_EQ(right.status, 0) << right.output;

    const qem::testing::reflection_file with = qem::testing::read_merged(dir / "QEM_ASCII.HKL"),
                                        without = qem::testing::read_merged(plain / "QEM_ASCII.HKL");
    ASSERT_GT(without.merged.size(), 500u);
    EXPECT_GE(with.merged.size(), 0.97 * static_cast<double>(without.merged.size()));
    std::vector<double> ratios;
    for (const auto& [key, i] : with.merged) {
        const auto w = without.merged.find(key);
        if (w != without.merged.end() && w->second > 1000.0) ratios.push_back(i / w->second);
    }
    ASSERT_GT(ratios.size(), 100u);
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    EXPECT_NEAR(ratios[ratios.size() / 2], 1.0, 0.02);
    const auto [measured, expected] =
        qem::testing::pair_with_truth(with, qem::testing::read_truth(dir / "TRUTH.TXT", with.operators));
    EXPECT_GE(qem::blend::testing::sample_correlation(measured, expected), 0.995) << measured.size() << " merged";
}

// Spot-shape values given several-fold off the strong reflections' own (0.38 and 0.107
// degrees), and OVERLOAD= far below the detector's saturation.
TEST_F(MistakeWarnings, GivenValuesThatTheDataContradict)
{
    struct c {
        const char* name;
        const char* job;
        std::vector<edit> edits;
        std::string extra;
        const char* lp;
        std::vector<std::string> lines;  // empty: no warning
    };
    const std::string shape = " !!! WARNING !!! THE SPOTS CONTRADICT THE SPOT SHAPE GIVEN IN QEM.INP:";
    const std::vector<c> cases = {
        {"wide", "VIVOVADOD", {}, "REFLECTING_RANGE_E.S.D.= 1.5\nBEAM_DIVERGENCE_E.S.D.= 0.5\n", "VIVOVADOD.LP",
         {shape, " REFLECTING_RANGE_E.S.D.=  1.50000  GIVEN,", "  BEAM_DIVERGENCE_E.S.D.=  0.50000  GIVEN,"}},
        {"narrow", "VIVOVADOD", {}, "REFLECTING_RANGE_E.S.D.= 0.05\nBEAM_DIVERGENCE_E.S.D.= 0.02\n", "VIVOVADOD.LP",
         {shape, " REFLECTING_RANGE_E.S.D.=  0.05000  GIVEN,", "  BEAM_DIVERGENCE_E.S.D.=  0.02000  GIVEN,"}},
        {"fitting", "VIVOVADOD", {}, "REFLECTING_RANGE_E.S.D.= 0.3\nBEAM_DIVERGENCE_E.S.D.= 0.08\n", "VIVOVADOD.LP", {}},
        {"overload", "VODIDAZ", {{"OVERLOAD= 1048500", "OVERLOAD= 100"}}, "", "VODIDAZ.LP",
         {" !!! WARNING !!! MANY STRONG REFLECTIONS ARE IGNORED AS OVERLOADED:",
          " STRONG REFLECTIONS (I/SIGMA >= 10.0) ARE OVERLOADED AT OVERLOAD=       100",
          " THE HIGHEST PIXEL VALUE OF THE REFLECTIONS IS"}},
    };
    for (const c& k : cases) {
        const step_run r = run(copy_of_right(k.name), k.job, k.edits, k.extra);
        EXPECT_EQ(r.status, 0) << k.name << r.output;
        if (k.lines.empty())
            EXPECT_EQ(mistake_warning_in(r.output), "") << k.name;
        else
            expect_lines(r, k.lp, k.lines, k.name);
    }
}

// A beam 1.5 degrees off the detector normal with INCIDENT_BEAM_DIRECTION= left at 0 0 1 and the
// beam refined in VAZADU: the spots are indexed off by a lattice vector and the symmetry mates
// disagree although they stand out of their errors; VODIDAZ names the likely causes. With the
// true beam the same frames print none of it.
TEST_F(MistakeWarnings, SymmetryMatesThatDisagreeAfterAWrongBeamDirection)
{
    const fs::path dir = base_->path() / "beam";
    fs::create_directories(dir);
    std::ofstream(dir / "simulate.opt") << "seed= 31  space_group= 19  cell= 40.8 52.6 67.9 90 90 90  distance= 80\n"
                                           "frames= 72  oscillation= 1  beam= 0.020993 -0.015994 0.999652\n";
    ASSERT_EQ(qem::testing::run_program(dir, qem::testing::built_program("qem_simulate"), "@simulate.opt").status, 0);
    // Two integration jobs on every machine: the batches of a misindexed run take another course
    // in each forked task, and with one job its figures are those of noise, warned of as such.
    const std::string inp = read_text(dir / "QEM.INP") + "MAXIMUM_NUMBER_OF_JOBS= 2\n";
    std::ofstream(dir / "QEM.INP") << inp;
    const qem::testing::run_result right = qem::testing::run_program(dir, qem::testing::built_program("qem_par"));
    ASSERT_EQ(right.status, 0) << right.output;
    EXPECT_EQ(mistake_warning_in(right.output), "") << right.output;

    std::string wrong = inp;
    const std::string given = "INCIDENT_BEAM_DIRECTION= 0.020993 -0.015994 0.999652";
    const std::size_t at = wrong.find(given);
    ASSERT_NE(at, std::string::npos);
    wrong.replace(at, given.size(), "INCIDENT_BEAM_DIRECTION= 0 0 1");
    std::ofstream(dir / "QEM.INP") << wrong << "REFINE(VAZADU)= POSITION BEAM AXIS ORIENTATION CELL\n";
    const qem::testing::run_result off = qem::testing::run_program(dir, qem::testing::built_program("qem_par"));
    ASSERT_EQ(off.status, 0) << off.output;
    const step_run r{off.status, off.output, dir};
    expect_lines(r, "VODIDAZ.LP",
                 {" !!! WARNING !!! THE SYMMETRY-EQUIVALENT REFLECTIONS AGREE FAR LESS THAN THEIR ERRORS ALLOW:",
                  " THE SPOTS ARE PROBABLY MISINDEXED: SEE THE WARNINGS OF VAZADU, CHECK INDEX_ORIGIN= AND",
                  " INCIDENT_BEAM_DIRECTION= IN QEM.INP AND INDEX AGAIN. OR THE SPACE GROUP HAS TOO HIGH A"},
                 "beam");
}

// A crystal whose orientation drifts by 0.03 degree per frame, indexed on its first three
// frames: with the orientation refined batch by batch (the default) the spot position error
// stays flat; with it kept fixed the error grows several-fold over the sweep and is named.
TEST_F(MistakeWarnings, PositionErrorsThatGrowOverTheSweep)
{
    const fs::path dir = base_->path() / "drift";
    fs::create_directories(dir);
    std::ofstream(dir / "simulate.opt") << crystal << "drift= 0.03  drift_axis= 0 1 0\n";
    ASSERT_EQ(qem::testing::run_program(dir, qem::testing::built_program("qem_simulate"), "@simulate.opt").status, 0);
    std::string inp = read_text(dir / "QEM.INP");
    const std::size_t at = inp.find("SPOT_RANGE= 1 30");
    ASSERT_NE(at, std::string::npos);
    inp.replace(at, 16, "SPOT_RANGE= 1 3");
    std::ofstream(dir / "QEM.INP") << inp;
    const qem::testing::run_result flat = qem::testing::run_program(dir, qem::testing::built_program("qem_par"));
    ASSERT_EQ(flat.status, 0) << flat.output;
    EXPECT_EQ(mistake_warning_in(flat.output), "");

    std::ofstream(dir / "QEM.INP") << "JOB= VIVOVADOD\n" << inp << "REFINE(VIVOVADOD)= POSITION BEAM\n";
    const qem::testing::run_result grown = qem::testing::run_program(dir, qem::testing::built_program("qem_par"));
    ASSERT_EQ(grown.status, 0) << grown.output;
    const step_run r{grown.status, grown.output, dir};
    expect_lines(r, "VIVOVADOD.LP",
                 {" !!! WARNING !!! THE POSITION ERRORS GROW SEVERAL-FOLD OVER THE BATCHES:",
                  "         SPOT POSITION ERROR (PIXELS)",
                  " ADD CELL ORIENTATION TO REFINE(VIVOVADOD)= OR INDEX FROM A LONGER SPOT_RANGE=,"},
                 "drift");
}

// The right run's frames moved as by a beam that drifts to (4, 2) pixels over the sweep, or
// by a crystal that slips by (2, 1) pixels half-way (shifted with fabio), integrated again with
// the right XPARM.QEM: the batches follow the move and the cell stays the true one, while
// the refinement over all images fits the spots several times worse and VODIDAZ says that the
// beam or the crystal MOVED, with both figures. The right frames print none of it (see
// RightInputPrintsNone).
TEST_F(MistakeWarnings, FramesThatMovedDuringTheSweep)
{
    const std::string first = " !!! WARNING !!! THE BEAM OR THE CRYSTAL MOVED DURING THE SWEEP";
    const std::string figures = "                 ALL IMAGES  ";
    // One geometry for all images leaves each spot off by its move less the mean move: a
    // uniform drift of (4, 2) pixels leaves sqrt(4^2 + 2^2) / sqrt(12), a jump of (2, 1)
    // half-way half of it, either way.
    const struct {
        const char* name;
        const char* move;
        double left;  // pixels, r.m.s.
    } moves[] = {{"drift", "drift 4 2", std::hypot(4.0, 2.0) / std::sqrt(12.0)}, {"jump", "jump 2 1", std::hypot(1.0, 0.5)}};
    for (const auto& m : moves) {
        SCOPED_TRACE(m.move);
        const std::string name = m.name, move = m.move;
        const fs::path dir = copy_of_right(name);
        std::string frames;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("frame_", 0) == 0) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names.size(), 30u);
        for (const std::string& n : names) frames += " " + n;
        const qem::testing::run_result shifted = qem::testing::run_program(
            dir, "/usr/bin/python3",
            "'" + std::string(QEM_SOURCE_DIR) + "/tests/pipeline/shift_frames.py' " + move + frames);
        ASSERT_EQ(shifted.status, 0) << shifted.output;

        const step_run r = run(dir, "VIVOVADOD VODIDAZ", {});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(is_true_cell(final_cell(dir)));
        expect_lines(r, "VODIDAZ.LP", {first, figures}, name);
        // ALL IMAGES  a   BATCHES OF THE INTEGRATION  b: a is the refinement's own standard
        // deviation, b that of batches that followed the move.
        double all = 0, batches = 0;
        std::istringstream out(r.output);
        for (std::string l; std::getline(out, l);)
            if (l.rfind(figures, 0) == 0) {
                EXPECT_EQ(std::sscanf(l.c_str() + figures.size(), "%lf BATCHES OF THE INTEGRATION%lf", &all, &batches), 2)
                    << l;
            }
        EXPECT_NEAR(all, m.left, 0.2);
        EXPECT_GT(all, 3 * batches);
        EXPECT_GT(batches, 0.0);
        EXPECT_LT(batches, 0.4);
        char own[64];
        std::snprintf(own, sizeof own, " STANDARD DEVIATION OF SPOT    POSITION (PIXELS) %8.2f", all);
        EXPECT_NE(r.report("VODIDAZ.LP").find(own), std::string::npos) << own;
    }
}

}  // namespace
