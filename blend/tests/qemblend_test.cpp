// The run driver: thread count, blocks of input sets, and whole runs of the program.
#include "blend/qemblend.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "blend/tests/blend_fixtures.hpp"

namespace qem::blend {
namespace {

using qem::testing::built_program;
using qem::testing::run_program;
using qem::testing::temp_dir;

TEST(QemblendDriver, ThreadCount)
{
    EXPECT_EQ(run_thread_count(99, 64), 32);
    EXPECT_EQ(run_thread_count(99, 4), 4);
    EXPECT_EQ(run_thread_count(2, 8), 2);
    EXPECT_EQ(run_thread_count(99, 1), 1);
}

TEST(QemblendDriver, BlockSplit)
{
    struct split_case {
        std::int32_t sets, threads;
        std::vector<std::pair<int, int>> blocks;
    };
    const split_case cases[] = {
        {10, 4, {{1, 3}, {4, 6}, {7, 9}, {10, 10}}},
        {10, 16, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 10}}},
        {1, 4, {{1, 1}}},
        {10, 1, {{1, 10}}},
        {7, 3, {{1, 3}, {4, 6}, {7, 7}}},
    };
    for (const split_case& c : cases) {
        const std::vector<set_block> b = split_blocks(c.sets, c.threads);
        ASSERT_EQ(b.size(), c.blocks.size()) << c.sets << " " << c.threads;
        for (std::size_t k = 0; k < b.size(); ++k) {
            EXPECT_EQ(b[k].first, c.blocks[k].first);
            EXPECT_EQ(b[k].last, c.blocks[k].second);
        }
    }
    const std::vector<set_block> b = split_blocks(10, 4);
    EXPECT_EQ(b.front().scratch_name, "QBLOUT_01.tmp");
    EXPECT_EQ(b.back().scratch_name, "QBLOUT_04.tmp");
}

class QemblendRun : public ::testing::TestWithParam<const char*> {};

TEST_P(QemblendRun, ReadsTheReflectionsThenStopsBeforeTheScaling)
{
    const temp_dir dir;
    dir.write("a.hkl", testing::qem_ascii_file());
    dir.write("QEMBLEND.INP", "OUTPUT_FILE=o.hkl ! merged\n INPUT_FILE=a.hkl\n");
    const auto r = run_program(dir.path(), built_program(GetParam()));
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string lp = dir.read("QEMBLEND.LP");
    EXPECT_EQ(lp.rfind(" ***** QEMBLEND ***** (VERSION ", 0), 0u);
    EXPECT_NE(lp.find("CONTROL CARDS\n " + std::string(78, '*') + "\n\n OUTPUT_FILE=o.hkl ! merged\n  INPUT_FILE=a.hkl\n"),
              std::string::npos);
    EXPECT_NE(lp.find(" ALL DATA SETS WILL BE SCALED TO a.hkl\n"), std::string::npos);
    EXPECT_NE(lp.find(" DATA    MEAN       REFLECTIONS        INPUT FILE NAME\n SET# INTENSITY  ACCEPTED REJECTED\n"
                      "   1   100.0            1      0  a.hkl\n"),
              std::string::npos)
        << lp;
    const std::string stop = " !!! ERROR !!! THE SCALING OF THE DATA SETS IS NOT AVAILABLE IN THIS BUILD OF QEMBLEND\n";
    EXPECT_NE(lp.find(stop), std::string::npos);
    EXPECT_NE(r.output.find(stop), std::string::npos);
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(f.path().filename().string().find("QBLOUT_"), std::string::npos);
}

TEST_P(QemblendRun, ErrorsEndWithStatusOne)
{
    const std::string program = built_program(GetParam());
    {
        const temp_dir dir;
        const auto r = run_program(dir.path(), program);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("  !!! ERROR !!! CANNOT OPEN OR READ QEMBLEND.INP"), std::string::npos) << r.output;
        EXPECT_NE(dir.read("QEMBLEND.LP").find("  !!! ERROR !!! CANNOT OPEN OR READ QEMBLEND.INP"), std::string::npos);
    }
    {
        const temp_dir dir;
        dir.write("QEMBLEND.INP", "WFAC1= 0\n");
        const auto r = run_program(dir.path(), program, "-v");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output.rfind("compiled by ", 0), 0u) << r.output;
        EXPECT_NE(dir.read("QEMBLEND.LP").find(" WFAC1= 0\n  !!! ERROR !!! INCORRECT VALUE FOR WFAC1=\n"), std::string::npos);
    }
    {
        // A report that cannot be created.
        const temp_dir dir;
        std::filesystem::create_directory(dir / "QEMBLEND.LP");
        dir.write("QEMBLEND.INP", "WFAC1= 2\n");
        const auto r = run_program(dir.path(), program);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find(" !!! ERROR !!! CANNOT OPEN PRINT FILE QEMBLEND.LP"), std::string::npos) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, QemblendRun, ::testing::Values("qemblend_par", "qemblend"));

}  // namespace
}  // namespace qem::blend
