// The closed-form best rotation against the singular-value solution of the same weighted
// superposition (LAPACK dgesvd), and its status codes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fp_traps.hpp"
#include "toolkit/best_rotation.hpp"

extern "C" {
// LAPACK's Fortran interface: scalars go by pointer, matrices are in column order, and the lengths
// of the two character arguments follow by value at the end of the list.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             std::size_t jobu_len, std::size_t jobvt_len);
}

using namespace qem::toolkit;
using qem::toolkit::testing::fp_traps;

namespace {

// One weight in w per vector, and x and y as flat triples, so x and y each hold 3 * w.size()
// numbers. Vector i starts at index 3 * i. The member order matters where a set is built by
// aggregate initialisation.
struct vector_set {
    std::vector<double> w, x, y;
};

// Column-order product and application.
dmatrix3 mul(const dmatrix3& a, const dmatrix3& b)
{
    // The elements are sums built up with +=, so the result has to start from zero.
    dmatrix3 r{};
    // Element (row i, column j) sits at index 3 * j + i, the layout LAPACK uses too, so matrices
    // are copied to and from it without transposing.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[3 * j + i] += a[3 * k + i] * b[3 * j + k];
    return r;
}

// The row of a column-order matrix is a stride of three: m[0], m[3], m[6] give the first
// component. Taking a pointer lets callers pass the start of a triple inside a longer array; three
// doubles must be readable there.
dvec3 times(const dmatrix3& m, const double* v)
{
    return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
            m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}

// Expansion along the first row, m[0], m[3], m[6]. For an orthogonal matrix the sign tells a
// rotation (+1) from a reflection (-1).
double det(const dmatrix3& m)
{
    return m[0] * (m[4] * m[8] - m[7] * m[5]) - m[3] * (m[1] * m[8] - m[7] * m[2]) + m[6] * (m[1] * m[5] - m[4] * m[2]);
}

// Four normal deviates divided by their length form a unit quaternion whose direction is uniform
// on the sphere, so the rotations favour no axis or angle. The nine elements are listed column by
// column: each printed row of the initialiser is a column of the matrix.
dmatrix3 random_rotation(std::mt19937& rng)
{
    std::normal_distribution<double> g(0.0, 1.0);
    double q[4], n = 0;
    for (double& v : q) {
        v = g(rng);
        n += v * v;
    }
    n = std::sqrt(n);
    const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
    return {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),
            2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
            2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y)};
}

struct reference {
    dmatrix3 rotation;
    dvec3 translation;
    double residual;
    // The residual is a squared length and grows with the square of the data's scale, so tests
    // compare it relative to this sum and not with a fixed tolerance.
    double e0;  // sum w (|x - xm|^2 + |y - ym|^2), the scale of the residual
};

