// Orientation search for a known cell.
#include "indexing/orientation_search.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "indexing/basis_math.hpp"
#include "toolkit/best_rotation.hpp"
#include "toolkit/error.hpp"

namespace qem::indexing {

namespace {

// The ideal vectors sum_i h_i b0_i of the clusters indexed by the direct axes `axes`, three
// doubles per cluster.
void ideal_vectors(const orientation_trial_data& d, const cell_basis& axes, std::span<double> out)
{
    const vec3 a1 = vector_of(axes, 0), a2 = vector_of(axes, 1), a3 = vector_of(axes, 2);
    const vec3 b1 = vector_of(d.known, 0), b2 = vector_of(d.known, 1), b3 = vector_of(d.known, 2);
    for (std::size_t k = 0; k < d.clusters.size(); ++k) {
        // Each dot product of a direct axis with a cluster is a fractional index, rounded to the
        // nearest integer: 1.97, 0.04, -1.02 become 2, 0, -1, and the ideal vector is 2 b1 - b3.
        // It is built from the unrotated known basis, so a later fit yields the whole rotation
        // from that basis to the clusters.
        const vec3& c = d.clusters[k];
        const float h = float(nint_double(dot(a1, c))), kk = float(nint_double(dot(a2, c))), l = float(nint_double(dot(a3, c)));
        for (int q = 0; q < 3; ++q) out[3 * k + std::size_t(q)] = double(h * b1[q] + kk * b2[q] + l * b3[q]);
    }
}

cell_basis rotated(const toolkit::matrix3& r, const cell_basis& b)
{
    cell_basis out;
    for (int i = 0; i < 3; ++i) set_vector(out, i, mat_vec(r, vector_of(b, i)));
    return out;
}

// The matrix is stored by columns, so x comes from elements 0, 3 and 6. The sums are formed in
// double precision and rounded to float once, at the end.
cell_basis rotated(const toolkit::dmatrix3& r, const cell_basis& b)
{
    cell_basis out;
    for (int i = 0; i < 3; ++i) {
        const vec3 v = vector_of(b, i);
        for (int q = 0; q < 3; ++q)
            out[3 * i + q] = static_cast<float>(r[std::size_t(q)] * v[0] + r[std::size_t(3 + q)] * v[1] +
                                                r[std::size_t(6 + q)] * v[2]);
    }
    return out;
}

}  // namespace

toolkit::matrix3 random_rotation_matrix(float u1, float u2, float u3)
{
    constexpr float two_pi = 6.2831855f;
    const float theta = two_pi * u1, phi = two_pi * u2, z = u3;
    // The squares r^2 = 2z and vz^2 = 2 - 2z add up to 2. With that length v v^T - 1 is a half
    // turn about v, and its product with the rotation by theta about z is a proper rotation. All
    // three numbers zero give v = (0, 0, sqrt 2) and the matrix diag(-1, -1, 1).
    const float r = std::sqrt(2.0f * z);
    const float vx = r * std::sin(phi), vy = r * std::cos(phi), vz = std::sqrt(std::max(0.0f, 2.0f - 2.0f * z));
    const float st = std::sin(theta), ct = std::cos(theta);
    const float sx = vx * ct - vy * st, sy = vx * st + vy * ct;
    // Rows (vx sx - ct, vx sy - st, vx vz), (vy sx + st, vy sy - ct, vy vz), (vz sx, vz sy, 1 - 2z),
    // stored by columns.
    return {vx * sx - ct, vy * sx + st, vz * sx, vx * sy - st, vy * sy - ct, vz * sy, vx * vz, vy * vz, 1.0f - 2.0f * z};
}

// The random rotation decides only the rounding, so a trial need not be accurate: two trials that
// round to the same indices get the same residual. The contents of scratch are overwritten.
double orientation_trial_residual(const orientation_trial_data& d, std::span<const float> randoms, std::size_t t,
                                  std::span<double> scratch)
{
    const toolkit::matrix3 r = random_rotation_matrix(randoms[3 * t], randoms[3 * t + 1], randoms[3 * t + 2]);
    // The dual of R B0 is R applied to the dual of B0.
    ideal_vectors(d, rotated(r, d.known_axes), scratch);
    return toolkit::best_superposition(d.weights, scratch, d.targets, toolkit::superposition_mode::about_origin)
        .residual;
}

oriented_basis orient_basis_randomly(std::span<const float> randoms, std::span<const vec3> clusters,
                                     std::span<const float> freq, const cell_basis& known)
{
    oriented_basis out;
    const std::size_t m = clusters.size();
    QEM_CHECK(freq.size() >= m, "ASSERTION #1 IN ROTBASE");
    const dual_basis axes = dual(known);
    // Written as a negation so that a NaN determinant is turned away too; the result then keeps
    // its initial status -2.
    if (!(axes.det > 0) || m < 1) return out;
    double sum3 = 0;
    for (std::size_t k = 0; k < m; ++k) sum3 += double(freq[k]) * freq[k] * freq[k];
    // The lower bound also keeps the division below away from zero. Frequencies 3 and 1 give a sum
    // of 28 and weights 27/28 and 1/28.
    if (!(sum3 >= 0.1)) return out;

    orientation_trial_data d;
    d.clusters = clusters;
    d.known = known;
    d.known_axes = axes.basis;
    d.weights.resize(m);
    d.targets.resize(3 * m);
    for (std::size_t k = 0; k < m; ++k) {
        d.weights[k] = double(freq[k]) * freq[k] * freq[k] / sum3;
        for (int q = 0; q < 3; ++q) d.targets[3 * k + std::size_t(q)] = clusters[k][q];
    }

    // Every trial depends only on its own three numbers; its score is kept by trial number.
    const std::size_t trials = randoms.size() / 3;
    // One slot per trial lets the threads write without locking. Numbers beyond the last full
    // three are ignored: 10 numbers make 3 trials.
    std::vector<double> score(trials, 0.0);
    bool failed = false;
    const std::ptrdiff_t nt = std::ptrdiff_t(trials);
#pragma omp parallel
    {
        // Each thread has its own scratch, since every trial overwrites it. An exception must not
        // leave a parallel region, so failures are caught here and carried out as a flag.
        std::vector<double> scratch;
        bool ok = true;
        try {
            scratch.resize(3 * m);
        } catch (...) {
            ok = false;
        }
#pragma omp for schedule(static)
        for (std::ptrdiff_t t = 0; t < nt; ++t) {
            // A thread that failed must still pass through the shared loop, so it skips its
            // remaining trials instead of leaving.
            if (!ok) continue;
            try {
                score[std::size_t(t)] = orientation_trial_residual(d, randoms, std::size_t(t), scratch);
            } catch (...) {
                ok = false;
            }
        }
        if (!ok) {
#pragma omp critical(rotbase_failure)
            failed = true;
        }
    }
    QEM_CHECK(!failed, "ASSERTION #2 IN ROTBASE");
    if (trials == 0) return out;
    std::size_t best = 0;
    // A serial scan with a strict comparison keeps the earliest of equal scores, whatever the
    // order in which the threads finished.
    for (std::size_t t = 1; t < trials; ++t)
        if (score[t] < score[best]) best = t;

    const toolkit::matrix3 r = random_rotation_matrix(randoms[3 * best], randoms[3 * best + 1], randoms[3 * best + 2]);
    cell_basis b = rotated(r, known);
    std::vector<double> x(3 * m);
    // Each cycle indexes the clusters with the current basis and fits again, since a better
    // orientation can change some rounded indices.
    for (int cycle = 0; cycle < 3; ++cycle) {
        const dual_basis ba = dual(b);
        ideal_vectors(d, ba.basis, x);
        const toolkit::best_rotation fit =
            toolkit::best_superposition(d.weights, x, d.targets, toolkit::superposition_mode::about_origin);
        // The rotation is applied to the known basis, not to the previous result, so rounding
        // errors do not build up over the cycles.
        b = rotated(fit.rotation, known);
        out.status = fit.status;
        // Rounding can leave the residual of a near-perfect fit slightly negative, which would
        // make the root NaN.
        out.rms = static_cast<float>(std::sqrt(std::max(0.0, fit.residual)));
    }
    out.basis = b;
    return out;
}

}  // namespace qem::indexing
