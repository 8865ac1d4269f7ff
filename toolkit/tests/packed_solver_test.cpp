// The packed symmetric solver against LAPACK (packed Cholesky for definite systems, the
// complete orthogonal factorisation for the rank of deficient ones), and the error-function
// difference against std::erf.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "toolkit/erfint.hpp"
#include "toolkit/packed_solver.hpp"

extern "C" {
// Random symmetric systems are solved by solve_packed_symmetric and checked against LAPACK: dppsv_
// supplies the solution of definite systems, dgelsy_ the rank of deficient ones. gram builds the
// matrices in packed upper storage, which both solvers read, so packed_index has to follow
// LAPACK's "U" layout. Small hand-made systems then fix the tolerance rule and the empty cases,
// and a last test compares erf_difference with std::erf.
void dppsv_(const char* uplo, const int* n, const int* nrhs, double* ap, double* b, const int* ldb, int* info,
            std::size_t uplo_len);
// Unlike dppsv_, this routine has no character argument and so no trailing string length.
void dgelsy_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b, const int* ldb,
             int* jpvt, const double* rcond, int* rank, double* work, const int* lwork, int* info);
}

using namespace qem::toolkit;

namespace {

// A = G G^T for an n x r matrix G: symmetric, positive semi-definite, rank r.
std::vector<double> gram(int n, int r, std::mt19937& rng, std::vector<double>* full = nullptr)
{
    // The callers' fixed seeds make the matrices repeatable from run to run.
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> m(std::size_t(n) * r);
    for (double& v : m) v = g(rng);
    std::vector<double> packed(packed_size(n));
    if (full) full->assign(std::size_t(n) * n, 0.0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i <= j; ++i) {
            double s = 0;
            // Entry (i, j) is the product of rows i and j of G, which is stored row by row with r
            // values each.
            for (int k = 0; k < r; ++k) s += m[i * r + k] * m[j * r + k];
            packed[packed_index(i, j)] = s;
            if (full) (*full)[i + j * n] = (*full)[j + i * n] = s;
        }
    return packed;
}

// Only the upper triangle is stored, so an entry below the diagonal is read from its mirror image.
double element(const std::vector<double>& p, int i, int j)
{
    return i <= j ? p[packed_index(i, j)] : p[packed_index(j, i)];
}

// The matrix is taken by value because dgelsy_ overwrites it. The right-hand side of ones is only
// there because the routine also solves; its solution is ignored.
int lapack_rank(int n, std::vector<double> full)
{
    std::vector<double> b(n, 1.0);
    // Zeros leave every column free to be pivoted.
    std::vector<int> jpvt(n, 0);
    const int one = 1, lwork = 4 * n * n + 64;
    std::vector<double> work(lwork);
    const double rcond = 1e-9;
    int rank = 0, info = 0;
    dgelsy_(&n, &n, &one, full.data(), &n, b.data(), &n, jpvt.data(), &rcond, &rank, work.data(), &lwork, &info);
    EXPECT_EQ(info, 0);
    return rank;
}

}  // namespace

TEST(Dgels, PositiveDefiniteAgreesWithPackedCholesky)
{
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int n : {1, 2, 3, 7, 16, 40}) {
        for (int nrhs : {1, 3}) {
            // With more columns than rows in G, the product has full rank, as Cholesky requires.
            std::vector<double> a = gram(n, n + 3, rng);
            std::vector<double> b(std::size_t(n) * nrhs);
            for (double& v : b) v = g(rng);
            // dppsv_ overwrites the matrix with its factor and the right-hand side with the
            // solution, so it works on copies.
            std::vector<double> la = a, lb = b;
            int info = 0;
            dppsv_("U", &n, &nrhs, la.data(), lb.data(), &n, &info, 1);
            ASSERT_EQ(info, 0);
            EXPECT_EQ(solve_packed_symmetric(1e-12, n, nrhs, a, b), n) << "n=" << n;
            for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(b[i], lb[i], 1e-9 * (1 + std::fabs(lb[i])));
        }
    }
}

TEST(Dgels, RankDeficientDropsTheUndeterminedDirections)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    for (auto [n, r] : {std::pair{2, 1}, {5, 3}, {16, 10}, {16, 15}, {30, 12}}) {
        std::vector<double> full;
        std::vector<double> a = gram(n, r, rng, &full);
        // A consistent right-hand side: A x0.
        std::vector<double> x0(n), b(n, 0.0);
        for (double& v : x0) v = g(rng);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) b[i] += element(a, i, j) * x0[j];
        // The solution replaces the right-hand side, so a and b are kept unchanged for the checks
        // below.
        std::vector<double> x = b, work = a;
        const std::int32_t rank = solve_packed_symmetric(1e-5, n, work, x);
        EXPECT_EQ(rank, lapack_rank(n, full)) << "n=" << n;
        EXPECT_EQ(rank, r);

        // Exactly `rank` components are non-zero, and they solve the subsystem of their indices.
        std::vector<int> kept;
        // An exact comparison works because dropped components are set to zero, not merely made
        // small.
        for (int i = 0; i < n; ++i)
            if (x[i] != 0.0) kept.push_back(i);
        ASSERT_EQ(int(kept.size()), r);
        int m = r, one = 1, info = 0;
        std::vector<double> sub(packed_size(m)), sb(m);
        for (int j = 0; j < m; ++j) {
            sb[j] = b[kept[j]];
            // kept is ascending, so i <= j also gives kept[i] <= kept[j] and the submatrix stays
            // in upper packed order.
            for (int i = 0; i <= j; ++i) sub[packed_index(i, j)] = element(a, kept[i], kept[j]);
        }
        dppsv_("U", &m, &one, sub.data(), sb.data(), &m, &info, 1);
        ASSERT_EQ(info, 0);
        for (int j = 0; j < m; ++j) EXPECT_NEAR(x[kept[j]], sb[j], 1e-7 * (1 + std::fabs(sb[j])));
        // And the whole system is solved.
        for (int i = 0; i < n; ++i) {
            // This holds only because b was built as A x0; with an arbitrary b, the equations of
            // the dropped indices could fail.
            double s = 0;
            for (int j = 0; j < n; ++j) s += element(a, i, j) * x[j];
            EXPECT_NEAR(s, b[i], 1e-8 * (1 + std::fabs(b[i])));
        }
    }
}

