// Report files: banner, section rule, error and warning lines, timing, the line limit, and
// outputs written under a temporary name.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/error.hpp"
#include "toolkit/report_sink.hpp"

using namespace qem::toolkit;

TEST(ReportSink, LinesOfTheReport)
{
    qem::testing::temp_dir dir;
    const std::string path = (dir / "STEP.LP").string();
    {
        report_sink r(path);
        r.banner("RIRERA", "Jan 19, 2025  BUILT=20250327            ", "15-Dec-2026", false);
        r.section();
        r.line(std::string(140, 'x'));
        r.error("CANNOT READ X.cbf");
        r.warning("SOMETHING ODD");
        r.timing(1.25, 12.34);
    }
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), " ***** RIRERA ***** (VERSION Jan 19, 2025  BUILT=20250327)  15-Dec-2026\n"
                       "\n" + std::string(78, '*') + "\n" + std::string(132, 'x') + "\n"
                       " !!! ERROR !!! CANNOT READ X.cbf\n"
                       " !!! WARNING !!! SOMETHING ODD\n"
                       "\n"
                       " cpu time used                  1.2 sec\n"
                       " elapsed wall-clock time       12.3 sec\n");
}

TEST(ReportSink, UnwritableReportIsAnError)
{
    qem::testing::temp_dir dir;
    std::filesystem::create_directory(dir / "X.LP");
    EXPECT_THROW(report_sink((dir / "X.LP").string()), qem::fatal_error);
}

TEST(AtomicFile, FinalNameAppearsOnlyWhenComplete)
{
    qem::testing::temp_dir dir;
    const std::string path = (dir / "TABLE.cbf").string();
    dir.write("TABLE.cbf", "old");
    {
        atomic_output_file f(path);
        ASSERT_TRUE(f.ok());
        f.write("new contents");
        EXPECT_EQ(dir.read("TABLE.cbf"), "old");  // not replaced before commit
    }  // abandoned: the old file stays, no temporary is left
    EXPECT_EQ(dir.read("TABLE.cbf"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    atomic_output_file a(path), b((dir / "OTHER.cbf").string());
    a.write("A");
    b.write("B");
    atomic_output_file* both[] = {&a, &b};
    ASSERT_TRUE(commit_together(both, 2));
    EXPECT_EQ(dir.read("TABLE.cbf"), "A");
    EXPECT_EQ(dir.read("OTHER.cbf"), "B");
}
