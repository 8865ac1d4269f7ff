// Fortran edit-descriptor output: single fields, and format strings parsed once into a flat
// program that writes items straight into the caller's string. Decimal digits come from exact
// integer arithmetic for the common magnitudes and from std::to_chars for all others.
#include "toolkit/fortran_format.hpp"

#include "toolkit/error.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace qem::toolkit {

namespace {

void blanks(std::string& out, int n)
{
    if (n > 0) out.append(static_cast<std::size_t>(n), ' ');
}

void require(bool ok, const char* what)
{
    if (!ok) fail(std::string("FORTRAN FORMAT: ") + what);
}

// Room for to_chars of any double in fixed or scientific notation with `precision` digits
// after the point: up to 309 integer digits, the point, the exponent. Most fields fit on the
// stack; very long ones go to the heap.
class digit_buffer {
public:
    explicit digit_buffer(int precision)
        : size_(static_cast<std::size_t>(precision) + 320)
    {
        if (size_ > stack_.size()) {
            heap_.resize(size_);
            ptr_ = heap_.data();
        } else {
            ptr_ = stack_.data();
        }
    }
    char* begin() { return ptr_; }
    char* end() { return ptr_ + size_; }

private:
    std::array<char, 400> stack_;
    std::string heap_;
    std::size_t size_;
    char* ptr_;
};

using u128 = unsigned __int128;

constexpr std::uint64_t pow10_u64[20] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
    10000000000000000000ULL,
};

// 10^-30 .. 10^30 as doubles.
constexpr int pow10_span = 30;
constexpr std::array<double, 2 * pow10_span + 1> pow10_double = [] {
    std::array<double, 2 * pow10_span + 1> t{};
    double p = 1;
    for (int k = 0; k <= pow10_span; ++k, p *= 10) {
        t[static_cast<std::size_t>(pow10_span + k)] = p;
        t[static_cast<std::size_t>(pow10_span - k)] = 1 / p;
    }
    return t;
}();

// round(a x 10^t), to nearest with ties to even, for a finite normal a > 0: a = m x 2^e
// exactly, so a x 10^t = num x 2^e / den is evaluated in exact 128-bit integer arithmetic.
// Returns false when the operands or the result leave that range (the caller then uses
// to_chars with a precision, which is correct everywhere but several times slower).
bool round_scaled(double a, int t, std::uint64_t& result)
{
    if (t > 19 || t < -19) return false;
    const auto bits = std::bit_cast<std::uint64_t>(a);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased == 0 || biased == 0x7ff) return false;
    const std::uint64_t m = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
    const int e = biased - 1075;
    u128 num = m;  // below 2^53
    u128 den = 1;
    if (t >= 0)
        num *= pow10_u64[t];  // below 2^117
    else
        den = pow10_u64[-t];  // below 2^64
    int shift = 0;            // den is multiplied by 2^shift
    if (e >= 0) {
        if (e > 10) return false;
        num <<= e;
    } else {
        shift = -e;
        // The value is below num / 2^shift < 2^117 / 2^127: it rounds to zero.
        if (shift >= 127 || (den != 1 && shift > 63)) {
            result = 0;
            return true;
        }
    }
    u128 q, r, d;
    if (den == 1) {
        d = static_cast<u128>(1) << shift;
        q = num >> shift;
        r = num & (d - 1);
    } else {
        d = den << shift;
        if ((num >> 64) == 0 && (d >> 64) == 0) {
            q = static_cast<std::uint64_t>(num) / static_cast<std::uint64_t>(d);
            r = static_cast<std::uint64_t>(num) % static_cast<std::uint64_t>(d);
        } else {
            q = num / d;
            r = num % d;
        }
    }
    const u128 rest = d - r;
    if (r > rest || (r == rest && (q & 1) != 0)) ++q;
    if ((q >> 64) != 0) return false;
    result = static_cast<std::uint64_t>(q);
    return true;
}

// n in decimal ending at `end`, at least min_digits digits; returns the first digit.
char* digits_backward(char* end, std::uint64_t n, int min_digits)
{
    char* p = end;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (end - p < min_digits) *--p = '0';
    return p;
}

