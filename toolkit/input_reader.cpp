// Line reading, word finding and free-format numbers of the keyword input files.
#include "toolkit/input_reader.hpp"

#include <cmath>
#include <cstdlib>

namespace qem::toolkit {

// The view points into `buf`, so it holds only while the buffer is unchanged. Out-of-range limits
// are clamped first, and position `from` is then index from - 1.
std::string_view input_line::range(int from, int to) const
{
    if (from < 1) from = 1;
    if (to > length) to = length;
    if (to < from) return {};
    return std::string_view(buf).substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(to - from + 1));
}

void scan_input_line(input_line& line)
{
    line.end = 0;
    line.equals = 0;
    for (int pos = 1; pos <= input_line::length; ++pos) {
        char c = line.at(pos);
        // Text from the "!" on counts neither towards `end` nor `equals`. The text "A= 1 !b=2",
        // stored from position 2, gives end 5 and one equals sign.
        if (c == '!') break;
        if (c != ' ') line.end = pos;
        if (c == '=') ++line.equals;
    }
}

input_line make_input_line(std::string_view text)
{
    input_line line;
    // One character less than the buffer, since position 1 has to stay blank.
    std::size_t n = std::min<std::size_t>(text.size(), input_line::length - 1);
    for (std::size_t i = 0; i < n; ++i) line.buf[i + 1] = text[i] == '\t' ? ' ' : text[i];
    scan_input_line(line);
    return line;
}

read_status read_input_line(std::FILE* f, input_line& line)
{
    // Blanking the whole buffer removes what a longer previous line left behind.
    line.buf.assign(input_line::length, ' ');
    std::size_t pos = 1;
    bool any = false;
    for (;;) {
        int c = std::getc(f);
        if (c == EOF) {
            if (std::ferror(f)) return read_status::error;
            // Characters without a final newline still count as a line; the end of the file is
            // then reported by the next call.
            if (!any) return read_status::end_of_file;
            break;
        }
        // Set before the newline test, so that an empty line is returned as a line and not taken
        // for the end of the file.
        any = true;
        if (c == '\n') break;
        // The excess is still consumed, so the next call starts on the next line.
        if (pos < input_line::length) line.buf[pos++] = c == '\t' ? ' ' : static_cast<char>(c);
    }
    // A line ending in CR LF (written on another system) keeps no CR in the text.
    if (pos > 1 && line.buf[pos - 1] == '\r') line.buf[pos - 1] = ' ';
    scan_input_line(line);
    return read_status::ok;
}

// In "  AB C" with p = 1 and q = 6 the word is 3..4; with q = 3 it is cut to 3..3.
word_span locate_word(std::string_view text, int p, int q)
{
    if (p < 1) return {p, -1};
    int n = static_cast<int>(text.size());
    int qq = q < n ? q : n;
    int first = p;
    while (first <= qq && text[static_cast<std::size_t>(first - 1)] == ' ') ++first;
    if (first > qq) return {p > q + 1 ? p : q + 1, -1};
    int last = first;
    while (last < qq && text[static_cast<std::size_t>(last)] != ' ') ++last;
    return {first, last};
}

int find_keyword(const input_line& line, std::string_view key, int from)
{
    if (from < 1) from = 1;
    // Searching only up to `end` keeps keywords in a comment from matching. The view starts at
    // position 1, so the offset found plus 1 is the position.
    std::string_view sig = line.range(1, line.end);
    if (static_cast<int>(sig.size()) < from) return 0;
    std::size_t at = sig.find(key, static_cast<std::size_t>(from - 1));
    return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

namespace {

// Splits positions from..to into tokens separated by blanks and commas.
template <typename Fn>
bool for_tokens(const input_line& line, int from, int to, int count, int* next, Fn&& take)
{
    std::string_view s = line.range(from, to);
    std::size_t i = 0;
    int got = 0;
    while (got < count) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
        // A run of blanks and commas is one separator, so "1,,2" holds two values and no empty
        // one.
        if (i >= s.size()) return false;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != ',') ++j;
        // On failure the values already taken stay in the caller's array and `next` is not set.
        if (!take(got, s.substr(i, j - i))) return false;
        ++got;
        i = j;
    }
    // With from = 5 and the text "1,2 3", reading two values gives next = 8, the blank after the
    // 2.
    if (next) *next = from + static_cast<int>(i);
    return true;
}

}  // namespace

bool read_ints(const input_line& line, int from, int to, std::int32_t* out, int count, int* next)
{
    return for_tokens(line, from, to, count, next,
                      [&](int k, std::string_view tok) { return parse_int_token(tok, out[k]); });
}

bool read_reals(const input_line& line, int from, int to, float* out, int count, int* next)
{
    return for_tokens(line, from, to, count, next,
                      [&](int k, std::string_view tok) { return parse_real_token(tok, out[k]); });
}

}  // namespace qem::toolkit
