// Safe creation of output files and bounded reading of input files.
#include "toolkit/file_access.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unordered_map>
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

namespace {

// What a name stands for: the file (device and inode) where one exists under it, and always
// its resolved absolute name.
struct file_identity {
    bool exists = false;
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string resolved;
};

file_identity identify(const std::string& name)
{
    file_identity id;
    struct stat st;
    // The name is followed through links: an output renamed over a link replaces the link, but
    // a link to an input means that input all the same.
    if (::stat(name.c_str(), &st) == 0) {
        id.exists = true;
        id.regular = S_ISREG(st.st_mode);
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(name, ec), ec);
    id.resolved = ec ? std::filesystem::path(name).lexically_normal().string() : p.string();
    return id;
}

std::string inode_key(const file_identity& id)
{
    return std::to_string(static_cast<unsigned long long>(id.device)) + ":" +
           std::to_string(static_cast<unsigned long long>(id.inode));
}

}  // namespace

std::optional<output_conflict> check_outputs(std::span<const std::string> outputs, std::span<const std::string> inputs)
{
    // Every name seen so far under its inode and under its resolved name, with the given name.
    std::unordered_map<std::string, const std::string*> by_inode, by_name;
    const auto remember = [&](const file_identity& id, const std::string& name) {
        if (id.exists) by_inode.emplace(inode_key(id), &name);
        by_name.emplace(id.resolved, &name);
    };
    const auto seen = [&](const file_identity& id) -> const std::string* {
        if (id.exists)
            if (auto i = by_inode.find(inode_key(id)); i != by_inode.end()) return i->second;
        if (auto i = by_name.find(id.resolved); i != by_name.end()) return i->second;
        return nullptr;
    };
    for (const std::string& in : inputs)
        if (!in.empty()) remember(identify(in), in);
    for (const std::string& out : outputs) {
        if (out.empty()) continue;
        const file_identity id = identify(out);
        if (id.exists && !id.regular) return output_conflict{output_conflict::kind::not_a_regular_file, out, {}};
        if (const std::string* other = seen(id)) return output_conflict{output_conflict::kind::same_file, out, *other};
        remember(id, out);
    }
    return std::nullopt;
}

std::string conflict_text(const output_conflict& c)
{
    if (c.what == output_conflict::kind::not_a_regular_file) return "OUTPUT FILE " + c.output + " IS NOT A REGULAR FILE";
    return "OUTPUT FILE " + c.output + " IS THE SAME FILE AS " + c.other;
}

}  // namespace qem::toolkit
