// The correction step on reflection files made by the generator from a known truth: what the
// reader keeps and drops, and what reaches QEM_ASCII.HKL.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "correction/reflection_input.hpp"
#include "correction/tests/keyword_values.hpp"
#include "formats/geometry_file.hpp"
#include "formats/vivovadod_hkl.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/error.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace {

namespace qc = qem::correction;
using qem::correction::testing::values_after;

// One data record of the file with the truth's line about it.
struct truth_record {
    int h = 0, k = 0, l = 0;
    double s = 0, zeta = 0, peak = 0;
    double j = 0, decay = 1, modulation = 1, absorption = 1, expected = 0, sigma = 0;
    bool filtered = false, removed = false, overloaded = false, outlier = false;
    qem::formats::vivovadod_hkl_record file;
};

std::vector<truth_record> read_truth(const qem::testing::temp_dir& dir)
{
    std::vector<truth_record> out;
    std::ifstream truth(dir / "VIVOVADOD_TRUTH.TXT");
    std::string line;
    while (std::getline(truth, line) && line.rfind("NUMBER_OF_OBSERVATIONS=", 0) != 0) {
    }
    while (std::getline(truth, line) && line.rfind("NUMBER_OF_UNIQUE_REFLECTIONS=", 0) != 0) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        truth_record t;
        int record = 0, seg = 0, outlier = 0, overloaded = 0, filtered = 0, removed = 0;
        double q, iobs;
        s >> record >> t.h >> t.k >> t.l >> t.j >> t.decay >> t.modulation >> t.absorption >> q >> t.peak >> t.expected >>
            t.sigma >> iobs >> t.s >> t.zeta >> seg >> outlier >> overloaded >> filtered >> removed;
        t.outlier = outlier != 0;
        EXPECT_TRUE(s) << line;
        t.filtered = filtered != 0;
        t.removed = removed != 0;
        t.overloaded = overloaded != 0;
        out.push_back(t);
    }
    std::ifstream hkl(dir / "VIVOVADOD.HKL");
    while (std::getline(hkl, line) && line.find("!END_OF_HEADER") == std::string::npos) {
    }
    std::size_t n = 0;
    while (std::getline(hkl, line) && line.find("!END_OF_DATA") == std::string::npos) {
        EXPECT_LT(n, out.size());
        if (n >= out.size()) break;
        EXPECT_TRUE(qem::formats::parse_vivovadod_hkl_record(line, 21, out[n].file)) << line;
        EXPECT_EQ(out[n].file.h, out[n].h);
        ++n;
    }
    EXPECT_EQ(n, out.size());
    return out;
}

void generate(const qem::testing::temp_dir& dir, const std::string& options)
{
    const qem::testing::run_result r =
        qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate_hkl"), options);
    ASSERT_EQ(r.status, 0) << r.output;
}

// What the reader does with a record under the step's defaults and DATA_RANGE= 1 60, from the
// truth and the file's own values.
enum class selection { filtered, outside_frames, overloaded, outside_resolution, accepted };
selection selection_of(const truth_record& t, int last_frame = 60)
{
    if (t.filtered) return selection::filtered;
    if (t.peak < 75 || t.file.zcal >= static_cast<float>(last_frame) || t.file.zcal < 0) return selection::outside_frames;
    if (t.overloaded) return selection::overloaded;
    if (std::fabs(t.zeta) <= 0.05 || 1 / std::sqrt(t.s) > 20) return selection::outside_resolution;
    return selection::accepted;
}

// Every file of `from` into `to`: a generated data set, made once, for each case of a test.
void copy_files(const qem::testing::temp_dir& from, const qem::testing::temp_dir& to)
{
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(from.path()))
        if (e.is_regular_file()) std::filesystem::copy_file(e.path(), to / e.path().filename().string());
}

const std::string options = "frames=60 oscillation=1 partials=0.05 overloads=0.01 filter=25 5 remove=12 "
                            "reference=NORMAL qem_inp=yes seed=7";

