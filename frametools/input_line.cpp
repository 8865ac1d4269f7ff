// Input lines cut to the buffer length of a tool.
#include "frametools/input_line.hpp"

#include <algorithm>

namespace qem::frametools {

namespace {

// Blanks a line from a tool's buffer length onwards and scans it again, since its text has
// changed; lines read from a file and lines made from memory both pass through here.
void cut(control::input_line& line, int length)
{
    // Length 0 becomes 1, and a too large length keeps the whole buffer.
    const auto keep = static_cast<std::size_t>(std::clamp(length, 1, control::input_line::length));
    std::fill(line.buf.begin() + static_cast<std::ptrdiff_t>(keep), line.buf.end(), ' ');
    control::scan_input_line(line);
}

}  // namespace

control::read_status read_short_line(std::FILE* f, int length, control::input_line& line)
{
    const control::read_status st = control::read_input_line(f, line);
    if (st == control::read_status::ok) cut(line, length);
    return st;
}

control::input_line make_short_line(std::string_view text, int length)
{
    control::input_line line = control::make_input_line(text);
    cut(line, length);
    return line;
}

}  // namespace qem::frametools
