// Forked jobs as job steps of a Slurm allocation, on a Slurm of one node started by the test
// itself (slurmctld and slurmd on this machine, munge for their authentication). Where that
// cannot be started (no Slurm installed, not root) the test is skipped and says why.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

int shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Asks the daemon to stop; its process id, or 0 when there is none.
pid_t stop_daemon(const fs::path& pid_file)
{
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (in >> pid && pid > 1 && ::kill(pid, SIGTERM) == 0) return pid;
    return 0;
}

// Waits up to `limit` for `done`, looking every 100 ms; whether it came.
template <class Condition>
bool wait_for(Condition done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// slurmctld and slurmd on free ports with their state, spool and logs under `dir`.
class local_slurm {
public:
    explicit local_slurm(const fs::path& dir) : dir_(dir), conf_(dir / "slurm.conf") {}
    ~local_slurm()
    {
        if (!started_) return;
        shell(env() + " scancel --quiet --full --user=root >/dev/null 2>&1");
        // The daemons are gone before their directory is removed.
        for (const char* d : {"slurmd.pid", "slurmctld.pid", "munged.pid"})
            if (const pid_t pid = stop_daemon(dir_ / d))
                wait_for([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(60));
    }
    local_slurm(const local_slurm&) = delete;
    local_slurm& operator=(const local_slurm&) = delete;

    // The prefix that points the Slurm commands at this configuration.
    std::string env() const { return "SLURM_CONF='" + conf_.string() + "'"; }

    // Empty when the daemons run and the node takes work; otherwise why not.
    std::string start()
    {
        if (::geteuid() != 0) return "starting slurmd needs root";
        for (const char* p : {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/sbin/munged"})
            if (::access(p, X_OK) != 0) return std::string(p) + " is not installed (Debian: slurm-wlm, munge)";
        if (shell("command -v srun salloc scancel sinfo munge unmunge >/dev/null") != 0) return "the Slurm commands are not on PATH";
        // A munged of its own on its own socket: the machine's munged, and those of other runs
        // of this test that start and stop theirs meanwhile, play no part.
        const std::string socket = (dir_ / "munge.socket").string();
        if (shell("/usr/sbin/munged --force --socket='" + socket + "' --pid-file='" + (dir_ / "munged.pid").string() +
                  "' --log-file='" + (dir_ / "munged.log").string() + "' --seed-file='" + (dir_ / "munged.seed").string() +
                  "' >/dev/null 2>&1") != 0)
            return "munged does not start";
        if (shell("munge -S '" + socket + "' -n | unmunge -S '" + socket + "' >/dev/null 2>&1") != 0)
            return "munge does not authenticate";
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        const int port = 20000 + static_cast<int>(::getpid() % 4000) * 2;
        const long cpus = std::max(3L, ::sysconf(_SC_NPROCESSORS_ONLN));
        fs::create_directories(dir_ / "state");
        fs::create_directories(dir_ / "spool");
        std::ofstream(conf_) << "ClusterName=qemtest\nSlurmctldHost=" << host << "(127.0.0.1)\n"
                             << "SlurmUser=root\nSlurmdUser=root\nAuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket="
                             << (dir_ / "munge.socket").string() << "\n"
                             << "StateSaveLocation=" << (dir_ / "state").string() << "\nSlurmdSpoolDir="
                             << (dir_ / "spool").string() << "\nSlurmctldPidFile=" << (dir_ / "slurmctld.pid").string()
                             << "\nSlurmdPidFile=" << (dir_ / "slurmd.pid").string() << "\nSlurmctldLogFile="
                             << (dir_ / "slurmctld.log").string() << "\nSlurmdLogFile=" << (dir_ / "slurmd.log").string()
                             << "\nSlurmctldPort=" << port << "\nSlurmdPort=" << port + 1
                             << "\nProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nSelectType=select/cons_tres\n"
                             << "SelectTypeParameters=CR_CPU\nReturnToService=2\nMpiDefault=none\n"
                             << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
                             << "NodeName=" << host << " NodeAddr=127.0.0.1 CPUs=" << cpus << " State=UNKNOWN\n"
                             << "PartitionName=qem Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n";
        started_ = true;
        if (shell(env() + " /usr/sbin/slurmctld -c") != 0) return "slurmctld does not start: " + read_text(dir_ / "slurmctld.log");
        if (shell(env() + " /usr/sbin/slurmd -c") != 0) return "slurmd does not start: " + read_text(dir_ / "slurmd.log");
        // A loaded machine may take long to bring the node up.
        if (wait_for([this] { return shell(env() + " sinfo -h -o %t 2>/dev/null | grep -q idle") == 0; },
                     std::chrono::seconds(180)))
            return "";
        return "the node did not come up: " + read_text(dir_ / "slurmd.log");
    }

private:
    fs::path dir_, conf_;
    bool started_ = false;
};

// qem_par and forkqem beside stand-in workers that note the job step they run in, then run the
// real worker. Task QEM_TEST_CANCEL_TASK cancels its own step instead and never runs the worker:
// it fails however late the cancellation takes effect.
void install_programs(const qem::testing::temp_dir& bin)
{
    for (const char* p : {"qem_par", "forkqem"}) fs::copy_file(qem::testing::built_program(p), bin / p);
    for (const std::string w : {"qemseek", "qemseek_par", "qemband", "qemband_par"}) {
        const std::string kind = w.substr(0, 7);  // the threaded and serial builds note alike
        bin.write(w, "#!/bin/sh\nread n\necho \"${SLURM_STEP_ID:-none}\" > \"step_" + kind + "_$n.txt\"\n" +
                         "if [ \"$n\" = \"${QEM_TEST_CANCEL_TASK:-0}\" ]; then scancel \"$SLURM_JOB_ID.$SLURM_STEP_ID\"; " +
                         "sleep 60; exit 1; fi\necho \"$n\" | exec '" + qem::testing::built_program(w) + "'\n");
        chmod((bin / w).c_str(), 0755);
    }
}

void prepare(const qem::testing::temp_dir& dir, const std::string& job_lines)
{
    const fs::path example = fs::path(QEM_SOURCE_DIR) / "example";
    for (const auto& e : fs::directory_iterator(example))
        if (e.path().extension() == ".gz") fs::copy_file(e.path(), dir / e.path().filename().string());
    dir.write("QEM.INP", job_lines + "\n" + read_text(example / "QEM.INP"));
}

// The data records of an integrated reflection file: indices, intensity, calculated position.
struct integrated {
    int h, k, l;
    double iobs, sigma, x, y, z;
};
std::vector<integrated> read_integrated(const std::string& text)
{
    std::istringstream in(text);
    std::vector<integrated> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '!') continue;
        std::istringstream v(line);
        integrated r{};
        if (v >> r.h >> r.k >> r.l >> r.iobs >> r.sigma >> r.x >> r.y >> r.z) out.push_back(r);
    }
    return out;
}

}  // namespace

TEST(SlurmJobSteps, ForkedStepsRunAsJobStepsAndACancelledStepFailsTheStep)
{
    const qem::testing::temp_dir state, bin, one, three, labelled, cancelled;
    local_slurm slurm(state.path());
    const std::string why = slurm.start();
    if (!why.empty()) GTEST_SKIP() << "no local Slurm: " << why;
    install_programs(bin);
    const std::string qem_par = (bin / "qem_par").string();

    const std::string steps =
        "JOB= RIRERA INIT ZUZOVIR VAZADU ZARUZO VIVOVADOD\nMAXIMUM_NUMBER_OF_PROCESSORS= 1\nREFINE(VIVOVADOD)=\n";
    prepare(one, steps + "MAXIMUM_NUMBER_OF_JOBS= 1");
    prepare(three, steps + "MAXIMUM_NUMBER_OF_JOBS= 3");
    ASSERT_EQ(shell("cd '" + one.path().string() + "' && QEM_FORK_MODE=local '" + qem_par + "' > run.log 2>&1"), 0)
        << one.read("run.log");
    const std::string allocation = slurm.env() + " salloc --quiet -n3 /bin/sh -c ";
    ASSERT_EQ(shell(allocation + "\"cd '" + three.path().string() + "' && '" + qem_par + "' > run.log 2>&1\""), 0)
        << three.read("run.log");
    const std::string log = three.read("run.log");
    EXPECT_NE(log.find(" number of forked ZUZOVIR tasks   3"), std::string::npos) << log;
    // Every task ran as a job step of the allocation.
    for (const char* w : {"qemseek", "qemband"})
        for (int n = 1; n <= 3; ++n) {
            const fs::path step = three / ("step_" + std::string(w) + "_" + std::to_string(n) + ".txt");
            ASSERT_TRUE(fs::exists(step)) << step;
            const std::string id = read_text(step);
            EXPECT_NE(id, "none\n") << step;
            EXPECT_FALSE(id.empty()) << step;
        }
    EXPECT_GT(one.read("SPOT.QEM").size(), 1000u);
    EXPECT_EQ(three.read("SPOT.QEM"), one.read("SPOT.QEM"));
    // Without refinement of the geometry per job the jobs integrate as one job does, but for the
    // order of the sums.
    const std::vector<integrated> a = read_integrated(one.read("VIVOVADOD.HKL")),
                                  b = read_integrated(three.read("VIVOVADOD.HKL"));
    ASSERT_GT(a.size(), 1000u);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::make_tuple(a[i].h, a[i].k, a[i].l), std::make_tuple(b[i].h, b[i].k, b[i].l)) << i;
        EXPECT_NEAR(a[i].iobs, b[i].iobs, 1e-3 * std::fabs(a[i].iobs) + 1e-3) << i;
        EXPECT_EQ(a[i].x, b[i].x) << i;
        EXPECT_EQ(a[i].z, b[i].z) << i;
    }

    // srun with labelled output ("0: " before every line of a step) gives the same.
    prepare(labelled, steps + "MAXIMUM_NUMBER_OF_JOBS= 3");
    ASSERT_EQ(shell(allocation + "\"cd '" + labelled.path().string() + "' && SLURM_LABELIO=1 '" + qem_par +
                    "' > run.log 2>&1\""),
              0)
        << labelled.read("run.log");
    EXPECT_NE(labelled.read("run.log").find("\n0:  RESULTS FOR FORKED ZUZOVIR TASK"), std::string::npos)
        << labelled.read("run.log");
    for (const char* f : {"SPOT.QEM", "VIVOVADOD.HKL"}) EXPECT_EQ(labelled.read(f), three.read(f)) << f;

    // A step cancelled while it runs: forkqem reports the failed task and the step ends with an
    // error, before any join. On a loaded machine srun may give up waiting for the cancelled
    // step and end with status 0; the task counts as failed all the same.
    prepare(cancelled, "JOB= RIRERA INIT ZUZOVIR\nMAXIMUM_NUMBER_OF_PROCESSORS= 1\nMAXIMUM_NUMBER_OF_JOBS= 3");
    EXPECT_EQ(shell(allocation + "\"cd '" + cancelled.path().string() + "' && QEM_TEST_CANCEL_TASK=2 '" + qem_par +
                    "' > run.log 2>&1\""),
              1);
    const std::string failed = cancelled.read("run.log");
    EXPECT_TRUE(fs::exists(cancelled / "step_qemseek_2.txt")) << "task 2 never started";
    EXPECT_NE(failed.find(" forkqem: task 2 "), std::string::npos) << failed;
    EXPECT_NE(failed.find(" !!! ERROR !!! forkqem ENDED WITH STATUS    1"), std::string::npos) << failed;
    EXPECT_FALSE(fs::exists(cancelled / "SPOT.QEM"));
    for (const char* f : {"RUNNING_01.tmp", "RUNNING_02.tmp", "RUNNING_03.tmp"}) EXPECT_FALSE(fs::exists(cancelled / f)) << f;
}
