// The key=value words of the generators' command lines and option files, and the reading of
// their values. Every generator program reads its settings through these.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace qem::generator {

struct option_word {
    std::string key;
    std::vector<std::string> values;
};

// The words of a command line with the option files read in place: "@file" or "options=file"
// reads further words from a file (one or more key=value per line, "#" or "!" comments; a value
// may hold blanks up to the next key). Values are separated by blanks or commas. A file that
// cannot be opened, nesting deeper than 8 files or a value without a key is a fatal error.
std::vector<option_word> read_option_words(std::span<const std::string> words);

// Fatal errors and conversions of one word's values; a value that is missing or not entirely
// a number is an illegal value of the option.
[[noreturn]] void bad_value(const std::string& key, const std::vector<std::string>& v);
double to_double(const std::string& key, const std::vector<std::string>& v, std::size_t i);
long long to_integer(const std::string& key, const std::vector<std::string>& v, std::size_t i);
void expect_count(const std::string& key, const std::vector<std::string>& v, std::size_t n);
// yes, true or 1; no, false or 0.
bool to_yes_no(const std::string& key, const std::vector<std::string>& v);

// One line of a usage message: "  key=" padded to 24 columns, then the explanation.
std::string help_line(const char* key, const char* help);

// The entry for `key` of a table of options (structs with the fields `key` and `help`), or null.
template <typename Entry>
const Entry* find_option(const std::vector<Entry>& table, const std::string& key)
{
    for (const Entry& e : table)
        if (key == e.key) return &e;
    return nullptr;
}

// The usage lines of a table of options, in its order.
template <typename Entry>
std::string options_help(const std::vector<Entry>& table)
{
    std::string s;
    for (const Entry& e : table) s += help_line(e.key, e.help);
    return s;
}

}  // namespace qem::generator
