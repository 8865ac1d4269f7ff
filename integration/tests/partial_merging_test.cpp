// The partial merging: which parts form one observation, the sums and means of a small
// fixture against values worked out by hand, the acceptance rules, the correlation table,
// and the file that appears only when it is complete.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "formats/tests/vivovadod_hkl_fixtures.hpp"
#include "formats/vivovadod_hkl.hpp"
#include "integration/partial_merging.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace {

namespace qi = qem::integration;
namespace qt = qem::testing;
namespace fs = std::filesystem;
using qi::integrate_reflection_record;
using qi::merged_observation;

// A part at frame coordinate z recording `fraction` of reflection (h, k, l): intensity 1000,
// observed centroid at (100, 200, z), inverse LP factor 0.5.
integrate_reflection_record part(std::int16_t h, std::int16_t k, std::int16_t l, float z, float fraction,
                                 std::int16_t segment = 1)
{
    integrate_reflection_record r;
    r.h = h;
    r.k = k;
    r.l = l;
    r.segment = segment;
    r.x = 100;
    r.y = 200;
    r.z = z;
    r.s = {0, 0.5f, 1};
    r.inverse_lp = 0.5f;
    r.peak = 100;
    // Slots 0 to 2 hold the position moments and slot 3 their weight, so 1000 / 10, 2000 / 10 and
    // 10 z / 10 give back the centroid (100, 200, z). Slot 4 is the recorded fraction, 5 the
    // intensity, 6 its variance, 7 the residual sum and 8 the profile spread. Intensity scales
    // with the fraction, so a sum of intensities over a sum of fractions is 1000 for parts made
    // here.
    r.sums = {1000, 2000, 10 * z, 10, fraction, 1000 * fraction, 1000 * fraction, 1, 3};
    return r;
}

// The parts of several batches, batch 1 first, as the join hands them over.
struct batches {
    // One entry per batch here and in counts. The parts lie end to end in one list, so the counts
    // alone tell which batch, and so which beam, a part belongs to.
    std::vector<qi::batch_geometry_record> geometry;
    std::vector<std::int32_t> counts;
    std::vector<integrate_reflection_record> parts;

    // Appends to all three lists together, which keeps the counts in step with the parts. It
    // returns the object so that calls can be chained, and the order of calls is the batch order.
    batches& add(const std::vector<integrate_reflection_record>& batch_parts, qem::toolkit::vec3 s0 = {0, 0, 1})
    {
        qi::batch_geometry_record g;
        g.experiment.incident_beam = s0;
        geometry.push_back(g);
        counts.push_back(static_cast<std::int32_t>(batch_parts.size()));
        parts.insert(parts.end(), batch_parts.begin(), batch_parts.end());
        return *this;
    }
    qi::partial_merge_input input() const { return {geometry, counts, parts}; }
};

// Collects the observations in the order the callback receives them, so tests can check the order
// too. minpk is a percentage. Its default of 0 lets parts of small fractions through, though a
// negligible one such as 1e-7 is still dropped.
std::vector<merged_observation> merge(const batches& b, float maxgap, float minpk = 0)
{
    std::vector<merged_observation> out;
    qi::merge_partials(b.input(), minpk, maxgap, [&](const merged_observation& o) { out.push_back(o); });
    return out;
}

// Gives the last line of the fatal error that f raises. If f returns normally the result is "no
// error", which matches none of the expected messages, so a missing failure shows up as a plain
// string mismatch. Exceptions of other types pass through to the test framework.
std::string fatal_message(const std::function<void()>& f)
{
    try {
        f();
    } catch (const qem::fatal_error& e) {
        EXPECT_EQ(e.exit_code(), 1);
        return e.lines().empty() ? std::string() : e.lines().back();
    }
    return "no error";
}

