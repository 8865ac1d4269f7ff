// Frame file lookup: the "stop" file, the compression suffixes, the one-second waits, and the
// outside programs that expand or convert a frame into the caller's scratch file.
#include "frames/frame_lookup.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "frames/external_program.hpp"
#include "frames/frame_image.hpp"
#include "toolkit/error.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

namespace {

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// One frame of an HDF5 data set: a prefix, the six digits of the frame number and ".h5".
// Any other name ending in ".h5" is an ordinary file name, of no format the readers know.
bool is_hdf5_frame_name(std::string_view s)
{
    if (s.size() < 9 || !ends_with(s, ".h5")) return false;
    for (char c : s.substr(s.size() - 9, 6))
        if (c < '0' || c > '9') return false;
    return true;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A frame is a regular file (a link to one counts): a FIFO or a device under a frame's name
// would block the reader or never end.
bool frame_file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A relative name that begins with "-" is handed over as "./-...", so that it cannot be taken
// for an option.
std::string as_argument(const std::string& path)
{
    return (!path.empty() && path.front() == '-') ? "./" + path : path;
}

bool same_file(const std::string& a, const std::string& b)
{
    if (a == b) return true;
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Removes the scratch file so that a failed expansion can never leave an earlier frame there.
bool clear_scratch(const std::string& scratch)
{
    if (::unlink(scratch.c_str()) == 0 || errno == ENOENT) return true;
    struct stat st;
    return ::lstat(scratch.c_str(), &st) != 0;
}

// Without its decompressor a frame that is there cannot be read; the caller would only see an
// unreadable (or missing) frame, so the program is named here.
void cannot_start(std::string_view program, std::string_view why, const std::string& frame)
{
    toolkit::report_sink console;
    console.warning("CANNOT START " + std::string(program) + std::string(why) + " TO READ " + frame);
}

// Why a file could not be written, as the end of the error line.
std::string write_failure_cause(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return " - NO SPACE LEFT ON DEVICE";
    case EFBIG:
        return " - FILE SIZE LIMIT EXCEEDED";
    default:
        return " - WRITE ERROR";
    }
}

// Runs `program` with `args` (stdin from `input` when not empty, stdout to the scratch file
// when `to_stdout`) for the frame file `frame`; true when it ran, ended with an accepted exit
// status and left the scratch file behind.
bool expand_into(const std::string& scratch, std::string_view program, std::vector<std::string> args,
                 const std::string& frame, const std::string& input, bool to_stdout, int warning_status)
{
    if (!clear_scratch(scratch)) return false;
    std::string full = find_program(program);
    if (full.empty()) {
        cannot_start(program, " (NOT FOUND ON PATH)", frame);
        return false;
    }
    args.insert(args.begin(), full);
    int write_error = 0;
    const int rc = run_program(args, input, to_stdout ? scratch : std::string(), &write_error);
    if (rc == program_not_started) cannot_start(full, "", frame);
    if (write_error != 0) {
        // The frame is there but cannot be unpacked: a full disk is no missing frame.
        ::unlink(scratch.c_str());
        throw fatal_error({" !!! ERROR !!! CANNOT UNPACK IMAGE " + frame,
                           "               CANNOT WRITE " + scratch + write_failure_cause(write_error)});
    }
    struct stat st;
    if ((rc != 0 && rc != warning_status) || ::stat(scratch.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ::unlink(scratch.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::int32_t locate_frame_file(const data_plugin& plugin, std::int32_t maxwait, std::string_view name,
                               std::string_view scratch, std::string& found)
{
    found.clear();
    const std::string stem(trim(name));
    if (stem.empty()) return frame_status::unreadable;

    std::string candidate;
    for (std::int32_t pass = 0;; ++pass) {
        if (exists("stop")) return frame_status::unreadable;
        if (is_hdf5_frame_name(stem)) {
            candidate = stem;
            break;
        }
        bool hit = false;
        for (std::string_view suffix : compression_suffixes) {
            candidate = stem;
            candidate += suffix;
            if (frame_file_exists(candidate)) {
                hit = true;
                break;
            }
        }
        if (hit) break;
        if (pass >= maxwait) return frame_status::unreadable;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    if (plugin.library) {
        found = candidate;
        return frame_status::ok;
    }

    const std::string scratch_name(trim(scratch));
    auto expanded = [&](bool ok) {
        if (!ok) return frame_status::unreadable;
        found = scratch_name;
        return frame_status::ok;
    };
    const bool compressed = ends_with(candidate, ".Z") || ends_with(candidate, ".z") || ends_with(candidate, ".gz") ||
                            ends_with(candidate, ".bz2") || ends_with(candidate, ".xz") ||
                            is_hdf5_frame_name(candidate);
    if (!compressed) {
        found = candidate;
        return frame_status::ok;
    }
    if (scratch_name.empty() || same_file(scratch_name, candidate)) return frame_status::unreadable;

    // gzip and xz end with status 2 after a mere warning, the output being complete.
    if (ends_with(candidate, ".Z") || ends_with(candidate, ".z") || ends_with(candidate, ".gz"))
        return expanded(expand_into(scratch_name, "gunzip", {"-f"}, candidate, candidate, true, 2));
    if (ends_with(candidate, ".bz2"))
        return expanded(expand_into(scratch_name, "bunzip2", {"-f"}, candidate, candidate, true, 0));
    if (ends_with(candidate, ".xz"))
        return expanded(expand_into(scratch_name, "unxz", {"-f"}, candidate, candidate, true, 2));

    // One frame of an HDF5 data set: "<prefix>nnnnnn.h5" is frame nnnnnn of "<prefix>master.h5".
    const std::string master = candidate.substr(0, candidate.size() - 9) + "master.h5";
    const std::string number = candidate.substr(candidate.size() - 9, 6);
    return expanded(expand_into(scratch_name, "H5ToQem", {as_argument(master), number, as_argument(scratch_name)},
                                candidate, std::string(), false, 0));
}

}  // namespace qem::frames
