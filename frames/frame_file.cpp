// Reading frame files by offset, with pread so that a read needs no shared file position.
#include "frames/frame_file.hpp"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "toolkit/file_access.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

// When the open fails, size_ stays 0: read_some then returns 0, not -1, so is_open is what tells a
// missing file from an empty one.
frame_file::frame_file(std::string_view name) : fd_(toolkit::open_regular(std::string(rtrim(name)))), owned_(true)
{
    measure();
}

frame_file::frame_file(int fd) : fd_(fd), owned_(false) { measure(); }

void frame_file::measure()
{
    if (fd_ < 0) return;
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        // A borrowed descriptor is only forgotten here; closing it stays with the caller.
        if (owned_) ::close(fd_);
        fd_ = -1;
        return;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

frame_file::~frame_file()
{
    // The move constructor sets the source's fd_ to -1, so a descriptor is closed once.
    if (owned_ && fd_ >= 0) ::close(fd_);
}

std::int64_t frame_file::read_some(std::uint64_t offset, std::span<unsigned char> out) const
{
    // Must come before the subtraction below, which is unsigned and would wrap for an offset past
    // the end.
    if (offset >= size_) return 0;
    std::size_t want = out.size();
    // With size_ 100, offset 90 and 20 bytes asked for, want becomes 10.
    if (want > size_ - offset) want = static_cast<std::size_t>(size_ - offset);
    std::size_t got = 0;
    while (got < want) {
        // pread may deliver fewer bytes than asked for, so each turn continues at offset + got.
        const ssize_t r = ::pread(fd_, out.data() + got, want - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;  // the file became shorter while it was read
        got += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(got);
}

bool frame_file::read(std::uint64_t offset, std::span<unsigned char> out) const
{
    if (!holds(offset, out.size())) return false;
    // A short count or -1 both differ from the full size; `out` may then be partly overwritten.
    return read_some(offset, out) == static_cast<std::int64_t>(out.size());
}

}  // namespace qem::frames
