// Keyword lines and free-format values of the tools' input files.
#include "control/keyword_line.hpp"

#include "control/input_reader.hpp"
#include "toolkit/file_access.hpp"

namespace qem::control {

namespace {

// Sets the three positions and counts afresh from buf, so it must run after the buffer is filled.
// For "NX= 5 ! x" it gives end 5, comment 7 and equals 1; an "=" inside the comment is not
// counted.
void scan(keyword_line& line)
{
    line.comment = 0;
    line.end = 0;
    line.equals = 0;
    for (int pos = 1; pos <= line.length(); ++pos) {
        const char c = line.at(pos);
        if (c == '!') {
            line.comment = pos;
            break;
        }
        if (c != ' ') line.end = pos;
        if (c == '=') ++line.equals;
    }
}

bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r'; }

// The two overloads let the templates below pick the parser from the type of the value.
bool parse(std::string_view tok, float& v) { return control::parse_real_token(tok, v); }
bool parse(std::string_view tok, std::int32_t& v) { return control::parse_int_token(tok, v); }

// A run of separators counts as one, so "12,,5" gives 12 and 5 and an empty field cannot stand for
// a default. An empty `out` succeeds at once.
template <typename T>
value_status read_list(std::string_view text, std::span<T> out)
{
    std::size_t i = 0;
    for (T& v : out) {
        while (i < text.size() && is_separator(text[i])) ++i;
        if (i >= text.size()) return value_status::ran_out;
        std::size_t j = i;
        while (j < text.size() && !is_separator(text[j])) ++j;
        if (!parse(text.substr(i, j - i), v)) return value_status::unreadable;
        i = j;
    }
    return value_status::ok;
}

}  // namespace

std::string_view keyword_line::range(int from, int to) const
{
    if (from < 1) from = 1;
    if (to > length()) to = length();
    if (to < from) return {};
    // Positions count from 1 and substr from 0: positions 3 to 5 become substr(2, 3).
    return std::string_view(buf).substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(to - from + 1));
}

keyword_line make_keyword_line(std::string_view text, int length, bool leading_blank)
{
    keyword_line line;
    line.buf.assign(static_cast<std::size_t>(length), ' ');
    // The leading blank takes one of the `length` characters, so one character less of the text
    // fits.
    std::size_t pos = leading_blank ? 1 : 0;
    for (char c : text) {
        if (pos >= line.buf.size()) break;
        line.buf[pos++] = c == '\t' ? ' ' : c;
    }
    scan(line);
    return line;
}

line_status read_keyword_line(std::FILE* f, int length, bool leading_blank, keyword_line& line)
{
    // The system's line reader (which drops a final carriage return and turns tabs into
    // blanks) holds more than any of the tools keeps.
    static_assert(control::input_line::length > 512);
    control::input_line read;
    switch (control::read_input_line(f, read)) {
    case control::read_status::end_of_file: return line_status::end_of_file;
    case control::read_status::error: return line_status::error;
    case control::read_status::ok: break;
    }
    // The first character of the reader's buffer is dropped here; make_keyword_line puts in a
    // leading blank of its own when asked.
    line = make_keyword_line(std::string_view(read.buf).substr(1), length, leading_blank);
    return line_status::ok;
}

input_file open_input_file(const char* path) { return input_file(toolkit::open_regular_file(path, "r")); }

// Only the clipped range is searched, so a key that runs past `to` is not found. The offset is
// turned back into a line position: offset 2 in a search from 4 is position 6.
int find_keyword(const keyword_line& line, std::string_view key, int from, int to)
{
    const std::string_view text = line.range(from < 1 ? 1 : from, to);
    const std::size_t at = text.find(key);
    return at == std::string_view::npos ? 0 : (from < 1 ? 1 : from) + static_cast<int>(at);
}

value_status read_values(std::string_view text, std::span<float> out) { return read_list(text, out); }
value_status read_values(std::string_view text, std::span<std::int32_t> out) { return read_list(text, out); }

// Reads one character beyond the word and so consumes the separator after it. Newlines are
// separators, which lets the values run over several lines.
bool free_format_stream::next_token(std::string& tok)
{
    tok.clear();
    int c = std::getc(f_);
    while (c != EOF && is_separator(static_cast<char>(c))) c = std::getc(f_);
    while (c != EOF && !is_separator(static_cast<char>(c))) {
        // A word longer than any number cannot be one; its length is bounded all the same.
        if (tok.size() < 128) tok += static_cast<char>(c);
        c = std::getc(f_);
    }
    return !tok.empty();
}

template <typename T>
value_status free_format_stream::read_one(T& v)
{
    std::string tok;
    // No token means either the end of the stream or a failed read; ferror tells them apart.
    if (!next_token(tok)) return std::ferror(f_) ? value_status::unreadable : value_status::ran_out;
    return parse(tok, v) ? value_status::ok : value_status::unreadable;
}

value_status free_format_stream::read(float& v) { return read_one(v); }
value_status free_format_stream::read(std::int32_t& v) { return read_one(v); }

}  // namespace qem::control