// The proper rotation maximising tr(U R^T), R = sum w (y - ym)(x - xm)^T, from the singular
// value decomposition R = P S Q^T: U = P diag(1, 1, sign det(P Q^T)) Q^T. The residual is
// evaluated directly.
reference svd_solution(const vector_set& s, bool centroids)
{
    const std::size_t n = s.w.size();
    // Without centroids these stay zero, and the formulas below then describe a superposition
    // about the origin with no further case distinction.
    double xm[3] = {0, 0, 0}, ym[3] = {0, 0, 0};
    if (centroids) {
        double sw = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sw += s.w[i];
            for (int k = 0; k < 3; ++k) {
                xm[k] += s.w[i] * s.x[3 * i + k];
                ym[k] += s.w[i] * s.y[3 * i + k];
            }
        }
        for (int k = 0; k < 3; ++k) {
            xm[k] /= sw;
            ym[k] /= sw;
        }
    }
    double r[9] = {};  // column order
    // Row a comes from y and column b from x, so the matrix built is the R of the comment above,
    // and U turns x onto y. Swapping the two would yield the inverse rotation.
    for (std::size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) r[3 * b + a] += s.w[i] * (s.y[3 * i + a] - ym[a]) * (s.x[3 * i + b] - xm[b]);
    // For a 3 by 3 matrix dgesvd needs at least 15 doubles of workspace, so 64 is ample.
    const int three = 3, lwork = 64;
    double sv[3], p[9], qt[9], work[64];
    int info = 0;
    // The call overwrites r, which is not needed afterwards. It returns the second factor already
    // transposed, so qt is used as Q^T directly.
    dgesvd_("A", "A", &three, &three, r, &three, sv, p, &three, qt, &three, work, &lwork, &info, 1, 1);
    EXPECT_EQ(info, 0);
    dmatrix3 pm, qtm;
    std::copy(p, p + 9, pm.begin());
    std::copy(qt, qt + 9, qtm.begin());
    // P and Q^T are each orthogonal but either may be a reflection; the sign of the product's
    // determinant shows whether P Q^T would be one.
    const double d = det(mul(pm, qtm)) < 0 ? -1.0 : 1.0;
    // Elements 6 to 8 are the third column of P. dgesvd sorts the singular values in descending
    // order, so this column belongs to the smallest, and turning its sign lowers the trace least:
    // from s1 + s2 + s3 to s1 + s2 - s3.
    for (int i = 0; i < 3; ++i) pm[6 + i] *= d;
    reference ref;
    ref.rotation = mul(pm, qtm);
    ref.residual = 0;
    ref.e0 = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            const double dx = s.x[3 * i + k] - xm[k], dy = s.y[3 * i + k] - ym[k];
            ref.e0 += s.w[i] * (dx * dx + dy * dy);
        }
    // The best translation carries the turned centroid of x onto the centroid of y, t = ym - U xm,
    // so it can be formed only once the rotation is known.
    const dvec3 uxm = times(ref.rotation, xm);
    for (int k = 0; k < 3; ++k) ref.translation[k] = centroids ? ym[k] - uxm[k] : 0.0;
    // Uses the original coordinates with the translation applied, so a wrong translation would
    // show up in the residual too.
    for (std::size_t i = 0; i < n; ++i) {
        const dvec3 ux = times(ref.rotation, &s.x[3 * i]);
        for (int k = 0; k < 3; ++k) {
            const double dlt = ux[k] + ref.translation[k] - s.y[3 * i + k];
            ref.residual += s.w[i] * dlt * dlt;
        }
    }
    return ref;
}

// y = sign * R x + t + noise, x within +-10 scale.
vector_set random_set(std::mt19937& rng, int n, double scale, double noise, double sign, const dvec3& t)
{
    // Coordinates, noise and translation are all multiplied by scale, so a set at scale 0.001
    // poses the same geometric problem as one at scale 100.
    std::uniform_real_distribution<double> u(-10.0 * scale, 10.0 * scale), wd(0.1, 2.0);
    std::normal_distribution<double> g(0.0, noise * scale);
    const dmatrix3 rot = random_rotation(rng);
    vector_set s;
    for (int i = 0; i < n; ++i) {
        // A braced list is evaluated from left to right, so the order of the three draws is fixed.
        double x[3] = {u(rng), u(rng), u(rng)};
        const dvec3 rx = times(rot, x);
        s.w.push_back(wd(rng));
        for (int k = 0; k < 3; ++k) {
            s.x.push_back(x[k]);
            s.y.push_back(sign * rx[k] + t[k] * scale + g(rng));
        }
    }
    return s;
}

// The sums are dot products of columns i and j, so the loop checks that U^T U is the identity. A
// reflection would pass that as well, which is why the determinant is checked for +1 afterwards.
void expect_proper_rotation(const dmatrix3& u)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += u[3 * i + k] * u[3 * j + k];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-10);
        }
    EXPECT_NEAR(det(u), 1.0, 1e-10);
}

}  // namespace