TEST(GeneratedFiles, ReaderCountsAgreeWithTheTruth)
{
    const qem::testing::temp_dir dir;
    generate(dir, options);
    const std::vector<truth_record> truth = read_truth(dir);
    ASSERT_GT(truth.size(), 10000u);

    qc::reflection_input_counts expected;
    for (const truth_record& t : truth) {
        ++expected.read;
        switch (selection_of(t)) {
        case selection::filtered: ++expected.filtered; break;
        case selection::outside_frames: ++expected.outside_frames; break;
        case selection::overloaded: ++expected.overloaded; break;
        case selection::outside_resolution: ++expected.outside_resolution; break;
        case selection::accepted: ++expected.accepted; break;
        }
    }
    EXPECT_EQ(expected.filtered, 25);
    EXPECT_GT(expected.outside_frames, 0);
    EXPECT_GT(expected.overloaded, 0);
    EXPECT_GT(expected.outside_resolution, 0);

    qem::testing::temp_dir work(true);
    for (const char* f : {"VIVOVADOD.HKL", "FILTER.HKL", "REFERENCE.HKL"})
        std::filesystem::copy_file(dir / f, work / f);
    qem::formats::vivovadod_hkl_header header;
    {
        qem::toolkit::report_sink quiet((work / "HEADER.LP").string());
        std::FILE* f = std::fopen("VIVOVADOD.HKL", "r");
        header = qem::formats::read_vivovadod_hkl_header(f, quiet, 1);
        std::fclose(f);
    }
    std::vector<qem::toolkit::segment_geometry_record> segments;
    ASSERT_GT(qem::toolkit::laboratory_segments(header.geometry, segments), 0);
    qc::correct_arguments a;
    a.data_range_first = 1;
    a.data_range_last = 60;
    a.overload = 1048500;
    a.reference_data_set = qem::fixed("REFERENCE.HKL", 512);
    qem::toolkit::report_sink report((work / "VODIDAZ.LP").string());
    const qc::reflection_input_result r = qc::read_integrate(report, a, segments, header);
    const qc::reflection_input_counts& n = r.counts;
    EXPECT_EQ(n.read, expected.read);
    EXPECT_EQ(n.corrupted, 0);
    EXPECT_EQ(n.filtered, expected.filtered);
    EXPECT_EQ(n.outside_frames, expected.outside_frames);
    EXPECT_EQ(n.overloaded, expected.overloaded);
    EXPECT_EQ(n.outside_resolution, expected.outside_resolution);
    EXPECT_EQ(n.accepted, expected.accepted);
    EXPECT_EQ(r.filter_entries, 30);
    // The reference adds its reflections within the new data's resolution range and an end record.
    EXPECT_GT(r.observations.size(), static_cast<std::size_t>(n.accepted + 2));
    // The header's cell obeys its constraints already: the refit keeps it and finds the orientation.
    EXPECT_EQ(r.refit_status, 0);
    EXPECT_NEAR(header.geometry.cell[0], 42.6, 0.01);
    EXPECT_NEAR(header.geometry.cell[5], 90.0, 1e-3);
    EXPECT_NEAR(header.geometry.cell_axes[0], 19.2350, 0.02);
    EXPECT_NEAR(header.geometry.cell_axes[8], 51.8179, 0.02);
}

// Data sets whose QEM.INP states the space group and the cell, without axes: the final file and
// GXPARM.QEM are in the given cell's setting, and REMOVE.HKL takes out exactly its reflections.
struct given_cell_case {
    const char* what;
    std::string options;
    int space_group;
    std::array<double, 6> cell;
    int removed;
};

// On 30 frames to 2.8 A: every case has observations related by symmetry and some that
// REMOVE.HKL names.
constexpr int given_cell_frames = 30;
const given_cell_case given_cell_cases[] = {
    {"standard orientation, with a reference data set",
     "frames=30 resolution=2.8 oscillation=1 partials=0.05 overloads=0.01 filter=25 5 remove=12 reference=NORMAL "
     "qem_inp=yes seed=7", 19,
     {42.6, 51.8, 63.9, 90, 90, 90}, 12},
    {"three distinct axes turned away from the laboratory axes",
     "frames=30 resolution=2.8 oscillation=1 remove=10 qem_inp=yes misset=30,40,50 seed=3", 19,
     {42.6, 51.8, 63.9, 90, 90, 90}, 10},
    {"monoclinic, beta above 90",
     "frames=30 resolution=2.8 oscillation=1 remove=10 qem_inp=yes space_group=4 cell=40,50,60,90,105,90 "
     "misset=30,40,50 seed=3",
     4,
     {40, 50, 60, 90, 105, 90}, 10},
    {"centred monoclinic",
     "frames=30 resolution=2.8 oscillation=1 remove=10 qem_inp=yes space_group=5 cell=106.2,48.9,66.4,90,104.3,90 "
     "misset=20,-35,65 seed=5",
     5, {106.2, 48.9, 66.4, 90, 104.3, 90}, 10},
};