// The iteration order of a directory is unspecified, so the result suits comparisons with a single
// name or with an empty list, as made below.
std::vector<std::string> directory_entries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(PartialMerging, GroupsPartsWithinTheGapOfTheOpeningPart)
{
    struct gap_case {
        const char* name;
        std::vector<std::vector<float>> z;  // frame coordinates of the parts, per batch
        // Compared with the distance in frames from the first part of the group, multiplied by the
        // inverse LP factor, and not with the distance from the previous part.
        float maxgap;
        std::vector<double> peaks;          // PEAK of each observation, in file order
    };
    // Every part records a quarter of (1, 2, 3); the inverse LP factor 0.5 halves the gaps.
    const gap_case cases[] = {
        {"consecutive images in two batches", {{10.2f}, {12.9f}}, 2, {50}},
        {"gap of 1.35 beyond a limit of 1", {{10.2f}, {12.9f}}, 1, {25, 25}},
        {"three parts within the gap of the first", {{10.2f}, {12.9f, 14.0f}}, 2, {75}},
        {"third part near the second but beyond the first", {{10.2f, 12.9f}, {15.0f}}, 2, {50, 25}},
        {"two passages of the spindle", {{10.5f}, {730.5f}}, 2, {25, 25}},
        {"parts listed out of frame order", {{14.0f, 10.2f}, {12.9f}}, 2, {75}},
        {"fractions adding up to more than one", {{10, 10.5f, 11}, {11.5f, 12}}, 2, {100}},
    };
    // With a limit of 2, frames 10.2 and 14.0 belong together because 3.8 * 0.5 = 1.9. Frame 15.0
    // opens a new observation because 4.8 * 0.5 = 2.4, even though it is only 2.1 * 0.5 = 1.05
    // from the part at 12.9.
    for (const gap_case& c : cases) {
        SCOPED_TRACE(c.name);
        batches b;
        for (const auto& batch : c.z) {
            std::vector<integrate_reflection_record> p;
            for (float z : batch) p.push_back(part(1, 2, 3, z, 0.25f));
            b.add(p);
        }
        const std::vector<merged_observation> merged = merge(b, c.maxgap);
        ASSERT_EQ(merged.size(), c.peaks.size());
        for (std::size_t i = 0; i < merged.size(); ++i) {
            // PEAK is the summed fraction in percent, capped at 100: five quarters make 125 but
            // are reported as 100. The cap does not reach the intensity, where 1250 / 1.25 is
            // still 1000.
            EXPECT_DOUBLE_EQ(merged[i].peak, c.peaks[i]);
            EXPECT_NEAR(merged[i].iobs, 1000, 1e-3);  // the intensity of the whole reflection
        }
    }
}

TEST(PartialMerging, OrdersObservationsByIndicesSegmentAndFrame)
{
    // The input is deliberately out of order across both batches. The parts of (1, 0, 0) at frames
    // 5 and 40 are 35 * 0.5 = 17.5 apart, beyond the limit of 2, and the one in segment 2 stays
    // separate although it shares frame 5 with a part in segment 1.
    batches b;
    b.add({part(2, 0, 0, 5, 0.8f), part(1, 0, 0, 40, 0.8f), part(1, 0, 0, 5, 0.8f, 2)});
    b.add({part(-1, 0, 0, 5, 0.8f), part(1, 0, 0, 5, 0.8f)});
    const std::vector<merged_observation> merged = merge(b, 2);
    struct key {
        std::int32_t h, segment;
        double zcal;
    };
    // Segment sorts before frame: segment 1 at frame 40 comes ahead of segment 2 at frame 5. The
    // index h sorts as a signed number, so -1 is first.
    const key expected[] = {{-1, 1, 5}, {1, 1, 5}, {1, 1, 40}, {1, 2, 5}, {2, 1, 5}};
    ASSERT_EQ(merged.size(), std::size(expected));
    for (std::size_t i = 0; i < merged.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(merged[i].h, expected[i].h);
        EXPECT_EQ(merged[i].segment, expected[i].segment);
        EXPECT_NEAR(merged[i].zcal, expected[i].zcal, 1e-5);
    }
}

