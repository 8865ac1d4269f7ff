// What /proc tells of another process, for the tests of processes that must end.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>

namespace qem::testing {

// The state letter and the parent of process `pid`; false when it has no entry any more.
inline bool process_state(pid_t pid, char& state, pid_t& parent)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    return static_cast<bool>(rest >> state >> parent);
}

// A zombie has ended; only its parent has yet to collect it.
inline bool process_gone(pid_t pid)
{
    char state = 0;
    pid_t parent = 0;
    return !process_state(pid, state, parent) || state == 'Z';
}

// The parent of a process that runs; 0 when it has ended.
inline pid_t parent_of(pid_t pid)
{
    char state = 0;
    pid_t parent = 0;
    return process_state(pid, state, parent) && state != 'Z' ? parent : 0;
}

}  // namespace qem::testing
