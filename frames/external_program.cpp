// posix_spawn of the outside programs; the parent opens the redirections close-on-exec, so a
// program started by another thread at the same time inherits none of them.
#include "frames/external_program.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "toolkit/file_access.hpp"

extern char** environ;

namespace qem::frames {

namespace {

// A descriptor above the standard three, so that dup2 onto 0 or 1 always takes place.
int above_standard(int fd)
{
    if (fd >= 0 && fd <= 2) {
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = high;
    }
    return fd;
}

class fd_holder {
public:
    ~fd_holder()
    {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
};

}  // namespace

std::string find_program(std::string_view program)
{
    if (program.empty() || program.find('/') != std::string_view::npos) return {};
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += program;
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

namespace {

// Copies what the program writes on the pipe `from` into `to`; on a failed write the rest is read
// and dropped, so that the program ends as it would have. Returns the errno of the failed write,
// 0 when all was written.
int copy_output(int from, int to)
{
    static constexpr std::size_t chunk = 1 << 16;
    std::vector<char> buffer(chunk);
    int failure = 0;
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t done = 0; failure == 0 && done < n;) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) failure = w < 0 ? errno : ENOSPC;
            else done += w;
        }
    }
    return failure;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, const std::string& input, const std::string& output,
                int* output_error)
{
    if (output_error) *output_error = 0;
    if (argv.empty() || argv[0].empty()) return program_not_started;
    fd_holder in, out, pipe_read, pipe_write;
    if (!input.empty() && (in.fd = above_standard(::open(input.c_str(), O_RDONLY | O_CLOEXEC))) < 0) return -1;
    // The output is a scratch file: created afresh, so that it never writes through a link. The
    // program writes into a pipe and this process into the file, so that a write that fails (a
    // full disk) is known here.
    if (!output.empty()) {
        if ((out.fd = toolkit::create_fresh(output)) < 0) return -1;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
        pipe_read.fd = ends[0];
        pipe_write.fd = above_standard(ends[1]);
        if (pipe_write.fd < 0) return -1;
    }

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    bool ok = true;
    if (in.fd >= 0) ok = ok && posix_spawn_file_actions_adddup2(&actions, in.fd, 0) == 0;
    if (pipe_write.fd >= 0) ok = ok && posix_spawn_file_actions_adddup2(&actions, pipe_write.fd, 1) == 0;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const bool spawned = ok && posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!ok) return -1;
    if (!spawned) return program_not_started;

    if (pipe_write.fd >= 0) {
        ::close(pipe_write.fd);
        pipe_write.fd = -1;
        int failure = copy_output(pipe_read.fd, out.fd);
        if (::close(out.fd) != 0 && failure == 0) failure = errno;
        out.fd = -1;
        if (output_error) *output_error = failure;
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace qem::frames