// Two parts recording a quarter and three quarters of (1, -2, 3) on batches with different
// beams, and a part whose negligible fraction must change nothing (not even MAXC or XOBS).
batches weighted_fixture()
{
    integrate_reflection_record a = part(1, -2, 3, 10.2f, 0.25f);
    a.x = 100, a.y = 200, a.s = {0.1f, 0.2f, 0.9f}, a.inverse_lp = 0.5f, a.psi = 30, a.peak = 500;
    // The moments give an observed x of 1010 / 10 = 101 while the calculated x is 100, so a mix-up
    // of the observed and calculated centroids would show in the results.
    a.sums = {1010, 2020, 102, 10, 0.25f, 250, 400, 1, 3};
    integrate_reflection_record b = part(1, -2, 3, 11.0f, 0.75f);
    b.x = 104, b.y = 196, b.s = {0.3f, 0.2f, 0.7f}, b.inverse_lp = 0.7f, b.psi = 90, b.peak = 800;
    b.sums = {3150, 5880, 330, 30, 0.75f, 750, 500, 2, 6};
    // This part lies between the other two in frame and so falls into their group. Its fraction of
    // 1e-8 is what excludes it, and the extreme values below would spoil the results if it were
    // counted: the weight of -5, for one, would suppress the observed centroid.
    integrate_reflection_record c = part(1, -2, 3, 10.6f, 1e-8f);
    c.peak = 1e6f;
    c.x = 5000;
    c.sums = {-1e5f, 1e5f, 1e5f, -5, 1e-8f, 1e6f, 1e6f, 1e3f, 0};
    batches f;
    // The parts end up in the order a, c, b, so b has index 2 in the joined list. The centroid
    // test below relies on that index.
    f.add({a}, {1, 0, 1}).add({c, b}, {0, 1, 1});
    return f;
}

TEST(PartialMerging, WeightedSumsAndCentroidsOfAFixture)
{
    const std::vector<merged_observation> merged = merge(weighted_fixture(), 2);
    ASSERT_EQ(merged.size(), 1u);
    const merged_observation& o = merged[0];
    EXPECT_EQ(o.h, 1);
    EXPECT_EQ(o.k, -2);
    EXPECT_EQ(o.l, 3);
    EXPECT_EQ(o.segment, 1);
    const double tolerance = 1e-4;
    // The intensities 250 + 750 are divided by the summed fraction 0.25 + 0.75.
    EXPECT_NEAR(o.iobs, 1000, tolerance);
    EXPECT_NEAR(o.sigma, 63.2455532, tolerance);  // sqrt(4 (900 + 1e-4 * 1000^2))
    // Calculated quantities are means weighted by fraction: 0.25 * 100 + 0.75 * 104 = 103. The
    // inverse LP factor follows the same rule, 0.25 * 0.5 + 0.75 * 0.7 = 0.65.
    EXPECT_NEAR(o.xcal, 103, tolerance);
    EXPECT_NEAR(o.ycal, 197, tolerance);
    EXPECT_NEAR(o.zcal, 10.8, tolerance);
    EXPECT_NEAR(o.rlp, 0.65, tolerance);
    EXPECT_DOUBLE_EQ(o.peak, 100);
    // The correlation is the root of spread / (spread + residual), with both summed over the parts
    // first: spread 3 + 6 = 9 and residual 1 + 2 = 3.
    EXPECT_NEAR(o.correlation, 0.8660254, 1e-6);  // sqrt(9 / 12)
    EXPECT_EQ(o.corr, 87);
    EXPECT_EQ(o.maxc, 800);
    // Observed positions are weighted by slot 3 and not by fraction: (1010 + 3150) / (10 + 30).
    EXPECT_NEAR(o.xobs, 104, tolerance);  // 4160 / 40
    EXPECT_NEAR(o.yobs, 197.5, tolerance);
    EXPECT_NEAR(o.zobs, 10.8, tolerance);
    // Mean beam (0.25, 0.75, 1), mean diffracted beam (0.25, 0.2, 0.75).
    EXPECT_NEAR(o.alf0, 71.5650512, tolerance);
    // The alf angles are azimuths about the z axis, atan2(y, x), and the bet angles are measured
    // from that axis. For the beam, atan2(0.75, 0.25) gives 71.57 degrees and atan2(sqrt(0.25^2 +
    // 0.75^2), 1) gives 38.33.
    EXPECT_NEAR(o.bet0, 38.3288181, tolerance);
    EXPECT_NEAR(o.alf1, 38.6598083, tolerance);
    EXPECT_NEAR(o.bet1, 23.1164219, tolerance);
    // Psi is averaged as a direction, through weighted sines and cosines, so angles on either side
    // of a wrap-around do not cancel. A plain weighted mean would give 75 here.
    EXPECT_NEAR(o.psi, 76.1021138, tolerance);  // atan2(0.875, 0.25 cos 30)
}

