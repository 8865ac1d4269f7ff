// The correction step on reflection files made by the generator from a known truth: what the
// reader keeps and drops, and what reaches QEM_ASCII.HKL.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "correction/reflection_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace {

namespace qc = qem::correction;

// One data record of the file with the truth's line about it.
struct truth_record {
    int h = 0, k = 0, l = 0;
    double s = 0, zeta = 0, peak = 0;
    bool filtered = false, removed = false, overloaded = false;
    qc::integrated_record file;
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
        double j, d, m, a, q, e, sigma, iobs;
        s >> record >> t.h >> t.k >> t.l >> j >> d >> m >> a >> q >> t.peak >> e >> sigma >> iobs >> t.s >> t.zeta >> seg >>
            outlier >> overloaded >> filtered >> removed;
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
        EXPECT_TRUE(qc::parse_integrated_record(line, 21, out[n].file)) << line;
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
selection selection_of(const truth_record& t)
{
    if (t.filtered) return selection::filtered;
    if (t.peak < 75 || t.file.zcal >= 60 || t.file.zcal < 0) return selection::outside_frames;
    if (t.overloaded) return selection::overloaded;
    if (std::fabs(t.zeta) <= 0.05 || 1 / std::sqrt(t.s) > 20) return selection::outside_resolution;
    return selection::accepted;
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
    qc::vivovadod_header header;
    {
        qem::toolkit::report_sink quiet((work / "HEADER.LP").string());
        std::FILE* f = std::fopen("VIVOVADOD.HKL", "r");
        header = qc::rdheader(f, quiet, 1);
        std::fclose(f);
    }
    std::vector<qem::toolkit::segment_geometry_record> segments = header.segments;
    ASSERT_GT(qem::toolkit::det2lab(header.qx, header.qy, header.orgx, header.orgy, header.distance,
                                    header.detector_axes, segments), 0);
    qc::correct_arguments a;
    a.data_range_first = 1;
    a.data_range_last = 60;
    a.overload = 1048500;
    a.reference_data_set = qem::fixed("REFERENCE.HKL", 512);
    qem::toolkit::report_sink report((work / "VODIDAZ.LP").string());
    const qc::reflection_input_result r = qc::read_integrate(report, a, segments, header, "VODIDAZ.tmp");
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
    EXPECT_GT(r.records, n.accepted + 2);
    // The header's cell obeys its constraints already: the refit keeps it and finds the orientation.
    EXPECT_EQ(r.refit_status, 0);
    EXPECT_NEAR(header.cell[0], 42.6, 0.01);
    EXPECT_NEAR(header.cell[5], 90.0, 1e-3);
    EXPECT_NEAR(header.cell_axes[0], 19.2350, 0.02);
    EXPECT_NEAR(header.cell_axes[8], 51.8179, 0.02);
}

TEST(GeneratedFiles, EveryAcceptedObservationReachesTheFinalFileOnce)
{
    const qem::testing::temp_dir dir;
    generate(dir, options);
    const std::vector<truth_record> truth = read_truth(dir);
    const qem::testing::run_result run = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
    ASSERT_EQ(run.status, 0) << run.output;

    // Expected: the accepted observations that REMOVE.HKL does not name, by measured indices
    // and calculated position.
    std::multiset<std::tuple<int, int, int, long>> expected;
    for (const truth_record& t : truth) {
        if (t.removed || selection_of(t) != selection::accepted) continue;
        expected.insert({t.h, t.k, t.l, std::lround(t.file.zcal * 10)});
    }
    std::multiset<std::tuple<int, int, int, long>> written;
    std::ifstream in(dir / "QEM_ASCII.HKL");
    std::string line;
    while (std::getline(in, line) && line.find("!END_OF_HEADER") == std::string::npos) {
    }
    std::size_t records = 0;
    while (std::getline(in, line) && line.find("!END_OF_DATA") == std::string::npos) {
        ASSERT_EQ(line.size(), 91u) << line;
        const int h = std::stoi(line.substr(0, 6)), k = std::stoi(line.substr(6, 6)), l = std::stoi(line.substr(12, 6));
        const double z = std::stod(line.substr(56, 9));
        written.insert({h, k, l, std::lround(z * 10)});
        ++records;
    }
    EXPECT_EQ(records, expected.size());
    EXPECT_TRUE(written == expected);
    // The scratch file is gone; the report ends with the time lines.
    EXPECT_FALSE(std::filesystem::exists(dir / "VODIDAZ.tmp"));
    const std::string report = dir.read("VODIDAZ.LP");
    EXPECT_NE(report.find(" elapsed wall-clock time "), std::string::npos);
    EXPECT_NE(report.find(" NUMBER OF UNIQUE REFLECTIONS IN FILE \"REMOVE.HKL\"      12"), std::string::npos);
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
    const qc::vivovadod_header h = qc::rdheader(f, report, 2);
    std::fclose(f);
    ASSERT_EQ(h.segments.size(), 2u);
    EXPECT_EQ(h.segments[0].y2, 299);
    EXPECT_EQ(h.segments[1].y1, 300);
    EXPECT_FLOAT_EQ(h.segments[1].orgxs, 1.5f);
    // Tilted about the detector x axis by 4 degrees: the segment's y axis leans into z.
    EXPECT_NEAR(h.segments[1].eds[4], std::cos(4 * M_PI / 180), 1e-5);
    EXPECT_NEAR(std::fabs(h.segments[1].eds[5]), std::sin(4 * M_PI / 180), 1e-5);
    EXPECT_EQ(h.items_per_record, 21);
}

}  // namespace
