// Reading the generators' key=value words and option files.
#include "tests/generator/option_words.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "toolkit/error.hpp"

namespace qem::generator {

namespace {

// Splits text into key=value words: a token holding "=" starts a new word, the tokens up to
// the next such token are its values; commas separate values like blanks.
void split_words(const std::string& text, const std::string& where, std::vector<option_word>& out)
{
    std::string cleaned = text;
    // With commas blanked, "cell=10,20 30" gives one word with the three values 10, 20 and 30.
    for (char& c : cleaned)
        if (c == ',' || c == '\t' || c == '\r' || c == '\n') c = ' ';
    std::istringstream in(cleaned);
    std::string token;
    while (in >> token) {
        const std::size_t eq = token.find('=');
        if (eq == std::string::npos) {
            // "@name" becomes the word options=name, which expand() later replaces by the file's
            // contents. A bare token after it is added as a second value, which expand() rejects.
            if (token.front() == '@') {
                out.push_back({"options", {token.substr(1)}});
                continue;
            }
            // The list carries over between calls, so a value may continue the word of a previous
            // argument or line; only the very first token must bring a key.
            if (out.empty()) fail("OPTION WITHOUT KEY: " + token + " (" + where + ")");
            out.back().values.push_back(token);
            continue;
        }
        option_word w{token.substr(0, eq), {}};
        // "key= 5" leaves the list empty here and the next token fills it. The split is at the
        // first "=", so "a=b=c" has the value "b=c".
        if (eq + 1 < token.size()) w.values.push_back(token.substr(eq + 1));
        out.push_back(std::move(w));
    }
}

// Declared ahead because expand() and this function call each other for nested files.
void read_option_file(const std::string& name, int depth, std::vector<option_word>& out);

void expand(const std::vector<option_word>& in, int depth, std::vector<option_word>& out)
{
    for (const option_word& w : in) {
        if (w.key == "options") {
            if (w.values.size() != 1) bad_value(w.key, w.values);
            // The file's words land at the position of the option that named it, which keeps the
            // order that later words need to override earlier ones.
            read_option_file(w.values[0], depth + 1, out);
        } else {
            out.push_back(w);
        }
    }
}

void read_option_file(const std::string& name, int depth, std::vector<option_word>& out)
{
    // The command line has depth 0 and its files depth 1, so a file that includes itself is
    // stopped at the ninth level.
    if (depth > 8) fail("OPTION FILES NESTED TOO DEEPLY: " + name);
    std::ifstream f(name);
    if (!f) fail("CANNOT OPEN OPTION FILE " + name);
    // A fresh list for each file: its first value needs a key of its own and cannot extend a word
    // from outside.
    std::vector<option_word> words;
    std::string line;
    while (std::getline(f, line)) {
        const std::size_t c = line.find_first_of("#!");
        // Cut before splitting, so a value cannot contain "#" or "!".
        if (c != std::string::npos) line.erase(c);
        split_words(line, name, words);
    }
    expand(words, depth, out);
}

}  // namespace

std::vector<option_word> read_option_words(std::span<const std::string> words)
{
    std::vector<option_word> raw;
    for (const std::string& w : words) split_words(w, "command line", raw);
    std::vector<option_word> all;
    expand(raw, 0, all);
    return all;
}

void bad_value(const std::string& key, const std::vector<std::string>& v)
{
    std::string text;
    for (const std::string& s : v) text += (text.empty() ? "" : " ") + s;
    fail("ILLEGAL VALUE OF OPTION " + key + "= " + text);
}

double to_double(const std::string& key, const std::vector<std::string>& v, std::size_t i)
{
    if (i >= v.size()) bad_value(key, v);
    const std::string& s = v[i];
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The end pointer must reach the end of the text, so "1.5x" is refused, as is a number out of
    // range. A leading "+" is refused too.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) bad_value(key, v);
    return d;
}

long long to_integer(const std::string& key, const std::vector<std::string>& v, std::size_t i)
{
    if (i >= v.size()) bad_value(key, v);
    const std::string& s = v[i];
    long long n = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    // Parsing "2.5" stops at the point, so it is refused rather than truncated to 2.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) bad_value(key, v);
    return n;
}

void expect_count(const std::string& key, const std::vector<std::string>& v, std::size_t n)
{
    if (v.size() != n) bad_value(key, v);
}

bool to_yes_no(const std::string& key, const std::vector<std::string>& v)
{
    expect_count(key, v, 1);
    if (v[0] == "yes" || v[0] == "true" || v[0] == "1") return true;
    if (v[0] == "no" || v[0] == "false" || v[0] == "0") return false;
    bad_value(key, v);
}

std::string help_line(const char* key, const char* help)
{
    std::string k = std::string("  ") + key + "=";
    // Only shorter keys are resized, as resize would cut off the end of a longer one.
    if (k.size() < 24) k.resize(24, ' ');
    return k + help + "\n";
}

}  // namespace qem::generator
