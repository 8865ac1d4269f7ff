// Fortran edit-descriptor output against gfortran's own output (the committed golden table),
// against printf for the digits of many random values, and the errors of bad formats and items.
#include <gtest/gtest.h>

#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace qem::toolkit;

namespace {

struct golden_case {
    int line = 0;
    std::string format;
    std::deque<std::string> texts;  // owns the strings the items point into
    std::vector<format_item> items;
    std::string expected;           // the records joined with '\n'
};

// Empty fields are kept, so n tabs always give n + 1 fields: "a\t\tb" yields "a", "" and "b". The
// first field exists even for an empty line.
std::vector<std::string> split_tabs(const std::string& s)
{
    std::vector<std::string> f;
    std::size_t a = 0;
    for (;;) {
        const std::size_t b = s.find('\t', a);
        f.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos) return f;
        a = b + 1;
    }
}

std::vector<golden_case> read_golden()
{
    // Each line of the table holds a format, then tab-separated fields: items marked by a type
    // letter, and expected records in square brackets. Empty lines and lines starting with # are
    // skipped but still counted, so the numbers in messages match the file.
    std::ifstream in(std::string(QEM_TEST_DATA) + "/format_golden.txt");
    EXPECT_TRUE(in) << "cannot open format_golden.txt";
    std::vector<golden_case> cases;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = split_tabs(line);
        golden_case c;
        c.line = n;
        c.format = f[0];
        bool first_record = true;
        for (std::size_t k = 1; k < f.size(); ++k) {
            const std::string& t = f[k];
            // The brackets protect leading and trailing blanks, which are part of the expected
            // output.
            if (!t.empty() && t.front() == '[') {
                EXPECT_EQ(t.back(), ']') << "line " << n;
                // A flag and not a test for empty text, because the first record may itself be
                // empty: "[]" followed by "[x]" has to give "\nx".
                if (!first_record) c.expected += '\n';
                c.expected += t.substr(1, t.size() - 2);
                first_record = false;
                continue;
            }
            // Drops the type letter and the one character after it.
            const std::string v = t.substr(2);
            const char* b = v.data();
            const char* e = v.data() + v.size();
            switch (t[0]) {
            case 'r': {
                double x = 0;
                // The returned pointer must reach the end of the text, so a number followed by
                // stray characters is reported and not silently cut short.
                EXPECT_EQ(std::from_chars(b, e, x).ptr, e) << "line " << n;
                c.items.emplace_back(x);
                break;
            }
            case 'i': {
                long long x = 0;
                EXPECT_EQ(std::from_chars(b, e, x).ptr, e) << "line " << n;
                c.items.emplace_back(x);
                break;
            }
            case 'a':
                // The item is only a view, so the text is stored first and the view taken from the
                // stored copy; v ends with this pass of the loop. Appending to a deque leaves its
                // earlier strings where they are, so views already taken within the case stay
                // valid.
                c.texts.push_back(v);
                c.items.emplace_back(std::string_view(c.texts.back()));
                break;
            case 'l':
                c.items.emplace_back(v == "T");
                break;
            default:
                ADD_FAILURE() << "line " << n << ": bad item " << t;
            }
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// The same field through the single-field function, for formats of one descriptor
// "(Xw.d[Ee])"; false when the format is not of that shape.
bool put_single(std::string& out, const std::string& format, const format_item& item)
{
    // Room for two letters and the terminating zero.
    char letters[3] = {};
    // -1 stands for a parameter the format does not give, and is handed on as such to the field
    // functions.
    int w = -1, d = -1, e = -1;
    // Skips the opening parenthesis. As an example, "(ES12.4E3)" gives the letters ES, then w =
    // 12, d = 4 and e = 3.
    std::size_t i = 1;
    int nl = 0;
    while (i < format.size() && std::isalpha(static_cast<unsigned char>(format[i])) && nl < 2)
        letters[nl++] = format[i++];
    // Without a digit at the current position, v keeps its -1 and nothing is consumed.
    auto num = [&](int& v) {
        if (i >= format.size() || !std::isdigit(static_cast<unsigned char>(format[i]))) return false;
        v = 0;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) v = v * 10 + (format[i++] - '0');
        return true;
    };
    num(w);
    if (i < format.size() && format[i] == '.') {
        ++i;
        num(d);
    }
    if (i < format.size() && format[i] == 'E') {
        ++i;
        num(e);
    }
    // Exactly the closing parenthesis must be left. A repeat count, a comma or a second descriptor
    // stops the scan earlier, and the format is left to the full formatter.
    if (i + 1 != format.size() || format[i] != ')') return false;
    const std::string l(letters);
    // get_if gives null for the types the item does not hold. Letters and type must agree below,
    // so an integer under an F descriptor returns false here and is covered by the full formatter
    // alone.
    const double* x = std::get_if<double>(&item);
    const long long* k = std::get_if<long long>(&item);
    const std::string_view* s = std::get_if<std::string_view>(&item);
    const bool* b = std::get_if<bool>(&item);
    if (l == "I" && k) put_i(out, *k, w, d);
    else if (l == "F" && x) put_f(out, *x, w, d);
    else if (l == "E" && x) put_e(out, *x, w, d, e);
    else if (l == "ES" && x) put_es(out, *x, w, d, e);
    else if (l == "G" && x) put_g(out, *x, w, d, e);
    else if (l == "A" && s) put_a(out, *s, w);
    else if (l == "L" && b) put_l(out, *b, w);
    else return false;
    return true;
}

}  // namespace

