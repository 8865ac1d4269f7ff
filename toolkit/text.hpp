// Fixed-length, blank-filled texts: the form in which the system holds its text values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qem {

inline std::string_view rtrim(std::string_view s)
{
    std::size_t n = s.find_last_not_of(' ');
    return n == std::string_view::npos ? std::string_view() : s.substr(0, n + 1);
}

inline std::string_view trim(std::string_view s)
{
    std::size_t a = s.find_first_not_of(' ');
    if (a == std::string_view::npos) return {};
    std::size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

// `s` cut or blank-filled to exactly `n` characters.
inline std::string fixed(std::string_view s, std::size_t n)
{
    std::string r(s.substr(0, n < s.size() ? n : s.size()));
    r.resize(n, ' ');
    return r;
}

// The lines of a text whose lines end in '\n' except the last; "a\n" gives "a" and "".
inline std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = text.find('\n', pos);
        lines.emplace_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos) return lines;
        pos = end + 1;
    }
}

inline bool is_blank(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

// Equality of two texts ignoring trailing blanks.
inline bool text_equal(std::string_view a, std::string_view b) { return rtrim(a) == rtrim(b); }

// A plain host name: letters, digits, ".", "-" and "_", not starting with "-". Node names reach
// the command lines that start jobs on other hosts, so nothing else is accepted.
inline bool is_host_name(std::string_view name)
{
    if (name.empty() || name.front() == '-') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            return false;
    return true;
}

}  // namespace qem
