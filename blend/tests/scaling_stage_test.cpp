// The small rules of the scaling stage: default shells, the combined error model, the
// absolute scale factor and its application.
#include "blend/scaling_stage.hpp"

#include <cmath>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "blend/tests/blend_fixtures.hpp"
#include "blend/tests/planted_outputs.hpp"
#include "tests/support/file_size_limit.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::blend {
namespace {

TEST(ScalingStage, DefaultShellsFollowTheUniqueReflections)
{
    struct shell_case {
        std::int32_t unique, shells;
    };
    // Nearest integer of unique / 100, halves away from zero, within 1 .. 20.
    const shell_case cases[] = {{30, 1}, {149, 1}, {150, 2}, {250, 3}, {1949, 19}, {1950, 20}, {100000, 20}};
    for (const shell_case& c : cases) {
        blend_setup run;
        run.outputs = {{"o.hkl", 1, false}, {"", 1, false}};
        run.inputs.resize(2);
        run.inputs[0].outidx = 1;
        run.inputs[1].outidx = 2;  // a reference set: its range does not count
        std::vector<scaling::data_set_ranges> ranges(2);
        ranges[0].ss_max = 0.25f;  // 2 A
        ranges[1].ss_max = 1.0f;
        default_shells(run, ranges, c.unique);
        ASSERT_EQ(run.nshell, c.shells) << c.unique;
        // Equal steps in 1/d^2, the last at the highest resolution of the data.
        for (std::int32_t u = 1; u <= run.nshell; ++u)
            EXPECT_NEAR(1.0f / (run.shells[u - 1] * run.shells[u - 1]), 0.25f * u / run.nshell, 1e-6) << c.unique;
        EXPECT_NEAR(run.shells[run.nshell - 1], 2.0f, 1e-5);
    }
    // Given shells stand.
    blend_setup run;
    run.nshell = 2;
    run.shells[0] = 5;
    default_shells(run, {}, 5000);
    EXPECT_EQ(run.nshell, 2);
    EXPECT_EQ(run.shells[0], 5.0f);
}

TEST(ScalingStage, ErrorModelRows)
{
    struct model_case {
        std::array<float, 2> header, fitted;
        error_model_row row;
    };
    const model_case cases[] = {
        {{-1.0f, 0.0f}, {1.2f, 0.001f}, {-1, -1, -1, -1}},                   // no model in the header
        {{0.0f, 0.01f}, {1.2f, 0.001f}, {-1, -1, -1, -1}},
        {{2.0f, 1e-3f}, {1.5f, 4e-3f}, {3.0f, 3e-3f, 10.5409f, 22.3607f}},    // a = a0 a', b = b'/a0 + b0
        {{1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f, 316.228f, 316.228f}},      // a b below 1e-5
    };
    for (const model_case& c : cases) {
        const error_model_row r = combined_error_model(c.header, c.fitted);
        EXPECT_NEAR(r.a, c.row.a, 1e-5);
        EXPECT_NEAR(r.b, c.row.b, 1e-7);
        EXPECT_NEAR(r.isa, c.row.isa, 1e-3);
        EXPECT_NEAR(r.isa0, c.row.isa0, 1e-3);
    }
}

TEST(ScalingStage, AbsoluteScaleFactor)
{
    const float volume = 50.0f * 60.0f * 70.0f;
    const float base = std::log(2.18344f * 0.5f * volume);
    EXPECT_NEAR(absolute_scale_factor(volume, base), 1.0f, 1e-6);
    EXPECT_NEAR(absolute_scale_factor(volume, base - 2.0f), std::exp(2.0f), 1e-4);
    EXPECT_NEAR(absolute_scale_factor(volume, base + 3.0f), std::exp(-3.0f), 1e-6);
    EXPECT_NEAR(absolute_scale_factor(volume, base - 22.9f), std::exp(22.9f), std::exp(22.9f) * 1e-5);
    EXPECT_EQ(absolute_scale_factor(volume, base - 23.5f), 1.0f);
    EXPECT_EQ(absolute_scale_factor(volume, base + 23.5f), 1.0f);
    EXPECT_EQ(absolute_scale_factor(-1.0f, 0.0f), 1.0f);
}

// The factor reaches every record and clears DCY. Nothing to merge, too little for a Wilson
// plot, or a merged file that cannot be written stops the run with an error that says so; the
// scratch file never stays.
TEST(ScalingStage, AbsoluteScaleOnAllRecordsOrAnError)
{
    std::vector<testing::planted_observation> all;
    for (const auto& [key, intensity] : testing::simulated_truth(2.5f))
        all.push_back({1, key, static_cast<float>(intensity), 10});
    std::vector<testing::planted_observation> unusable = all;
    for (testing::planted_observation& o : unusable) o.sigma = -1;
    // One reflection in each of two sets: one unique reflection, one resolution.
    const std::vector<testing::planted_observation> single = {{1, {1, 2, 3}, 100, 10}, {2, {1, 2, 3}, 120, 10}};
    struct scale_case {
        const char* what;
        std::vector<testing::planted_observation> obs;
        std::vector<std::int32_t> sets;
        rlim_t disk;  // bytes a file may hold; 0 no limit
        std::vector<std::string> error;
    };
    const scale_case cases[] = {
        {"control", all, {1}, 0, {}},
        {"nothing usable", unusable, {1}, 0, {" !!! ERROR !!! NO REFLECTION TO WRITE ON ANY OUTPUT FILE"}},
        {"one reflection per set", single, {1, 1}, 0,
         {"", " !!! ERROR !!! TOO FEW REFLECTIONS FOR A WILSON PLOT OF THE ABSOLUTE SCALE: 1 UNIQUE",
          "                    1 OBSERVATIONS ACCEPTED FROM set1.hkl", "                    1 OBSERVATIONS ACCEPTED FROM set2.hkl"}},
        {"full disk", all, {1}, 4096, {" !!! ERROR !!! CANNOT WRITE FILE QBLOUT_01.tmp"}},
    };
    for (const scale_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = testing::plant({{"o.hkl", 1}}, c.sets, c.obs);
        p->reading.data.dcy.assign(p->reading.data.dcy.size(), 0.5f);
        const qem::testing::temp_dir dir;
        const std::filesystem::path old = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        std::vector<std::string> error;
        {
            toolkit::report_sink lp("QEMBLEND.LP");
            std::optional<qem::testing::file_size_limit> full;
            if (c.disk > 0) full.emplace(c.disk);
            try {
                apply_absolute_scale(lp, p->run, p->stage, p->reading);
            } catch (const fatal_error& e) {
                error = e.lines();
            }
        }
        std::filesystem::current_path(old);
        EXPECT_FALSE(std::filesystem::exists(dir / std::string(merged_scratch_name)));
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) continue;
        const float f = p->stage.absolute_scale;
        // Intensities near 2000 exp(-5 SS) on a 210000 A^3 cell: far from 1 either way.
        EXPECT_TRUE(f > 1.5f || f < 0.67f) << f;
        for (float g : p->reading.data.factor) EXPECT_EQ(g, f);
        for (float d : p->reading.data.dcy) EXPECT_EQ(d, 0.0f);
        const std::string lp = dir.read("QEMBLEND.LP");
        std::string factor = "\n FACTOR TO PLACE ALL DATA SETS TO AN APPROXIMATE ABSOLUTE SCALE";
        toolkit::put_g(factor, f, 13, 6);
        EXPECT_NE(lp.find(factor + "\n (ASSUMING A PROTEIN WITH 50% SOLVENT)\n\n"),
                  std::string::npos)
            << lp;
    }
}

}  // namespace
}  // namespace qem::blend