// The same characters as std::to_chars(first, last, a, fixed, d) for a >= 0.
char* fixed_chars(char* first, char* last, double a, int d)
{
    std::uint64_t n = 0;
    if (a != 0 && d <= 19 && round_scaled(a, d, n)) {
        char tmp[24];
        char* end = tmp + sizeof tmp;
        const char* p = digits_backward(end, n, d + 1);
        const std::size_t int_len = static_cast<std::size_t>(end - p) - static_cast<std::size_t>(d);
        std::memcpy(first, p, int_len);
        char* out = first + int_len;
        if (d > 0) {
            *out++ = '.';
            std::memcpy(out, p + int_len, static_cast<std::size_t>(d));
            out += d;
        }
        return out;
    }
    const auto r = std::to_chars(first, last, a, std::chars_format::fixed, d);
    QEM_CHECK(r.ec == std::errc(), "FORTRAN FORMAT: F CONVERSION");
    return r.ptr;
}

// The same characters as std::to_chars(first, last, a, scientific, precision) for a >= 0.
char* scientific_chars(char* first, char* last, double a, int precision)
{
    const int p = precision + 1;  // significant digits
    if (a != 0 && p <= 19) {
        // floor(log10(a)) from the binary exponent, then one comparison with a power of ten
        // (approximate for negative powers: it is only a first guess, checked below).
        const int e2 = static_cast<int>((std::bit_cast<std::uint64_t>(a) >> 52) & 0x7ff) - 1023;
        int k = (e2 * 1233) >> 12;
        if (k + 1 >= -pow10_span && k + 1 <= pow10_span && a >= pow10_double[k + 1 + pow10_span]) ++k;
        std::uint64_t n = 0;
        bool ok = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!round_scaled(a, p - 1 - k, n)) break;
            if (n >= pow10_u64[p]) {
                ++k;  // also a rounding that carries into the exponent, 9.9995 -> 1.000e+01
            } else if (n < pow10_u64[p - 1]) {
                --k;
            } else {
                ok = true;
                break;
            }
        }
        if (ok) {
            char tmp[24];
            char* end = tmp + sizeof tmp;
            const char* q = digits_backward(end, n, p);
            char* out = first;
            *out++ = q[0];
            if (precision > 0) {
                *out++ = '.';
                std::memcpy(out, q + 1, static_cast<std::size_t>(precision));
                out += precision;
            }
            *out++ = 'e';
            *out++ = k < 0 ? '-' : '+';
            const int ak = k < 0 ? -k : k;
            if (ak >= 100) *out++ = static_cast<char>('0' + ak / 100);
            *out++ = static_cast<char>('0' + ak / 10 % 10);
            *out++ = static_cast<char>('0' + ak % 10);
            return out;
        }
    }
    const auto r = std::to_chars(first, last, a, std::chars_format::scientific, precision);
    QEM_CHECK(r.ec == std::errc(), "FORTRAN FORMAT: E CONVERSION");
    return r.ptr;
}

// Room for a field of w characters at the end of `out`, filled with blanks; the field
// functions below write their characters right-justified into it.
char* field(std::string& out, int w)
{
    const std::size_t old = out.size();
    out.append(static_cast<std::size_t>(w), ' ');
    return out.data() + old;
}

void fill_stars(char* dst, int w) { std::memset(dst, '*', static_cast<std::size_t>(w)); }

// NaN and the infinities as gfortran writes them: right-justified "NaN", "Inf" or
// "Infinity" (the long form when it fits), a minus sign for negative infinity.
void special_field(char* dst, double v, int w)
{
    std::string_view t;
    if (std::isnan(v))
        t = w >= 3 ? "NaN" : "";
    else if (!std::signbit(v))
        t = w >= 8 ? "Infinity" : w >= 3 ? "Inf" : "";
    else
        t = w >= 9 ? "-Infinity" : w >= 4 ? "-Inf" : "";
    if (t.empty())
        fill_stars(dst, w);
    else
        std::memcpy(dst + w - static_cast<int>(t.size()), t.data(), t.size());
}