TEST(U3best, AgreesWithSingularValueSolution)
{
    // One generator feeds all settings in turn, so adding, removing or reordering a setting
    // changes the random sets of those after it.
    std::mt19937 rng(20250327);
    struct setting {
        int n;
        double noise;
        double sign;  // -1: the data are a reflection of x, the best proper rotation is wanted
        // 1 fits about the centroids and yields a translation, 2 fits about the origin with the
        // translation held at zero. The reference is computed to match.
        std::int32_t mode;
    };
    // Three vectors about their centroid, and two about the origin, are planar sets.
    const setting settings[] = {{3, 0.05, 1, 1},  {3, 0.05, 1, 2},  {10, 0.1, 1, 1},  {10, 0.1, 1, 2},
                                {30, 1.0, 1, 1},  {30, 1.0, -1, 1}, {30, 1.0, -1, 2}, {2, 0.05, 1, 2},
                                {5, 0.0, -1, 1},  {4, 5.0, 1, 2},   {3, 0.0, 1, 1},   {2, 0.0, 1, 2}};
    // Reciprocal-space vectors are about 0.01 long, detector vectors 100.
    for (const setting& st : settings)
      for (double scale : {0.001, 1.0, 100.0}) {
        // Twelve settings, three scales and twenty trials make 720 sets.
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE("n=" + std::to_string(st.n) + " mode=" + std::to_string(st.mode) +
                         " sign=" + std::to_string(st.sign) + " scale=" + std::to_string(scale) +
                         " trial=" + std::to_string(trial));
            const vector_set s = random_set(rng, st.n, scale, st.noise, st.sign, {1.5, -2.0, 3.0});
            const reference ref = svd_solution(s, st.mode == 1);
            best_rotation got;
            {
                // The inner block limits the lifetime of traps to the call under test; got is
                // declared outside so that the result outlives it.
                fp_traps traps;
                got = best_superposition(s.w, s.x, s.y, st.mode);
            }
            // Three vectors about their centroid, and two about the origin, are planar: the
            // rotation is still unique.
            EXPECT_EQ(got.status, 0);
            expect_proper_rotation(got.rotation);
            for (int i = 0; i < 9; ++i) EXPECT_NEAR(got.rotation[i], ref.rotation[i], 1e-7) << i;
            // A translation is a length, so its tolerance follows the scale, while the rotation
            // elements are pure numbers with a fixed one.
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.translation[i], ref.translation[i], 1e-6 * scale) << i;
            EXPECT_NEAR(got.residual, ref.residual, 1e-10 * ref.e0);

            // The residual alone, about the centroids, is the same minimum.
            const best_rotation e_only = best_superposition(s.w, s.x, s.y, superposition_mode::residual_only);
            // Exact comparison: this mode reports the neutral identity and zero translation, not a
            // computed fit.
            EXPECT_EQ(e_only.rotation, identity_dmatrix3);
            EXPECT_EQ(e_only.translation, (dvec3{0, 0, 0}));
            // With mode 2 the reference residual is taken about the origin and still contains the
            // offset between the sets, so the two figures are comparable only for mode 1.
            if (st.mode == 1) {
                EXPECT_NEAR(e_only.residual, ref.residual, 1e-10 * ref.e0);
            }
        }
      }
}