TEST(GeneratedFiles, EveryAcceptedObservationReachesTheFinalFileOnce)
{
    for (const given_cell_case& c : given_cell_cases) {
        SCOPED_TRACE(c.what);
        const qem::testing::temp_dir dir;
        generate(dir, c.options);
        const std::vector<truth_record> truth = read_truth(dir);
        const qem::testing::run_result run = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;

        // Expected: the accepted observations that REMOVE.HKL does not name, by unique reflection
        // (the setting is the given cell's up to a rotation of its group) and calculated position.
        const std::vector<qem::toolkit::symmetry_operator_record> ops =
            qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators,
                                              {float(c.cell[0]), float(c.cell[1]), float(c.cell[2]), float(c.cell[3]),
                                               float(c.cell[4]), float(c.cell[5])},
                                              c.space_group)
                .operators;
        ASSERT_FALSE(ops.empty());
        using key = std::tuple<qem::toolkit::unique_reflection_key, long>;
        std::multiset<key> expected;
        std::size_t removed = 0;
        for (const truth_record& t : truth) {
            if (selection_of(t, given_cell_frames) != selection::accepted) continue;
            if (t.removed) {
                ++removed;
                continue;
            }
            expected.insert({qem::toolkit::unique_reflection_of({t.h, t.k, t.l}, ops), std::lround(t.file.zcal * 10)});
        }
        EXPECT_GT(removed, 0u);
        std::multiset<key> written;
        std::ifstream in(dir / "QEM_ASCII.HKL");
        std::string line;
        while (std::getline(in, line) && line.find("!END_OF_HEADER") == std::string::npos) {
        }
        std::size_t records = 0;
        while (std::getline(in, line) && line.find("!END_OF_DATA") == std::string::npos) {
            ASSERT_EQ(line.size(), 91u) << line;
            const int h = std::stoi(line.substr(0, 6)), k = std::stoi(line.substr(6, 6)), l = std::stoi(line.substr(12, 6));
            const double z = std::stod(line.substr(56, 9));
            written.insert({qem::toolkit::unique_reflection_of({h, k, l}, ops), std::lround(z * 10)});
            ++records;
        }
        EXPECT_EQ(records, expected.size());
        EXPECT_TRUE(written == expected);

        // The cell as given, in the final file and in the refined geometry, whose axes are the
        // true ones up to the signs that a rotation of the group changes.
        const std::vector<double> final_cell = values_after(dir / "QEM_ASCII.HKL", "!UNIT_CELL_CONSTANTS=");
        ASSERT_EQ(final_cell.size(), 6u);
        std::vector<std::string> geometry;
        {
            std::ifstream g(dir / "GXPARM.QEM");
            for (std::string l; std::getline(g, l);) geometry.push_back(l);
        }
        ASSERT_GE(geometry.size(), 7u);
        std::istringstream cell_line(geometry[3]);
        int group = 0;
        std::array<double, 6> refined{};
        cell_line >> group;
        for (double& v : refined) cell_line >> v;
        EXPECT_EQ(group, c.space_group);
        for (std::size_t i = 0; i < 6; ++i) {
            const double tolerance = i < 3 ? 0.002 * c.cell[i] : 0.05;
            EXPECT_NEAR(final_cell[i], c.cell[i], tolerance) << i;
            EXPECT_NEAR(refined[i], c.cell[i], tolerance) << i;
        }
        const char* names[] = {"!UNIT_CELL_A-AXIS=", "!UNIT_CELL_B-AXIS=", "!UNIT_CELL_C-AXIS="};
        for (std::size_t i = 0; i < 3; ++i) {
            const std::vector<double> true_axis =
                values_after(dir / "VIVOVADOD_TRUTH.TXT", std::string(names[i]).substr(1));
            ASSERT_EQ(true_axis.size(), 3u);
            std::istringstream axis_line(geometry[4 + i]);
            std::array<double, 3> axis{};
            for (double& v : axis) axis_line >> v;
            const double sign = axis[0] * true_axis[0] + axis[1] * true_axis[1] + axis[2] * true_axis[2] < 0 ? -1 : 1;
            for (std::size_t x = 0; x < 3; ++x)
                EXPECT_NEAR(sign * axis[x], true_axis[x], 0.003 * c.cell[i]) << names[i] << x;
        }
        // The scratch file is gone; the report ends with the time lines.
        EXPECT_FALSE(std::filesystem::exists(dir / "VODIDAZ.tmp"));
        const std::string report = dir.read("VODIDAZ.LP");
        EXPECT_NE(report.find(" elapsed wall-clock time "), std::string::npos);
        std::ostringstream removal_line;
        removal_line << " NUMBER OF UNIQUE REFLECTIONS IN FILE \"REMOVE.HKL\"" << std::setw(8) << c.removed;
        EXPECT_NE(report.find(removal_line.str()), std::string::npos);
        // The true group raises no doubt.
        EXPECT_EQ(run.output.find("CONTRADICT"), std::string::npos);
        EXPECT_EQ(run.output.find("NOT ACCEPTED"), std::string::npos);
        EXPECT_EQ(run.output.find("FAR FROM THE STARTING ONE"), std::string::npos);
    }
}

