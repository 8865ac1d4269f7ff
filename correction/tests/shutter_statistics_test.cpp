// The shutter table: the interval of a frame coordinate, the table and its factors, the patch,
// and the intervals that are listed but not scaled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "correction/shutter_statistics.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace qc = qem::correction;

TEST(ShutterStatistics, IntervalOfAFrameCoordinate)
{
    struct interval_case {
        float zcal;
        int interval;
    };
    // nint rounds half away from zero, and the remainder stays in 0..9 below zero.
    const interval_case cases[] = {{12.04f, 0}, {12.06f, 1}, {-0.12f, 9}, {0.25f, 3}, {-0.25f, 7},
                                   {0.0f, 0},   {9.96f, 0},  {-9.5f, 5},  {3.949f, 9}};
    for (const interval_case& c : cases) EXPECT_EQ(qc::shutter_interval(c.zcal), c.interval) << c.zcal;
}

struct observations {
    std::vector<float> zcal, intensity, sigma;
    void add(float z, float i, float s)
    {
        zcal.push_back(z);
        intensity.push_back(i);
        sigma.push_back(s);
    }
};

struct run_result {
    qc::shutter_table table;
    std::string report;
};

run_result run(observations& o, const char* patch)
{
    qem::testing::temp_dir dir(true);
    run_result r;
    {
        qem::toolkit::report_sink report("VODIDAZ.LP");
        testing::internal::CaptureStdout();
        r.table = qc::correct_shutter(patch, report, o.zcal, o.intensity, o.sigma);
        testing::internal::GetCapturedStdout();
    }
    r.report = dir.read("VODIDAZ.LP");
    return r;
}

// 120 reflections in each interval over several images, intensity 100, but 50 in the interval
// at the start of an image: the overall mean is 95, the factor of interval 1 is 1.9.
observations late_shutter()
{
    observations o;
    for (int j = 0; j < qc::shutter_intervals; ++j)
        for (int r = 0; r < 120; ++r) o.add(static_cast<float>(r % 7) + 0.1f * static_cast<float>(j), j == 1 ? 50 : 100, 4);
    return o;
}

TEST(ShutterStatistics, TableOfALateShutter)
{
    observations o = late_shutter();
    const observations before = o;
    const run_result r = run(o, "FALSE");
    EXPECT_TRUE(r.table.printed);
    EXPECT_FALSE(r.table.held);
    EXPECT_DOUBLE_EQ(r.table.factor[1], 1.9);
    EXPECT_DOUBLE_EQ(r.table.factor[0], 0.95);
    // "FALSE" reports and changes nothing.
    EXPECT_EQ(o.intensity, before.intensity);
    EXPECT_EQ(o.sigma, before.sigma);
    std::string want = "\n " + std::string(78, '*') +
                       "\n        MEAN INTENSITY AS FUNCTION OF SPINDLE POSITION WITHIN DATA IMAGE\n " +
                       std::string(78, '*') +
                       "\n\n This statistics could serve as a diagnostic tool for detecting\n"
                       " shutter problems (suggested by a crystallographer using the program).\n"
                       " Data are corrected for this effect if PATCH_SHUTTER_PROBLEM=TRUE in QEM.INP.\n"
                       " ===> Selected : PATCH_SHUTTER_PROBLEM=FALSE\n\n"
                       " INTERVAL = Angular interval in units of the oscillation range\n"
                       "            covered by a data image.\n"
                       " NUMBER   = Number of reflections in each interval\n"
                       " INTENSITY= Mean intensity of the reflections in each interval\n"
                       " FACTOR   = Correction factor applied to intensities;\n"
                       "            INTENSITY(overall)/INTENSITY(interval)\n\n"
                       "   INTERVAL     NUMBER      INTENSITY      FACTOR\n"
                       " -0.05  0.05       120        100.000       0.950\n"
                       "  0.05  0.15       120         50.000       1.900\n";
    for (int j = 2; j < 10; ++j) {
        char line[80];
        std::snprintf(line, sizeof line, "%6.2f%6.2f       120        100.000       0.950\n", 0.1 * j - 0.05,
                      0.1 * (j + 1) - 0.05);
        want += line;
    }
    want += "\n -0.05  0.95      1200         95.000       1.000\n\n";
    EXPECT_EQ(r.report, want);
}

