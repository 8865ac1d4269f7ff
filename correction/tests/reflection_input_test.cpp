// The reflection reader: record forms, the selections and their counts, FILTER.HKL, the
// physical re-corrections and the observations it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "correction/reflection_input.hpp"
#include "formats/tests/vivovadod_hkl_fixtures.hpp"
#include "formats/vivovadod_hkl.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/geometry.hpp"

namespace {

namespace qc = qem::correction;
using namespace qem::formats::testing;

// Drives the reflection reader with hand-made data lines and checks which observations survive,
// how they are counted and what the report says. The data lines come from record or free_record,
// the geometry from cubic_header and the limits from boundary_arguments. run_reader writes the
// files into a temporary directory, calls read_integrate and returns its result, the report and
// the first line of a fatal error. The first test stands apart: it calls the correction functions
// directly and compares them with a table of reference values.
TEST(ReflectionInput, CorrectionFactorsAgreeWithAnIndependentEvaluation)
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/reflection_factor_oracle.txt");
    ASSERT_TRUE(in) << "oracle table missing";
    int cases = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        qc::beam_corrections c;
        qem::toolkit::vec3 s0, s1, normal;
        qem::toolkit::segment_geometry_record segment;
        float iobs, sigma, zeta;
        // The extractions must follow the column order of the table, since the values are told
        // apart by position alone.
        s >> c.air >> c.silicon >> c.sensor_thickness >> c.fraction_of_polarization;
        for (float& v : c.polarization_plane_normal) s >> v;
        for (float& v : s0) s >> v;
        for (float& v : s1) s >> v;
        for (float& v : normal) s >> v;
        s >> segment.dist >> iobs >> sigma >> zeta;
        // Just the third axis, the normal, comes from the table. The first two stay along x and y,
        // so for a tilted normal the three are not perpendicular.
        segment.axes = {1, 0, 0, 0, 1, 0, normal[0], normal[1], normal[2]};
        std::string first;
        // Read as text because this column holds either the expected intensity factor or the word
        // "dropped", after which no further values are read.
        s >> first;
        qc::record_factors f;
        const bool ok = qc::correction_factors(c, s0, s1, segment, f);
        ++cases;
        if (first == "dropped") {
            EXPECT_FALSE(ok) << line;
            continue;
        }
        ASSERT_TRUE(ok) << line;
        const double intensity = std::stod(first);
        double polarization, widened;
        s >> polarization >> widened;
        EXPECT_NEAR(f.intensity, intensity, 2e-6 * intensity) << line;
        EXPECT_NEAR(f.polarization, polarization, 2e-6 * polarization) << line;
        // The intensity factor scales both the intensity and its sigma before the widening. The
        // expected value thus carries the rounding of that factor too, and its tolerance is twice
        // as wide.
        const float sigma2 = qc::rotation_widened_sigma(f.intensity * iobs, f.intensity * sigma, zeta);
        EXPECT_NEAR(sigma2, widened, 4e-6 * widened) << line;
    }
    // Dropped cases count as well. Without this check a table cut short would pass with fewer
    // comparisons.
    EXPECT_EQ(cases, 11);
}

// A data line of VIVOVADOD.HKL for a cubic cell of 50 A, the beam along z and the rotation axis
// along x: the diffracted beam leaves at BET1 = 30 degrees and azimuth `alf1` (zeta = |sin alf1|).
std::string record(int h, int k, int l, double zcal, double sigma = 10, double peak = 100, int maxc = 500,
                   double alf1 = 90, int iseg = 1, double iobs = 1000)
{
    // The columns describe 21 items, the number cubic_header declares per record. An index has
    // five columns, so 40000 just fits and reaches the reader as a number too large for 16 bits.
    static const qem::toolkit::fortran_format f(
        "(3I5,2ES11.3,3F8.1,F9.5,F10.5,I4,I8,3F8.1,4F8.2,F8.2,I3)");
    // The observed position differs slightly from the calculated one (100.2 against 100.0 in x),
    // which shows which of the two a selection uses.
    return f(h, k, l, iobs, sigma, 100.0, 120.0, zcal, 0.5, peak, 90, maxc, 100.2, 119.9, zcal + 0.1, 0.0, 0.0, alf1,
             30.0, 12.5, iseg);
}

