// Nearest integer with halves rounded away from zero, inline: the integration's pixel loops round
// several values per pixel, and the library's lroundf is a call each time. Values beyond the
// 32-bit range are held at its limits and NaN gives 0, so that an absurd geometry cannot make an
// undefined conversion.
#pragma once

#include <cmath>
#include <cstdint>

namespace qem::toolkit {

inline std::int32_t nint(float v)
{
    if (std::fabs(v) < 2.0e9f) {
        const std::int32_t i = static_cast<std::int32_t>(v);  // toward zero
        const float rest = v - static_cast<float>(i);        // exact: the fraction of v
        return i + static_cast<std::int32_t>(rest >= 0.5f) - static_cast<std::int32_t>(rest <= -0.5f);
    }
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    if (v != v) return 0;
    return static_cast<std::int32_t>(std::lround(v));
}

// The largest integer not above v, for |v| below 2^31 (grid positions in the pixel loops):
// without SSE4.1 the library's floorf is a long sequence of its own, this a truncation and
// one comparison.
inline std::int32_t floor_int(float v)
{
    const std::int32_t i = static_cast<std::int32_t>(v);  // toward zero
    return i - static_cast<std::int32_t>(v < static_cast<float>(i));
}

// Nearest integer of a double, halves away from zero, for the lattice-basis search: x + sign(x)/2
// truncated, which is exact for every float x but, unlike nint above, may round a double just
// below a half upwards. Held at +-2147483647 beyond the 32-bit range; a NaN gives 0.
inline std::int32_t nint_double(double x)
{
    if (!(std::fabs(x) < 2147483647.0)) return x != x ? 0 : (x < 0 ? -2147483647 : 2147483647);
    return static_cast<std::int32_t>(x + std::copysign(0.5, x));
}

}  // namespace qem::toolkit
