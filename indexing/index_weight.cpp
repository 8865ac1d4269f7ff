// Weights of fractional index triples.
#include "indexing/index_weight.hpp"

#include <cmath>

#include "indexing/basis_math.hpp"

namespace qem::indexing {

// The weight is 1 while each index is within tol of its nearest integer and |g t| within imax;
// with tol 0.05, a lone deviation of 0.10 gives q = 1 and weight exp(-2), about 0.135.
index_weight widx(std::int32_t imax, float tol, const std::array<float, 3>& g, const fractional_indices& t)
{
    index_weight w;
    // Double precision keeps the squares of wild indices finite.
    double s = 0;
    for (int c = 0; c < 3; ++c) {
        const double tc = t[c];
        w.nearest[c] = nint(tc);
        const double excess = std::fabs(tc - w.nearest[c]) - tol;
        if (excess > 0) {
            if (tol > 0) {
                const double q = excess / tol;
                s += q * q;
            } else {
                // With no tolerance to divide by, 7.0 alone passes the 6.9 cutoff below, so a
                // single excess makes the weight 0.
                s += 7.0;
            }
        }
        const double over = std::fabs(double(g[c]) * tc) - imax;
        if (over > 0) s += over * over;
    }
    w.weight = s > 6.9 ? 0.0f : static_cast<float>(std::exp(-2.0 * s));
    return w;
}

}  // namespace qem::indexing
