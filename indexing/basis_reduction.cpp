// Basis reduction of the difference-vector clusters.
#include "indexing/basis_reduction.hpp"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "indexing/basis_math.hpp"
#include "toolkit/index_weight.hpp"
#include "toolkit/error.hpp"
#include "toolkit/reduced_cell.hpp"

namespace qem::indexing {

using toolkit::equal_axes;
using toolkit::fractional_indices;
using toolkit::index_weight;
using toolkit::integer_closeness_weight;

namespace {

// Fractional in-plane indices (t1, t2, 0) of c with respect to (a, b, n), n the unit normal.
struct plane {
    vec3 a, b, n;
    vec3 a_dual, b_dual;
};

plane make_plane(const vec3& a, const vec3& b)
{
    plane p;
    p.a = a;
    p.b = b;
    const vec3 ab = cross(a, b);
    const float len = norm(ab);
    p.n = scaled(ab, 1.0f / len);
    // The dual of (a, b, n): det = n . (a x b) = |a x b|.
    p.a_dual = scaled(cross(b, p.n), 1.0f / len);
    p.b_dual = scaled(cross(p.n, a), 1.0f / len);
    return p;
}

// A pair spans a plane when both reduced vectors are longer than sep and their angle lies
// within 30 .. 150 degrees.
bool spans_plane(const vec3& a, const vec3& b, const reduced_pair_lengths& len, float sep2)
{
    if (sep2 >= len.a2 || sep2 >= len.b2) return false;
    const vec3 ab = cross(a, b);
    return !(0.25f * len.a2 * len.b2 > dot(ab, ab));
}

double plane_score(const plane& p, std::span<const vec3> c, std::span<const float> w, float h0, std::int32_t imax,
                   float tol)
{
    double score = 0;
    for (std::size_t k = 0; k < c.size(); ++k) {
        if (!(std::fabs(dot(p.n, c[k])) <= h0)) continue;
        const fractional_indices t = {dot(p.a_dual, c[k]), dot(p.b_dual, c[k]), 0.0f};
        score += double(integer_closeness_weight(imax, tol, equal_axes, t).weight) * w[k];
    }
    return score;
}

// What the stages of a reduction read: the clusters, their weights and the indexing limits.
struct reduction_input {
    std::span<const vec3> c;
    std::span<const float> w;
    std::int32_t imax = 0;
    float tol = 0;
    float h0 = 0;  // the half-thickness of a plane
};

// The pair of clusters whose reduced vectors span the best plane: every pair is scored on its
// own (in parallel), the best is the first of the highest score in pair order.
struct best_pair {
    bool found = false;
    double score = -1000;
    std::size_t i = 0, j = 0;
};

best_pair best_plane_pair(const reduction_input& in, float sep2)
{
    const std::span<const vec3> c = in.c;
    const std::size_t m = c.size();
    const std::size_t npairs = m * (m - 1) / 2;
    std::vector<double> score(npairs, -1.0e300);
    {
        const std::ptrdiff_t rows = std::ptrdiff_t(m);
#pragma omp parallel for schedule(dynamic, 1)
        for (std::ptrdiff_t i = 0; i < rows; ++i) {
            std::size_t q = std::size_t(i) * (2 * m - std::size_t(i) - 1) / 2;
            for (std::size_t j = std::size_t(i) + 1; j < m; ++j, ++q) {
                vec3 a = c[std::size_t(i)], b = c[j];
                const reduced_pair_lengths len = reduce_pair(a, b);
                if (!spans_plane(a, b, len, sep2)) continue;
                score[q] = plane_score(make_plane(a, b), c, in.w, in.h0, in.imax, in.tol);
            }
        }
    }
    best_pair best;
    for (std::size_t i = 0, q = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j, ++q)
            if (score[q] > best.score) {
                best.score = score[q];
                best.i = i;
                best.j = j;
                best.found = true;
            }
    return best;
}

// The plane refined by weighted least squares c = h a + k b over the clusters in it; 0, or
// the rank -1 (singular normal equations) or -2 (the fitted vectors parallel).
std::int32_t refine_plane(const reduction_input& in, plane& p)
{
    const std::span<const vec3> c = in.c;
    double shh = 0, shk = 0, skk = 0;
    std::array<double, 3> shc{}, skc{};
    for (std::size_t k = 0; k < c.size(); ++k) {
        if (!(std::fabs(dot(p.n, c[k])) <= in.h0)) continue;
        const fractional_indices t = {dot(p.a_dual, c[k]), dot(p.b_dual, c[k]), 0.0f};
        const index_weight iw = integer_closeness_weight(in.imax, in.tol, equal_axes, t);
        const double om = iw.weight, h = iw.nearest[0], kk = iw.nearest[1];
        shh += om * h * h;
        shk += om * h * kk;
        skk += om * kk * kk;
        for (int q = 0; q < 3; ++q) {
            shc[q] += om * h * c[k][q];
            skc[q] += om * kk * c[k][q];
        }
    }
    const double d = shh * skk - shk * shk;
    if (d == 0) return -1;
    vec3 na, nb;
    for (int q = 0; q < 3; ++q) {
        na[q] = static_cast<float>((skk * shc[q] - shk * skc[q]) / d);
        nb[q] = static_cast<float>((shh * skc[q] - shk * shc[q]) / d);
    }
    if (!(norm(cross(na, nb)) > 0)) return -2;
    p = make_plane(na, nb);
    return 0;
}

// The third vector: each cluster out of the plane, brought next to it by in-plane lattice
// vectors, is tried; of equal scores the later candidate wins. The plane's normal, scored
// -1000, when no cluster lies out of the plane.
std::pair<vec3, double> third_vector(const reduction_input& in, const plane& p)
{
    const std::span<const vec3> c = in.c;
    const std::size_t m = c.size();
    double best3 = -1000;
    vec3 third = p.n;
    for (std::size_t k = 0; k < m; ++k) {
        const float height = dot(p.n, c[k]);
        if (!(std::fabs(height) > in.h0)) continue;
        const float sigma = height < 0 ? -1.0f : 1.0f;
        const float t1 = dot(p.a_dual, c[k]), t2 = dot(p.b_dual, c[k]);
        const vec3 cand =
            scaled(sub(sub(c[k], scaled(p.a, float(nint_double(t1)))), scaled(p.b, float(nint_double(t2)))), sigma);
        const dual_basis d = dual(basis_of(p.a, p.b, cand));
        if (d.det == 0) continue;
        double s = 0.01;
        for (std::size_t q = 0; q < m; ++q)
            s += double(integer_closeness_weight(in.imax, in.tol, equal_axes, fractional(d.basis, c[q])).weight) *
                 in.w[q];
        if (s >= best3) {
            best3 = s;
            third = cand;
        }
    }
    return {third, best3};
}

// The final fit of all three vectors to the indexed clusters (weights of the indices only);
// false when the indices do not determine them.
bool fit_basis(const reduction_input& in, cell_basis& basis)
{
    const std::span<const vec3> c = in.c;
    const dual_basis d = dual(basis);
    dmat nn{}, qq{};
    for (std::size_t k = 0; k < c.size(); ++k) {
        const index_weight iw = integer_closeness_weight(in.imax, in.tol, equal_axes, fractional(d.basis, c[k]));
        const auto& h = iw.nearest;
        if (h[0] == 0 && h[1] == 0 && h[2] == 0) continue;
        const double om = iw.weight;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                nn[i][j] += om * h[i] * h[j];
                qq[i][j] += om * h[i] * c[k][j];
            }
        }
    }
    const double dn = det3(nn);
    if (!(std::fabs(dn) >= 0.5)) return false;
    const dmat ni = inverse3(nn, dn);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += ni[i][k] * qq[k][j];
            basis[3 * i + j] = static_cast<float>(s);
        }
    return true;
}

}  // namespace