// An orthorhombic crystal given as tetragonal: the step keeps the user's group and cell and ends
// normally, but says on standard output and in the report that the data speak against it, and
// does not accept the refinement under the group's constraints, which fits the spots far worse
// than the integration's geometry (it drags the detector far away): the step goes on with the
// integration's geometry, and the geometry file of an earlier run stays as it was.
TEST(GeneratedFiles, AGivenSpaceGroupThatTheDataContradictIsKeptWithAWarning)
{
    const qem::testing::temp_dir dir;
    generate(dir, "frames=30 oscillation=1 qem_inp=yes state_space_group=yes misset=30,40,50 seed=3");
    const qem::testing::run_result first = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    ASSERT_EQ(first.status, 0) << first.output;
    const std::string earlier = dir.read("GXPARM.QEM");
    ASSERT_FALSE(earlier.empty());

    std::string input = dir.read("QEM.INP");
    for (const auto& [keyword, value] : {std::pair<std::string, std::string>{"SPACE_GROUP_NUMBER=", " 89"},
                                         {"UNIT_CELL_CONSTANTS=", " 42.6 42.6 63.9 90 90 90"}}) {
        const std::size_t at = input.find("\n" + keyword);
        ASSERT_NE(at, std::string::npos) << keyword;
        const std::size_t end = input.find('\n', at + 1);
        input.replace(at + 1, end - at - 1, keyword + value);
    }
    dir.write("QEM.INP", input);
    const qem::testing::run_result run = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string report = dir.read("VODIDAZ.LP");
    for (const std::string& text :
         {std::string(" !!! WARNING !!! THE DATA CONTRADICT THE GIVEN SPACE GROUP."),
          std::string(" !!! WARNING !!! REFINED GEOMETRY NOT ACCEPTED: IT FITS THE SPOTS FAR WORSE")}) {
        EXPECT_NE(run.output.find(text), std::string::npos) << text;
        EXPECT_NE(report.find(text), std::string::npos) << text;
    }
    EXPECT_NE(report.find(" THE STARTING VALUES OF THE DIFFRACTION PARAMETERS ARE KEPT."), std::string::npos);
    EXPECT_EQ(dir.read("GXPARM.QEM"), earlier);
    EXPECT_EQ(values_after(dir / "QEM_ASCII.HKL", "!SPACE_GROUP_NUMBER="), std::vector<double>{89});
    // The step goes on with the detector of the integration, the generator's truth.
    const std::string final_file = dir.read("QEM_ASCII.HKL");
    EXPECT_NE(final_file.find("\n!ORGX=    259.30  ORGY=    253.80\n"), std::string::npos);
    EXPECT_NE(final_file.find("\n!DETECTOR_DISTANCE=   100.000\n"), std::string::npos);
}

// Replaces the line of `text` that starts with `keyword` by `line`.
void replace_line(std::string& text, const std::string& keyword, const std::string& line)
{
    const std::size_t at = text.rfind("\n" + keyword, text.find("!END_OF_HEADER")) + 1;
    ASSERT_NE(at, 0u) << keyword;
    text.replace(at, text.find('\n', at) - at, line);
}

