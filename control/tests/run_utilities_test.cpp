// Frame names and version texts.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "control/run_utilities.hpp"
#include "control/version.hpp"
#include "toolkit/text.hpp"
#include "frames/generic_data_plugin.hpp"

using namespace qem::control;

TEST(Getnam, BuildsNamesFromTheTemplate)
{
    // The run of question marks fixes the number of digits: 7 in four places gives 0007. A number
    // that is negative or too long for the run, or a template without a run, gives an empty name.
    // Blanks around the template are dropped.
    struct {
        std::int32_t number;
        const char* tmpl;
        const char* name;
    } cases[] = {
        {7, "data_????.cbf", "data_0007.cbf"},
        {12345, "data_????.cbf", ""},  // five digits, four places
        {0, "data_????.cbf", "data_0000.cbf"},
        {-1, "data_????.cbf", ""},
        {100000000, "x_????????.cbf", ""},
        {99999999, "x_????????.cbf", "x_99999999.cbf"},
        {5, "data.cbf", ""},
        {5, "  run1_???.img  ", "run1_005.img"},
        {3, "a?b?c", "a3b?c"},  // only the first run is replaced
        {3, "?", ""},           // last non-blank before position 2
        {3, "          ", ""},
        {42, "/d/s_??????.h5", "/d/s_000042.h5"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_frame_name(c.number, c.tmpl), c.name) << c.tmpl << " " << c.number;
}

// Eight threads share one plug-in object and build names at once; the positions are read only
// after all have been joined.
TEST(Getnam, RecordsTheQuestionMarkRunOnceUnderThreads)
{
    qem::frames::data_plugin plugin;
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&plugin, t] {
            for (int k = 0; k < 200; ++k)
                build_frame_name(k, t == 0 ? "  run1_???.img  " : "  run1_???.img  ", &plugin);
        });
    for (auto& th : pool) th.join();
    // Positions count from 1 in the template as given, leading blanks included: two blanks and
    // "run1_" fill 1 to 7, so the three marks stand at 8 to 10.
    EXPECT_EQ(plugin.firstqm.load(), 8);
    EXPECT_EQ(plugin.lastqm.load(), 10);
    build_frame_name(1, "zz_??????.cbf", &plugin);  // later calls do not touch the positions
    // Recording again would have given 4, the first mark of the later template.
    EXPECT_EQ(plugin.firstqm.load(), 8);
}

TEST(Version, Texts)
{
    EXPECT_EQ(version_field(), qem::fixed("Jan 19, 2025", 40));
    EXPECT_EQ(built(), "20250327");
    EXPECT_EQ(full_version(), qem::fixed("Jan 19, 2025  BUILT=20250327", 40));
}
