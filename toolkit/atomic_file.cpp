// Temporary-name output files with rename on completion, and files created afresh.
#include "toolkit/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolkit/fp_mode.hpp"

namespace qem::toolkit {

// Writes output under a temporary name beside the target and renames it into place once complete,
// so a reader of the final path does not meet a half-written file. The process id in the name
// keeps concurrent writers apart, and lets a later sweep parse it and ask its caller whether the
// leftover is stale.
std::string temporary_name(const std::string& path) { return path + ".part" + std::to_string(static_cast<long>(getpid())); }

atomic_output_file::atomic_output_file(std::string path) : path_(std::move(path))
{
    temp_ = temporary_name(path_);
    file_ = open_fresh(temp_, "wb");
    if (file_) std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

atomic_output_file::~atomic_output_file()
{
    if (file_) std::fclose(file_);
    // A failed commit leaves committed_ false, so the temporary is removed here.
    if (!committed_) ::unlink(temp_.c_str());
}

bool atomic_output_file::write(const void* data, std::size_t n)
{
    if (!file_ || failed_) return false;
    // A short write sticks: later writes are refused and commit will not rename.
    if (n && std::fwrite(data, 1, n, file_) != n) failed_ = true;
    return !failed_;
}

bool atomic_output_file::commit()
{
    if (!file_) return false;
    bool good = !failed_;
    // Buffered data may first fail to reach the disk here, so the result counts before the rename.
    if (std::fclose(file_) != 0) good = false;
    file_ = nullptr;
    if (!good) return false;
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) return false;
    committed_ = true;
    return true;
}

bool commit_together(atomic_output_file* const* files, std::size_t n)
{
    // Close every file first; rename only when all are complete.
    for (std::size_t i = 0; i < n; ++i) {
        auto* f = files[i];
        if (!f->ok()) return false;
        std::FILE* h = f->handle();
        // Flushing brings out write errors while no target has been replaced yet.
        if (std::fflush(h) != 0 || ferror(h)) return false;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!files[i]->commit()) return false;
    return true;
}

bool is_temporary_name(std::string_view name, std::string_view* base, long* pid)
{
    constexpr std::string_view mark = ".part";
    // The last mark counts: "a.part1.part23" gives base "a.part1" and pid 23.
    const std::size_t at = name.rfind(mark);
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = name.substr(at + mark.size());
    // Nine digits at most keep n within even a 32-bit long.
    if (digits.empty() || digits.size() > 9) return false;
    long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = 10 * n + (c - '0');
    }
    if (base) *base = name.substr(0, at);
    if (pid) *pid = n;
    return true;
}

int remove_stale_temporaries(const std::string& directory,
                             const std::function<bool(std::string_view base, long pid)>& stale)
{
    DIR* d = ::opendir(directory.c_str());
    if (!d) return 0;
    const long own = static_cast<long>(getpid());
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        std::string_view base;
        long pid = 0;
        // base points into the directory entry, so stale must not keep it beyond the call.
        if (!is_temporary_name(name, &base, &pid) || pid == own || pid < 1 || !stale(base, pid)) continue;
        // A directory of that name is nobody's temporary.
        struct stat st;
        const std::string path = directory + "/" + std::string(name);
        // lstat judges a link itself, and unlink removes the link, not its target.
        if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

void removing_on_error(const char* path, const std::function<void()>& work)
{
    try {
        const removal_on_trap on_trap(path);
        work();
    } catch (...) {
        std::remove(path);
        // The caller still receives the original exception.
        throw;
    }
}

}  // namespace qem::toolkit