// The integration's geometry off as with a misreported header: the distance too long or too
// short (VIVOVADOD then finds a cell larger or smaller by the same factor) or the beam position
// off. The refinement over all images puts the detector back where the truth has it, says that
// it moved it far (the origin's move measured as a length) with the values to index again
// with, writes GXPARM.QEM and gives QEM_ASCII.HKL the refined cell.
TEST(GeneratedFiles, AMisreportedDistanceOrBeamPositionIsRefinedAwayAndReachesTheFinalFile)
{
    struct misreported {
        const char* what;
        double factor;        // of the distance and the cell of the header and of DETECTOR_DISTANCE=
        double origin_shift;  // pixels, of the header's ORGX and of ORGX=
        double origin_shift_y;  // pixels, of the header's ORGY and of ORGY=
        const char* input;    // added to QEM.INP
    } cases[] = {
        {"the distance 6 % too long", 1.06, 0, 0, ""},
        {"the distance 6 % too short", 0.94, 0, 0, ""},
        // A limit that sharp spots allow, well below the shift.
        {"the beam position 10 pixels off", 1, 10, 0, "MAXIMUM_ERROR_OF_SPOT_POSITION= 1.5\n"},
        // About one spot spacing away, under the default limit.
        {"the beam position 10 pixels off along x and along y", 1, 10, 10, ""},
    };
    const qem::testing::temp_dir generated;
    generate(generated, "frames=30 resolution=2.8 oscillation=1 qem_inp=yes seed=3");
    for (const misreported& c : cases) {
        SCOPED_TRACE(c.what);
        const qem::testing::temp_dir dir;
        copy_files(generated, dir);
        const std::filesystem::path truth = dir / "VIVOVADOD_TRUTH.TXT";
        const std::vector<double> true_cell = values_after(truth, "UNIT_CELL_CONSTANTS=");
        const double true_orgx = values_after(truth, "ORGX=").at(0), true_orgy = values_after(truth, "ORGY=").at(0);
        const double true_distance = values_after(truth, "DETECTOR_DISTANCE=").at(0);
        ASSERT_EQ(true_cell.size(), 6u);

        std::string hkl = dir.read("VIVOVADOD.HKL");
        char line[120];
        std::snprintf(line, sizeof line, "!UNIT_CELL_CONSTANTS=%10.3f%10.3f%10.3f%8.3f%8.3f%8.3f", c.factor * true_cell[0],
                      c.factor * true_cell[1], c.factor * true_cell[2], true_cell[3], true_cell[4], true_cell[5]);
        replace_line(hkl, "!UNIT_CELL_CONSTANTS=", line);
        for (const char* axis : {"!UNIT_CELL_A-AXIS=", "!UNIT_CELL_B-AXIS=", "!UNIT_CELL_C-AXIS="}) {
            const std::vector<double> v = values_after(dir / "VIVOVADOD.HKL", axis);
            ASSERT_EQ(v.size(), 3u) << axis;
            std::snprintf(line, sizeof line, "%s%10.3f%10.3f%10.3f", axis, c.factor * v[0], c.factor * v[1], c.factor * v[2]);
            replace_line(hkl, axis, line);
        }
        const double orgx = true_orgx + c.origin_shift, orgy = true_orgy + c.origin_shift_y;
        const double distance = c.factor * true_distance;
        std::snprintf(line, sizeof line, "!ORGX=%10.2f  ORGY=%10.2f  DETECTOR_DISTANCE=%10.3f", orgx, orgy, distance);
        replace_line(hkl, "!ORGX=", line);
        dir.write("VIVOVADOD.HKL", hkl);
        std::snprintf(line, sizeof line, "ORGX= %.2f  ORGY= %.2f\nDETECTOR_DISTANCE= %.3f\n", orgx, orgy, distance);
        dir.write("QEM.INP", dir.read("QEM.INP") + line + c.input);

        const qem::testing::run_result run = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        const std::string warning = " !!! WARNING !!! THE REFINED DETECTOR POSITION IS FAR FROM THE STARTING ONE.";
        EXPECT_NE(run.output.find(warning), std::string::npos) << run.output;
        EXPECT_NE(dir.read("VODIDAZ.LP").find(warning), std::string::npos);
        // The advice: the refined values, and indexing again from them.
        EXPECT_NE(run.output.find("                 AND RUN AGAIN WITH JOB= VAZADU ZARUZO VIVOVADOD VODIDAZ."),
                  std::string::npos);
        // (After the warning: the values appended to QEM.INP are named earlier as given twice.)
        const std::size_t advice = run.output.find("                 ORGX=", run.output.find(warning));
        ASSERT_NE(advice, std::string::npos) << run.output;
        double advised_x = 0, advised_y = 0, advised_distance = 0;
        ASSERT_EQ(std::sscanf(run.output.c_str() + advice, " ORGX=%lf ORGY=%lf DETECTOR_DISTANCE=%lf", &advised_x,
                              &advised_y, &advised_distance),
                  3);
        EXPECT_NEAR(advised_x, true_orgx, 1.0);
        EXPECT_NEAR(advised_y, true_orgy, 1.0);
        EXPECT_NEAR(advised_distance, true_distance, 0.005 * true_distance);

        const std::vector<double> final_cell = values_after(dir / "QEM_ASCII.HKL", "!UNIT_CELL_CONSTANTS=");
        ASSERT_EQ(final_cell.size(), 6u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(final_cell[i], true_cell[i], 0.003 * true_cell[i]) << i;
        EXPECT_NEAR(values_after(dir / "QEM_ASCII.HKL", "!DETECTOR_DISTANCE=").at(0), true_distance,
                    0.005 * true_distance);
        const qem::formats::geometry_file_result g = qem::formats::read_geometry_file((dir / "GXPARM.QEM").string());
        ASSERT_TRUE(g) << static_cast<int>(g.status);
        const qem::toolkit::diffraction_parameters& p = g.parameters;
        EXPECT_NEAR(p.distance, true_distance, 0.005 * true_distance);
        EXPECT_NEAR(p.orgx, true_orgx, 1.0);
        EXPECT_NEAR(p.orgy, true_orgy, 1.0);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(p.cell[i], true_cell[i], 0.003 * true_cell[i]) << i;
    }
}

}  // namespace

namespace {

TEST(GeneratedFiles, HeaderOfTwoSegmentsIsRead)
{
    const qem::testing::temp_dir dir;
    generate(dir, "frames=10 segment2= 300 4 segment2_shift= 1.5 -2 0.5");
    std::FILE* f = std::fopen((dir / "VIVOVADOD.HKL").c_str(), "r");
    ASSERT_NE(f, nullptr);
    qem::toolkit::report_sink report((dir / "VODIDAZ.LP").string());
    const qem::formats::vivovadod_hkl_header h = qem::formats::read_vivovadod_hkl_header(f, report, 2);
    std::fclose(f);
    const auto& segments = h.geometry.segments;
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].y2, 299);
    EXPECT_EQ(segments[1].y1, 300);
    EXPECT_FLOAT_EQ(segments[1].orgx, 1.5f);
    // Tilted about the detector x axis by 4 degrees: the segment's y axis leans into z.
    EXPECT_NEAR(segments[1].axes[4], std::cos(4 * M_PI / 180), 1e-5);
    EXPECT_NEAR(std::fabs(segments[1].axes[5]), std::sin(4 * M_PI / 180), 1e-5);
    EXPECT_EQ(h.items_per_record, 21);
}

}  // namespace

