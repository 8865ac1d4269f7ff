// Keyword lines of the small input files of the companion programs: a fixed-length
// buffer, the comment cut, the first match of a keyword and free-format values that tell a
// text that ran out from one that cannot be read. Each program chooses its buffer length.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qem::control {

// One input line held in `length` characters, positions counted from 1. With a leading blank
// position 1 is a blank and the line follows from position 2, so a keyword at the very start
// of a line is still found by its blank-prefixed form; a longer line is cut, a shorter one
// padded with blanks. Tabs count as blanks.
struct keyword_line {
    std::string buf;
    int comment = 0;  // position of the first "!", 0 when there is none
    int end = 0;      // last non-blank position before the "!" (or in the whole buffer), 0 for none
    int equals = 0;   // "=" before the "!"

    int length() const { return static_cast<int>(buf.size()); }
    char at(int pos) const { return buf[static_cast<std::size_t>(pos - 1)]; }
    // Positions from..to, clipped to the buffer; empty when to < from.
    std::string_view range(int from, int to) const;
};

keyword_line make_keyword_line(std::string_view text, int length, bool leading_blank);

enum class line_status { ok, end_of_file, error };

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using input_file = std::unique_ptr<std::FILE, file_closer>;

// An input file opened for reading when it is a regular file (or a link to one); null otherwise.
input_file open_input_file(const char* path);

// The next line of `f` (without its newline, or a carriage return before it).
line_status read_keyword_line(std::FILE* f, int length, bool leading_blank, keyword_line& line);

// Position of the first occurrence of `key` that lies wholly within positions from..to, or 0.
int find_keyword(const keyword_line& line, std::string_view key, int from, int to);

enum class value_status {
    ok,
    ran_out,     // the text ended before every value was read
    unreadable,  // a value is not a number of its type
};

// Free-format values from the start of `text`, separated by blanks or commas; what follows the
// last value needed is ignored. The values already read stay in `out` on failure.
value_status read_values(std::string_view text, std::span<float> out);
value_status read_values(std::string_view text, std::span<std::int32_t> out);

// The same from a stream whose values may run over several lines (standard input).
class free_format_stream {
public:
    explicit free_format_stream(std::FILE* f) : f_(f) {}
    value_status read(float& v);
    value_status read(std::int32_t& v);

private:
    bool next_token(std::string& tok);  // false at the end of the stream
    template <typename T>
    value_status read_one(T& v);
    std::FILE* f_;
};

}  // namespace qem::control