TEST(PartialMerging, ObservedCentroidNeedsEveryAcceptedMomentWeight)
{
    batches f = weighted_fixture();
    f.parts[2].sums[3] = -1;  // part b: sum of weights still positive, yet one weight negative
    const std::vector<merged_observation> merged = merge(f, 2);
    ASSERT_EQ(merged.size(), 1u);
    // Zeros in all three coordinates stand for a missing observed centroid; the observation itself
    // is still delivered.
    EXPECT_EQ(merged[0].xobs, 0);
    EXPECT_EQ(merged[0].yobs, 0);
    EXPECT_EQ(merged[0].zobs, 0);
}

TEST(PartialMerging, AcceptanceRules)
{
    struct acceptance_case {
        const char* name;
        float minpk;
        std::function<void(integrate_reflection_record&)> change;
        bool accepted;
        // The correlation in percent, carrying the sign of the intensity. Residual 1 and spread 3
        // give sqrt(3 / 4), hence 87. Without spread it is 0, without residual 100, and with
        // neither there is no ratio to form and the part is rejected. A negative intensity stops
        // at -99.
        std::int32_t corr;  // when accepted
    };
    // The unchanged part: fraction 0.6, intensity 600, residuals 1 and 3.
    const acceptance_case cases[] = {
        {"unchanged", 50, [](integrate_reflection_record&) {}, true, 87},
        {"fraction just below MINPK", 50, [](integrate_reflection_record& r) { r.sums[4] = 0.4999f; }, false, 0},
        {"fraction at MINPK", 50, [](integrate_reflection_record& r) { r.sums[4] = 0.5f; }, true, 87},
        {"small fraction without MINPK", 0, [](integrate_reflection_record& r) { r.sums[4] = 1e-6f; }, true, 87},
        {"negligible fraction", 0, [](integrate_reflection_record& r) { r.sums[4] = 1e-7f; }, false, 0},
        {"negative residual sum", 50, [](integrate_reflection_record& r) { r.sums[7] = -0.1f; }, false, 0},
        {"negative profile spread", 50, [](integrate_reflection_record& r) { r.sums[8] = -0.1f; }, false, 0},
        {"no variance", 50, [](integrate_reflection_record& r) { r.sums[6] = 0; }, false, 0},
        {"no residual nor spread", 50, [](integrate_reflection_record& r) { r.sums[7] = r.sums[8] = 0; }, false, 0},
        {"no profile spread", 50, [](integrate_reflection_record& r) { r.sums[8] = 0; }, true, 0},
        {"no residual", 50, [](integrate_reflection_record& r) { r.sums[7] = 0; }, true, 100},
        {"negative intensity", 50, [](integrate_reflection_record& r) { r.sums[5] = -600; }, true, -87},
        {"negative intensity, no residual", 50,
         [](integrate_reflection_record& r) { r.sums[5] = -600, r.sums[7] = 0; }, true, -99},
        {"peak at the limit", 50, [](integrate_reflection_record& r) { r.peak = 2e9f; }, true, 87},
        {"peak beyond the limit", 50, [](integrate_reflection_record& r) { r.peak = 2.1e9f; }, false, 0},
    };
    // Two limits are bracketed by the cases. MINPK is inclusive: 0.5 passes at 50 percent and
    // 0.4999 does not. The largest accepted peak lies between 2e9 and 2.1e9, below the 32-bit
    // signed maximum of 2147483647.
    for (const acceptance_case& c : cases) {
        SCOPED_TRACE(c.name);
        integrate_reflection_record r = part(3, 1, 4, 20, 0.6f);
        c.change(r);
        batches b;
        b.add({r});
        const std::vector<merged_observation> merged = merge(b, 2, c.minpk);
        ASSERT_EQ(merged.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(merged[0].corr, c.corr);
        }
    }
}

