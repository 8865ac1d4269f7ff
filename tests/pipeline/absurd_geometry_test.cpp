// Geometry files with numbers that no experiment has, as hand edits leave them, on the bundled
// example: every step that reads XPARM.QEM refuses them by name with status 1, the strategy step
// ends quickly within a bounded memory whatever the cell, and long cells of real crystals pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qem::testing::built_program;
using qem::testing::temp_dir;

struct bounded_run {
    int status = -1;      // the exit status, or -1 when the program ended by a signal
    double seconds = 0;   // wall-clock time
    std::string output;   // standard output and standard error
};

// Runs `program` in `dir` in a child process whose address space and CPU time are limited, so
// that a run that would take unbounded memory or time fails here instead of loading the machine.
bounded_run run_bounded(const fs::path& dir, const std::string& program, rlim_t bytes, rlim_t cpu_seconds)
{
    const std::string log = (dir / ".output").string();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit memory{bytes, bytes}, cpu{cpu_seconds, cpu_seconds};
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::chdir(dir.c_str()) != 0 || out < 0 || ::setrlimit(RLIMIT_AS, &memory) != 0 ||
            ::setrlimit(RLIMIT_CPU, &cpu) != 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(127);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bounded_run r;
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream in(log, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    r.output = s.str();
    fs::remove(log);
    return r;
}

constexpr rlim_t memory_limit = rlim_t{2} << 30;
constexpr rlim_t cpu_limit = 120;

std::string replaced_line(const std::string& text, int index, const std::string& line)
{
    std::istringstream in(text);
    std::string out, l;
    for (int i = 0; std::getline(in, l); ++i) out += (i == index ? line : l) + "\n";
    return out;
}

// The example, indexed and with its detector tables, once for all tests.
class AbsurdGeometry : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<temp_dir>();
        for (const auto& e : fs::directory_iterator(fs::path(QEM_SOURCE_DIR) / "example"))
            fs::copy_file(e.path(), *dir_ / e.path().filename().string());
        input_ = dir_->read("QEM.INP");
        dir_->write("QEM.INP", "JOB= RIRERA INIT ZUZOVIR VAZADU ZARUZO\n" + input_);
        const auto run = qem::testing::run_program(dir_->path(), built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        xparm_ = dir_->read("XPARM.QEM");
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override
    {
        if (xparm_.empty()) GTEST_SKIP() << "the example did not index";
    }
    void TearDown() override
    {
        if (dir_) dir_->write("XPARM.QEM", xparm_);
    }

    // One step of qem_par on the given geometry file.
    static bounded_run step(const std::string& job, const std::string& xparm)
    {
        dir_->write("XPARM.QEM", xparm);
        dir_->write("QEM.INP", "JOB= " + job + "\nMAXIMUM_NUMBER_OF_JOBS= 2\n" + input_);
        return run_bounded(dir_->path(), built_program("qem_par"), memory_limit, cpu_limit);
    }

    static std::unique_ptr<temp_dir> dir_;
    static std::string input_, xparm_;
};

std::unique_ptr<temp_dir> AbsurdGeometry::dir_;
std::string AbsurdGeometry::input_;
std::string AbsurdGeometry::xparm_;

// Each step that reads the geometry, VIVOVADOD's forked workers among them, refuses the file
// and names the value; a zero wavelength is refused by each step's own test.
TEST_F(AbsurdGeometry, EveryStepRefusesTheFileByName)
{
    const struct {
        const char* what;
        int line;
        const char* text;
        std::string message;  // empty: any error, status 1
    } cases[] = {
        {"a cell axis of no crystal", 4, "2147483647 29.622080 23.837416",
         " !!! ERROR !!! ILLEGAL VALUE IN XPARM.QEM: UNIT_CELL_A-AXIS= LENGTH 2147483648 (ABOVE 10000)"},
        {"a wavelength that is no number", 2, "nan -0.000006 -0.000004 1.0",
         " !!! ERROR !!! ILLEGAL VALUE IN XPARM.QEM: X-RAY_WAVELENGTH= nan (NOT FINITE)"},
        {"an infinite distance", 8, "259.3 253.8 inf",
         " !!! ERROR !!! ILLEGAL VALUE IN XPARM.QEM: DETECTOR_DISTANCE= inf (NOT FINITE)"},
        {"pixel sizes in micrometres", 7, "1 512 512 172 172",
         " !!! ERROR !!! ILLEGAL VALUE IN XPARM.QEM: QX= 172 (OUTSIDE 0.0001...100)"},
        {"no wavelength", 2, "0 -0.000006 -0.000004 1.0", ""},
    };
    for (const auto& c : cases)
        for (const char* job : {"ZARUZO", "REZOR", "VIVOVADOD"}) {
            const bounded_run r = step(job, replaced_line(xparm_, c.line, c.text));
            EXPECT_EQ(r.status, 1) << c.what << ", " << job << ":\n" << r.output;
            EXPECT_NE(r.output.find(c.message.empty() ? " !!! ERROR !!! " : c.message + "\n"), std::string::npos)
                << c.what << ", " << job << ":\n" << r.output;
        }
}

// Whatever the cell, the strategy step ends within seconds and a bounded memory: a cell axis
// of no crystal is refused by the reader, a cell that the reader takes but whose simulation
// no computer could run by the bound of the simulation.
TEST_F(AbsurdGeometry, StrategyStepEndsQuicklyOnAnyCell)
{
    const struct {
        const char* what;
        std::string xparm;
        std::string message;
    } cases[] = {
        {"a cell axis of 2147483647 Angstrom", replaced_line(xparm_, 4, "2147483647 29.622080 23.837416"),
         " !!! ERROR !!! ILLEGAL VALUE IN XPARM.QEM: UNIT_CELL_A-AXIS= LENGTH 2147483648 (ABOVE 10000)"},
        {"three axes of 9000 Angstrom",
         replaced_line(replaced_line(replaced_line(replaced_line(xparm_, 3, "1 9000 9000 9000 90 90 90"), 4, "9000 0 0"),
                                     5, "0 9000 0"),
                       6, "0 0 9000"),
         " !!! ERROR !!! TOO MANY REFLECTIONS TO SIMULATE: MORE THAN 869565217 FOR 114 SCENARIOS"},
    };
    for (const auto& c : cases) {
        const bounded_run r = step("REZOR", c.xparm);
        EXPECT_EQ(r.status, 1) << c.what << ":\n" << r.output;
        EXPECT_NE(r.output.find(c.message + "\n"), std::string::npos) << c.what << ":\n" << r.output;
        EXPECT_LT(r.seconds, 10.0) << c.what;
    }
}

// The a axis of the example stretched to 1500 Angstrom, as long as those of virus crystals: the
// background and strategy steps take it, and the strategy counts the reflections it has.
TEST_F(AbsurdGeometry, LongCellOfARealCrystalPasses)
{
    // The a axis keeps its direction; the cell constants follow it.
    std::istringstream in(replaced_line(xparm_, 3, "1 1500 51.803 63.9158 89.994 89.972 89.996"));
    std::string text, line;
    for (int i = 0; std::getline(in, line); ++i) {
        if (i == 4) {
            std::istringstream v(line);
            double a[3];
            v >> a[0] >> a[1] >> a[2];
            const double scale = 1500 / std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
            line = std::to_string(a[0] * scale) + " " + std::to_string(a[1] * scale) + " " + std::to_string(a[2] * scale);
        }
        text += line + "\n";
    }
    for (const char* job : {"ZARUZO", "REZOR"}) {
        const bounded_run r = step(job, text);
        EXPECT_EQ(r.status, 0) << job << ":\n" << r.output;
    }
    const std::string lp = dir_->read("REZOR.LP");
    EXPECT_NE(lp.find("\n UNIT_CELL_CONSTANTS=  1500.00    51.80    63.92"), std::string::npos) << lp;
    const std::size_t table = lp.find(" RESOLUTION       NUMBER OF UNIQUE POSSIBLE REFLECTIONS\n");
    ASSERT_NE(table, std::string::npos);
    std::istringstream shell(lp.substr(table + 57));
    double d = 0;
    long long possible = 0;
    shell >> d >> possible;
    // P1 with Friedel's law: the lattice points of a half sphere, 2.1 V / d^3.
    const double expected = 2.0 * 3.14159265 / 3 * 1500.0 * 51.803 * 63.9158 / (d * d * d);
    EXPECT_NEAR(static_cast<double>(possible), expected, 0.01 * expected) << d;
}

}  // namespace
