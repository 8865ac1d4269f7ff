// The free-format reading rules of the reflection text files: whole lines, items separated by
// blanks, tabs or commas, and reals that may carry a Fortran exponent.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qem::formats {

// Reads the next line of `f` whole, without its line end (a carriage return before it is
// dropped). False at the end of the file and on a read error, which sets `read_error`.
bool read_whole_line(std::FILE* f, std::string& line, bool& read_error);

// The items of a line, one per call.
class token_stream {
public:
    explicit token_stream(std::string_view s) : s_(s) {}
    bool next(std::string_view& tok)
    {
        while (i_ < s_.size() && is_separator(s_[i_])) ++i_;
        if (i_ >= s_.size()) return false;
        std::size_t j = i_;
        while (j < s_.size() && !is_separator(s_[j])) ++j;
        tok = s_.substr(i_, j - i_);
        i_ = j;
        return true;
    }

private:
    static bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t'; }
    std::string_view s_;
    std::size_t i_ = 0;
};

// A finite 32-bit real; false for a token that is no number or does not fit.
bool parse_real_item(std::string_view tok, float& v);

}  // namespace qem::formats