TEST(PartialMerging, InconsistentInputIsAnAssertion)
{
    batches b;
    b.add({part(1, 1, 1, 5, 0.8f)});
    b.counts[0] = 2;  // a count that the parts do not fill
    EXPECT_EQ(fatal_message([&] { merge(b, 2); }), " !!! ERROR !!! \"MERGHKL\": ASSERT VIOLATION");

    batches no_beam;
    // A beam of zero length has no direction to average, so a batch that carries one is an
    // inconsistency and not merely a batch without results.
    no_beam.add({part(1, 1, 1, 5, 0.8f)}, {0, 0, 0});
    EXPECT_EQ(fatal_message([&] { merge(no_beam, 2); }), " !!! ERROR !!! \"MERGHKL\": ASSERT VIOLATION");
}

TEST(PartialMerging, CorrelationBinsOfISigma)
{
    const std::pair<double, std::size_t> cases[] = {
        {-1e9, 0}, {-2.5, 0}, {-2.0, 1}, {-1.5, 1}, {-0.01, 2}, {0.0, 3}, {2.99, 5}, {3.0, 6},
        {5.99, 6}, {6.0, 7},  {57.0, 24}, {59.9, 24}, {60.0, 25}, {1e12, 25},
    };
    // Bins are one wide from -3 to 3 and three wide above, each including its lower edge: 57 falls
    // into 6 + (57 - 3) / 3 = 24. Values outside the range are held in the end bins 0 and 25.
    for (const auto& [q, bin] : cases) EXPECT_EQ(qi::correlation_bin(q), bin) << "I/Sigma " << q;
}

TEST(PartialMerging, CorrelationTableOfAFixture)
{
    qi::correlation_bins bins;
    const auto add = [&bins](double iobs, double sigma, double c) {
        merged_observation o;
        o.iobs = iobs, o.sigma = sigma, o.correlation = c;
        qi::add_observation(bins, o);
    };
    add(10, 20, 0.5);     // I/Sigma 0.5
    add(20, 40, 0.7);     // I/Sigma 0.5 again
    add(-30, 10, -0.2);   // I/Sigma -3
    add(700, 10, 0.95);   // I/Sigma 70, beyond the last bin
    for (int i = 0; i < 3; ++i) add(40, 10, 0.1);  // I/Sigma 4; their variance rounds below zero
    // Bins without observations get no row, and rows follow the bin order, not the order of
    // adding. E.S.D. divides by the number of values: for 0.5 and 0.7 it is sqrt(0.37 - 0.36) =
    // 0.1, where dividing by one less would give 0.141.
    const std::vector<std::string> table = qi::correlation_table(bins);
    const std::vector<std::string> expected = {
        "",
        "",
        "      CORRELATION BETWEEN OBSERVED AND EXPECTED PROFILES",
        "",
        "  I/Sigma  = mean of intensity/Sigma, where",
        "  Sigma^2  =  4.0*[variance(I; from counting statistics)",
        "                   + 0.00010*I^2]",
        "  CORR     = mean correlation factor between observed and",
        "             expected reflection profiles.",
        "  E.S.D.   = estimated standard deviation of CORR.",
        "  <I>      = mean LP-corrected reflection intensity,",
        "             assuming unpolarized incident beam.",
        "  NUMBER   = number of accepted reflections used to calculate",
        "             I/Sigma, CORR, E.S.D., and <I>.",
        "",
        "       I/Sigma        CORR      E.S.D.      <I>      NUMBER",
        "",
        "       -3...-2      -0.200      0.000       -30.          1",
        "        0... 1       0.600      0.100        15.          2",
        "        3... 6       0.100      0.000        40.          3",
        "       60...63       0.950      0.000       700.          1",
    };
    EXPECT_EQ(table, expected);
}