// Fw.d of a finite value into the w blanks at dst; false (dst untouched) when it does not
// fit. The zero before the point is written only when there is room for it (and never left
// out when d = 0, where it is the only digit).
bool f_field(char* dst, double v, int w, int d)
{
    const bool neg = std::signbit(v);
    digit_buffer buf(d);
    const char* p = buf.begin();
    const std::size_t len = static_cast<std::size_t>(fixed_chars(buf.begin(), buf.end(), std::fabs(v), d) - p);
    std::size_t int_len = d > 0 ? len - static_cast<std::size_t>(d) - 1 : len;
    std::size_t need = (neg ? 1 : 0) + int_len + 1 + static_cast<std::size_t>(d);
    if (need > static_cast<std::size_t>(w) && d > 0 && int_len == 1 && p[0] == '0') {
        ++p;
        --int_len;
        --need;
    }
    if (need > static_cast<std::size_t>(w)) return false;
    char* q = dst + (static_cast<std::size_t>(w) - need);
    if (neg) *q++ = '-';
    std::memcpy(q, p, int_len);
    q += int_len;
    if (d > 0)
        std::memcpy(q, p + int_len, static_cast<std::size_t>(d) + 1);  // the point and the decimals
    else
        *q = '.';
    return true;
}

// The exponent of to_chars' scientific form D[.DDD]e+XX (the sign is always there).
int decimal_exponent(const char* begin, const char* end)
{
    const char* epos = static_cast<const char*>(std::memchr(begin, 'e', static_cast<std::size_t>(end - begin)));
    int x = 0;
    for (const char* q = epos + 2; q < end; ++q) x = x * 10 + (*q - '0');
    return epos[1] == '-' ? -x : x;
}

// Ew.d (es = false: 0.DDDDE+xx, the zero dropped when there is no room for it) and ESw.d
// (es = true: D.DDDDE+xx) of a finite value into the w blanks at dst; false (dst untouched)
// when it does not fit. The exponent is "E+dd" for |x| <= 99 and "+ddd" up to 999 without an
// exponent width, "E+" and e digits with one.
bool exp_field(char* dst, double v, int w, int d, int e, bool es)
{
    const bool neg = std::signbit(v);
    const double a = std::fabs(v);
    const int precision = es ? d : d - 1;  // digits after the point of the scientific form
    digit_buffer buf(precision);
    const char* p = buf.begin();
    const char* end = scientific_chars(buf.begin(), buf.end(), a, precision);  // D[.DDD]e+XX[X]
    int x = decimal_exponent(p, end);
    if (!es && a != 0) ++x;  // 0.DDDD form
    const int ax = x < 0 ? -x : x;

    bool letter = true;  // the E of the exponent
    int exp_digits;
    if (e < 0) {
        if (ax > 999) return false;
        letter = ax <= 99;
        exp_digits = letter ? 2 : 3;
    } else {
        // A double's exponent has at most three digits, so e >= 3 always fits.
        if (e < 3 && ax >= (e == 1 ? 10 : 100)) return false;
        exp_digits = e;
    }
    // sign, [0].D, the other digits, [E], the exponent's sign and digits
    long long need = (neg ? 1 : 0) + 2LL + d + (letter ? 1 : 0) + 1 + exp_digits;
    bool lead = true;  // the zero of 0.DDDD
    if (!es && need > w) {
        lead = false;
        --need;
    }
    if (need > w) return false;
    char* q = dst + (w - need);
    if (neg) *q++ = '-';
    if (es) {
        *q++ = p[0];
        *q++ = '.';
        if (d > 0) std::memcpy(q, p + 2, static_cast<std::size_t>(d));
        q += d;
    } else {
        if (lead) *q++ = '0';
        *q++ = '.';
        *q++ = p[0];
        if (d > 1) std::memcpy(q, p + 2, static_cast<std::size_t>(d - 1));
        q += d - 1;
    }
    if (letter) *q++ = 'E';
    *q++ = x < 0 ? '-' : '+';
    int rest = ax;
    for (int k = exp_digits - 1; k >= 0; --k) {
        q[k] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    return true;
}

}  // namespace

void put_i(std::string& out, long long v, int w, int m)
{
    require(w >= 1, "FIELD WIDTH OF Iw MUST BE POSITIVE");
    // The magnitude in unsigned arithmetic, so that the most negative value has one.
    const unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                         : static_cast<unsigned long long>(v);
    char buf[24];
    char* end = buf + sizeof buf;
    const char* p = (m == 0 && v == 0) ? end : digits_backward(end, mag, 1);  // Iw.0: 0 as blanks
    const int ndig = static_cast<int>(end - p);
    const int zeros = m > ndig ? m - ndig : 0;
    const int need = (v < 0 ? 1 : 0) + zeros + ndig;
    char* dst = field(out, w);
    if (need > w) return fill_stars(dst, w);
    char* q = dst + (w - need);
    if (v < 0) *q++ = '-';
    if (zeros > 0) std::memset(q, '0', static_cast<std::size_t>(zeros));
    std::memcpy(q + zeros, p, static_cast<std::size_t>(ndig));
}

