// Safe creation of output files and bounded reading of input files.
#include "toolkit/file_access.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qem::toolkit {

int create_fresh(const std::string& path)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // unlink removes a link itself, never its target; a directory of that name stays and
    // makes the exclusive create fail.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) return -1;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

namespace {

// A stdio stream on an open descriptor, which is closed when that fails.
std::FILE* as_stream(int fd, const char* mode)
{
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) ::close(fd);
    return f;
}

}  // namespace

std::FILE* open_fresh(const std::string& path, const char* mode) { return as_stream(create_fresh(path), mode); }

int open_regular(const std::string& path)
{
    // Without O_NONBLOCK the open of a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::FILE* open_regular_file(const std::string& path, const char* mode) { return as_stream(open_regular(path), mode); }

bool read_regular_file(const std::string& path, std::size_t max_bytes, std::string& data)
{
    const int fd = open_regular(path);
    if (fd < 0) return false;
    std::string buffer;
    bool ok = true;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        if (static_cast<unsigned long long>(st.st_size) > max_bytes) ok = false;
        else buffer.reserve(static_cast<std::size_t>(st.st_size));
    }
    char chunk[1 << 16];
    while (ok) {
        const ssize_t r = ::read(fd, chunk, sizeof chunk);
        if (r < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (r == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (buffer.size() + static_cast<std::size_t>(r) > max_bytes) {
            ok = false;
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(r));
    }
    ::close(fd);
    if (ok) data = std::move(buffer);
    return ok;
}

}  // namespace qem::toolkit
