// Generic handlers of the value forms, so that most keywords are one line of the table.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "control/keywords.hpp"
#include "toolkit/text.hpp"

namespace qem::control::kw {

using P = job_parameter_set;

template <typename T>
struct field_traits {
    using value_type = T;
    static constexpr int size = 1;
    static value_type* data(T& f) { return &f; }
};
template <typename T, std::size_t N>
struct field_traits<std::array<T, N>> {
    using value_type = T;
    static constexpr int size = static_cast<int>(N);
    static value_type* data(std::array<T, N>& f) { return f.data(); }
};

// Values of the number form. Only blanks, commas and the next keyword may follow them: a
// decimal comma or a unit after a number ("90,5", "90 mm") is refused with its text rather than
// read as another number.
template <typename T>
inline bool read_values(keyword_context& c, int pos, T* out, int count)
{
    int next = 0;
    bool ok = false;
    if constexpr (std::is_same_v<T, float>)
        ok = read_reals(c.line, pos, c.line.end, out, count, &next);
    else
        ok = read_ints(c.line, pos, c.line.end, out, count, &next);
    if (ok) c.check_nothing_follows(pos, next);
    return ok;
}

template <typename Field>
using member_value_t = typename field_traits<Field>::value_type;

// Number form: `Count` values from element `Offset` of the field (a scalar or an array).
template <auto Member, int Offset = 0, int Count = -1>
bool number(keyword_context& c, int pos)
{
    auto& field = c.set.*Member;
    using F = std::remove_reference_t<decltype(field)>;
    constexpr int n = Count < 0 ? field_traits<F>::size - Offset : Count;
    if (!read_values(c, pos, field_traits<F>::data(field) + Offset, n)) c.illegal();
    return true;
}

// Number form with a closed range check; outside the range the line is illegal.
template <auto Member, auto Lo, auto Hi>
bool number_in(keyword_context& c, int pos)
{
    auto& field = c.set.*Member;
    if (!read_values(c, pos, &field, 1)) c.illegal();
    if (!(field >= Lo && field <= Hi)) c.illegal();
    return true;
}

// Number form with a lower bound only.
template <auto Member, auto Lo>
bool number_at_least(keyword_context& c, int pos)
{
    auto& field = c.set.*Member;
    if (!read_values(c, pos, &field, 1)) c.illegal();
    if (!(field >= Lo)) c.illegal();
    return true;
}

// Number form with a strict lower bound.
template <auto Member, auto Lo>
bool number_above(keyword_context& c, int pos)
{
    auto& field = c.set.*Member;
    if (!read_values(c, pos, &field, 1)) c.illegal();
    if (!(field > Lo)) c.illegal();
    return true;
}

// Word form into a fixed-length text field; no word leaves the "=" unconsumed.
template <auto Member, std::size_t Length>
bool word(keyword_context& c, int pos)
{
    word_span w = locate_word(c.line.buf, pos, c.line.end);
    if (!w.found()) return false;
    c.set.*Member = fixed(c.line.range(w.first, w.last), Length);
    return true;
}

// Rest-of-line form: everything after the "=", leading blanks removed.
template <auto Member, std::size_t Length>
bool rest_of_line(keyword_context& c, int pos)
{
    std::string_view v = c.line.range(pos, c.line.end);
    std::size_t a = v.find_first_not_of(' ');
    v = a == std::string_view::npos ? std::string_view() : v.substr(a);
    c.set.*Member = fixed(v, Length);
    return true;
}

// Word-set form: the recognised words found after the "=" (up to the next "="), each stored
// with a leading blank, in the fixed order of `words`.
std::string word_set(const keyword_context& c, int pos, std::span<const std::string_view> words, std::size_t length);

template <auto Member, const auto& Words, std::size_t Length = text80>
bool words_of(keyword_context& c, int pos)
{
    c.set.*Member = word_set(c, pos, std::span<const std::string_view>(Words), Length);
    return true;
}

}  // namespace qem::control::kw