void put_f(std::string& out, double v, int w, int d)
{
    require(w >= 1 && d >= 0, "Fw.d NEEDS w >= 1 AND d >= 0");
    char* dst = field(out, w);
    if (!std::isfinite(v))
        special_field(dst, v, w);
    else if (!f_field(dst, v, w, d))
        fill_stars(dst, w);
}

void put_e(std::string& out, double v, int w, int d, int e)
{
    require(w >= 1 && d >= 1 && e != 0, "Ew.dEe NEEDS w, d AND e POSITIVE");
    char* dst = field(out, w);
    if (!std::isfinite(v))
        special_field(dst, v, w);
    else if (!exp_field(dst, v, w, d, e, false))
        fill_stars(dst, w);
}

void put_es(std::string& out, double v, int w, int d, int e)
{
    require(w >= 1 && d >= 0 && e != 0, "ESw.dEe NEEDS w AND e POSITIVE AND d >= 0");
    char* dst = field(out, w);
    if (!std::isfinite(v))
        special_field(dst, v, w);
    else if (!exp_field(dst, v, w, d, e, true))
        fill_stars(dst, w);
}

namespace {

// 10^k as gfortran's G editing computes it: repeated products, one division when k < 0.
double power_of_ten(int k)
{
    double r = 1.0;
    for (int i = 0; i < (k >= 0 ? k : -k); ++i) r *= 10;
    return k >= 0 ? r : 1.0 / r;
}

}  // namespace

// Gw.d. The standard writes N as F(w-n).(d-s) followed by n blanks (n = 4, or e + 2 with
// Ee) when 10^(s-1) - 0.5 x 10^(s-1-d) <= N < 10^s - 0.5 x 10^(s-d) for an s in 0..d, zero
// as F(w-n).(d-1), and anything else as Ew.d. gfortran tests these bounds in binary floating
// point as 10^(s-1) x (1 - 0.5 x 10^-d), so a value whose double equals a rounded bound (9.9995
// in G12.4, stored just below 9.9995) takes the upper range; the same products are evaluated
// here to give the same choice.
void put_g(std::string& out, double v, int w, int d, int e)
{
    require(w >= 1 && d >= 1 && e != 0, "Gw.dEe NEEDS w, d AND e POSITIVE");
    char* dst = field(out, w);
    if (!std::isfinite(v)) return special_field(dst, v, w);
    const double m = std::fabs(v);
    int decimals = d - 1;
    if (m != 0) {
        const double exp_d = power_of_ten(d);
        const double r_sc = 1 - 0.5 / exp_d;
        if (m < 0.1 * r_sc || 0.5 >= exp_d - m) {
            if (!exp_field(dst, v, w, d, e, false)) fill_stars(dst, w);
            return;
        }
        // Binary search for the s with bound(s-1) <= m < bound(s), bound(s) = 10^s x r_sc;
        // it ends with mid = s + 1.
        int low = 0, high = d + 1, lbound = 0, ubound = d + 1, mid = 0;
        while (low <= high) {
            mid = (low + high) / 2;
            const double bound = power_of_ten(mid - 1) * r_sc;
            if (m < bound) {
                ubound = mid;
                if (ubound == lbound + 1) break;
                high = mid - 1;
            } else if (m > bound) {
                lbound = mid;
                if (ubound == lbound + 1) {
                    ++mid;
                    break;
                }
                low = mid + 1;
            } else {
                ++mid;
                break;
            }
        }
        decimals = d + 1 - mid;
    }
    int n = e < 0 ? 4 : e + 2;
    if (n >= w) n = w - 1;  // as gfortran does; such a field is all asterisks anyway
    // The F form in the first w - n columns; the n blanks after it are already there.
    if (!f_field(dst, v, w - n, decimals)) fill_stars(dst, w);
}

void put_a(std::string& out, std::string_view s, int w)
{
    if (w < 0) {
        out += s;
    } else if (s.size() >= static_cast<std::size_t>(w)) {
        out.append(s.data(), static_cast<std::size_t>(w));
    } else {
        blanks(out, w - static_cast<int>(s.size()));
        out += s;
    }
}