// The limits are chosen so that a record can be put just inside or just outside each of them by
// changing one argument of `record`.
qc::correct_arguments boundary_arguments()
{
    qc::correct_arguments a;
    a.data_range_first = 1;
    a.data_range_last = 100;
    a.exclude_data_range = {{10, 20}};
    a.overload = 1000;
    a.minpk = 75;
    a.minimum_zeta = 0.05f;
    a.include_resolution_range = {20.0f, 2.0f};
    a.exclude_resolution_range = {{3.7f, 3.6f}};
    a.fraction_of_polarization = 0.5f;
    a.reference_data_set = std::string(512, ' ');
    return a;
}

// Simple numbers keep the expectations easy to work out: frame 1 starts at angle 0, frames are 1
// degree wide, and d is 50 A divided by the length of (h, k, l). The segment geometry is not part
// of it; run_reader supplies that.
qem::formats::vivovadod_hkl_header cubic_header()
{
    qem::formats::vivovadod_hkl_header h;
    h.name_template = qem::fixed("frame_?????.cbf", 512);
    h.items_per_record = 21;
    qem::toolkit::diffraction_parameters& g = h.geometry;
    g.starting_frame = 1;
    g.starting_angle = 0;
    g.oscillation_range = 1;
    g.rotation_axis = {1, 0, 0};
    g.wavelength = 1;
    g.incident_beam = {0, 0, 1};
    g.space_group_number = 195;
    g.cell = {50, 50, 50, 90, 90, 90};
    g.cell_axes = {50, 0, 0, 0, 50, 0, 0, 0, 50};
    g.nx = g.ny = 1000;
    g.qx = g.qy = 0.1f;
    g.orgx = g.orgy = 500;
    g.distance = 100;
    g.detector_axes = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return h;
}

// When the reader throws, `result` and `records` keep their empty defaults, so a test looks at
// `error` first.
struct input_run {
    qc::reflection_input_result result;
    std::vector<qc::correct_observation_record> records;
    std::string report;
    std::string error;
};

input_run run_reader(const std::vector<std::string>& lines, const qc::correct_arguments& a,
                     const std::string& filter = "", qem::formats::vivovadod_hkl_header h = cubic_header())
{
    qem::testing::temp_dir dir(true);
    // The header text in the file is the same for all runs. A test that needs another geometry
    // passes it in `h`, which the reader is given separately.
    std::string text = one_segment_header;
    for (const std::string& l : lines) text += l + "\n";
    text += "!END_OF_DATA\n";
    dir.write("VIVOVADOD.HKL", text);
    // An empty string means that there is no FILTER.HKL, not that the file is empty.
    if (!filter.empty()) dir.write("FILTER.HKL", filter);
    // One segment makes 1 the sole valid segment number, which the cases with segments 0 and 2
    // depend on.
    std::vector<qem::toolkit::segment_geometry_record> segments(1);
    segments[0].axes = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    segments[0].dist = 100;
    input_run run;
    {
        qem::toolkit::report_sink report((dir / "VODIDAZ.LP").string());
        try {
            run.result = qc::read_integrate(report, a, segments, h);
            run.records = run.result.observations;
        } catch (const qem::fatal_error& e) {
            // The first line is enough here, because the errors tested carry their message there.
            run.error = e.lines().front();
        }
    }
    run.report = dir.read("VODIDAZ.LP");
    return run;
}

