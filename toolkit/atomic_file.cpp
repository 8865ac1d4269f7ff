// Temporary-name output files with rename on completion.
#include "toolkit/atomic_file.hpp"

#include <cstdio>
#include <unistd.h>

namespace qem::toolkit {

std::string temporary_name(const std::string& path) { return path + ".part" + std::to_string(static_cast<long>(getpid())); }

atomic_output_file::atomic_output_file(std::string path) : path_(std::move(path))
{
    temp_ = temporary_name(path_);
    file_ = std::fopen(temp_.c_str(), "wb");
    if (file_) std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

atomic_output_file::~atomic_output_file()
{
    if (file_) std::fclose(file_);
    if (!committed_) std::remove(temp_.c_str());
}

bool atomic_output_file::write(const void* data, std::size_t n)
{
    if (!file_ || failed_) return false;
    if (n && std::fwrite(data, 1, n, file_) != n) failed_ = true;
    return !failed_;
}

bool atomic_output_file::commit()
{
    if (!file_) return false;
    bool good = !failed_;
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
        if (std::fflush(h) != 0 || ferror(h)) return false;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!files[i]->commit()) return false;
    return true;
}

}  // namespace qem::toolkit