reduced_pair_lengths reduce_pair(vec3& a, vec3& b)
{
    reduced_pair_lengths len;
    for (int step = 0; step < 20; ++step) {
        len.a2 = dot(a, a);
        len.b2 = dot(b, b);
        if (len.a2 > len.b2) {
            std::swap(a, b);
            std::swap(len.a2, len.b2);
        }
        const float ab = dot(a, b);
        if (std::fabs(ab) <= 0.501f * len.a2) return len;
        const float sigma = ab < 0 ? -1.0f : 1.0f;
        b = sub(a, scaled(b, sigma));
    }
    len.a2 = dot(a, a);
    len.b2 = dot(b, b);
    if (len.a2 > len.b2) {
        std::swap(a, b);
        std::swap(len.a2, len.b2);
    }
    return len;
}

cluster_basis reduce(std::int32_t imax, float tol, float sep, std::span<const vec3> c, std::span<const float> w)
{
    cluster_basis out;
    const std::size_t m = c.size();
    QEM_CHECK(w.size() >= m, "ASSERTION #1 IN REDUCE");
    if (!(sep > 0) || m < 2) return out;
    const reduction_input in{c, w, imax, tol, 0.5f * sep};
    const float sep2 = sep * sep;

    const best_pair best = best_plane_pair(in, sep2);
    if (!best.found) {
        out.irank = 1;
        return out;
    }
    vec3 a = c[best.i], b = c[best.j];
    reduce_pair(a, b);
    plane p = make_plane(a, b);
    out.basis = basis_of(p.a, p.b, p.n);
    if (!(best.score > 0) || !(determinant(out.basis) > 0)) {
        out.irank = 1;
        return out;
    }
    if (const std::int32_t status = refine_plane(in, p); status != 0) {
        out.irank = status;
        return out;
    }
    out.basis = basis_of(p.a, p.b, p.n);

    if (m < 3) {
        out.irank = 2;
        return out;
    }
    const auto [third, best3] = third_vector(in, p);
    out.basis = basis_of(p.a, p.b, third);
    if (determinant(out.basis) == 0 || !(best3 > 0)) {
        out.irank = 2;
        return out;
    }
    if (!fit_basis(in, out.basis)) {
        out.irank = -3;
        return out;
    }

    // The reduced basis of the lattice the fitted vectors span.
    const toolkit::reduced_basis rb = toolkit::reduce_basis(0, out.basis);
    if (rb.status != 0) {
        out.irank = -3;
        return out;
    }
    const dual_basis g = dual(rb.basis);
    if (!(g.det > 0)) {
        out.irank = -3;
        return out;
    }
    out.basis = g.basis;
    out.irank = 3;
    return out;
}

}  // namespace qem::indexing