TEST(ReflectionInput, SelectionBoundariesAndTheirCounts)
{
    struct selection_case {
        const char* what;
        std::string line;
        bool accepted;
    };
    // (10,0,0) has d = 5 A; (1,0,0) 50 A, beyond the low-resolution limit of 20 A; (30,0,0)
    // 1.67 A, beyond 2 A; (13,4,0) 3.68 A, inside the excluded shell 3.7 .. 3.6 A.
    const selection_case cases[] = {
        {"first frame's start", record(10, 0, 0, 0.0), true},
        {"inside the last frame", record(10, 0, 1, 99.9), true},
        {"end of the last frame", record(10, 0, 2, 100.0), false},
        {"before the first frame", record(10, 0, 3, -0.1), false},
        {"excluded range, first frame", record(10, 0, 4, 10.0), false},
        {"excluded range, last frame", record(10, 0, 5, 20.0), false},
        {"just before the excluded range", record(10, 0, 6, 9.9), true},
        {"just after the excluded range", record(10, 0, 7, 20.1), true},
        {"no positive SIGMA", record(10, 1, 0, 50.0, 0.0), false},
        {"partial", record(10, 1, 1, 50.0, 10, 74.9), false},
        {"MAXC at OVERLOAD", record(10, 1, 2, 50.0, 10, 100, 1000), true},
        {"overloaded", record(10, 1, 3, 50.0, 10, 100, 1001), false},
        {"zeta 0.049", record(10, 1, 4, 50.0, 10, 100, 500, 2.8), false},
        {"zeta 0.052", record(10, 1, 5, 50.0, 10, 100, 500, 3.0), true},
        {"low resolution", record(1, 0, 0, 50.0), false},
        {"high resolution", record(30, 0, 0, 50.0), false},
        {"excluded shell", record(13, 4, 0, 50.0), false},
        {"filtered", record(11, 0, 0, 50.0), false},
        {"filter box edge", record(11, 0, 1, 50.0), true},
        {"filter of other indices", record(11, 1, 0, 50.0), true},
        {"index beyond 16 bits", record(40000, 0, 0, 50.0), false},
        {"segment beyond the detector's", record(10, 2, 0, 50.0, 10, 100, 500, 90, 2), false},
        {"segment 0", record(10, 2, 1, 50.0, 10, 100, 500, 90, 0), false},
        {"a line longer than a record", record(10, 2, 2, 50.0) + std::string(120, ' ') + "7", false},
        {"not a number", "  10 2 3 abc", false},
    };
    // Boxes around (11,0,0) and around (11,0,1) that it touches only at the edge in x.
    const std::string filter = "11 0 0 100.0 120.0 50.0 1.0 1.0 1.0\n"
                               "11 0 1 101.0 120.0 50.0 1.0 1.0 1.0\n"
                               "11 0 1 300.0 120.0 50.0 5.0 5.0 5.0\n";
    std::vector<std::string> lines;
    for (const selection_case& c : cases) lines.push_back(c.line);
    const input_run run = run_reader(lines, boundary_arguments(), filter);
    ASSERT_EQ(run.error, "");
    std::vector<std::array<int, 3>> accepted;
    for (const auto& r : run.records)
        if (!r.is_end()) accepted.push_back({r.h, r.k, r.l});
    for (const selection_case& c : cases) {
        qem::formats::vivovadod_hkl_record r;
        // A line that does not parse has no indices to look for; the count of corrupted records
        // covers it.
        if (!qem::formats::parse_vivovadod_hkl_record(c.line, 21, r)) continue;
        const bool found = std::find(accepted.begin(), accepted.end(), std::array<int, 3>{r.h, r.k, r.l}) != accepted.end();
        EXPECT_EQ(found, c.accepted) << c.what;
    }
    const qc::reflection_input_counts& n = run.result.counts;
    // The five are the index 40000, segments 2 and 0, the overlong line and the line with a word
    // in it. They are not part of the 20 records read.
    EXPECT_EQ(n.corrupted, 5);
    EXPECT_EQ(n.read, 20);
    EXPECT_EQ(n.filtered, 1);
    // Four records fall outside the frames or in the excluded range; the one without a positive
    // sigma and the partial one are counted here too.
    EXPECT_EQ(n.outside_frames, 6);
    EXPECT_EQ(n.overloaded, 1);
    // Two records beyond the resolution limits, one in the excluded shell and one too close to the
    // rotation axis. The classes do not overlap: 1 + 6 + 1 + 4 + 8 = 20.
    EXPECT_EQ(n.outside_resolution, 4);
    EXPECT_EQ(n.accepted, 8);
    EXPECT_EQ(run.result.filter_entries, 3);
    ASSERT_EQ(run.records.size(), 9u);
    EXPECT_TRUE(run.records.back().is_end());

    const std::string summary = "\n"
                                "      20 REFLECTIONS ON FILE \"VIVOVADOD.HKL\"\n"
                                "       5 CORRUPTED REFLECTION RECORDS (IGNORED)\n"
                                "       1 MATCHING REFLECTIONS SPECIFIED IN FILE \"FILTER.HKL\"\n"
                                "       6 REFLECTIONS INCOMPLETE OR OUTSIDE IMAGE RANGE       1 ...     100\n"
                                "       1 OVERLOADED REFLECTIONS (IGNORED)\n"
                                "       4 REFLECTIONS OUTSIDE ACCEPTED RESOLUTION RANGES\n"
                                "                OR TOO CLOSE TO ROTATION AXIS (IGNORED)\n"
                                "       8 REFLECTIONS ACCEPTED\n\n";
    EXPECT_NE(run.report.find(summary), std::string::npos) << run.report;
    // rfind with position 0 matches at the very start, so the filter count must be the first thing
    // in the report.
    EXPECT_EQ(run.report.rfind("\n NUMBER OF REFLECTIONS IN FILE \"FILTER.HKL\"       3\n\n", 0), 0u) << run.report;
    EXPECT_NE(run.report.find(" !!! WARNING !!! SKIPPING CORRUPTED INPUT LINE.\n   10 2 3 abc\n"), std::string::npos);
}

