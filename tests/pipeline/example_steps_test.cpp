// Single steps of the bundled example, run once whole, again on what it left. On a full disk: each
// step in a small file system of its own (a tmpfs in a private mount namespace) that has only a
// few kilobytes left must end with exit status 1 and an error message, never by a signal, and a
// frame that cannot be unpacked must not pass for a missing frame. And a frame missing from the
// middle of the data range: the integration goes on without it and says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct full_disk_case {
    const char* step;
    int free_kb;         // what the file system has left when the step starts
    bool gzipped;        // the frames as the example holds them, else unpacked beforehand
    int jobs = 1;        // MAXIMUM_NUMBER_OF_JOBS=: above 1 the step runs in forked workers
    int processors = 4;  // MAXIMUM_NUMBER_OF_PROCESSORS=: 1 makes the workers the serial ones
    const char* message = " !!! ERROR !!! ";
};

// The files a step writes: removed from the copy of the example's results before the step runs,
// so that the space they held is not free again when the step replaces them.
std::string outputs_of(const std::string& step)
{
    if (step == "RIRERA") return "X-CORRECTIONS.cbf Y-CORRECTIONS.cbf RIRERA.LP";
    if (step == "INIT") return "BLANK.cbf GAIN.cbf BKGINIT.cbf BKGSUMS.bin INIT.LP";
    if (step == "ZUZOVIR") return "SPOT.QEM ZUZOVIR.LP SHOW_SPOT.cbf";
    if (step == "VAZADU") return "VAZADU.LP XPARM.QEM";
    if (step == "ZARUZO") return "BKGPIX.cbf ABS.cbf ZARUZO.LP";
    if (step == "REZOR") return "REZOR.LP";
    if (step == "VIVOVADOD") return "VIVOVADOD.HKL VIVOVADOD.LP SHOW_HKL.cbf";
    return "QEM_ASCII.HKL VODIDAZ.LP GXPARM.QEM DECAY.cbf MODPIX.cbf ABSORP.cbf";
}

class ExampleSteps : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        base_ = new qem::testing::temp_dir();
        const fs::path run = base_->path() / "run", plain = base_->path() / "plain";
        fs::create_directories(run);
        fs::create_directories(plain);
        for (const auto& e : fs::directory_iterator(fs::path(QEM_SOURCE_DIR) / "example"))
            fs::copy_file(e.path(), run / e.path().filename());
        std::ifstream in(run / "QEM.INP");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(run / "QEM.INP") << "JOB= ALL\n" << text;
        const qem::testing::run_result r = qem::testing::run_program(run, qem::testing::built_program("qem_par"));
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string unpack = "cd '" + plain.string() + "' && for f in '" + run.string() +
                                   "'/frame_*.cbf.gz; do gunzip -c \"$f\" > \"$(basename \"$f\" .gz)\" || exit 1; done";
        ASSERT_EQ(std::system(unpack.c_str()), 0);
    }
    static void TearDownTestSuite()
    {
        delete base_;
        base_ = nullptr;
    }

    // Runs the case in a fresh tmpfs; false when no such file system can be mounted here.
    static bool run_case(const full_disk_case& c, qem::testing::run_result& result)
    {
        const qem::testing::temp_dir scratch;
        const fs::path mount = scratch.path() / "disk", output = scratch.path() / "output", status = scratch.path() / "status";
        fs::create_directories(mount);
        const fs::path run = base_->path() / "run";
        const std::string frames = c.gzipped ? run.string() + "/frame_*.cbf.gz" : (base_->path() / "plain").string() + "/frame_*.cbf";
        const std::string bin = fs::path(qem::testing::built_program("qem_par")).parent_path().string();
        const std::string script =
            "mount -t tmpfs -o size=16m tmpfs '" + mount.string() + "' || exit 99\n"
            "cd '" + run.string() + "'\n"
            "for f in *; do case \"$f\" in frame_*|QEM.INP) ;; *) cp \"$f\" '" + mount.string() + "'/ ;; esac; done\n"
            "cd '" + mount.string() + "' && rm -f " + outputs_of(c.step) + "\n"
            "for f in " + frames + "; do ln -s \"$f\" .; done\n"
            "{ echo 'JOB= " + c.step + "'; echo 'MAXIMUM_NUMBER_OF_JOBS= " + std::to_string(c.jobs) +
            "'; echo 'MAXIMUM_NUMBER_OF_PROCESSORS= " + std::to_string(c.processors) + "'; grep -v '^JOB=' '" +
            run.string() + "/QEM.INP'; } > QEM.INP\n"
            "avail=$(df -B1 --output=avail . | tail -n 1)\n"
            "fill=$((avail - " + std::to_string(c.free_kb * 1024) + "))\n"
            "[ \"$fill\" -gt 0 ] && head -c \"$fill\" /dev/zero > FILLER 2>/dev/null\n"
            "PATH='" + bin + "':$PATH '" + bin + "/qem_par' > '" + output.string() + "' 2>&1 < /dev/null\n"
            "echo $? > '" + status.string() + "'\n";
        std::ofstream(scratch.path() / "case.sh") << script;
        const std::string command = "unshare -rm sh '" + (scratch.path() / "case.sh").string() + "' > /dev/null 2>&1";
        const int rc = std::system(command.c_str());
        if (!WIFEXITED(rc) || WEXITSTATUS(rc) == 99 || !fs::exists(status)) return false;
        std::ifstream(status) >> result.status;
        std::ifstream in(output);
        result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }

    static qem::testing::temp_dir* base_;
};

