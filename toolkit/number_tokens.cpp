// Free-format integers and reals.
#include "toolkit/number_tokens.hpp"

#include <cerrno>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qem::toolkit {

bool parse_int_token(std::string_view tok, std::int32_t& v)
{
    if (!tok.empty() && tok[0] == '+') tok.remove_prefix(1);
    if (tok.empty()) return false;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    return r.ec == std::errc() && r.ptr == tok.data() + tok.size();
}

bool parse_real_token(std::string_view tok, float& v)
{
    if (tok.empty() || tok.size() > 64) return false;
    char buf[80];
    std::size_t n = 0;
    bool digit = false;
    for (char c : tok) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c == 'd' || c == 'D' || c == 'q' || c == 'Q')
            c = 'E';  // Fortran exponent letters
        else if (!(c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
            return false;
        buf[n++] = c;
    }
    if (!digit) return false;
    buf[n] = '\0';
    char* endp = nullptr;
    errno = 0;
    // A number beyond the range of a double (1e400) overflows inside strtod; with the run's
    // floating-point traps on that would end the program instead of rejecting the number.
    std::fenv_t environment;
    feholdexcept(&environment);
    double d = std::strtod(buf, &endp);
    fesetenv(&environment);
    if (endp != buf + n || !std::isfinite(d) || std::fabs(d) > 3.4028234e38) return false;
    v = static_cast<float>(d);
    return true;
}

}  // namespace qem::toolkit
