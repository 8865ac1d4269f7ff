// Closed-form least-squares superposition: the eigenvalues of R^T R from the trigonometric
// solution of its characteristic cubic, the eigenvectors from cofactors (W. Kabsch, Acta
// Cryst. A32 (1976) 922-923; A34 (1978) 827-828).
#include "toolkit/best_rotation.hpp"

#include <cmath>

#include "toolkit/error.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::toolkit {

namespace {

// Symmetric 3x3 matrix as m[i][j].
using sym3 = double[3][3];

// A unit vector perpendicular to the unit vector v, built from its two largest components.
dvec3 perpendicular(const dvec3& v)
{
    int i = 0;
    for (int k = 1; k < 3; ++k)
        if (std::fabs(v[k]) > std::fabs(v[i])) i = k;
    int j = i == 0 ? 1 : 0;
    for (int k = 0; k < 3; ++k)
        if (k != i && std::fabs(v[k]) > std::fabs(v[j])) j = k;
    dvec3 u{0, 0, 0};
    u[i] = -v[j];
    u[j] = v[i];
    const double n = std::sqrt(dot(u, u));
    return {u[0] / n, u[1] / n, u[2] / n};
}

// v made orthogonal to the unit vector `other` and normalised; rebuilt from `other` when
// little of it is left. v is a unit vector or zero.
dvec3 orthonormal_to(const dvec3& v, const dvec3& other)
{
    const double c = dot(v, other);
    const dvec3 w = {v[0] - c * other[0], v[1] - c * other[1], v[2] - c * other[2]};
    const double n = std::sqrt(dot(w, w));
    if (n <= 0.01) return perpendicular(other);
    return {w[0] / n, w[1] / n, w[2] / n};
}

// v / |v|, or zero for a zero vector.
dvec3 unit_or_zero(const dvec3& v)
{
    const double n = std::sqrt(dot(v, v));
    if (!(n > 0.0)) return {0, 0, 0};
    return {v[0] / n, v[1] / n, v[2] / n};
}

// An eigenvector of the symmetric s for eigenvalue mu: the column of the cofactor matrix of
// s - mu I with the largest diagonal element, normalised (zero when that column vanishes, as
// it does for a repeated eigenvalue).
dvec3 cofactor_eigenvector(const sym3& s, double mu)
{
    double m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = s[i][j] - (i == j ? mu : 0.0);
    double c[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int i0 = (i + 1) % 3, i1 = (i + 2) % 3, j0 = (j + 1) % 3, j1 = (j + 2) % 3;
            c[i][j] = m[i0][j0] * m[i1][j1] - m[i0][j1] * m[i1][j0];
        }
    }
    int best = 0;
    for (int j = 1; j < 3; ++j)
        if (std::fabs(c[j][j]) > std::fabs(c[best][best])) best = j;
    return unit_or_zero({c[0][best], c[1][best], c[2][best]});
}

// The weighted centroids of x and y; false for a negative weight or a weight sum <= 0.
bool weighted_centroids(std::span<const double> w, std::span<const double> x, std::span<const double> y, dvec3& xm,
                        dvec3& ym)
{
    double sum = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] < 0) return false;
        sum += w[i];
        for (int k = 0; k < 3; ++k) {
            xm[k] += w[i] * x[3 * i + k];
            ym[k] += w[i] * y[3 * i + k];
        }
    }
    if (!(sum > 0)) return false;
    for (int k = 0; k < 3; ++k) {
        xm[k] /= sum;
        ym[k] /= sum;
    }
    return true;
}

// e0 and the correlation matrix r[i][j] = sum w (y - ym)_i (x - xm)_j.
struct correlation {
    double e0 = 0;
    double r[3][3] = {};
};

