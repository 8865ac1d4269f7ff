// Reading the header of a QEM_ASCII reflection file and finding the keywords that describe it.
#include "formats/reflection_file_header.hpp"

namespace qem::formats {

namespace {

// The part of a header line that carries keywords: after its leading "!", up to the next "!".
std::string_view keyword_part(std::string_view line)
{
    // Only a "!" in the first column is removed. In " !NX= 5" it follows a blank, so it starts the
    // comment part and nothing but the blank is left to search.
    if (!line.empty() && line[0] == '!') line.remove_prefix(1);
    return line.substr(0, line.find('!'));
}

}  // namespace

// An empty line gives ok with `line` empty; end_of_file is returned only when no character at all
// was left. A last line without a newline still counts as a line.
line_status read_text_line(std::FILE* f, std::size_t width, std::string& line)
{
    line.clear();
    bool any = false;
    // The per-character lock of getc buys nothing on a stream of one thread.
    for (;;) {
        // The result stays an int so that a byte of value 255 is not mistaken for EOF.
        const int c = getc_unlocked(f);
        if (c == EOF) {
            if (std::ferror(f)) return line_status::error;
            if (!any) return line_status::end_of_file;
            break;
        }
        any = true;
        if (c == '\n') break;
        // Characters beyond `width` are still consumed, so the next call starts at the next line
        // and not in the rest of this one.
        if (line.size() < width) line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line_status::ok;
}

bool is_qem_ascii_format_line(std::string_view line)
{
    return line.find("!FORMAT=QEM_ASCII") != std::string_view::npos;
}

bool describes_an_input(std::string_view line)
{
    // For "! ISET=  1" the part is " ISET=  1", whose first word matches. An ISET= further along
    // the line does not count.
    const std::string_view part = keyword_part(line);
    const std::size_t first = part.find_first_not_of(' ');
    return first != std::string_view::npos && part.substr(first).starts_with("ISET=");
}

std::optional<std::string_view> header_value(std::string_view line, std::string_view key)
{
    const std::string_view part = keyword_part(line);
    // A hit inside a longer word is passed over and the search resumes one character later: for
    // NX= in "!ANX=5 NX=7" the hit in ANX= is rejected and the value is "7". Only a blank starts a
    // word here, not a tab or comma.
    for (std::size_t at = part.find(key); at != std::string_view::npos; at = part.find(key, at + 1))
        if (at == 0 || part[at - 1] == ' ') return part.substr(at + key.size());
    return std::nullopt;
}

// The view returned points into `lines`, so it is valid only while this header and its strings
// stay unchanged.
std::optional<std::string_view> reflection_file_header::value(std::string_view key) const
{
    for (const std::string& line : lines) {
        if (describes_an_input(line)) continue;
        if (const auto v = header_value(line, key)) return v;
    }
    return std::nullopt;
}

header_flag reflection_file_header::flag(std::string_view key) const
{
    const std::optional<std::string_view> v = value(key);
    if (!v) return header_flag::absent;
    const std::size_t a = v->find_first_not_of(' ');
    if (a == std::string_view::npos) return header_flag::absent;
    // If no blank follows the word, find gives npos and the huge length is clipped to the end of
    // the text. The comparison is exact, so "true" or "TRUE," gives other.
    const std::string_view word = v->substr(a, v->find(' ', a) - a);
    if (word == "TRUE") return header_flag::true_value;
    if (word == "FALSE") return header_flag::false_value;
    return header_flag::other;
}

reflection_file_header read_reflection_file_header(std::FILE* f, std::size_t width)
{
    reflection_file_header h;
    std::string line;
    for (;;) {
        const line_status st = read_text_line(f, width, line);
        if (st == line_status::error || (st == line_status::end_of_file && h.lines.empty())) {
            h.status = header_status::cannot_read;
            return h;
        }
        if (st == line_status::end_of_file) {
            h.status = header_status::unterminated;
            return h;
        }
        // The line is stored before it is checked, because the stream has already moved past it
        // and the caller may need the line that broke the header.
        h.lines.push_back(line);
        if (h.lines.size() == 1 && !is_qem_ascii_format_line(line)) {
            h.status = header_status::not_qem_ascii;
            return h;
        }
        if (line.find("!END_OF_HEADER") != std::string::npos) {
            h.status = header_status::ok;
            return h;
        }
        // Stopping at the first line without a "!" keeps a header that lacks its end line from
        // swallowing all the data.
        if (line.find('!') == std::string::npos) {
            h.status = header_status::unterminated;
            return h;
        }
    }
}

}  // namespace qem::formats
