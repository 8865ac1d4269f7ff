// Type words, line rules, leading numbers and the Friedel-mate conversion of the text
// reflection files.
#include "formats/reflection_records.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>

#include "toolkit/number_tokens.hpp"
#include "toolkit/text.hpp"

namespace qem::formats {

namespace {

// Turns lines of text reflection files into numbers and judges which numbers can be used. A type
// word selects the layout, classify_leading_line sorts lines, and a data line goes through
// next_free_token and read_values into indices and intensities. The position within the line is
// handed from call to call, so successive reads of one line must share it. friedel_pair_of then
// splits a mean and a difference into two mates, and the usable_ functions bound what later
// arithmetic can take. Apart from the position of the stream, nothing is kept between calls.
struct type_name {
    reflection_file_type type;
    std::string_view word;
};

// Both directions of the conversion search this table; a type without a row would not be parsed
// and would get an empty word.
constexpr type_name type_names[] = {
    {reflection_file_type::qem_ascii, "QEM_ASCII"}, {reflection_file_type::direct, "DIRECT"},
    {reflection_file_type::normal, "NORMAL"},       {reflection_file_type::oldhkl, "OLDHKL"},
    {reflection_file_type::anomal, "ANOMAL"},       {reflection_file_type::unique, "UNIQUE"},
};

bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t'; }

}  // namespace

std::optional<reflection_file_type> parse_file_type(std::string_view word)
{
    const std::string_view w = rtrim(word);
    for (const type_name& t : type_names)
        if (w == t.word) return t.type;
    return std::nullopt;
}

std::string_view type_word(reflection_file_type type)
{
    for (const type_name& t : type_names)
        if (t.type == type) return t.word;
    return {};
}

int intensity_pairs(reflection_file_type type)
{
    return type == reflection_file_type::anomal || type == reflection_file_type::unique ? 2 : 1;
}

record_status read_text_record(std::FILE* f, std::string& line) { return read_text_line(f, text_record_length, line); }

line_kind classify_leading_line(std::string_view line)
{
    // The marker has 12 characters, so it must start in one of the first three columns to fit
    // within 14. This test comes first because the marker's own "!" would otherwise make the line
    // a comment. An empty line passes both tests and is data.
    if (line.substr(0, 14).find("!END_OF_DATA") != std::string_view::npos) return line_kind::end_of_data;
    if (line.substr(0, 4).find('!') != std::string_view::npos) return line_kind::comment;
    return line_kind::data;
}

bool rest_has_end_of_data(std::FILE* f)
{
    std::string line;
    for (;;) {
        // A read error and the end of the file both give false. The search consumes the stream, so
        // a caller that still needs the data must reposition it.
        if (read_text_record(f, line) != record_status::ok) return false;
        if (classify_leading_line(line) == line_kind::end_of_data) return true;
    }
}

// A run of separators counts as one, so "1,,2" gives two tokens and no empty field between them.
// An empty result therefore means that the text is used up.
std::string_view next_free_token(std::string_view text, std::size_t& pos)
{
    while (pos < text.size() && is_separator(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_separator(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

std::size_t free_tokens(std::string_view text, std::span<std::string_view> out)
{
    std::size_t count = 0, pos = 0;
    for (std::string_view tok = next_free_token(text, pos); !tok.empty(); tok = next_free_token(text, pos)) {
        // Counting goes on after `out` is full, so a result above out.size() tells the caller that
        // tokens were left out. The stored views point into `text`.
        if (count < out.size()) out[count] = tok;
        ++count;
    }
    return count;
}

namespace {

// Starts at `pos` and leaves it after the last token taken, so a second call can continue with
// another number type.
template <typename T>
number_status read_values(std::string_view text, std::size_t& pos, T* out, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::string_view tok = next_free_token(text, pos);
        if (tok.empty()) return number_status::too_few;
        bool good = false;
        if constexpr (std::is_same_v<T, float>)
            good = toolkit::parse_real_token(tok, out[i]);
        else
            good = toolkit::parse_int_token(tok, out[i]);
        if (!good) return number_status::unreadable;
    }
    return number_status::ok;
}

}  // namespace

number_status read_free_values(std::string_view text, std::int32_t* out, int count)
{
    std::size_t pos = 0;
    return read_values(text, pos, out, count);
}

number_status read_free_values(std::string_view text, float* out, int count)
{
    std::size_t pos = 0;
    return read_values(text, pos, out, count);
}

// `pairs` may be at most 2, since out.values holds four floats.
number_status read_leading_numbers(std::string_view line, int pairs, leading_numbers& out)
{
    std::size_t pos = 0;
    const number_status st = read_values(line, pos, out.hkl.data(), 3);
    if (st != number_status::ok) return st;
    return read_values(line, pos, out.values.data(), 2 * pairs);
}

number_status read_record_numbers(std::string_view line, reflection_file_type type, leading_numbers& out)
{
    if (type != reflection_file_type::normal && type != reflection_file_type::oldhkl)
        return read_leading_numbers(line, intensity_pairs(type), out);
    std::size_t pos = 0;
    number_status st = read_values(line, pos, out.hkl.data(), 3);
    if (st == number_status::ok) st = read_values(line, pos, out.values.data(), 1);
    // Missing indices or a missing IOBS return here, so too_few from the next read can only mean
    // that SIGMA is absent.
    if (st != number_status::ok) return st;
    st = read_values(line, pos, out.values.data() + 1, 1);
    // Only a missing SIGMA is derived: "1 2 3 50" gets 5, while a SIGMA that is present but no
    // number stays unreadable.
    if (st == number_status::too_few) {
        out.values[1] = derived_sigma(out.values[0]);
        return number_status::ok;
    }
    return st;
}

// The floor of 1 applies for IOBS up to 10 and keeps the result positive for negative intensities.
float derived_sigma(float iobs) { return std::max(1.0f, 0.1f * iobs); }

friedel_pair friedel_pair_of(std::int32_t centric, float i, float sigma, float di, float sigma_di)
{
    friedel_pair p;
    // Each mate lies half the difference from the mean, and the variance of that half is added to
    // the mean's. With i = 100, sigma = 3, di = 10 and sigma_di = 8 the mates are 105 and 95, each
    // with sigma sqrt(9 + 16) = 5.
    if (sigma_di > 0) {
        p.i_plus = i + di / 2;
        p.i_minus = i - di / 2;
        p.sigma_plus = p.sigma_minus = std::sqrt(sigma * sigma + (sigma_di / 2) * (sigma_di / 2));
        return p;
    }
    // A centric reflection is carried by the plus mate alone; the zero sigma marks the minus mate
    // as absent.
    if (sigma_di == 0 && centric > 0) {
        p.i_plus = i;
        p.sigma_plus = sigma;
        p.i_minus = 0;
        p.sigma_minus = 0;
    }
    // Only the sign of `di` is used here, not its size. A `di` of 0 names no mate, and both stay
    // absent with the initial sigma of -1.
    if (sigma_di < 0) {
        // Only one mate was measured; the sign of the difference tells which.
        if (di < 0) {
            p.i_minus = i;
            p.sigma_minus = sigma;
        }
        if (di > 0) {
            p.i_plus = i;
            p.sigma_plus = sigma;
        }
    }
    return p;
}

bool usable_measurement(float intensity, float sigma)
{
    constexpr float largest = 1e12f, smallest_relative_sigma = 1e-6f;
    // The comparisons are negated so that a NaN, which fails every comparison, is rejected along
    // with infinities and too large values.
    if (!(std::fabs(intensity) <= largest) || !(std::fabs(sigma) <= largest)) return false;
    // The limit scales with the intensity but stops shrinking below |I| = 1: an intensity of 1e6
    // needs a sigma of about 1, one of 0.01 needs 1e-6.
    return !(sigma > 0) || sigma >= smallest_relative_sigma * std::max(1.0f, std::fabs(intensity));
}

bool usable_sigma(float sigma)
{
    if (!(sigma > 0)) return false;
    // The square is formed in double, because in float it could overflow or vanish before it is
    // compared. The limits admit sigmas from about 1.1e-19 to 9.2e18.
    const double s2 = static_cast<double>(sigma) * static_cast<double>(sigma);
    return s2 >= static_cast<double>(FLT_MIN) && s2 <= 1.0 / static_cast<double>(FLT_MIN);
}

bool usable_observation(float intensity, float sigma)
{
    // Both tests are needed: usable_measurement lets a sigma of 0 or less pass, and usable_sigma
    // does not look at the intensity.
    return usable_sigma(sigma) && usable_measurement(intensity, sigma);
}

}  // namespace qem::formats