void put_l(std::string& out, bool v, int w)
{
    require(w >= 1, "FIELD WIDTH OF Lw MUST BE POSITIVE");
    blanks(out, w - 1);
    out += v ? 'T' : 'F';
}

void put_x(std::string& out, int n) { blanks(out, n); }

std::string fmt_i(long long v, int w, int m)
{
    std::string s;
    put_i(s, v, w, m);
    return s;
}

std::string fmt_f(double v, int w, int d)
{
    std::string s;
    put_f(s, v, w, d);
    return s;
}

std::string fmt_e(double v, int w, int d, int e)
{
    std::string s;
    put_e(s, v, w, d, e);
    return s;
}

// ---------------------------------------------------------------------------------------
// Format strings

namespace {

enum class op_code : std::uint8_t {
    literal,      // text[text, text + len)
    skip,         // nX: w blanks, written only if something follows in the record
    slash,        // repeat new records
    int_i,        // Iw.m (d = m, or -1)
    real_f,       // Fw.d
    real_e,       // Ew.dEe
    real_es,      // ESw.dEe
    real_g,       // Gw.dEe
    text_a,       // Aw (w = -1: the whole string)
    logical_l,    // Lw
    group_begin,  // repeat, jump = index of the matching group_end
    group_end,    // jump = index of the matching group_begin
    end,          // the final right parenthesis
};

struct op {
    op_code code;
    int w = 0;
    int d = 0;
    int e = -1;
    int repeat = 1;
    int jump = 0;
    std::uint32_t text = 0;  // literal: offset into program::texts; data: offset into source
    std::uint32_t len = 0;
};

constexpr int max_nesting = 32;
constexpr int max_number = 99999;

bool is_data(op_code c) { return c >= op_code::int_i && c <= op_code::logical_l; }

}  // namespace

struct fortran_format::program {
    std::string source;
    std::vector<op> ops;
    std::string texts;
    std::size_t reversion = 0;  // where a format exhausted with items left starts again
    bool reversion_has_data = false;
};

namespace {

class format_parser {
public:
    format_parser(std::string_view s, fortran_format::program& p) : s_(s), p_(p) {}

    void parse()
    {
        if (peek() != '(') error("IT MUST START WITH (");
        ++i_;
        parse_list(0);
        expect_close();
        if (peek() != '\0') error("TEXT AFTER THE CLOSING )");
        op end;
        end.code = op_code::end;
        p_.ops.push_back(end);
        for (std::size_t k = p_.reversion; k < p_.ops.size(); ++k)
            if (is_data(p_.ops[k].code)) p_.reversion_has_data = true;
    }

private:
    [[noreturn]] void error(const char* why) const
    {
        fail("INVALID FORMAT " + std::string(s_) + ": " + why);
    }

    // The next significant character, upper case; '\0' at the end. Blanks are insignificant
    // outside literals.
    char peek()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
        if (i_ >= s_.size()) return '\0';
        const char c = s_[i_];
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number(int& v)
    {
        if (!digit(peek())) return false;
        v = 0;
        while (digit(peek())) {
            v = v * 10 + (s_[i_] - '0');
            if (v > max_number) error("NUMBER TOO LARGE");
            ++i_;
        }
        return true;
    }

    int required_number(const char* what)
    {
        int v = 0;
        if (!number(v)) error(what);
        return v;
    }

    void expect_close()
    {
        if (peek() != ')') error("MISSING )");
        ++i_;
    }

    // item {[,] item}; a comma may be left out next to "/" and literals.
    void parse_list(int depth)
    {
        if (peek() == ')') return;
        for (;;) {
            const bool loose = parse_item(depth);
            const char c = peek();
            if (c == ')') return;
            if (c == ',') {
                ++i_;
                if (peek() == ')') error("COMMA BEFORE )");
                continue;
            }
            if (loose || c == '/' || c == '\'' || c == '"') continue;
            if (c == '\0') error("MISSING )");
            error("MISSING COMMA");
        }
    }