// Strong reflections lost to OVERLOAD= 1000: where their highest pixels stop at OVERLOAD= (a
// detector that clipped, here 1000 and 1008) the warning says the detector saturated and
// advises no other OVERLOAD=; where they pass it clearly (a value set too low), it advises one.
TEST(ReflectionInput, OverloadAdviceFollowsTheHighestPixel)
{
    const std::string advice = " SET OVERLOAD= TO THE SATURATION VALUE OF THE DETECTOR";
    const std::string saturated = " THE DETECTOR SATURATED: THE HIGHEST PIXELS OF THESE REFLECTIONS STAND AT OVERLOAD=.";
    const struct {
        const char* what;
        int highest;
        bool advised;
    } cases[] = {{"clipped at OVERLOAD=", 1001, false}, {"clipped a little above", 1008, false}, {"passed far", 3000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines;
        // A single record carries the highest pixel of the case and the other eleven overloaded
        // ones stand at 1001, so the advice must follow the maximum and not the bulk. ZCAL runs
        // from 50.0 to 69.5, clear of the excluded frames, so that no other selection interferes.
        for (int i = 0; i < 40; ++i)  // I/sigma 100, all strong; 12 of them overloaded
            lines.push_back(record(10, 0, i, 50.0 + 0.5 * i, 10, 100, i < 12 ? (i == 0 ? c.highest : 1001) : 800));
        const input_run run = run_reader(lines, boundary_arguments());
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.result.counts.overloaded, 12);
        EXPECT_NE(run.report.find(" !!! WARNING !!! MANY STRONG REFLECTIONS ARE IGNORED AS OVERLOADED:"), std::string::npos);
        // The two texts exclude each other: one of them appears in each case, while the warning
        // above them is the same.
        EXPECT_EQ(run.report.find(advice) != std::string::npos, c.advised) << run.report;
        EXPECT_EQ(run.report.find(saturated) != std::string::npos, !c.advised) << run.report;
    }
}

TEST(ReflectionInput, RecordsCarryTheCorrectedValues)
{
    qc::correct_arguments a = boundary_arguments();
    // A fraction of 0.99 would change the factor if it were applied; without a plane normal the
    // result must not depend on it.
    a.fraction_of_polarization = 0.99f;  // no plane normal: the unpolarised factor
    const input_run run = run_reader({record(10, 0, 0, 50.0, 10, 99.5, 500, 90, 1, 2000)}, a);
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.records.size(), 2u);
    const qc::correct_observation_record& o = run.records[0];
    // Scattering by 30 degrees: (1 + cos^2 30)/2 = 0.875 multiplies IOBS, SIGMA and RLP.
    EXPECT_FLOAT_EQ(o.iobs, 2000 * 0.875f);
    EXPECT_FLOAT_EQ(o.rlp, 0.5f * 0.875f);
    // The azimuth of 90 degrees gives zeta = 1, and the sigma that is widened is the corrected
    // one, 10 * 0.875 = 8.75.
    EXPECT_FLOAT_EQ(o.sigma, qc::rotation_widened_sigma(2000 * 0.875f, 10 * 0.875f, 1.0f));
    EXPECT_EQ(o.segment, 1);
    EXPECT_FLOAT_EQ(o.zcal, 50.0f);
    EXPECT_FLOAT_EQ(o.zobs, 50.1f);
    EXPECT_FLOAT_EQ(o.peak, 99.5f);
    EXPECT_FLOAT_EQ(o.corr, 90.0f);
    EXPECT_FLOAT_EQ(o.psi, 12.5f);
    EXPECT_FLOAT_EQ(o.xobs, 100.2f);
}