TEST(ShutterStatistics, PatchBringsEveryIntervalToTheMean)
{
    observations o = late_shutter();
    // Observations without a positive sigma are not counted but are patched, sign and all.
    o.add(0.1f, 50, -4);
    o.add(1.1f, 50, 0);
    const run_result r = run(o, " TRUE");
    EXPECT_NE(r.report.find(" ===> Selected : PATCH_SHUTTER_PROBLEM= TRUE\n"), std::string::npos);
    for (std::size_t i = 0; i < o.zcal.size(); ++i) EXPECT_FLOAT_EQ(o.intensity[i], 95.0f) << i;
    EXPECT_FLOAT_EQ(o.sigma[120], 4 * 1.9f);
    EXPECT_FLOAT_EQ(o.sigma[0], 4 * 0.95f);
    EXPECT_FLOAT_EQ(o.sigma[o.sigma.size() - 2], -4 * 1.9f);
    EXPECT_EQ(o.sigma.back(), 0.0f);
}

TEST(ShutterStatistics, IntervalsThatAreNotScaled)
{
    struct hold_case {
        const char* name;
        int weak_count;      // reflections of interval 4
        float weak_value;    // their intensity; the others have 100
        bool listed, held;
    };
    // Too few reflections, a factor beyond 4 (a damaged interval, not a late shutter) and a
    // negative sum (no line at all) keep factor 1; a factor of 3.5 is used.
    const hold_case cases[] = {
        {"few reflections", 99, 50, true, true},
        {"factor beyond the bound", 200, 20, true, true},
        {"factor within the bound", 200, 25.0f, true, false},
        {"negative sum", 200, -10, false, false},
    };
    for (const hold_case& c : cases) {
        SCOPED_TRACE(c.name);
        observations o;
        for (int r = 0; r < 1000; ++r) o.add(2.0f + 0.1f * static_cast<float>(r % 4), 100, 3);
        for (int r = 0; r < c.weak_count; ++r) o.add(0.4f, c.weak_value, 3);
        const observations before = o;
        const run_result r = run(o, " TRUE");
        EXPECT_EQ(r.table.held, c.held);
        EXPECT_EQ(r.report.find("  0.35  0.45") != std::string::npos, c.listed);
        EXPECT_EQ(r.report.find(" !!! WARNING !!! INTERVALS WITH FEWER THAN 100") != std::string::npos, c.held);
        if (c.listed && !c.held) {
            EXPECT_NE(r.table.factor[4], 1.0);
            continue;
        }
        EXPECT_EQ(r.table.factor[4], 1.0);
        for (std::size_t i = 1000; i < o.zcal.size(); ++i) EXPECT_EQ(o.intensity[i], before.intensity[i]) << i;
    }
}

TEST(ShutterStatistics, NothingToTabulate)
{
    // One usable observation, or a total that is not positive: a blank line and no change.
    for (const std::vector<float>& sigmas : {std::vector<float>{2, 0, -1}, std::vector<float>{}}) {
        observations o;
        for (std::size_t i = 0; i < sigmas.size(); ++i) o.add(0.3f * static_cast<float>(i), 10, sigmas[i]);
        const run_result r = run(o, " TRUE");
        EXPECT_FALSE(r.table.printed);
        EXPECT_EQ(r.report, "\n");
        EXPECT_EQ(o.intensity, std::vector<float>(sigmas.size(), 10.0f));
    }
    observations o;
    o.add(0.1f, -5, 1);
    o.add(0.5f, -7, 1);
    EXPECT_EQ(run(o, " TRUE").report, "\n");
}

TEST(ShutterStatistics, AllInOneInterval)
{
    observations o;
    for (int r = 0; r < 150; ++r) o.add(static_cast<float>(r) + 0.7f, 10.0f + static_cast<float>(r % 5), 1);
    const observations before = o;
    const run_result r = run(o, " TRUE");
    EXPECT_EQ(r.table.factor[7], 1.0);
    EXPECT_NE(r.report.find("  0.65  0.75       150         12.000       1.000\n"), std::string::npos);
    EXPECT_EQ(o.intensity, before.intensity);
}

}  // namespace