    // Returns true for "/" and literals, after which no comma is needed.
    bool parse_item(int depth)
    {
        int r = 0;
        const bool has_r = number(r);
        if (has_r && r == 0) error("ZERO REPEAT COUNT");
        const char c = peek();
        const std::size_t start = i_;
        op o;
        o.repeat = has_r ? r : 1;
        switch (c) {
        case '(': {
            if (depth + 1 >= max_nesting) error("GROUPS NESTED TOO DEEPLY");
            ++i_;
            o.code = op_code::group_begin;
            const std::size_t begin = p_.ops.size();
            if (depth == 0) p_.reversion = begin;
            p_.ops.push_back(o);
            parse_list(depth + 1);
            expect_close();
            op close;
            close.code = op_code::group_end;
            close.jump = static_cast<int>(begin);
            p_.ops[begin].jump = static_cast<int>(p_.ops.size());
            p_.ops.push_back(close);
            return false;
        }
        case '\'':
        case '"':
            if (has_r) error("REPEAT COUNT BEFORE A LITERAL");
            parse_literal(c);
            return true;
        case '/':
            ++i_;
            o.code = op_code::slash;
            p_.ops.push_back(o);
            return true;
        case 'X':
            ++i_;
            o.code = op_code::skip;
            o.w = o.repeat;
            o.repeat = 1;
            p_.ops.push_back(o);
            return false;
        case 'I':
            ++i_;
            o.code = op_code::int_i;
            o.w = required_number("Iw NEEDS A WIDTH");
            o.d = -1;
            if (peek() == '.') {
                ++i_;
                o.d = required_number("Iw.m NEEDS m");
                if (o.d > o.w) error("Iw.m NEEDS m <= w");
            }
            break;
        case 'F':
            ++i_;
            o.code = op_code::real_f;
            width_decimals(o, "Fw.d NEEDS w AND d");
            break;
        case 'E':
            ++i_;
            o.code = op_code::real_e;
            if (peek() == 'S') {
                ++i_;
                o.code = op_code::real_es;
            }
            width_decimals(o, "Ew.d AND ESw.d NEED w AND d");
            exponent_width(o);
            if (o.code == op_code::real_e && o.d < 1) error("Ew.d NEEDS d >= 1");
            break;
        case 'G':
            ++i_;
            o.code = op_code::real_g;
            width_decimals(o, "Gw.d NEEDS w AND d");
            exponent_width(o);
            if (o.d < 1) error("Gw.d NEEDS d >= 1");
            break;
        case 'A':
            ++i_;
            o.code = op_code::text_a;
            o.w = -1;
            number(o.w);
            break;
        case 'L':
            ++i_;
            o.code = op_code::logical_l;
            o.w = required_number("Lw NEEDS A WIDTH");
            break;
        default:
            error(c == '\0' ? "MISSING )" : "UNKNOWN EDIT DESCRIPTOR");
        }
        if (o.w == 0) error("ZERO FIELD WIDTH");
        o.text = static_cast<std::uint32_t>(start);
        o.len = static_cast<std::uint32_t>(i_ - start);
        p_.ops.push_back(o);
        return false;
    }

    void width_decimals(op& o, const char* what)
    {
        o.w = required_number(what);
        if (peek() != '.') error(what);
        ++i_;
        o.d = required_number(what);
    }

    void exponent_width(op& o)
    {
        // An E followed by digits is the exponent width; anything else is the next item.
        if (peek() != 'E') return;
        const std::size_t save = i_;
        ++i_;
        if (!number(o.e)) {
            i_ = save;
            return;
        }
        if (o.e == 0) error("ZERO EXPONENT WIDTH");
    }

    // A quoted literal; a doubled quote inside stands for one. Blanks inside are kept.
    void parse_literal(char quote)
    {
        ++i_;
        op o;
        o.code = op_code::literal;
        o.text = static_cast<std::uint32_t>(p_.texts.size());
        for (;;) {
            if (i_ >= s_.size()) error("UNTERMINATED LITERAL");
            const char c = s_[i_++];
            if (c == quote) {
                if (i_ < s_.size() && s_[i_] == quote) {
                    p_.texts += quote;
                    ++i_;
                    continue;
                }
                break;
            }
            p_.texts += c;
        }
        o.len = static_cast<std::uint32_t>(p_.texts.size() - o.text);
        p_.ops.push_back(o);
    }