// A free-format data line of every item of `r`, in full precision (the fixed columns of
// `record` cannot hold the absurd values).
std::string free_record(const qem::formats::vivovadod_hkl_record& r)
{
    std::ostringstream o;
    // Nine significant digits bring any float back unchanged, so a value near a limit is not moved
    // across it by the text.
    o.precision(9);
    o << r.h << ' ' << r.k << ' ' << r.l << ' ' << r.iobs << ' ' << r.sigma << ' ' << r.xcal << ' ' << r.ycal << ' '
      << r.zcal << ' ' << r.rlp << ' ' << r.peak << ' ' << r.corr << ' ' << r.maxc << ' ' << r.xobs << ' ' << r.yobs
      << ' ' << r.zobs << ' ' << r.alf0 << ' ' << r.bet0 << ' ' << r.alf1 << ' ' << r.bet1 << ' ' << r.psi << ' '
      << r.iseg;
    return o.str();
}

// Records that read but cannot be observations of the crystal on the detector (1000 x 1000
// pixels, 1 A, a 50 A cell: d* reaches 2 / A at index 100) are skipped, warned and counted as
// unusable, apart from the records read; what lies near the limits stays.
TEST(ReflectionInput, UnusableRecordsAreSkippedAndCounted)
{
    // Each case changes this valid record in one respect, so a rejection can be traced to that
    // change.
    qem::formats::vivovadod_hkl_record base;
    qem::formats::parse_vivovadod_hkl_record(record(10, 0, 0, 50.0), 21, base);
    struct unusable_case {
        const char* what;
        void (*change)(qem::formats::vivovadod_hkl_record&);
        bool usable;
    };
    // -32768 still fits 16 bits, so that record is unusable and not corrupted. The detector is
    // 1000 pixels wide and one width beyond either side is allowed, which keeps -999 and drops
    // 2001. A sigma of 0.002 is 2e-6 of the intensity 1000 and stays. PEAK -5 is unusable, not
    // merely partial, although it is also below the required 75.
    const unusable_case cases[] = {
        {"l = 1000", [](qem::formats::vivovadod_hkl_record& r) { r.l = 1000; }, false},
        {"l = -32768", [](qem::formats::vivovadod_hkl_record& r) { r.l = -32768; }, false},
        {"d* 2.1 / A, within the margin", [](qem::formats::vivovadod_hkl_record& r) { r.h = 105; }, true},
        {"XCAL 1e12", [](qem::formats::vivovadod_hkl_record& r) { r.xcal = 1e12f; }, false},
        {"XCAL -999, one detector off", [](qem::formats::vivovadod_hkl_record& r) { r.xcal = -999; }, true},
        {"YCAL 2001", [](qem::formats::vivovadod_hkl_record& r) { r.ycal = 2001; }, false},
        {"XOBS 1e30", [](qem::formats::vivovadod_hkl_record& r) { r.xobs = 1e30f; }, false},
        {"YOBS 2147483647", [](qem::formats::vivovadod_hkl_record& r) { r.yobs = 2147483647.0f; }, false},
        {"XOBS 0, not observed", [](qem::formats::vivovadod_hkl_record& r) { r.xobs = r.yobs = r.zobs = 0; }, true},
        {"ZOBS 1e30", [](qem::formats::vivovadod_hkl_record& r) { r.zobs = 1e30f; }, false},
        {"IOBS 1e30", [](qem::formats::vivovadod_hkl_record& r) { r.iobs = 1e30f; }, false},
        {"IOBS -1e13", [](qem::formats::vivovadod_hkl_record& r) { r.iobs = -1e13f; }, false},
        {"SIGMA 1e-30", [](qem::formats::vivovadod_hkl_record& r) { r.sigma = 1e-30f; }, false},
        {"SIGMA 2e-6 of I", [](qem::formats::vivovadod_hkl_record& r) { r.sigma = 2e-3f; }, true},
        {"SIGMA 1e30", [](qem::formats::vivovadod_hkl_record& r) { r.sigma = 1e30f; }, false},
        {"RLP 1e30", [](qem::formats::vivovadod_hkl_record& r) { r.rlp = 1e30f; }, false},
        {"PEAK 1e30", [](qem::formats::vivovadod_hkl_record& r) { r.peak = 1e30f; }, false},
        {"PEAK -5", [](qem::formats::vivovadod_hkl_record& r) { r.peak = -5; }, false},
    };
    std::vector<std::string> lines;
    int unusable = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        qem::formats::vivovadod_hkl_record r = base;
        // None of the changes touches k, so it survives as the number of the case in the accepted
        // records.
        r.k = static_cast<std::int32_t>(i);  // tells the records apart
        cases[i].change(r);
        lines.push_back(free_record(r));
        if (!cases[i].usable) ++unusable;
    }
    qc::correct_arguments a = boundary_arguments();
    // The usual limit of 2 A would drop the record with d* = 2.1 / A, whose d is about 0.48 A, for
    // its resolution and hide whether it counts as usable.
    a.include_resolution_range = {100.0f, 0.4f};
    a.exclude_resolution_range.clear();
    const input_run run = run_reader(lines, a);
    ASSERT_EQ(run.error, "");
    std::vector<int> accepted;
    for (const auto& r : run.records)
        if (!r.is_end()) accepted.push_back(r.k);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const bool found = std::find(accepted.begin(), accepted.end(), static_cast<int>(i)) != accepted.end();
        EXPECT_EQ(found, cases[i].usable) << cases[i].what;
    }
    const qc::reflection_input_counts& n = run.result.counts;
    EXPECT_EQ(n.unusable, unusable);
    EXPECT_EQ(n.corrupted, 0);
    // Of the 18 lines, 14 are unusable and 4 remain as read.
    EXPECT_EQ(n.read, static_cast<std::int32_t>(std::size(cases)) - unusable);
    EXPECT_NE(run.report.find("\n       0 CORRUPTED REFLECTION RECORDS (IGNORED)\n" + qem::toolkit::fmt_i(unusable, 8) +
                              " UNUSABLE REFLECTION RECORDS (IGNORED)\n"),
              std::string::npos)
        << run.report;
    // The warning quotes the input line in full behind one blank, which lets a user find it in the
    // file.
    EXPECT_NE(run.report.find(" !!! WARNING !!! SKIPPING UNUSABLE RECORD OF \"VIVOVADOD.HKL\".\n " + lines[0] + "\n"),
              std::string::npos);
    // Without unusable records the summary keeps its lines.
    EXPECT_EQ(run_reader({record(10, 0, 0, 50.0)}, a).report.find("UNUSABLE"), std::string::npos);
}

