// Symmetric elimination with diagonal pivoting on a packed upper triangle.
#include "toolkit/packed_solver.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "toolkit/error.hpp"

namespace qem::toolkit {

namespace {

// Element (i, j) of the packed symmetric matrix, either order of the indices.
inline double& at(std::span<double> a, std::size_t i, std::size_t j)
{
    // Only elements with i <= j are stored, so the indices are exchanged for the lower triangle.
    return i <= j ? a[packed_index(i, j)] : a[packed_index(j, i)];
}

}  // namespace

// A 2 by 2 example: a = {4, 2, 3}, b = {8, 8}. The first pivot is 4 and f = 0.5, which leaves 3 -
// 1 = 2 on the diagonal and 8 - 4 = 4 in b; back substitution gives 4 / 2 = 2, then (8 - 2 * 2) /
// 4 = 1.
std::int32_t solve_packed_symmetric(double eps, std::int32_t n, std::int32_t nrhs, std::span<double> a,
                                    std::span<double> b)
{
    std::int32_t rank = 0;
    if (n <= 0 || nrhs <= 0) return rank;
    const std::size_t nn = std::size_t(n);
    QEM_CHECK(a.size() >= packed_size(nn) && b.size() >= nn * std::size_t(nrhs), "ASSERTION #1 IN DGELS");

    // Pivoting permutes this list alone; matrix and right-hand sides stay in place, so the
    // solutions need no reordering.
    std::vector<std::size_t> order(nn);
    for (std::size_t i = 0; i < nn; ++i) order[i] = i;
    double tolerance = 0;

    for (std::size_t k = 0; k + 1 < nn; ++k) {
        // The largest remaining diagonal; the first in the current order wins a tie.
        std::size_t best = k;
        for (std::size_t m = k + 1; m < nn; ++m)
            if (std::fabs(at(a, order[m], order[m])) > std::fabs(at(a, order[best], order[best]))) best = m;
        std::swap(order[k], order[best]);
        const std::size_t p = order[k];
        const double app = at(a, p, p);
        // The first pivot is the largest diagonal element of the matrix as given, which fixes the
        // tolerance for all later steps.
        if (k == 0) tolerance = eps * std::fabs(app);
        if (!(std::fabs(app) > tolerance)) continue;  // dropped: nothing changes
        ++rank;
        const double h = 1.0 / app;
        // Row p is only read here, because p is no longer among the remaining indices; back
        // substitution needs it unchanged.
        for (std::size_t mq = k + 1; mq < nn; ++mq) {
            const std::size_t q = order[mq];
            const double f = h * at(a, p, q);
            if (f == 0) continue;
            for (std::size_t mr = k + 1; mr < nn; ++mr) {
                const std::size_t r = order[mr];
                if (r <= q) a[packed_index(r, q)] -= at(a, p, r) * f;
            }
            for (std::int32_t c = 0; c < nrhs; ++c) b[c * nn + q] -= b[c * nn + p] * f;
        }
    }

    const std::size_t last = order[nn - 1];
    const double all = at(a, last, last);
    // For order 1 the loop above never runs, so the tolerance is set here.
    if (nn == 1) tolerance = eps * std::fabs(all);
    const bool accepted = std::fabs(all) > tolerance;
    if (accepted) ++rank;
    for (std::int32_t c = 0; c < nrhs; ++c) b[c * nn + last] = accepted ? b[c * nn + last] / all : 0.0;

    for (std::size_t k = nn - 1; k-- > 0;) {
        const std::size_t p = order[k];
        for (std::int32_t c = 0; c < nrhs; ++c) {
            double* bc = b.data() + c * nn;
            // Once a pivot is dropped the smaller ones after it are dropped too, so the accepted
            // pivots are the first `rank` entries of `order`.
            if (std::size_t(rank) >= k + 1) {
                double s = bc[p];
                for (std::size_t m = k + 1; m < nn; ++m) s -= at(a, p, order[m]) * bc[order[m]];
                bc[p] = s / at(a, p, p);
            } else {
                bc[p] = 0.0;
            }
        }
    }
    return rank;
}

}  // namespace qem::toolkit
