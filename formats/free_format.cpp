// Lines and free-format items of the reflection text files.
#include "formats/free_format.hpp"

#include <charconv>
#include <cmath>

#include "toolkit/input_reader.hpp"

namespace qem::formats {

// Reads a line character by character, so its length is not limited, and converts single items to
// finite reals; a last line without a line end still counts as a line.
bool read_whole_line(std::FILE* f, std::string& line, bool& read_error)
{
    line.clear();
    read_error = false;
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    if (c == EOF && std::ferror(f)) read_error = true;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any && !read_error;
}

bool parse_real_item(std::string_view tok, float& v)
{
    const char* end = tok.data() + tok.size();
    auto r = std::from_chars(tok.data(), end, v);
    if (r.ec == std::errc() && r.ptr == end) return std::isfinite(v);
    if (r.ec == std::errc::result_out_of_range) return false;
    // Tokens that from_chars does not take whole, such as 1.5D3 or +2, get a second try here.
    return toolkit::parse_real_token(tok, v);
}

}  // namespace qem::formats
