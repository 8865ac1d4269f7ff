// The relative dose rates of the data sets of one crystal, and the linear algebra of the dose
// refinements: Jacobi eigen decomposition and the rank-limited solve of normal equations.
#include "blend/dose_refinement.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/packed_solver.hpp"

namespace qem::blend {

namespace {

using toolkit::packed_index;
using toolkit::packed_size;

// Element (i, j) of a packed symmetric matrix, either order of the indices.
inline double& at(std::span<double> a, std::size_t i, std::size_t j)
{
    return i <= j ? a[packed_index(i, j)] : a[packed_index(j, i)];
}

// The plane rotation that annihilates a(k, l), k < l, applied to rows and columns k and l of a
// and to columns k and l of v.
void rotate(std::size_t n, std::size_t k, std::size_t l, std::span<double> a, std::span<double> v)
{
    const double akk = at(a, k, k), all = at(a, l, l), akl = at(a, k, l);
    const double f = 0.5 * (akk - all);
    double w = std::sqrt(akl * akl + f * f);
    if (f < 0.0) w = -w;
    const double c = std::sqrt(0.5 * (f / w + 1.0));
    const double s = -akl / (2.0 * w * c);
    for (std::size_t m = 0; m < n; ++m) {
        if (m == k || m == l) continue;
        double& amk = at(a, m, k);
        double& aml = at(a, m, l);
        const double pk = amk, pl = aml;
        amk = c * pk - s * pl;
        aml = s * pk + c * pl;
    }
    double* vk = v.data() + k * n;
    double* vl = v.data() + l * n;
    for (std::size_t m = 0; m < n; ++m) {
        const double pk = vk[m], pl = vl[m];
        vk[m] = c * pk - s * pl;
        vl[m] = s * pk + c * pl;
    }
    const double mean = 0.5 * (akk + all);
    at(a, k, l) = 0.0;
    at(a, k, k) = mean + w;
    at(a, l, l) = mean - w;
}

constexpr double unit_diagonal_scale(double diagonal) { return diagonal > 0.0 ? 1.0 / std::sqrt(diagonal) : 1.0; }

}  // namespace

void jacobi_eigen(std::int32_t n, std::span<double> a, std::span<double> v)
{
    if (n < 1) return;
    const std::size_t nn = static_cast<std::size_t>(n);
    QEM_CHECK(a.size() >= packed_size(nn) && v.size() >= nn * nn, "ASSERTION #1 IN DEIGEN");
    std::fill_n(v.begin(), nn * nn, 0.0);
    for (std::size_t k = 0; k < nn; ++k) v[k * nn + k] = 1.0;
    if (nn < 2) return;

    double off = 0.0;
    for (std::size_t l = 1; l < nn; ++l)
        for (std::size_t k = 0; k < l; ++k) off += a[packed_index(k, l)] * a[packed_index(k, l)];
    const double norm = std::sqrt(2.0 * off);
    if (norm > 0.0) {
        const double dn = static_cast<double>(nn);
        const double final_threshold = 5e-14 * norm / dn;
        double threshold = norm;
        do {
            threshold /= dn;
            bool rotated = true;
            while (rotated) {
                rotated = false;
                for (std::size_t k = 0; k + 1 < nn; ++k)
                    for (std::size_t l = k + 1; l < nn; ++l) {
                        const double akl = a[packed_index(k, l)];
                        // A zero element needs no rotation, even should the threshold underflow.
                        if (akl != 0.0 && std::fabs(akl) >= threshold) {
                            rotate(nn, k, l, a, v);
                            rotated = true;
                        }
                    }
            }
        } while (threshold > final_threshold);
    }

    for (std::size_t k = 0; k + 1 < nn; ++k)
        for (std::size_t l = k + 1; l < nn; ++l)
            if (a[packed_index(l, l)] > a[packed_index(k, k)]) {
                std::swap(a[packed_index(l, l)], a[packed_index(k, k)]);
                std::swap_ranges(v.begin() + std::ptrdiff_t(k * nn), v.begin() + std::ptrdiff_t((k + 1) * nn),
                                 v.begin() + std::ptrdiff_t(l * nn));
            }
}

void eigen_least_squares(std::int32_t n, std::int32_t n_rank, double tau, std::span<double> a,
                         std::span<const double> b, std::span<double> v, std::span<double> lambda, std::span<double> y)
{
    if (n < 1 || n_rank < 1) return;
    const std::size_t nn = static_cast<std::size_t>(n);
    QEM_CHECK(b.size() >= nn && lambda.size() >= nn && y.size() >= nn, "ASSERTION #1 IN DSOLVER");
    jacobi_eigen(n, a, v);
    for (std::size_t f = 0; f < nn; ++f) lambda[f] = std::max(0.0, a[packed_index(f, f)]);
    const double limit = tau * lambda[0];
    const std::size_t used = std::min(nn, static_cast<std::size_t>(n_rank));
    for (std::size_t l = 0; l < nn; ++l)
        for (std::size_t k = 0; k <= l; ++k) {
            double sum = 0.0;
            for (std::size_t f = 0; f < used; ++f)
                if (lambda[f] > limit) sum += v[f * nn + k] * v[f * nn + l] / lambda[f];
            a[packed_index(k, l)] = sum;
        }
    for (std::size_t k = 0; k < nn; ++k) {
        double sum = 0.0;
        for (std::size_t l = 0; l < nn; ++l) sum += at(a, k, l) * b[l];
        y[k] = sum;
    }
}

std::int32_t solve_normal_equations(std::int32_t r_e, std::int32_t n, std::span<const std::int32_t> held,
                                    std::span<double> normal, std::span<double> g)
{
    if (r_e < 1 || n < r_e) return solvneq_failed;
    const std::size_t nn = static_cast<std::size_t>(n);
    QEM_CHECK(held.size() >= nn && normal.size() >= packed_size(nn) && g.size() >= nn, "ASSERTION #1 IN SOLVNEQ");

    std::vector<std::size_t> free_pos;
    free_pos.reserve(nn);
    for (std::size_t k = 0; k < nn; ++k)
        if (held[k] == 0) free_pos.push_back(k);
    const std::size_t q = free_pos.size();
    std::vector<double> nq(packed_size(q)), gq(q), d(q), z(q, 0.0);
    for (std::size_t j = 0; j < q; ++j) d[j] = unit_diagonal_scale(normal[packed_index(free_pos[j], free_pos[j])]);
    for (std::size_t j = 0; j < q; ++j) {
        for (std::size_t i = 0; i <= j; ++i)
            nq[packed_index(i, j)] = d[i] * normal[packed_index(free_pos[i], free_pos[j])] * d[j];
        gq[j] = d[j] * g[free_pos[j]];
    }

    if (q < nn) {
        const std::int32_t rank = toolkit::solve_packed_symmetric(1e-5, static_cast<std::int32_t>(q), nq, gq);
        if (static_cast<std::size_t>(rank) < q) return solvneq_failed;
        z = std::move(gq);
    } else {
        std::vector<double> vectors(q * q), lambda(q);
        eigen_least_squares(static_cast<std::int32_t>(q), r_e, 5e-6, nq, gq, vectors, lambda, z);
        if (lambda[std::size_t(r_e) - 1] <= 1e-5 * lambda[0]) return solvneq_failed;
    }
    std::fill_n(g.begin(), nn, 0.0);
    for (std::size_t j = 0; j < q; ++j) g[free_pos[j]] = d[j] * z[j];
    return solvneq_ok;
}

std::int32_t refine_relative_dose_rates(std::int32_t m_set, std::span<const std::int32_t> fixed, std::int32_t m_row,
                                        std::span<const float> b, std::span<const float> sb, std::span<float> x)
{
    if (m_set < 2) return dose_rate_ok;
    const std::size_t m = static_cast<std::size_t>(m_set);
    QEM_CHECK(fixed.size() >= m && x.size() >= m, "ASSERTION #1 IN FOXHOLM");
    const auto n_fixed = std::count_if(fixed.begin(), fixed.begin() + m_set, [](std::int32_t f) { return f != 0; });
    if (m_row < m_set) return dose_rate_too_few_rows;
    if (std::any_of(x.begin(), x.begin() + m_set, [](float v) { return !(v > 0.0f); }))
        return dose_rate_nonpositive_start;
    const std::size_t rows = static_cast<std::size_t>(m_row);
    QEM_CHECK(b.size() >= m * rows && sb.size() >= m * rows, "ASSERTION #2 IN FOXHOLM");
    const std::int32_t r_e = std::min(m_set - 1, m_set - static_cast<std::int32_t>(n_fixed));
    if (r_e <= 0) return dose_rate_ok;

    // Two or more fixed data sets are held at their values; a single one would leave the scale of
    // the factors free, so it is refined with the rest and restored at the end.
    std::vector<std::int32_t> held(m, 0);
    if (n_fixed >= 2)
        for (std::size_t k = 0; k < m; ++k) held[k] = fixed[k] != 0 ? 1 : 0;

    std::vector<double> xd(x.begin(), x.begin() + m_set);
    std::vector<double> normal(packed_size(m)), g(m), v(m), o(m);
    constexpr int max_cycles = 20;
    for (int cycle = 1;; ++cycle) {
        std::fill(normal.begin(), normal.end(), 0.0);
        std::fill(g.begin(), g.end(), 0.0);
        // Gauss-Newton normal equations of the weighted misfit with the common decay factor beta
        // of each reflection eliminated at its least-squares value.
        for (std::size_t i = 0; i < rows; ++i) {
            double s = 0.0, sv = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                const float sigma = sb[i * m + k];
                if (sigma > 0.0f) {
                    v[k] = b[i * m + k];
                    o[k] = 1.0 / (double(sigma) * double(sigma));
                } else {
                    v[k] = o[k] = 0.0;
                }
                s += o[k] * xd[k] * xd[k];
                sv += o[k] * xd[k] * v[k];
            }
            if (!(s > 0.0)) continue;
            const double beta = sv / s;
            for (std::size_t l = 0; l < m; ++l) {
                for (std::size_t k = 0; k <= l; ++k)
                    normal[packed_index(k, l)] +=
                        o[k] * o[l] / s * (v[k] * v[l] - beta * (v[l] * xd[k] + xd[l] * v[k]));
                normal[packed_index(l, l)] += beta * beta * o[l];
                g[l] += o[l] * beta * (v[l] - xd[l] * beta);
            }
        }
        if (solve_normal_equations(r_e, m_set, held, normal, g) != solvneq_ok) return dose_rate_low_rank;

        // No factor may reach zero or become negative.
        double t = -g[0] / xd[0];
        for (std::size_t k = 1; k < m; ++k) t = std::max(t, -g[k] / xd[k]);
        if (t >= 1.0)
            for (double& shift : g) shift /= t + 1e-5;
        double largest = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            largest = std::max(largest, std::fabs(g[k] / xd[k]));
            xd[k] += g[k];
        }
        if (largest < 1e-4 && cycle > 2) break;
        if (cycle == max_cycles) return dose_rate_no_convergence;
    }

    // With at most one fixed data set the scale is restored: the fixed one, else the first,
    // keeps its starting factor.
    std::size_t keep = 0;
    if (n_fixed == 1)
        keep = static_cast<std::size_t>(
            std::find_if(fixed.begin(), fixed.begin() + m_set, [](std::int32_t f) { return f != 0; }) - fixed.begin());
    const double w = n_fixed <= 1 ? double(x[keep]) / xd[keep] : 1.0;
    // The step limit keeps a factor positive only in exact arithmetic: one that the data drive
    // towards zero underflows within a few cycles, and what follows is zero, infinite or NaN.
    // That refinement has diverged.
    std::vector<float> result(m);
    for (std::size_t k = 0; k < m; ++k) {
        result[k] = static_cast<float>(w * xd[k]);
        if (!(result[k] > 0.0f) || !std::isfinite(result[k])) return dose_rate_no_convergence;
    }
    std::copy(result.begin(), result.end(), x.begin());
    return dose_rate_ok;
}

}  // namespace qem::blend