correlation correlate(std::span<const double> w, std::span<const double> x, std::span<const double> y, const dvec3& xm,
                      const dvec3& ym)
{
    correlation c;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const dvec3 xc = {x[3 * i] - xm[0], x[3 * i + 1] - xm[1], x[3 * i + 2] - xm[2]};
        const dvec3 yc = {y[3 * i] - ym[0], y[3 * i + 1] - ym[1], y[3 * i + 2] - ym[2]};
        c.e0 += w[i] * (dot(xc, xc) + dot(yc, yc));
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) c.r[a][b] += w[i] * yc[a] * xc[b];
    }
    return c;
}

// The eigenvalues mu (descending) of the scaled s (trace 3), of determinant det_s.
// Eigenvalues 1 + 2 sqrt(p) cos(phi + 2 pi k / 3) of the scaled matrix, with
// p = tr((S - I)^2) / 6 and q = det(S - I) / 2.
void scaled_eigenvalues(const sym3& s, double det_s, double mu[3])
{
    double bm[3][3];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) bm[a][b] = s[a][b] - (a == b ? 1.0 : 0.0);
    double p = 0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) p += bm[a][b] * bm[a][b];
    p /= 6.0;
    const double q = (bm[0][0] * (bm[1][1] * bm[2][2] - bm[1][2] * bm[2][1]) -
                      bm[0][1] * (bm[1][0] * bm[2][2] - bm[1][2] * bm[2][0]) +
                      bm[0][2] * (bm[1][0] * bm[2][1] - bm[1][1] * bm[2][0])) /
                     2.0;
    if (!(p > 0)) {
        mu[0] = mu[1] = mu[2] = 1.0;
        return;
    }
    // The trigonometric roots lose half the digits of the two that lie close together (at a
    // double root the angle is known to sqrt(epsilon) only), but not of the third. That one
    // is kept, and the pair comes from the quadratic with their sum and product, taken from
    // the invariants tr S = 3, the sum of the principal 2x2 minors and det S = det(R)^2 /
    // scale^3; the product of the smaller pair through det R keeps a near-zero root to full
    // relative accuracy (planar sets).
    const double discriminant = p * p * p - q * q;
    const double phi = std::atan2(std::sqrt(discriminant > 0 ? discriminant : 0.0), q) / 3.0;
    const double sp = std::sqrt(p), cs = std::cos(phi), sn = 1.73205080756888 * std::sin(phi);
    auto larger_root = [](double sum, double product) {
        const double d = sum * sum - 4.0 * product;
        return (sum + std::sqrt(d > 0 ? d : 0.0)) / 2.0;
    };
    if (q >= 0) {
        // The two smaller roots are the close pair.
        mu[0] = 1.0 + 2.0 * sp * cs;
        const double product = det_s / mu[0];
        mu[1] = larger_root(3.0 - mu[0], product);
        mu[2] = mu[1] > 0 ? product / mu[1] : 0.0;
    } else {
        // The two larger roots are the close pair.
        const double smallest = 1.0 - sp * (cs + sn);
        double minors = 0;
        for (int a = 0; a < 3; ++a) {
            const int b = (a + 1) % 3;
            minors += s[a][a] * s[b][b] - s[a][b] * s[a][b];
        }
        const double sum = 3.0 - smallest, product = minors - smallest * sum;
        mu[0] = larger_root(sum, product);
        mu[1] = mu[0] > 0 ? product / mu[0] : 0.0;
        mu[2] = mu[0] * mu[1] > 0 ? det_s / (mu[0] * mu[1]) : smallest;
    }
    for (int k = 0; k < 3; ++k)
        if (!(mu[k] > 0)) mu[k] = 0;
    if (mu[1] > mu[0]) mu[1] = mu[0];
    if (mu[2] > mu[1]) mu[2] = mu[1];
}