namespace {

// Per observation of QEM_ASCII.HKL: its calculated position in tenths of a pixel and of an
// image (the indices may be in another setting than the generator's), IOBS and SIGMA.
struct final_record {
    long x10, y10, z10;
    double iobs, sigma;
};

std::vector<final_record> read_final_file(const std::filesystem::path& path, std::array<double, 2>* variance_model)
{
    std::vector<final_record> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line.find("!END_OF_HEADER") == std::string::npos)
        if (line.rfind("!VARIANCE_MODEL=", 0) == 0) {
            std::istringstream v(line.substr(16));
            v >> (*variance_model)[0] >> (*variance_model)[1];
        }
    while (std::getline(in, line) && line.find("!END_OF_DATA") == std::string::npos)
        out.push_back({std::lround(std::stod(line.substr(40, 8)) * 10), std::lround(std::stod(line.substr(48, 8)) * 10),
                       std::lround(std::stod(line.substr(56, 9)) * 10), std::stod(line.substr(18, 11)),
                       std::stod(line.substr(29, 11))});
    return out;
}

TEST(GeneratedFiles, ScalingRecoversTheFactorsAndTheErrorModel)
{
    const qem::testing::temp_dir dir;
    // 180 frames of a tetragonal crystal: about ten observations per unique reflection. With
    // remove= the input states the space group.
    generate(dir, "frames=180 oscillation=1 space_group=96 cell= 58 58 70 90 90 90 outliers=0.002 remove=1 "
                  "qem_inp=yes seed=11");
    // Ten times the default observations per factor: with fifty the factors take up part of the
    // noise of the strong reflections and b comes out about a tenth low.
    dir.write("QEM.INP", dir.read("QEM.INP") + "REFLECTIONS/CORRECTION_FACTOR= 500\n");
    const std::vector<truth_record> truth = read_truth(dir);
    const qem::testing::run_result run = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* image : {"DECAY.cbf", "MODPIX.cbf", "ABSORP.cbf"}) EXPECT_TRUE(std::filesystem::exists(dir / image));

    std::map<std::tuple<long, long, long>, const truth_record*> by_position;
    for (const truth_record& t : truth)
        by_position[{std::lround(t.file.xcal * 10), std::lround(t.file.ycal * 10), std::lround(t.file.zcal * 10)}] = &t;
    std::array<double, 2> model{};
    const std::vector<final_record> written = read_final_file(dir / "QEM_ASCII.HKL", &model);
    ASSERT_GT(written.size(), 50000u);

    // g * D * M * A is one constant per resolution (a factor of 1/d^2 alone cannot be told from
    // the intensities themselves), so the strong observations are compared shell by shell.
    std::vector<std::pair<double, double>> products;  // (1/d^2, g * D * M * A)
    std::size_t outliers = 0, outliers_rejected = 0, clean = 0, clean_rejected = 0;
    for (const final_record& w : written) {
        const auto it = by_position.find({w.x10, w.y10, w.z10});
        ASSERT_NE(it, by_position.end());
        const truth_record& t = *it->second;
        const double g = w.iobs / t.file.iobs;
        if (t.outlier) {
            ++outliers;
            outliers_rejected += w.sigma < 0;
        } else {
            ++clean;
            clean_rejected += w.sigma < 0;
        }
        if (t.expected >= 20 * t.sigma && !t.outlier) products.push_back({t.s, g * t.decay * t.modulation * t.absorption});
    }
    std::sort(products.begin(), products.end());
    std::vector<double> deviations;
    const std::size_t shells = 20;
    for (std::size_t b = 0; b < shells; ++b) {
        std::vector<double> shell;
        for (std::size_t i = b * products.size() / shells; i < (b + 1) * products.size() / shells; ++i)
            shell.push_back(products[i].second);
        std::vector<double> sorted = shell;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
        const double median = sorted[sorted.size() / 2];
        for (double x : shell) deviations.push_back(std::fabs(x / median - 1));
    }
    std::sort(deviations.begin(), deviations.end());
    const double p50 = deviations[deviations.size() / 2], p90 = deviations[deviations.size() * 9 / 10];
    EXPECT_LT(p50, 0.01) << "median deviation of the recovered factors";
    EXPECT_LT(p90, 0.025) << "90th percentile";

    // The combined error model: a_h * a and b_h + b / a_h of the truth; its limit ISa. a and b
    // scatter from seed to seed by about 5 and 8 per cent at this size (they are anti-correlated);
    // ISa, their product, by 2.
    const double a = 4.8, b = 2e-4;
    EXPECT_NEAR(model[0], a, 0.06 * a);
    EXPECT_NEAR(model[1], b, 0.1 * b);
    EXPECT_NEAR(1 / std::sqrt(model[0] * model[1]), 1 / std::sqrt(a * b), 0.03 / std::sqrt(a * b));

    // Planted outliers are rejected, their clean equivalents kept.
    ASSERT_GT(outliers, 50u);
    EXPECT_GT(static_cast<double>(outliers_rejected), 0.9 * static_cast<double>(outliers));
    EXPECT_LT(static_cast<double>(clean_rejected), 0.01 * static_cast<double>(clean));
}