TEST(PartialMerging, WritesTheFileWhenCompleteAndReplacesAnOlderOne)
{
    qt::temp_dir dir;
    const std::string path = (dir / "VIVOVADOD.HKL").string();
    dir.write("VIVOVADOD.HKL", "old\n");
    const qem::formats::vivovadod_hkl_header header = qem::formats::testing::written_header();  // MINPK 75
    batches b;
    // The part of (1, 0, 0) records 50 percent, below MINPK on its own. Joined with the 40 percent
    // in the next batch it reaches 90 and is kept.
    b.add({part(2, 0, 0, 5, 0.8f), part(1, 0, 0, 5, 0.5f)});
    b.add({part(1, 0, 0, 5.5f, 0.4f), part(3, 0, 0, 5, 0.7f)});  // (3, 0, 0) falls short of MINPK

    const qi::merge_report report = qi::write_integrated_reflections(path, header, b.input());
    // Counts reflections only; the header and the end marker are not included.
    EXPECT_EQ(report.lines, 2);
    // A single entry shows that no temporary file is left beside the finished one.
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"VIVOVADOD.HKL"});
    const std::string text = dir.read("VIVOVADOD.HKL");
    const std::string head = qem::formats::format_vivovadod_hkl_header(header);
    // Stops the test on a mismatch, since the substr below would throw if the text were shorter
    // than the header.
    ASSERT_EQ(text.substr(0, head.size()), head);
    std::istringstream data(text.substr(head.size()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(data, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 7), " 1 0 0 ");
    EXPECT_EQ(lines[1].substr(0, 7), " 2 0 0 ");
    EXPECT_EQ(lines[2], "!END_OF_DATA");

    EXPECT_EQ(report.saved, (std::vector<std::string>{"", "       2 REFLECTIONS SAVED ON FILE \"VIVOVADOD.HKL\"", ""}));
    ASSERT_FALSE(report.table.empty());
    // The first 48 characters of a row hold the bin label, CORR, E.S.D. and <I>; the remaining 11
    // are the NUMBER column.
    EXPECT_EQ(report.table.back().substr(48), "          2");  // NUMBER: both in one bin
}

TEST(PartialMerging, FailuresLeaveNeitherTheFileNorItsTemporary)
{
    struct failure_case {
        const char* name;
        // Applied to a valid set of two reflections at 80 percent each, so every case fails
        // through its own change alone. Raising MINPK to 100, for example, leaves nothing
        // accepted.
        std::function<void(batches&, qem::formats::vivovadod_hkl_header&)> change;
        std::string message;
    };
    const failure_case cases[] = {
        {"useless data set", [](batches&, qem::formats::vivovadod_hkl_header& h) { h.minpk = 100; },
         " !!! ERROR !!! USELESS DATA SET"},
        {"no parts at all", [](batches& b, qem::formats::vivovadod_hkl_header&) { b = batches{}; },
         " !!! ERROR !!! USELESS DATA SET"},
        {"parts without a batch", [](batches& b, qem::formats::vivovadod_hkl_header&) { b.counts[0] = 1; },
         " !!! ERROR !!! \"MERGHKL\": ASSERT VIOLATION"},
        {"no beam in the geometry",
         [](batches&, qem::formats::vivovadod_hkl_header& h) {
             // This is the beam in the header, not that of a batch, and it is reported as an
             // unreadable parameter file instead of an assertion.
             h.geometry.incident_beam = {0, 0, 0};
         },
         " !!! ERROR !!! CANNOT READ XPARM.QEM"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        qt::temp_dir dir;
        dir.write("VIVOVADOD.HKL", "older run\n");
        batches b;
        b.add({part(1, 0, 0, 5, 0.8f), part(2, 0, 0, 5, 0.8f)});
        qem::formats::vivovadod_hkl_header header = qem::formats::testing::written_header();
        c.change(b, header);
        EXPECT_EQ(fatal_message(
                      [&] { qi::write_integrated_reflections((dir / "VIVOVADOD.HKL").string(), header, b.input()); }),
                  c.message);
        // The older file must be gone as well, so that a failed run cannot be mistaken for one
        // that produced results.
        EXPECT_TRUE(directory_entries(dir.path()).empty());
    }

    qt::temp_dir dir;
    batches b;
    b.add({part(1, 0, 0, 5, 0.8f)});
    EXPECT_EQ(fatal_message([&] {
                  // The subdirectory is never created, so the file cannot be opened for writing.
                  // The message names the file without its directory.
                  qi::write_integrated_reflections((dir / "missing" / "VIVOVADOD.HKL").string(),
                                                   qem::formats::testing::written_header(), b.input());
              }),
              " !!! ERROR !!! CANNOT WRITE \"VIVOVADOD.HKL\"");
}

}  // namespace
