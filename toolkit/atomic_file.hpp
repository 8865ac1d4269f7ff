// Output files written under a temporary name and renamed when complete, so that a failed run
// never leaves a half-written file under the final name.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "toolkit/file_access.hpp"

namespace qem::toolkit {

// The temporary name under which `path` is written by this process: "<path>.part<pid>".
std::string temporary_name(const std::string& path);

class atomic_output_file {
public:
    // Opens "<path>.part<pid>" for writing (binary); ok() tells whether that worked.
    explicit atomic_output_file(std::string path);
    ~atomic_output_file();  // removes the temporary file unless commit() succeeded
    atomic_output_file(const atomic_output_file&) = delete;
    atomic_output_file& operator=(const atomic_output_file&) = delete;

    bool ok() const { return file_ != nullptr && !failed_; }
    std::FILE* handle() { return file_; }
    bool write(const void* data, std::size_t n);
    bool write(std::string_view s) { return write(s.data(), s.size()); }
    // Closes the file and renames it to the final name; false (and nothing renamed) on any
    // earlier write error or when close or rename fails.
    bool commit();
    const std::string& path() const { return path_; }
    const std::string& temp_path() const { return temp_; }

private:
    std::string path_, temp_;
    std::FILE* file_ = nullptr;
    bool failed_ = false;
    bool committed_ = false;
};

// Renames several completed temporary files only when all of them exist; used where tables
// belong together (a new X table must never stand beside an old Y table).
bool commit_together(atomic_output_file* const* files, std::size_t n);

// True when `name` is "<base>.part<pid>", a temporary name of this kind; `base` and `pid`
// receive its parts.
bool is_temporary_name(std::string_view name, std::string_view* base = nullptr, long* pid = nullptr);

// Removes from `directory` the plain files and links "<base>.part<pid>" of other processes for
// which `stale(base, pid)` holds: temporaries that killed processes left behind. Only a process
// that holds the directory to itself may call this. Returns the number removed.
int remove_stale_temporaries(const std::string& directory,
                             const std::function<bool(std::string_view base, long pid)>& stale);

// Runs `work`; when it ends with an exception, the file `path` (the output of an earlier run,
// which a later step would take for this run's) is removed and the exception goes on; so it is
// when a floating-point trap ends the program meanwhile. Nothing is removed before, so a killed
// run keeps the file of the last complete one.
void removing_on_error(const char* path, const std::function<void()>& work);

}  // namespace qem::toolkit
