// Realistic input files read into the set and compared field by field with golden dumps.
// QEM_UPDATE_GOLDEN=1 rewrites the golden files (review the difference before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "control/parser.hpp"
#include "control/tests/dump_set.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

using namespace qem::control;

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

class GoldenInput : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenInput, MatchesTheGoldenDump)
{
    const std::string base = std::string(QEM_TEST_DATA) + "/" + GetParam();
    job_parameter_set set;
    set.capacity = {8, 8, 8, 8, 8, 8, 8, 8};
    qem::frames::data_plugin plugin;
    read_keywords(base + ".INP", set, plugin);
    const std::string got = qem::control::testing::dump(set, plugin);
    if (std::getenv("QEM_UPDATE_GOLDEN")) std::ofstream(base + ".dump", std::ios::binary) << got;
    EXPECT_EQ(got, read_file(base + ".dump"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, GoldenInput, ::testing::Values("pixel_array", "multi_segment", "image_plate"));

TEST(ClusterNodes, OnlyHostNamesAreAccepted)
{
    for (const char* bad : {"n1;reboot", "-oProxyCommand=x", "$(id)", "a`b`", "x|y", "'q'"}) {
        qem::testing::temp_dir dir;
        dir.write("QEM.INP", std::string("CLUSTER_NODES= good1 ") + bad + "\n");
        job_parameter_set set;
        set.capacity = {1, 1, 1, 1, 1, 1, 1, 1};
        qem::frames::data_plugin plugin;
        try {
            read_keywords((dir / "QEM.INP").string(), set, plugin);
            // A word with "=" ends the list instead; then the "=" of that word is unconsumed.
            FAIL() << bad;
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.lines().back(), " !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE") << bad;
        }
    }
}