qem::testing::temp_dir* ExampleSteps::base_ = nullptr;

TEST_F(ExampleSteps, OnAFullDiskEveryStepAndWorkerEndsWithStatusOneAndItsMessage)
{
    const std::string unpack = " !!! ERROR !!! CANNOT UNPACK IMAGE frame_000";
    // Less room than one unpacked frame takes (264 KB), so that the first unpacking is what
    // finds the disk full, however the threads of the step share their work out: with room for
    // one frame, another scratch file of the step may come first.
    constexpr int no_frame = 200;
    const std::vector<full_disk_case> cases = {
        {"RIRERA", 0, false},
        {"RIRERA", 8, false},
        {"INIT", 8, false},
        {"INIT", 100, false},
        {"INIT", no_frame, true, 1, 4, unpack.c_str()},
        {"ZUZOVIR", 40, false},
        {"ZUZOVIR", 300, false},
        {"ZUZOVIR", no_frame, true, 1, 4, unpack.c_str()},
        {"ZUZOVIR", 40, false, 3, 4},   // qemseek_par workers
        {"ZUZOVIR", 300, false, 3, 4},
        {"ZUZOVIR", 100, false, 2, 1},  // qemseek workers
        {"VAZADU", 8, false},
        {"VAZADU", 100, false},
        {"ZARUZO", 100, false},
        {"ZARUZO", 300, false},
        {"REZOR", 0, false},
        {"REZOR", 4, false},
        {"VIVOVADOD", 40, false},
        {"VIVOVADOD", 300, false, 1, 4, " !!! ERROR !!! CANNOT WRITE "},
        {"VIVOVADOD", 1000, false},
        {"VIVOVADOD", no_frame, true, 1, 4, unpack.c_str()},
        {"VIVOVADOD", 300, false, 3, 4},  // qemband_par workers
        {"VIVOVADOD", 300, false, 2, 1},  // qemband workers
        {"VODIDAZ", 100, false},
        {"VODIDAZ", 300, false},
    };
    for (const full_disk_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.step << " with " << c.free_kb << " KB free, "
                                          << (c.gzipped ? "gzipped" : "unpacked") << " frames, " << c.jobs
                                          << " jobs of " << c.processors << " processors");
        qem::testing::run_result r;
        if (!run_case(c, r)) GTEST_SKIP() << "no tmpfs can be mounted in a private mount namespace here";
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("terminate called"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Data image does not exist"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("\"STRONGHKL\""), std::string::npos) << r.output;
    }
}

// The frame's lines become a warning, given once on standard output and in VIVOVADOD.LP
// whichever task read the frame; the summary counts the frame, but not one that
// EXCLUDE_DATA_RANGE= leaves out.
TEST_F(ExampleSteps, AFrameMissingFromTheMiddleIsAWarningCountedInTheSummary)
{
    struct missing_case {
        int frame;
        bool excluded;
        const char* jobs;  // extra input lines
    };
    const std::vector<missing_case> cases = {
        {11, false, ""},
        {11, true, ""},
        {25, false, "MAXIMUM_NUMBER_OF_JOBS= 3\n"},  // read by the last of three forked tasks
    };
    const std::string count_line = " !!! WARNING !!! IMAGES OF DATA_RANGE= THAT COULD NOT BE READ:     1\n";
    for (const missing_case& c : cases) {
        const std::string frame = "frame_000" + std::to_string(c.frame) + ".cbf";
        SCOPED_TRACE(frame + (c.excluded ? " excluded" : " missing") + " " + c.jobs);
        const qem::testing::temp_dir dir;
        for (const auto& e : fs::directory_iterator(base_->path() / "run"))
            if (e.path().filename() != frame + ".gz") fs::copy_file(e.path(), dir / e.path().filename().string());
        std::ifstream in(dir / "QEM.INP");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        const std::string range = std::to_string(c.frame) + " " + std::to_string(c.frame);
        text.replace(0, text.find('\n') + 1,
                     "JOB= VIVOVADOD\n" + (c.excluded ? "EXCLUDE_DATA_RANGE= " + range + "\n" : "") + c.jobs);
        std::ofstream(dir / "QEM.INP") << text;
        const qem::testing::run_result r = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_par"));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find(" !!! ERROR !!! "), std::string::npos) << r.output;
        const std::string warning = " !!! WARNING !!! CANNOT READ IMAGE " + frame +
                                    "\n               I/O-FLAG  =   -1\n               DOES FILE EXIST AND HAS \"READ\" "
                                    "ACCESS ?\n";
        const std::string lp = dir.read("VIVOVADOD.LP");
        for (const std::string* text : {&r.output, &lp}) {
            const std::size_t first = text->find(warning);
            EXPECT_EQ(first != std::string::npos, !c.excluded) << *text;
            if (first != std::string::npos) {
                EXPECT_EQ(text->find(warning, first + 1), std::string::npos) << *text;
            }
            EXPECT_EQ(text->find(" !!! WARNING !!! CANNOT READ IMAGE"), first) << *text;  // no other frame named
            EXPECT_EQ(text->find(count_line) != std::string::npos, !c.excluded)
                << text->substr(text->size() > 3000 ? text->size() - 3000 : 0);
        }
        if (*c.jobs) {
            EXPECT_NE(lp.find(" number of forked VIVOVADOD tasks   3"), std::string::npos) << lp;
        }
    }
}

}  // namespace