// A FILTER.HKL number beyond the range of reals ends the loading at its line, as any line that
// is not nine numbers does, also with the run's floating-point traps on.
TEST(ReflectionInput, AFilterValueBeyondTheRangeOfRealsEndsTheFilter)
{
    qem::toolkit::set_processing_fp_mode();
    // The third line has a box around the position of (10, 0, 0). That reflection is accepted in
    // the end, which proves that nothing behind the bad line was loaded.
    const std::string filter = "11 0 0 100.0 120.0 50.0 1.0 1.0 1.0\n"
                               "12 0 0 100.0 120.0 50.0 1e400 1.0 1.0\n"
                               "10 0 0 100.0 120.0 50.0 1.0 1.0 1.0\n";
    const input_run run = run_reader({record(10, 0, 0, 50.0), record(11, 0, 0, 50.0)}, boundary_arguments(), filter);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.result.filter_entries, 1);
    // The entry before the bad line stays in force and removes (11, 0, 0).
    EXPECT_EQ(run.result.counts.filtered, 1);
    EXPECT_EQ(run.result.counts.accepted, 1);
    EXPECT_NE(run.report.find(" !!! WARNING !!! UNUSABLE RECORD OF \"FILTER.HKL\" ENDS ITS READING:\n"
                              " 12 0 0 100.0 120.0 50.0 1e400 1.0 1.0\n"),
              std::string::npos)
        << run.report;
}

TEST(ReflectionInput, FailuresOfTheWholeInput)
{
    // Nothing accepted: the summary, then the error.
    const input_run none = run_reader({record(1, 0, 0, 50.0)}, boundary_arguments());
    // (1, 0, 0) has d = 50 A, beyond the low-resolution limit of 20 A, so the one record is read
    // but not kept.
    EXPECT_EQ(none.error, "  !!! ERROR !!! 0 REFLECTION ACCEPTED FROM \"VIVOVADOD.HKL\"");
    EXPECT_NE(none.report.find("       0 REFLECTIONS ACCEPTED\n\n  !!! ERROR !!! 0 REFLECTION"), std::string::npos);
    // A header cell without volume.
    qem::formats::vivovadod_hkl_header flat = cubic_header();
    // With gamma = 180 the a and b axes lie on one line and the volume is zero. The data line
    // itself is acceptable, so the error can come from the cell alone.
    flat.geometry.cell = {50, 50, 50, 90, 90, 180};
    const input_run bad_cell = run_reader({record(10, 0, 0, 50.0)}, boundary_arguments(), "", flat);
    EXPECT_EQ(bad_cell.error, "  !!! ERROR !!! UNIT CELL VOLUME MUST BE POSITIVE");
}

}  // namespace