TEST(U3best, ExactSuperpositions)
{
    const std::vector<double> w = {1, 1, 1};
    // The vectors (3,0,0), (0,2,1) and (1,1,4) do not lie on one line, so the identity is the
    // unique best rotation.
    const std::vector<double> x = {3, 0, 0, 0, 2, 1, 1, 1, 4};
    // x onto itself: the identity, no translation, no residual.
    const best_rotation same = best_superposition(w, x, x, superposition_mode::about_centroids);
    EXPECT_EQ(same.status, 0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(same.rotation[i], identity_dmatrix3[i], 1e-12);
    for (double t : same.translation) EXPECT_NEAR(t, 0.0, 1e-12);
    EXPECT_NEAR(same.residual, 0.0, 1e-10);

    // y = R x + (1, 2, 3).
    std::mt19937 rng(7);
    const dmatrix3 r = random_rotation(rng);
    std::vector<double> y;
    for (int i = 0; i < 3; ++i) {
        const dvec3 v = times(r, &x[3 * i]);
        y.insert(y.end(), {v[0] + 1, v[1] + 2, v[2] + 3});
    }
    const best_rotation moved = best_superposition(w, x, y, superposition_mode::about_centroids);
    EXPECT_EQ(moved.status, 0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(moved.rotation[i], r[i], 1e-12);
    EXPECT_NEAR(moved.translation[0], 1.0, 1e-12);
    EXPECT_NEAR(moved.translation[1], 2.0, 1e-12);
    EXPECT_NEAR(moved.translation[2], 3.0, 1e-12);
    EXPECT_NEAR(moved.residual, 0.0, 1e-10);

    // Orthonormal vectors onto turned copies: R^T R is the identity, all three eigenvalues
    // equal, and still the rotation is found.
    const std::vector<double> e = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // In column order, column k of r is the image of the k-th unit vector, so the elements of r
    // read as triples are the turned vectors themselves.
    const std::vector<double> re = {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]};
    best_rotation iso;
    {
        fp_traps traps;
        iso = best_superposition(w, e, re, superposition_mode::about_origin);
    }
    EXPECT_EQ(iso.status, 0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(iso.rotation[i], r[i], 1e-12);
}

TEST(U3best, StatusCodes)
{
    const std::vector<double> x = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The x vectors after a quarter turn about z. The geometry is a perfect fit, so the error
    // codes below come from the count and the weights alone.
    const std::vector<double> y = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    const std::vector<double> negative = {1, -0.5, 1};
    const std::vector<double> zero_sum = {1, -1, 0};
    // Reaches a zero sum without any negative weight.
    const std::vector<double> zeros = {0, 0, 0};
    struct code_case {
        const char* what;
        std::vector<double> w;
        std::int32_t mode;
        std::int32_t status;
    };
    const code_case cases[] = {
        {"no vectors", {}, superposition_mode::about_centroids, -1},
        {"negative weight about centroids", negative, superposition_mode::about_centroids, -2},
        {"negative weight, residual only", negative, superposition_mode::residual_only, -2},
        {"weights summing to 0", zero_sum, superposition_mode::about_centroids, -2},
        {"all weights 0", zeros, superposition_mode::about_centroids, -2},
    };
    for (const code_case& c : cases) {
        // The weights set the number of vectors, and the spans are cut to 3 * n to agree. The
        // first case has n = 0 and passes empty spans.
        const std::size_t n = c.w.size();
        best_rotation r;
        {
            fp_traps traps;
            r = best_superposition(c.w, std::span(x).first(3 * n), std::span(y).first(3 * n), c.mode);
        }
        EXPECT_EQ(r.status, c.status) << c.what;
        // A refused call still returns defined values: identity, zero translation and zero
        // residual, compared exactly.
        EXPECT_EQ(r.rotation, identity_dmatrix3) << c.what;
        EXPECT_EQ(r.translation, (dvec3{0, 0, 0})) << c.what;
        EXPECT_EQ(r.residual, 0.0) << c.what;
    }

    // About the origin the weights are taken as given: a negative weight still gives the
    // rotation that minimises the weighted sum.
    const vector_set s{negative, x, y};
    // Here R has the singular values 1, 1 and 0.5 and a negative determinant, so the reference
    // takes its sign-changing branch. The trace becomes 1 + 1 - 0.5 = 1.5, and the rotation found
    // is the quarter turn itself.
    const reference ref = svd_solution(s, false);
    const best_rotation r = best_superposition(negative, x, y, superposition_mode::about_origin);
    EXPECT_EQ(r.status, 0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.rotation[i], ref.rotation[i], 1e-12);
}

TEST(U3best, CollinearAndDegenerateSetsAreNotUnique)
{
    std::mt19937 rng(11);
    const dmatrix3 r = random_rotation(rng);
    const double line[3] = {1, 2, 2};
    vector_set s;
    for (double f : {-2.0, 0.5, 1.0, 3.0}) {
        // The offset (1, -1, 0) keeps the line away from the origin, so the points become
        // multiples of one direction only after the centroid is subtracted.
        const double x[3] = {f * line[0] + 1, f * line[1] - 1, f * line[2]};
        const dvec3 rx = times(r, x);
        s.w.push_back(1.0);
        s.x.insert(s.x.end(), x, x + 3);
        s.y.insert(s.y.end(), rx.begin(), rx.end());
    }
    best_rotation got;
    {
        fp_traps traps;
        got = best_superposition(s.w, s.x, s.y, superposition_mode::about_centroids);
    }
    // Any further turn about the line fits equally well, hence the status; the rotation returned
    // must nevertheless be a proper one.
    EXPECT_EQ(got.status, -1);
    expect_proper_rotation(got.rotation);
    // Still a minimiser: the line goes onto its image and the residual vanishes.
    const dvec3 ul = times(got.rotation, line), rl = times(r, line);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(ul[k], rl[k], 1e-9);
    EXPECT_NEAR(got.residual, 0.0, 1e-9);

    // One vector about its centroid, and vectors all zero: nothing to turn.
    const struct {
        const char* what;
        std::vector<double> x;
        std::int32_t mode;
    } flat[] = {{"one vector", {1, 2, 3}, superposition_mode::about_centroids},
                {"zero vectors", {0, 0, 0, 0, 0, 0}, superposition_mode::about_origin}};
    for (const auto& f : flat) {
        const std::vector<double> w(f.x.size() / 3, 1.0);
        std::vector<double> y(f.x.size(), 0.0);
        // A nonzero y shows that x alone, without extent about the chosen centre, is enough to
        // leave the rotation undetermined.
        y[0] = 5;
        best_rotation b;
        {
            fp_traps traps;
            b = best_superposition(w, f.x, y, f.mode);
        }
        EXPECT_EQ(b.status, -1) << f.what;
        EXPECT_EQ(b.rotation, identity_dmatrix3) << f.what;
    }
}