// A crystal that decays in the beam: the scale falls to 1 + g and a B factor grows to B over
// the sweep (the generator's decay= g B). Per resolution shell, sum I / sum J of the last third
// of the sweep over that of the first third must come back to 1 (the truth J is the intensity
// at zero dose; uncorrected, heavy damage leaves 0.6 at low resolution and 0.1 at 1.8 A).
TEST(GeneratedFiles, RadiationDamageIsCorrectedInEveryResolutionShell)
{
    const struct {
        const char* name;
        const char* decay;
        double limit;     // |r - 1| allowed
        double d_lowest;  // shells checked down to this d (Angstrom)
    } cases[] = {
        {"heavy", "-0.4,20", 0.15, 1.9},
        {"mild", "-0.15,6", 0.10, 1.7},
        {"none", "0,0", 0.05, 1.7},
    };
    const double edges[] = {99, 6, 4, 3, 2.5, 2.3, 2.1, 1.9, 1.7};
    constexpr std::size_t shells = std::size(edges) - 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qem::testing::temp_dir dir;
        generate(dir, std::string("frames=90 oscillation=1 space_group=19 cell= 44 53 66 90 90 90 resolution=1.75 "
                                  "distance=80 modulation=0 absorption=0 qem_inp=yes seed=31 decay=") + c.decay);
        const std::vector<truth_record> truth = read_truth(dir);
        const qem::testing::run_result run = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("DID NOT CONVERGE"), std::string::npos) << run.output;

        std::map<std::tuple<long, long, long>, const truth_record*> by_position;
        for (const truth_record& t : truth)
            by_position[{std::lround(t.file.xcal * 10), std::lround(t.file.ycal * 10), std::lround(t.file.zcal * 10)}] = &t;
        std::array<double, 2> model{};
        std::array<std::array<double, 4>, shells> sums{};  // first third I, J; last third I, J
        for (const final_record& w : read_final_file(dir / "QEM_ASCII.HKL", &model)) {
            const auto it = by_position.find({w.x10, w.y10, w.z10});
            ASSERT_NE(it, by_position.end());
            if (w.sigma < 0) continue;
            const double d = 1 / std::sqrt(it->second->s), third = static_cast<double>(w.z10) / 10 / 90;
            for (std::size_t b = 0; b < shells; ++b) {
                if (!(d <= edges[b] && d > edges[b + 1])) continue;
                const std::size_t at = third < 1.0 / 3 ? 0 : (third >= 2.0 / 3 ? 2 : 4);
                if (at == 4) break;
                sums[b][at] += w.iobs;
                sums[b][at + 1] += it->second->j;
            }
        }
        for (std::size_t b = 0; b < shells; ++b) {
            if (edges[b + 1] < c.d_lowest - 1e-9) continue;
            ASSERT_GT(sums[b][1], 0) << edges[b];
            ASSERT_GT(sums[b][3], 0) << edges[b];
            const double r = (sums[b][2] / sums[b][3]) / (sums[b][0] / sums[b][1]);
            EXPECT_NEAR(r, 1.0, c.limit) << "shell " << edges[b] << " - " << edges[b + 1] << " A";
        }
    }
}

