// Fixed-column output in the Fortran edit descriptors of the reports and reflection files.
// printf cannot reproduce these (overflow asterisks, "0.12345E+04", ".500", "12."), so every
// fixed-column line of the system is written through this helper; it matches gfortran.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qem::toolkit {

// Single fields, appended to `out`. Each numeric field writes exactly `w` characters, or `w`
// asterisks when the value does not fit. Reals are rounded correctly to nearest (ties to even)
// from their binary value; a negative zero, and a negative value that rounds to zero, keep
// their minus sign; NaN and infinities print as "NaN", "Inf"/"Infinity", "-Inf"/"-Infinity"
// right-justified. Invalid widths (w < 1, d < 1 for E and G) throw qem::fatal_error.
void put_i(std::string& out, long long v, int w, int m = -1);       // Iw / Iw.m
void put_f(std::string& out, double v, int w, int d);               // Fw.d
void put_e(std::string& out, double v, int w, int d, int e = -1);   // Ew.d / Ew.dEe
void put_es(std::string& out, double v, int w, int d, int e = -1);  // ESw.d / ESw.dEe
void put_g(std::string& out, double v, int w, int d, int e = -1);   // Gw.d / Gw.dEe
void put_a(std::string& out, std::string_view s, int w = -1);       // A / Aw
void put_l(std::string& out, bool v, int w);                        // Lw
void put_x(std::string& out, int n);                                // nX

// Convenience forms returning the field.
std::string fmt_i(long long v, int w, int m = -1);
std::string fmt_f(double v, int w, int d);
std::string fmt_e(double v, int w, int d, int e = -1);

// One item of a formatted record.
using format_item = std::variant<long long, double, std::string_view, bool>;

// A whole format string such as "(' UNIT CELL PARAMETERS ',3F10.3,3F8.3)", parsed once.
// Understood: Iw[.m], Fw.d, Ew.d[Ee], ESw.d[Ee], Gw.d[Ee], A[w], Lw, nX, [r]/, literals in
// single or double quotes (a doubled quote inside prints one), repeat counts on descriptors
// and on parenthesised groups, nested groups; letters in either case, blanks ignored outside
// literals. A malformed format throws qem::fatal_error from the constructor.
//
// `write` consumes the items in order; a "/" starts a new record, so the result may hold
// several lines separated by '\n' (no newline after the last one). When the items run out the
// output ends at the next data descriptor (or the end of the format); literals and "/" before
// it are still written. When the format is exhausted with items left it is reused from the
// last top-level group, with its repeat count (or from the start when there is none), on a
// new record. Blanks of an nX reach the record only when something is written after them.
//
// Items: I takes an integer; F, E, ES take a real or an integer; G an integer (as Iw), a real,
// a string (as Aw) or a logical (as Lw); A a string; L a logical. Any other pairing, or items
// left over for a format without data descriptors, throws qem::fatal_error.
class fortran_format {
public:
    explicit fortran_format(std::string_view format);
    ~fortran_format();
    fortran_format(fortran_format&&) noexcept;
    fortran_format& operator=(fortran_format&&) noexcept;
    fortran_format(const fortran_format&) = delete;
    fortran_format& operator=(const fortran_format&) = delete;

    std::string write(std::span<const format_item> items) const;
    // The same, appended to `out` (for building large files in one reused buffer).
    void write_to(std::string& out, std::span<const format_item> items) const;

    template <typename... Args>
    std::string operator()(const Args&... args) const
    {
        const format_item items[] = {to_item(args)..., format_item{false}};
        return write(std::span<const format_item>(items, sizeof...(Args)));
    }
    template <typename... Args>
    void append(std::string& out, const Args&... args) const
    {
        const format_item items[] = {to_item(args)..., format_item{false}};
        write_to(out, std::span<const format_item>(items, sizeof...(Args)));
    }

    struct program;  // the parsed format, defined in the source

private:
    template <typename T>
    static format_item to_item(const T& v)
    {
        static_assert(!std::is_same_v<T, char>, "pass a character as a string");
        if constexpr (std::is_same_v<T, bool>)
            return format_item{v};
        else if constexpr (std::is_integral_v<T>)
            return format_item{static_cast<long long>(v)};
        else if constexpr (std::is_floating_point_v<T>)
            return format_item{static_cast<double>(v)};
        else
            return format_item{std::string_view(v)};
    }
    std::unique_ptr<program> prog_;
};

}  // namespace qem::toolkit