// The best rotation (column order) from the eigenvectors a_k of s and their images
// b_k = R a_k / |R a_k|: U = sum b_k a_k^T.
void rotation_of(const sym3& s, const double mu[3], const double (&r)[3][3], dmatrix3& rotation)
{
    dvec3 a1 = cofactor_eigenvector(s, mu[0]);
    dvec3 a3 = cofactor_eigenvector(s, mu[2]);
    const bool ok1 = dot(a1, a1) > 0, ok3 = dot(a3, a3) > 0;
    if (!ok1 && !ok3) a3 = {0, 0, 1};  // all three equal: any frame will do
    // The eigenvector whose eigenvalue lies nearer to the middle one is the less certain: it
    // is made orthogonal to the other.
    bool fix_first = std::fabs(mu[0] - mu[1]) < std::fabs(mu[1] - mu[2]);
    if (fix_first && !ok3 && ok1) fix_first = false;
    if (!fix_first && !ok1) fix_first = true;
    if (fix_first)
        a1 = orthonormal_to(a1, a3);
    else
        a3 = orthonormal_to(a3, a1);
    const dvec3 a2 = cross(a3, a1);

    auto apply_r = [&r](const dvec3& v) {
        return dvec3{r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2], r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2],
                     r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2]};
    };
    const dvec3 b1 = unit_or_zero(apply_r(a1));  // |R a1| = sqrt(mu1) > 0
    const dvec3 b2 = orthonormal_to(unit_or_zero(apply_r(a2)), b1);
    const dvec3 b3 = cross(b1, b2);
    const dvec3* a[3] = {&a1, &a2, &a3};
    const dvec3* b[3] = {&b1, &b2, &b3};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += (*b[k])[i] * (*a[k])[j];
            rotation[3 * j + i] = sum;
        }
}

}  // namespace

best_rotation best_superposition(std::span<const double> w, std::span<const double> x, std::span<const double> y,
                                 std::int32_t mode)
{
    best_rotation out;
    const std::size_t n = w.size();
    QEM_CHECK(x.size() >= 3 * n && y.size() >= 3 * n, "ASSERTION #1 IN U3BEST");
    if (n < 1) {
        out.status = -1;
        return out;
    }

    const bool origin = mode == superposition_mode::about_origin;
    dvec3 xm{0, 0, 0}, ym{0, 0, 0};
    if (!origin && !weighted_centroids(w, x, y, xm, ym)) {
        out.status = -2;
        return out;
    }
    const correlation c = correlate(w, x, y, xm, ym);
    const auto& r = c.r;
    const double det_r = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                         r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                         r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);

    // R^T R, scaled by a third of its trace so that the scaled trace is 3.
    sym3 s;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) s[a][b] = r[0][a] * r[0][b] + r[1][a] * r[1][b] + r[2][a] * r[2][b];
    const double trace = s[0][0] + s[1][1] + s[2][2];
    double mu[3] = {0, 0, 0};  // descending; scaled while trace > 0
    const double scale = trace / 3.0;
    if (trace > 0) {
        for (auto& row : s)
            for (double& v : row) v /= scale;
        scaled_eigenvalues(s, det_r / scale * (det_r / scale) / scale, mu);
    }

    const bool rotate = mode == superposition_mode::about_centroids || origin;
    if (rotate && trace > 0) rotation_of(s, mu, r, out.rotation);
    if (mode == superposition_mode::about_centroids) {
        // With R = 0 (a single vector, say) U stays the identity and t still moves centroid
        // onto centroid.
        for (int i = 0; i < 3; ++i)
            out.translation[i] =
                ym[i] - (out.rotation[i] * xm[0] + out.rotation[3 + i] * xm[1] + out.rotation[6 + i] * xm[2]);
    }

    // Singular values of R; the last one counts negatively when R turns handedness.
    double sv[3];
    for (int k = 0; k < 3; ++k) {
        const double m = mu[k] * scale;
        sv[k] = m > 0 ? std::sqrt(m) : 0.0;
    }
    const double sigma = det_r < 0 ? -1.0 : 1.0;
    const double d = sv[0] + sv[1] + sigma * sv[2];
    const double e = c.e0 - 2.0 * d;
    out.residual = e > 0 ? e : 0.0;
    const bool unique = sv[1] > 1.0e-5 * sv[0] && !(det_r < 0 && sv[1] - sv[2] <= 1.0e-5 * sv[0]);
    out.status = unique ? 0 : -1;
    return out;
}

}  // namespace qem::toolkit