// A short sparse sweep of a small cell to 0.8 A (an electron-diffraction geometry) without
// damage: a few outliers, which the first cycle of the scaling does not yet know, tilt the B of
// its DECAY image bins, and the B of the least damaged frames turned the tilt into a B of the
// whole data set that raised the outer shells by up to 10 %. The data do not determine such a
// change of B over the sweep: the DECAY correction keeps a scale per image bin and says so, and
// every one of four resolution shells of equal count stays on the truth's scale. A crystal
// whose B does grow keeps its B.
TEST(GeneratedFiles, ADecayThatTheDataDoNotDetermineLeavesTheShellsOnTheirScale)
{
    const struct {
        const char* name;
        const char* options;
        bool b_fixed;
        double limit;  // |shell scale / overall scale - 1| allowed; 0: not measured
    } cases[] = {
        {"no damage", "seed=9434 misset=148,-92,204 decay=0,0", true, 0.03},
        {"no damage, another orientation", "seed=9605 misset=205,-85,145 decay=0,0", true, 0.03},
        {"B growing by 1", "seed=9605 misset=205,-85,145 decay=-0.2,1", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qem::testing::temp_dir dir;
        generate(dir, std::string("space_group=19 cell=5.91,8.69,14.22,90,90,90 wavelength=0.0251 distance=1300 "
                                  "frames=120 oscillation=0.5 resolution=0.8 mosaicity=0.1 modulation=0 absorption=0 "
                                  "mean_intensity=400 wilson_b=6 background_counts=1600 qem_inp=yes ") + c.options);
        const std::vector<truth_record> truth = read_truth(dir);
        const qem::testing::run_result run = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("DID NOT CONVERGE"), std::string::npos) << run.output;
        const std::string report = dir.read("VODIDAZ.LP");
        const bool fixed = report.find(": THE CHANGE OF B OVER THE SWEEP,") != std::string::npos &&
                           report.find(" ITS DECAY CORRECTION HAS A SCALE PER IMAGE BIN AND NO B-FACTOR.") != std::string::npos;
        EXPECT_EQ(fixed, c.b_fixed);
        if (c.limit <= 0) continue;

        std::map<std::tuple<long, long, long>, const truth_record*> by_position;
        for (const truth_record& t : truth)
            by_position[{std::lround(t.file.xcal * 10), std::lround(t.file.ycal * 10), std::lround(t.file.zcal * 10)}] = &t;
        std::array<double, 2> model{};
        std::vector<std::array<double, 3>> written;  // 1/d^2, I, J
        for (const final_record& w : read_final_file(dir / "QEM_ASCII.HKL", &model)) {
            const auto it = by_position.find({w.x10, w.y10, w.z10});
            ASSERT_NE(it, by_position.end());
            if (w.sigma > 0) written.push_back({it->second->s, w.iobs, it->second->j});
        }
        ASSERT_GT(written.size(), 1000u);
        std::sort(written.begin(), written.end());
        double all_i = 0, all_j = 0;
        for (const auto& w : written) {
            all_i += w[1];
            all_j += w[2];
        }
        for (std::size_t shell = 0; shell < 4; ++shell) {
            double i = 0, j = 0;
            for (std::size_t n = shell * written.size() / 4; n < (shell + 1) * written.size() / 4; ++n) {
                i += written[n][1];
                j += written[n][2];
            }
            EXPECT_NEAR((i / j) / (all_i / all_j), 1.0, c.limit) << "shell " << shell + 1 << " of 4";
        }
    }
}

}  // namespace

namespace {

// The K and B of each data set as the overall scaling section lists them.
std::vector<std::pair<double, double>> overall_scales(const std::string& report)
{
    std::vector<std::pair<double, double>> out;
    const std::size_t head = report.find("      K        B           DATA SET NAME\n");
    if (head == std::string::npos) return out;
    std::istringstream in(report.substr(head));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty() && line[0] == ' ' && line.size() > 20) {
        std::istringstream v(line);
        double k = 0, b = 0;
        if (!(v >> k >> b)) break;
        out.push_back({k, b});
    }
    return out;
}

// A reference data set on a known scale, I_ref = 2 exp(-2.5 SS) J, against data without decay,
// modulation or absorption (a reference needs the space group stated): the overall scaling puts the reference on the data's scale or,
// with FIT_B-FACTOR_TO_REFERENCE_DATA_SET= TRUE, the data on the reference's.
TEST(GeneratedFiles, ReferenceDataSetIsScaledByItsKnownFactor)
{
    struct fit_case {
        const char* keyword;
        double k1, b1, k2, b2;
    };
    const fit_case cases[] = {{"FALSE", 1, 0, 0.5, 2.5}, {"TRUE", 2, -2.5, 1, 0}};
    const qem::testing::temp_dir generated;
    generate(generated, "frames=45 oscillation=1 partials=0 overloads=0 outliers=0 decay=0,0 modulation=0 absorption=0 "
                        "reference=NORMAL reference_scale= 2 5 state_space_group=yes qem_inp=yes seed=5");
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.keyword);
        const qem::testing::temp_dir dir;
        copy_files(generated, dir);
        // The generator's geometry is kept as it is: refining it changes no intensity.
        dir.write("QEM.INP", dir.read("QEM.INP") + "FIT_B-FACTOR_TO_REFERENCE_DATA_SET= " + c.keyword +
                                 "\nREFINE(VODIDAZ)=\n");
        const qem::testing::run_result run = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        const std::string report = dir.read("VODIDAZ.LP");
        EXPECT_NE(report.find("OVERALL SCALING AND CRYSTAL DISORDER CORRECTION"), std::string::npos);
        EXPECT_EQ(report.find("no common reflections"), std::string::npos);
        EXPECT_EQ(report.find("INACCURATE SCALING FACTORS"), std::string::npos);
        const std::vector<std::pair<double, double>> s = overall_scales(report);
        ASSERT_EQ(s.size(), 2u) << report;
        EXPECT_NEAR(s[0].first, c.k1, 0.01 * c.k1);
        EXPECT_NEAR(s[0].second, c.b1, 0.2);
        EXPECT_NEAR(s[1].first, c.k2, 0.01 * c.k2);
        EXPECT_NEAR(s[1].second, c.b2, 0.2);
    }
}

}  // namespace
