// Spot finding split into forked jobs: real worker processes started through forkqem give the
// same SPOT.QEM as one job inside qem_par, and a worker that dies makes the join fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// A working directory with the bundled example data set and the given job lines.
void prepare(const qem::testing::temp_dir& dir, const std::string& job_lines)
{
    const fs::path example = fs::path(QEM_SOURCE_DIR) / "example";
    for (const auto& e : fs::directory_iterator(example))
        if (e.path().extension() == ".gz") fs::copy_file(e.path(), dir / e.path().filename().string());
    std::ifstream in(example / "QEM.INP");
    std::stringstream s;
    s << in.rdbuf();
    dir.write("QEM.INP", job_lines + "\n" + s.str());
}

std::string run(const qem::testing::temp_dir& dir, const std::string& program, int expected_status)
{
    auto r = qem::testing::run_program(dir.path(), program);
    EXPECT_EQ(r.status, expected_status) << r.output;
    return r.output;
}

}  // namespace

TEST(ForkedSpotSearch, ThreeWorkersWriteTheSameSpotListAsOneJob)
{
    qem::testing::temp_dir one, three;
    prepare(one, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 1");
    prepare(three, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 3");
    const std::string qem_par = qem::testing::built_program("qem_par");
    run(one, qem_par, 0);
    const std::string out = run(three, qem_par, 0);
    EXPECT_NE(out.find(" number of forked ZUZOVIR tasks   3"), std::string::npos);
    const std::string spots = one.read("SPOT.QEM");
    EXPECT_GT(spots.size(), 1000u);
    EXPECT_EQ(three.read("SPOT.QEM"), spots);
    for (const char* f : {"qemseek.tmp", "LP_01.tmp", "SPOT_01.tmp", "SPOT_03.tmp"})
        EXPECT_FALSE(fs::exists(three / f)) << f;
}

TEST(ForkedSpotSearch, AWorkerThatDiesMakesTheJoinFail)
{
    // qem_par and forkqem beside a stand-in worker that kills itself as task 2 and runs the
    // real worker otherwise.
    qem::testing::temp_dir bin, work;
    for (const char* p : {"qem_par", "forkqem"}) fs::copy_file(qem::testing::built_program(p), bin / p);
    bin.write("qemseek_par", "#!/bin/sh\nread n\n[ \"$n\" = 2 ] && kill -9 $$\necho \"$n\" | exec '" +
                                 qem::testing::built_program("qemseek_par") + "'\n");
    chmod((bin / "qemseek_par").c_str(), 0755);
    bin.write("qemseek", bin.read("qemseek_par"));
    chmod((bin / "qemseek").c_str(), 0755);
    prepare(work, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 3");
    work.write("SPOT_02.tmp", "a stale result of an earlier run");
    const std::string out = run(work, (bin / "qem_par").string(), 1);
    EXPECT_NE(out.find(" !!! ERROR !!! forkqem ENDED WITH STATUS    1"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(work / "SPOT.QEM"));
}

TEST(ForkedSpotSearch, TwoRunsStartedTogetherInOneDirectory)
{
    // The second run must be refused before it touches anything; the first must give what a
    // lone run gives.
    qem::testing::temp_dir lone, shared, logs;
    prepare(lone, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 3");
    prepare(shared, "JOB= RIRERA INIT ZUZOVIR MAXIMUM_NUMBER_OF_JOBS= 3");
    const std::string qem_par = qem::testing::built_program("qem_par");
    run(lone, qem_par, 0);
    const std::string log = logs.path().string(), here = shared.path().string();
    std::string script;
    for (const char* n : {"1", "2"})
        script += "(cd '" + here + "' && '" + qem_par + "' > '" + log + "/out" + n + "' 2>&1; echo $? > '" + log + "/st" +
                  n + "') &\n";
    logs.write("both.sh", script + "wait\n");
    ASSERT_EQ(std::system(("/bin/sh '" + log + "/both.sh'").c_str()), 0);
    const std::string s1 = logs.read("st1"), s2 = logs.read("st2");
    ASSERT_TRUE((s1 == "0\n" && s2 == "1\n") || (s1 == "1\n" && s2 == "0\n")) << s1 << s2;
    const std::string refused = logs.read(s1 == "1\n" ? "out1" : "out2");
    EXPECT_NE(refused.find(" !!! ERROR !!! ANOTHER RUN OF QEM IS USING THIS DIRECTORY:"), std::string::npos) << refused;
    for (const char* f : {"SPOT.QEM", "BKGINIT.cbf", "GAIN.cbf", "X-CORRECTIONS.cbf"})
        EXPECT_EQ(shared.read(f), lone.read(f)) << f;
}
