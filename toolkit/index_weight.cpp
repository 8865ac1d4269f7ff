// Weights of fractional index triples.
#include "toolkit/index_weight.hpp"

#include <cmath>

namespace qem::toolkit {

namespace {

// Halves away from zero, held at the 32-bit limits (a NaN gives 0), so that no conversion can
// raise an invalid-operation trap.
std::int32_t nearest(double x)
{
    if (!(std::fabs(x) < 2147483647.0)) return x != x ? 0 : (x < 0 ? -2147483647 : 2147483647);
    return static_cast<std::int32_t>(std::lround(x));
}

}  // namespace

index_weight integer_closeness_weight(std::int32_t imax, float tol, const std::array<float, 3>& g,
                                      const fractional_indices& t)
{
    index_weight w;
    // Double precision keeps the squares of wild indices finite.
    double s = 0;
    for (int c = 0; c < 3; ++c) {
        const double tc = t[c];
        w.nearest[c] = nearest(tc);
        const double excess = std::fabs(tc - w.nearest[c]) - tol;
        if (excess > 0) {
            if (tol > 0) {
                const double q = excess / tol;
                s += q * q;
            } else {
                s += 7.0;
            }
        }
        const double over = std::fabs(double(g[c]) * tc) - imax;
        if (over > 0) s += over * over;
    }
    w.weight = s > 6.9 ? 0.0f : static_cast<float>(std::exp(-2.0 * s));
    return w;
}

}  // namespace qem::toolkit