TEST(Dgels, SmallCasesAndTheRelativeTolerance)
{
    {  // ((4, 2), (2, 1)): the second pivot 1 - 2*2/4 vanishes.
        std::vector<double> a{4, 2, 1}, b{2, 1};
        EXPECT_EQ(solve_packed_symmetric(1e-5, 2, a, b), 1);
        EXPECT_DOUBLE_EQ(b[0], 0.5);
        EXPECT_EQ(b[1], 0.0);
    }
    {  // Diagonal 3, 0, 3e-6: pivots in the order 3, 3e-6, 0; only the first exceeds 3e-5.
        std::vector<double> a(6, 0.0), b{6, 1, 1};
        a[packed_index(0, 0)] = 3;
        a[packed_index(2, 2)] = 3e-6;
        EXPECT_EQ(solve_packed_symmetric(1e-5, 3, a, b), 1);
        EXPECT_DOUBLE_EQ(b[0], 2.0);
        EXPECT_EQ(b[1], 0.0);
        EXPECT_EQ(b[2], 0.0);
    }
    {  // The same with a looser tolerance accepts the small pivot.
        // The cutoff is now 1e-7 x 3 = 3e-7, below the pivot 3e-6, so the third component becomes
        // 3e-6 / 3e-6 = 1.
        std::vector<double> a(6, 0.0), b{6, 1, 3e-6};
        a[packed_index(0, 0)] = 3;
        a[packed_index(2, 2)] = 3e-6;
        EXPECT_EQ(solve_packed_symmetric(1e-7, 3, a, b), 2);
        EXPECT_NEAR(b[2], 1.0, 1e-12);
    }
    {
        std::vector<double> a{0.0}, b{5.0};
        EXPECT_EQ(solve_packed_symmetric(1e-5, 1, a, b), 0);
        EXPECT_EQ(b[0], 0.0);
    }
    {  // A zero matrix: rank 0 and zero solutions; n <= 0 or nrhs <= 0 does nothing.
        std::vector<double> a(10, 0.0), b{1, 2, 3, 4};
        EXPECT_EQ(solve_packed_symmetric(1e-5, 4, a, b), 0);
        for (double v : b) EXPECT_EQ(v, 0.0);
        std::vector<double> c{1, 2, 3, 4};
        EXPECT_EQ(solve_packed_symmetric(1e-5, 0, 1, a, c), 0);
        EXPECT_EQ(solve_packed_symmetric(1e-5, 2, 0, a, c), 0);
        EXPECT_EQ(c[0], 1.0);
    }
    {  // The tolerance is relative: scaling the system changes neither rank nor solution.
        std::mt19937 rng(2);
        std::vector<double> a = gram(6, 4, rng);
        // This right-hand side need not be consistent with the rank 4 matrix, since solutions are
        // compared only with each other.
        std::vector<double> b{1, -2, 0.5, 3, 1, 1};
        for (double s : {1e-8, 1.0, 1e8}) {
            std::vector<double> as = a, bs = b;
            for (double& v : as) v *= s;
            for (double& v : bs) v *= s;
            std::vector<double> a1 = a, b1 = b;
            EXPECT_EQ(solve_packed_symmetric(1e-5, 6, as, bs), solve_packed_symmetric(1e-5, 6, a1, b1));
            for (int i = 0; i < 6; ++i) EXPECT_NEAR(bs[i], b1[i], 1e-9 * (1 + std::fabs(b1[i])));
        }
    }
}

TEST(Erfint, AgreesWithTheLibraryErrorFunction)
{
    double worst = 0;
    // Both steps are multiples of 1/16, exact in float, so the loops reach 6 without drift. The
    // grid includes reversed limits, a > b.
    for (float a = -6.0f; a <= 6.0f; a += 0.0625f)
        for (float b = -6.0f; b <= 6.0f; b += 0.1875f) {
            double exact = std::erf(double(b)) - std::erf(double(a));
            worst = std::max(worst, std::fabs(erf_difference(a, b) - exact));
        }
    EXPECT_LT(worst, 1e-3);  // two values, each within 5e-4
    EXPECT_GT(worst, 1e-5);  // and it is the approximation, not the library function

    // Equal limits must give exactly zero, even far out in the tails.
    for (float a : {-200.0f, -1.5f, 0.0f, 0.3f, 250.0f}) EXPECT_EQ(erf_difference(a, a), 0.0f);
    EXPECT_EQ(erf_difference(-200.0f, 200.0f), 2.0f);
    EXPECT_EQ(erf_difference(200.0f, -200.0f), -2.0f);
    EXPECT_NEAR(erf_difference(0.0f, 1.0f), 0.84269f, 2e-5f);
    // This pins the approximation's own value: the true difference is 0.15262, about 4.5e-4 away,
    // so a more accurate routine would fail here. The next line expects the same value because erf
    // is odd.
    EXPECT_NEAR(erf_difference(1.0f, 2.0f), 0.15217f, 2e-5f);
    EXPECT_NEAR(erf_difference(-2.0f, -1.0f), 0.15217f, 2e-5f);
    EXPECT_NEAR(erf_difference(0.5f, -0.5f), -2 * std::erf(0.5), 1e-3);
}
