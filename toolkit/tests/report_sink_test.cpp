// Report files: banner, section rule, error and warning lines, timing, the line limit, and
// outputs written under a temporary name.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/file_size_limit.hpp"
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

// A report that the disk cannot take ends the run with status 1, whether the writes fail while
// it runs or only at its final flush and close; the message goes to standard output.
TEST(ReportSink, AReportThatCannotBeWrittenIsAFatalError)
{
    qem::testing::temp_dir dir;
    const std::string path = (dir / "STEP.LP").string();
    struct full_disk_case {
        const char* what;
        int lines;  // of 100 characters; the report buffers 64 KB
    } cases[] = {{"while it runs", 2000}, {"at its close", 100}};
    for (const full_disk_case& c : cases) {
        SCOPED_TRACE(c.what);
        bool failed = false;
        ::testing::internal::CaptureStdout();
        {
            const qem::testing::file_size_limit full(4096);
            try {
                report_sink r(path);
                for (int i = 0; i < c.lines; ++i) r.line(std::string(100, 'x'));
                r.close();
            } catch (const qem::fatal_error& e) {
                failed = true;
                EXPECT_EQ(e.exit_code(), 1);
                EXPECT_TRUE(e.reported());
            }
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(failed);
        EXPECT_NE(out.find(" !!! ERROR !!! CANNOT WRITE " + path + "\n"), std::string::npos) << out;
    }
    // Within the limit the same report closes normally.
    const qem::testing::file_size_limit roomy(1 << 20);
    report_sink r(path);
    for (int i = 0; i < 100; ++i) r.line(std::string(100, 'x'));
    EXPECT_NO_THROW(r.close());
}
