// Difference of two values of the error function by a short rational approximation
// (Abramowitz and Stegun, Handbook of Mathematical Functions, formula 7.1.27; absolute error
// of each erf below 5e-4), in single precision and without a library error function.
#pragma once

#include <cmath>

namespace qem::toolkit {

namespace detail {
// 1 - erf(x) for x >= 0; 0 from x = 100 on.
inline float erfc_approx(float x)
{
    if (x >= 100.0f) return 0.0f;
    constexpr float a1 = 0.278393f, a2 = 0.230389f, a3 = 0.000972f, a4 = 0.078108f;
    float d = x * (((a4 * x + a3) * x + a2) * x + a1) + 1.0f;
    d = d * d;
    return 1.0f / (d * d);
}
}  // namespace detail

// erf(b) - erf(a).
inline float erf_difference(float a, float b)
{
    if (a == b) return 0.0f;
    const float fa = detail::erfc_approx(std::fabs(a));
    const float fb = detail::erfc_approx(std::fabs(b));
    if (a < 0 && b < 0) return fb - fa;
    if (a >= 0 && b >= 0) return fa - fb;
    if (a < 0) return 2.0f - fa - fb;  // a < 0 <= b
    return fa + fb - 2.0f;             // b < 0 <= a
}

}  // namespace qem::toolkit
