// The working directory of one run of qem_par: held to the run alone, checked for writing, and
// cleared of what killed runs and users left that would disturb this run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "toolkit/file_access.hpp"

namespace qem::control {

// The lock file that a run holds for its whole life.
inline constexpr std::string_view run_lock_name = ".qem.lock";

// An exclusive lock on the working directory's lock file (flock), released by the kernel
// when the process ends, however it ends. Worker processes started by the run do not inherit
// it and do not take it.
class run_directory_lock {
public:
    enum class outcome { held, busy, unwritable, no_descriptor };

    run_directory_lock() = default;
    ~run_directory_lock();
    run_directory_lock(const run_directory_lock&) = delete;
    run_directory_lock& operator=(const run_directory_lock&) = delete;

    // Takes the lock of the current directory without waiting; nothing else is created or
    // changed. `busy`: another run holds it; `unwritable`: there is no lock file and none can
    // be made (or a link, a FIFO or a directory stands under its name); `no_descriptor`: the
    // process may open no more files.
    outcome acquire();

private:
    int fd_ = -1;
};

// True when a file can be created in the current directory: a file of a name no other process
// uses is created exclusively and removed at once. No existing file is opened.
bool directory_writable();

// Removes a "stop" file left by an earlier run (a link of that name is removed, never its
// target); false when something other than a file stands under the name and cannot be removed.
bool remove_leftover_stop();

// The first of the run's outputs that cannot be written where it is named: something other
// than a regular file stands there, or it is QEM.INP under another name.
std::optional<toolkit::output_conflict> check_run_outputs();

// True for the final names of the files that a run writes under a temporary name first.
bool is_run_output(std::string_view name);

// Removes the temporaries "<name>.part<pid>" of the run's outputs whose writing process no
// longer exists; only for a run that holds the directory lock. Returns the number removed.
int remove_stale_temporaries();

// The current directory, for messages.
std::string current_directory();

}  // namespace qem::control
