// Lock, writability probe and clean-up of the working directory of a run.
#include "control/run_directory.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "toolkit/atomic_file.hpp"
#include "toolkit/file_access.hpp"

namespace qem::control {

// Everything here works on bare names in the current directory, so the process must already stand
// in the directory of the run. The flock on the lock file is the base: clearing temporaries relies
// on it, because only its holder may judge what earlier runs left. One table of output names
// serves both the conflict check and, joined by the pattern of the job task files, the test that
// decides which temporaries may be removed.
run_directory_lock::~run_directory_lock()
{
    if (fd_ >= 0) ::close(fd_);
}

run_directory_lock::outcome run_directory_lock::acquire()
{
    const std::string name(run_lock_name);
    // Never truncated and never written; O_NOFOLLOW refuses a planted link, O_NONBLOCK keeps a
    // planted FIFO from blocking the open.
    const int flags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(name.c_str(), O_RDWR | flags, 0644);
    // flock needs no write access, so a lock file that this user may only read can still be
    // locked.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(name.c_str(), O_RDONLY | flags, 0644);
    if (fd < 0) return errno == EMFILE || errno == ENFILE ? outcome::no_descriptor : outcome::unwritable;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return outcome::unwritable;
    }
    // The lock belongs to this one open of the file, so a second acquire while the lock is held
    // gives busy, even from the same object.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is read before close, which could overwrite it.
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? outcome::busy : outcome::unwritable;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return outcome::held;
}

bool directory_writable()
{
    const std::string probe = ".qem-probe." + std::to_string(static_cast<long>(::getpid()));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool closed = ::close(fd) == 0;
    // The unlink runs even when the close failed, so no probe file stays behind.
    return ::unlink(probe.c_str()) == 0 && closed;
}

bool remove_leftover_stop()
{
    if (::unlink("stop") == 0 || errno == ENOENT) return true;
    struct stat st;
    // If the name has vanished since the unlink failed, nothing is left to disturb the run, and
    // that counts as success.
    return ::lstat("stop", &st) != 0;
}

namespace {

constexpr std::array<std::string_view, 15> run_outputs = {
    "SPOT.QEM",      "XPARM.QEM",   "GXPARM.QEM",  "X-CORRECTIONS.cbf", "Y-CORRECTIONS.cbf",
    "BLANK.cbf",     "GAIN.cbf",    "BKGINIT.cbf", "BKGPIX.cbf",        "ABS.cbf",
    "SHOW_SPOT.cbf", "qemseek.tmp", "qemband.tmp", "VIVOVADOD.HKL",     "QEM_ASCII.HKL"};

}  // namespace

std::optional<toolkit::output_conflict> check_run_outputs()
{
    const std::vector<std::string> outputs(run_outputs.begin(), run_outputs.end());
    const std::string inputs[] = {"QEM.INP"};
    return toolkit::check_outputs(outputs, inputs);
}

bool is_run_output(std::string_view name)
{
    if (std::find(run_outputs.begin(), run_outputs.end(), name) != run_outputs.end()) return true;
    // The task files of forked jobs: SPOT_nn.tmp.
    constexpr std::string_view prefix = "SPOT_", suffix = ".tmp";
    // The length is tested first, so both substr calls stay in range: SPOT_07.tmp has 5 + 2 + 4
    // characters and passes, SPOT_7.tmp does not.
    if (name.size() != prefix.size() + 2 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    const std::string_view digits = name.substr(prefix.size(), 2);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int remove_stale_temporaries()
{
    // Signal 0 only asks whether the process exists; EPERM means that it does, under another user.
    return toolkit::remove_stale_temporaries(".", [](std::string_view base, long pid) {
        // A writer that still runs (a worker of an earlier run, say) keeps its file.
        return is_run_output(base) && !(::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    });
}

std::string current_directory()
{
    std::string buffer(4096, '\0');
    // This also covers a path that does not fit into 4096 bytes with its end mark.
    if (!::getcwd(buffer.data(), buffer.size())) return ".";
    buffer.resize(buffer.find('\0'));
    return buffer;
}

}  // namespace qem::control
