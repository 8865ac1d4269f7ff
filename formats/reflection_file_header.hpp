// The header of a QEM_ASCII reflection file and the one rule by which every program reads it:
// which lines form the header, which of them describe the file, and where a keyword counts.
//
// Layout: line 1 holds "!FORMAT=QEM_ASCII" (and may carry MERGE= and FRIEDEL'S_LAW=); every
// header line holds a "!"; the line holding "!END_OF_HEADER" ends the header. A line that
// describes one input data set of the file ("! ISET=  k ...", as the scaling program writes for
// each of its inputs) never describes the file itself: its keywords are not the file's.
//
// On a line, a keyword counts where it starts a word (right after the leading "!" or after a
// blank) and before the comment part (a further "!"); its value is the text after the "=" up
// to the comment part or the end of the line. The first line that describes the file and holds
// a keyword gives its value.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qem::formats {

enum class header_status {
    ok,             // the header was read through its end line
    cannot_read,    // no line 1, or a read error
    not_qem_ascii,  // line 1 lacks "!FORMAT=QEM_ASCII"
    unterminated,   // the end of the file, or a line without "!", before "!END_OF_HEADER"
};

// A TRUE/FALSE keyword: absent also when the key has no value; other for any other first word.
enum class header_flag { absent, true_value, false_value, other };

struct reflection_file_header {
    header_status status = header_status::cannot_read;
    // The lines read, from line 1 through the end line (or through the line that broke the
    // header), each cut to the reader's width.
    std::vector<std::string> lines;

    // The value text of `key` (given with its "=", e.g. "SPACE_GROUP_NUMBER="); nullopt when no
    // line that describes the file holds it.
    std::optional<std::string_view> value(std::string_view key) const;
    header_flag flag(std::string_view key) const;
};

enum class line_status { ok, end_of_file, error };

// Reads the next line of `f` into `line`, without its line end (nor the carriage return of one
// written elsewhere), cut to `width` characters. A stream is read by one thread at a time.
line_status read_text_line(std::FILE* f, std::size_t width, std::string& line);

// Line 1 of a QEM_ASCII file.
bool is_qem_ascii_format_line(std::string_view line);

// Whether a header line describes one input data set rather than the file.
bool describes_an_input(std::string_view line);

// The value text of `key` on one header line, by the rule above.
std::optional<std::string_view> header_value(std::string_view line, std::string_view key);

// Reads the header from the current position of `f` (line 1 of the file), every line cut to
// `width` characters. The file is left after the last line read.
reflection_file_header read_reflection_file_header(std::FILE* f, std::size_t width);

}  // namespace qem::formats