    std::string_view s_;
    std::size_t i_ = 0;
    fortran_format::program& p_;
};

[[noreturn]] void mismatch(const fortran_format::program& p, const op& o, std::size_t index, const format_item& item)
{
    static const char* const kinds[] = {"AN INTEGER", "A REAL", "A STRING", "A LOGICAL"};
    fail("FORMAT " + p.source + " CANNOT WRITE ITEM " + std::to_string(index + 1) + " (" +
         kinds[item.index()] + ") WITH " + p.source.substr(o.text, o.len));
}

// The value of a real item; an integer item is converted.
bool real_value(const format_item& item, double& x)
{
    if (const double* v = std::get_if<double>(&item)) {
        x = *v;
        return true;
    }
    if (const long long* v = std::get_if<long long>(&item)) {
        x = static_cast<double>(*v);
        return true;
    }
    return false;
}

void put_item(std::string& out, const fortran_format::program& p, const op& o, const format_item& item, std::size_t index)
{
    double x = 0;
    switch (o.code) {
    case op_code::int_i:
        if (const long long* v = std::get_if<long long>(&item)) return put_i(out, *v, o.w, o.d);
        break;
    case op_code::real_f:
        if (real_value(item, x)) return put_f(out, x, o.w, o.d);
        break;
    case op_code::real_e:
        if (real_value(item, x)) return put_e(out, x, o.w, o.d, o.e);
        break;
    case op_code::real_es:
        if (real_value(item, x)) return put_es(out, x, o.w, o.d, o.e);
        break;
    case op_code::real_g:
        // Gw.d edits an integer as Iw, a string as Aw, a logical as Lw.
        if (const double* v = std::get_if<double>(&item)) return put_g(out, *v, o.w, o.d, o.e);
        if (const long long* v = std::get_if<long long>(&item)) return put_i(out, *v, o.w);
        if (const std::string_view* v = std::get_if<std::string_view>(&item)) return put_a(out, *v, o.w);
        if (const bool* v = std::get_if<bool>(&item)) return put_l(out, *v, o.w);
        break;
    case op_code::text_a:
        if (const std::string_view* v = std::get_if<std::string_view>(&item)) return put_a(out, *v, o.w);
        break;
    case op_code::logical_l:
        if (const bool* v = std::get_if<bool>(&item)) return put_l(out, *v, o.w);
        break;
    default:
        break;
    }
    mismatch(p, o, index, item);
}

}  // namespace

fortran_format::fortran_format(std::string_view format) : prog_(std::make_unique<program>())
{
    prog_->source = std::string(format);
    format_parser(prog_->source, *prog_).parse();
}

fortran_format::~fortran_format() = default;
fortran_format::fortran_format(fortran_format&&) noexcept = default;
fortran_format& fortran_format::operator=(fortran_format&&) noexcept = default;

std::string fortran_format::write(std::span<const format_item> items) const
{
    std::string out;
    write_to(out, items);
    return out;
}

void fortran_format::write_to(std::string& out, std::span<const format_item> items) const
{
    const program& p = *prog_;
    const op* const ops = p.ops.data();
    std::array<int, max_nesting> left{};  // repetitions left of each open group
    int depth = 0;
    std::size_t next = 0;  // the next item
    int pending = 0;       // blanks of nX not yet written
    std::size_t pc = 0;
    for (;;) {
        const op& o = ops[pc];
        switch (o.code) {
        case op_code::literal:
            blanks(out, pending);
            pending = 0;
            out.append(p.texts, o.text, o.len);
            ++pc;
            break;
        case op_code::skip:
            pending += o.w;
            ++pc;
            break;
        case op_code::slash:
            out.append(static_cast<std::size_t>(o.repeat), '\n');
            pending = 0;
            ++pc;
            break;
        case op_code::group_begin:
            left[static_cast<std::size_t>(depth++)] = o.repeat;
            ++pc;
            break;
        case op_code::group_end:
            if (--left[static_cast<std::size_t>(depth - 1)] > 0) {
                pc = static_cast<std::size_t>(o.jump) + 1;
            } else {
                --depth;
                ++pc;
            }
            break;
        case op_code::end:
            if (next == items.size()) return;
            if (!p.reversion_has_data)
                fail("FORMAT " + p.source + " HAS NO DATA DESCRIPTOR FOR ITEM " + std::to_string(next + 1));
            out += '\n';
            pending = 0;
            depth = 0;
            pc = p.reversion;
            break;
        default:  // data descriptors
            for (int k = 0; k < o.repeat; ++k) {
                if (next == items.size()) return;
                blanks(out, pending);
                pending = 0;
                put_item(out, p, o, items[next], next);
                ++next;
            }
            ++pc;
            break;
        }
    }
}

}  // namespace qem::toolkit