TEST(FortranFormat, MatchesGfortranGoldenTable)
{
    const std::vector<golden_case> cases = read_golden();
    // Guards against a table that is missing or cut short, with which the loop would pass without
    // testing much.
    ASSERT_GT(cases.size(), 800u);
    int singles = 0;
    for (const golden_case& c : cases) {
        SCOPED_TRACE("format_golden.txt line " + std::to_string(c.line) + ": " + c.format);
        const fortran_format f(c.format);
        EXPECT_EQ(f.write(c.items), c.expected);
        std::string single;
        if (c.items.size() == 1 && put_single(single, c.format, c.items[0])) {
            ++singles;
            EXPECT_EQ(single, c.expected);
        }
    }
    // Likewise ensures that the single-field functions were really exercised and not skipped by
    // put_single.
    EXPECT_GT(singles, 700);
}

// Ew.d from printf's correctly rounded %.*E: D.DDDE+xx becomes 0.DDDDE+(xx+1).
std::string e_from_printf(double v, int w, int d)
{
    char ref[64];
    // d - 1 decimals plus the leading digit make the d significant digits that an E field shows.
    // For 250 and d = 3 printf gives 2.50E+02, the digits are 250, and the result is 0.250E+03.
    std::snprintf(ref, sizeof ref, "%.*E", d - 1, std::fabs(v));
    std::string digits(1, ref[0]);
    const char* epos = std::strchr(ref, 'E');
    // With d = 1 printf writes no decimal point, so there are no further digits to copy.
    if (d > 1) digits.append(ref + 2, static_cast<std::size_t>(epos - (ref + 2)));
    // Moving the point one place left raises the exponent by one, except for zero, whose exponent
    // stays 0.
    const int x = std::atoi(epos + 1) + (v != 0 ? 1 : 0);
    char exp[16];
    std::snprintf(exp, sizeof exp, "E%c%02d", x < 0 ? '-' : '+', x < 0 ? -x : x);
    const std::string s = (std::signbit(v) ? "-0." : "0.") + digits + exp;
    // w must be at least the length of s, as the unsigned difference would wrap otherwise. The
    // callers use w = 30 with d up to 12, where the longest text has 19 characters.
    return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

// The digits of F, E and ES fields against glibc's correctly rounded printf, for random
// values of many magnitudes, exact binary ties (odd multiples of 2^-(d+1), k + 1/2 times a
// power of ten) and their neighbours; the fields are wide enough that no Fortran rule
// (dropped zero, asterisks, three-digit exponents) applies.
TEST(FortranFormat, DigitsAgreeWithPrintf)
{
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::uniform_int_distribution<int> decimals(0, 12);
    std::uniform_int_distribution<long long> odd(0, 1LL << 40);
    char ref[128];
    auto check = [&](double v, int d) {
        // The # flag keeps the decimal point when d is 0, as a Fortran field does.
        std::snprintf(ref, sizeof ref, "%#30.*E", d, v);
        std::string es;
        put_es(es, v, 30, d);
        ASSERT_EQ(es, ref) << v << " ES30." << d;
        // An E field has no digit before the point, so d = 0 would leave none at all and is an
        // error.
        if (d >= 1) {
            std::string e;
            put_e(e, v, 30, d);
            ASSERT_EQ(e, e_from_printf(v, 30, d)) << v << " E30." << d;
        }
        // Below 1e20 there are at most 20 integer digits; with sign, point and 12 decimals that is
        // 34 characters, which fits the width of 40.
        if (std::fabs(v) < 1e20) {
            std::snprintf(ref, sizeof ref, "%#40.*f", d, v);
            std::string f;
            put_f(f, v, 40, d);
            ASSERT_EQ(f, ref) << v << " F40." << d;
        }
    };
    for (int n = 0; n < 8000; ++n) {
        const int d = decimals(rng);
        check(mantissa(rng) * std::pow(10.0, exponent(rng)), d);
        // The odd factor stays below 2^42 and so is exact in a double. For d = 2 the unit is 1/8:
        // 0.125 lies exactly halfway between 0.12 and 0.13.
        const double tie_f = std::ldexp(static_cast<double>(2 * odd(rng) + 1), -(d + 1));
        // At most 99999.5 * 10^7, about 10^12, so this product is exact as well.
        const double tie_e = (static_cast<double>(odd(rng) % 100000) + 0.5) * std::pow(10.0, n % 8);
        for (const double t : {tie_f, tie_e, -tie_f}) {
            check(t, d);
            check(std::nextafter(t, 0.0), d);
            // 2 * t lies further from zero for either sign, so this is the neighbour just beyond
            // the tie and the line above the one just short of it; they must round in opposite
            // directions.
            check(std::nextafter(t, 2 * t), d);
        }
    }
    for (const double v : {0.0, -0.0, 0.125, 2.5, 1e15, 9.5, 0.05, 1e-30, 123456789.0})
        for (int d = 0; d <= 12; ++d) check(v, d);
}

TEST(FortranFormat, SingleFieldEdges)
{
    // The most negative integer has no positive counterpart.
    EXPECT_EQ(fmt_i(LLONG_MIN, 20), "-9223372036854775808");
    // The sign and 19 digits fill a width of 20 exactly; one column less gives asterisks.
    EXPECT_EQ(fmt_i(LLONG_MIN, 19), "*******************");
    // A value that rounds up into a new integer digit overflows.
    EXPECT_EQ(fmt_f(9.9996, 5, 3), "*****");
    // Rounded to three decimals the value is 10.000, which takes six characters.
    EXPECT_EQ(fmt_f(9.9996, 6, 3), "10.000");
    // Longer than the stack buffer: the exact expansion of the binary value.
    EXPECT_EQ(fmt_f(0.1, 500, 450).substr(0, 60), std::string(48, ' ') + "0.1000000000");
    // "0." and 450 decimals take 452 characters, which leaves 48 leading blanks.
    EXPECT_EQ(fmt_f(0.1, 500, 450).size(), 500u);
    char ref[420];
    std::snprintf(ref, sizeof ref, "%.389e", 1e-300);  // 1.DDD...e-300
    const std::string digits = std::string(ref, 1) + std::string(ref + 2, 389);
    // The three-digit exponent takes the place of the letter E. "0.", 390 digits and "-299" make
    // 396 characters, so four blanks fill the width of 400.
    EXPECT_EQ(fmt_e(1e-300, 400, 390), std::string(4, ' ') + "0." + digits + "-299");
    // The functions append to what the string already holds. Text longer than its field keeps its
    // leftmost characters, shorter text is set to the right, and without a width the field is as
    // long as the text.
    std::string s = "x";
    put_x(s, 3);
    put_a(s, "abcdef", 4);
    put_a(s, "ab", 4);
    put_a(s, "");
    EXPECT_EQ(s, "x   abcd  ab");
}

TEST(FortranFormat, InvalidFieldParametersThrow)
{
    std::string s;
    EXPECT_THROW(put_i(s, 1, 0), qem::fatal_error);
    EXPECT_THROW(put_f(s, 1, 0, 0), qem::fatal_error);
    EXPECT_THROW(put_f(s, 1, 5, -1), qem::fatal_error);
    EXPECT_THROW(put_e(s, 1, 10, 0), qem::fatal_error);
    EXPECT_THROW(put_g(s, 1, 10, 0), qem::fatal_error);
    EXPECT_THROW(put_es(s, 1, 10, 2, 0), qem::fatal_error);
    EXPECT_THROW(put_l(s, true, 0), qem::fatal_error);
    // The parameters are checked before anything is appended, so a failed call leaves the caller's
    // buffer unchanged.
    EXPECT_TRUE(s.empty());
}

TEST(FortranFormat, MalformedFormatsThrow)
{
    const char* const bad[] = {
        "",           "I5",          "(I5",      "(I5,)",        "(,I5)",     "(F8)",
        "(F8.)",      "(E10.0)",     "(G10.0)",  "(E10.3E0)",    "(Q5)",      "('abc)",
        "(I5 I3)",    "(2I5F8.3)",   "(0I5)",    "(3'ab')",      "(I5.6)",    "(I0)",
        "(A0)",       "(L)",         "(I5))",    "(I5) x",       "(2(I3)",    "(1000000I5)",
        "(3(2X)I3)",
    };
    for (const char* f : bad) EXPECT_THROW(fortran_format{f}, qem::fatal_error) << f;
    // 41 opening and 41 closing parentheses: the format is balanced, so the depth of nesting is
    // the reason for refusing it.
    std::string deep = "(";
    for (int k = 0; k < 40; ++k) deep += "(";
    deep += "I3";
    for (int k = 0; k < 41; ++k) deep += ")";
    EXPECT_THROW(fortran_format{deep}, qem::fatal_error);
    try {
        fortran_format f("(I5,F8)");
        FAIL();
    } catch (const qem::fatal_error& e) {
        // The message has to quote the format so that the faulty one can be found.
        EXPECT_NE(std::string(e.what()).find("(I5,F8)"), std::string::npos) << e.what();
    }
}

TEST(FortranFormat, ItemTypesAreChecked)
{
    // An integer is accepted where a real is edited; every other mismatch is an error.
    EXPECT_EQ(fortran_format("(F8.3,E10.3)")(12, -3), "  12.000-0.300E+01");
    EXPECT_THROW(fortran_format("(I5)")(1.5), qem::fatal_error);
    EXPECT_THROW(fortran_format("(F8.3)")("abc"), qem::fatal_error);
    EXPECT_THROW(fortran_format("(A)")(5), qem::fatal_error);
    EXPECT_THROW(fortran_format("(L1)")(1), qem::fatal_error);
    EXPECT_THROW(fortran_format("(I5)")(true), qem::fatal_error);
    try {
        fortran_format("(I3,2X,F6.2)")(1, 2);
    } catch (const qem::fatal_error& e) {
        EXPECT_NE(std::string(e.what()).find("ITEM 2"), std::string::npos) << e.what();
    }
    // Items left for a format (or a reversion group) that has no data descriptor would loop
    // for ever.
    EXPECT_THROW(fortran_format("(' x')")(1), qem::fatal_error);
    // I3 takes the first item. For the second, the format restarts at its last inner group, which
    // holds only text and could never consume it.
    EXPECT_THROW(fortran_format("(I3,(' x'))")(1, 2), qem::fatal_error);
    EXPECT_EQ(fortran_format("(' x')")(), " x");
}

TEST(FortranFormat, AppendsIntoOneBufferAndIsReusable)
{
    // Parsed once and then used for all records. append adds no line end, so the caller writes it.
    static const fortran_format line("(3I4,F8.1)");
    std::string buf = "head\n";
    for (int k = 1; k <= 3; ++k) {
        line.append(buf, k, -k, 10 * k, 0.25 * k);
        buf += '\n';
    }
    // 0.25 and 0.75 are exact ties at one decimal and round to the even digit, 0.2 and 0.8.
    EXPECT_EQ(buf, "head\n   1  -1  10     0.2\n   2  -2  20     0.5\n   3  -3  30     0.8\n");
    std::string name = "data.hkl";
    const std::vector<format_item> items = {format_item{1LL}, format_item{std::string_view(name)}};
    fortran_format original("(I2,1X,A)");
    // The moved-to format must work on its own, without relying on the object it was taken from.
    const fortran_format moved(std::move(original));
    EXPECT_EQ(moved.write(items), " 1 data.hkl");
}
