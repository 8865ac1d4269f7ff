// Fortran edit-descriptor output: single fields and parsed format strings.
#include "toolkit/fortran_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace qem::toolkit {

namespace {
void stars(std::string& out, int w) { out.append(static_cast<size_t>(w), '*'); }
}  // namespace

void put_i(std::string& out, long long v, int w, int m)
{
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
    std::string digits(buf, r.ptr);
    if (m >= 0 && static_cast<int>(digits.size()) < m) digits.insert(0, static_cast<size_t>(m) - digits.size(), '0');
    if (m == 0 && v == 0) digits.clear();
    if (v < 0) digits.insert(0, 1, '-');
    if (static_cast<int>(digits.size()) > w) return stars(out, w);
    out.append(static_cast<size_t>(w) - digits.size(), ' ');
    out += digits;
}

void put_f(std::string& out, double v, int w, int d)
{
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.*f", d, v);
    std::string s(buf, static_cast<size_t>(n));
    if (s == "-0" || (s.size() > 1 && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos))
        s.erase(0, 1);  // gfortran prints a rounded negative zero without its sign only for 0
    if (static_cast<int>(s.size()) > w) {
        // drop the optional leading zero before the decimal point
        size_t z = (s[0] == '-') ? 1 : 0;
        if (s.size() > z + 1 && s[z] == '0' && s[z + 1] == '.') s.erase(z, 1);
    }
    if (static_cast<int>(s.size()) > w) return stars(out, w);
    out.append(static_cast<size_t>(w) - s.size(), ' ');
    out += s;
}

void put_e(std::string& out, double, int w, int, int) { stars(out, w); }
void put_es(std::string& out, double, int w, int, int) { stars(out, w); }
void put_g(std::string& out, double, int w, int, int) { stars(out, w); }

void put_a(std::string& out, std::string_view s, int w)
{
    if (w < 0) {
        out += s;
    } else if (static_cast<int>(s.size()) >= w) {
        out += s.substr(0, static_cast<size_t>(w));
    } else {
        out.append(static_cast<size_t>(w) - s.size(), ' ');
        out += s;
    }
}

void put_l(std::string& out, bool v, int w)
{
    out.append(static_cast<size_t>(w > 0 ? w - 1 : 0), ' ');
    out += v ? 'T' : 'F';
}

void put_x(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

std::string fmt_i(long long v, int w, int m) { std::string s; put_i(s, v, w, m); return s; }
std::string fmt_f(double v, int w, int d) { std::string s; put_f(s, v, w, d); return s; }
std::string fmt_e(double v, int w, int d, int e) { std::string s; put_e(s, v, w, d, e); return s; }

struct fortran_format::node {};
fortran_format::fortran_format(std::string_view) { throw std::logic_error("fortran_format: not yet built"); }
fortran_format::~fortran_format() = default;
std::string fortran_format::write(std::span<const format_item>) const { return {}; }

}  // namespace qem::toolkit
