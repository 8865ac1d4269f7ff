// The dose refinements' linear algebra against scipy (tools/gen_zero_dose_oracle.py) and
// closed-form solutions, and the dose-rate factors on decay factors with a planted truth.
#include "blend/dose_refinement.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "blend/tests/zero_dose_oracle.hpp"
#include "toolkit/packed_solver.hpp"

namespace qem::blend {
namespace {

using testing::read_oracle;
using toolkit::packed_index;
using toolkit::packed_size;

double packed_at(const std::vector<double>& a, std::size_t i, std::size_t j)
{
    return i <= j ? a[packed_index(i, j)] : a[packed_index(j, i)];
}

TEST(Deigen, MatchesScipyEighOnRandomSymmetricMatrices)
{
    int orders_seen = 0;
    for (auto& row : read_oracle("zero_dose_oracle_deigen.txt")) {
        const int n = row.next_int();
        const std::size_t nn = std::size_t(n);
        auto a = row.doubles(packed_size(nn));
        const auto lambda = row.doubles(nn), vectors = row.doubles(nn * nn);
        ASSERT_TRUE(row.used_up());
        orders_seen |= 1 << n;

        std::vector<double> v(nn * nn, -9.0);
        jacobi_eigen(n, a, v);
        const double scale = std::fabs(lambda.front()) + std::fabs(lambda.back());
        SCOPED_TRACE(::testing::Message() << "order " << n << ", largest " << lambda.front());
        for (std::size_t f = 0; f < nn; ++f) {
            EXPECT_NEAR(a[packed_index(f, f)], lambda[f], 1e-12 * scale) << "eigenvalue " << f;
            if (f > 0) {
                EXPECT_GE(a[packed_index(f - 1, f - 1)], a[packed_index(f, f)]);
            }
            // The same vector up to its sign.
            double dot = 0.0;
            for (std::size_t k = 0; k < nn; ++k) dot += v[f * nn + k] * vectors[f * nn + k];
            const double sign = dot < 0 ? -1.0 : 1.0;
            for (std::size_t k = 0; k < nn; ++k)
                EXPECT_NEAR(sign * v[f * nn + k], vectors[f * nn + k], 1e-9) << "vector " << f << " item " << k;
        }
    }
    EXPECT_EQ(orders_seen, 0x7fc);  // 2 to 10
}

TEST(Deigen, DiagonalAndTrivialMatricesAreOnlySorted)
{
    // diag(1, 3, 2): no rotation, the eigenvalues sorted and the unit vectors with them.
    std::vector<double> a = {1, 0, 3, 0, 0, 2}, v(9);
    jacobi_eigen(3, a, v);
    EXPECT_EQ(a, (std::vector<double>{3, 0, 2, 0, 0, 1}));
    EXPECT_EQ(v, (std::vector<double>{0, 1, 0, 0, 0, 1, 1, 0, 0}));

    std::vector<double> one = {-4.5}, v1 = {7.0};
    jacobi_eigen(1, one, v1);
    EXPECT_EQ(one[0], -4.5);
    EXPECT_EQ(v1[0], 1.0);

    std::vector<double> none, v0;
    jacobi_eigen(0, none, v0);  // nothing to do, nothing touched
}

// A = [[1, 1], [1, 1]] has rank 1; its pseudo-inverse is A / 4.
TEST(Dsolver, PseudoInverseDropsTheNullSpace)
{
    std::vector<double> a = {1, 1, 1}, v(4), lambda(2), y(2);
    const std::vector<double> b = {1, 3};
    eigen_least_squares(2, 2, 5e-6, a, b, v, lambda, y);
    EXPECT_NEAR(lambda[0], 2.0, 1e-14);
    EXPECT_EQ(lambda[1], 0.0);  // a rounding residue below 0 is taken as 0
    for (const double e : a) EXPECT_NEAR(e, 0.25, 1e-14);
    EXPECT_NEAR(y[0], 1.0, 1e-14);
    EXPECT_NEAR(y[1], 1.0, 1e-14);

    // With n_rank 1 only the largest eigenvalue is used: the same here; a full-rank matrix
    // then gives the projection on its first eigenvector. diag(4, 1) and b = (2, 3): y = (0.5, 0).
    std::vector<double> d = {4, 0, 1};
    eigen_least_squares(2, 1, 5e-6, d, std::vector<double>{2, 3}, v, lambda, y);
    EXPECT_NEAR(y[0], 0.5, 1e-15);
    EXPECT_NEAR(y[1], 0.0, 1e-15);

    // A single parameter is solved like any other.
    std::vector<double> s = {4}, v1(1), l1(1), y1 = {-9};
    eigen_least_squares(1, 1, 5e-6, s, std::vector<double>{2}, v1, l1, y1);
    EXPECT_DOUBLE_EQ(y1[0], 0.5);
}

// The normal matrix of shifts of n parameters that only differences determine (the starting doses
// of one crystal): weights c_kl on each pair, N = sum c_kl (e_k - e_l)(e_k - e_l)^T.
std::vector<double> difference_matrix(std::size_t n, const std::vector<double>& c)
{
    std::vector<double> a(packed_size(n), 0.0);
    std::size_t p = 0;
    for (std::size_t l = 1; l < n; ++l)
        for (std::size_t k = 0; k < l; ++k, ++p) {
            a[packed_index(k, k)] += c[p];
            a[packed_index(l, l)] += c[p];
            a[packed_index(k, l)] -= c[p];
        }
    return a;
}

std::vector<double> times(const std::vector<double>& a, const std::vector<double>& x)
{
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t k = 0; k < x.size(); ++k)
        for (std::size_t l = 0; l < x.size(); ++l) y[k] += packed_at(a, k, l) * x[l];
    return y;
}

TEST(Solvneq, RankDeficientDifferencesAreSolvedInTheirRange)
{
    // Shifts true up to a common offset; the right-hand side N * truth lies in the range of N.
    const std::vector<double> truth = {0.0, 3.0, -1.5, 7.25};
    const std::vector<double> n_matrix = difference_matrix(4, {2.0, 0.5, 1.0, 3.0, 0.25, 1.5});
    std::vector<double> a = n_matrix, g = times(n_matrix, truth);
    const std::vector<std::int32_t> none(4, 0);
    ASSERT_EQ(solve_normal_equations(3, 4, none, a, g), solvneq_ok);
    for (std::size_t k = 1; k < 4; ++k) EXPECT_NEAR(g[k] - g[0], truth[k] - truth[0], 1e-10) << k;
    const std::vector<double> back = times(n_matrix, g);
    const std::vector<double> want = times(n_matrix, truth);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(back[k], want[k], 1e-10);
}

TEST(Solvneq, HeldParametersStayAndTheOthersSolveTheirOwnBlock)
{
    // A symmetric positive definite system of order 4 with parameters 1 and 3 (from 0) held:
    // the free ones solve the 2 x 2 block of rows and columns 0 and 2 with their own g entries.
    const std::vector<double> n_matrix = {4, 1, 5, 0.5, 2, 6, 0.2, 1, 0.3, 3};
    std::vector<double> a = n_matrix, g = {1, 100, 2, -100};
    const std::vector<std::int32_t> held = {0, 1, 0, 7};
    ASSERT_EQ(solve_normal_equations(2, 4, held, a, g), solvneq_ok);
    // [[4, 0.5], [0.5, 6]] z = (1, 2)
    const double det = 4 * 6 - 0.25;
    EXPECT_NEAR(g[0], (6 * 1 - 0.5 * 2) / det, 1e-12);
    EXPECT_NEAR(g[2], (4 * 2 - 0.5 * 1) / det, 1e-12);
    EXPECT_EQ(g[1], 0.0);
    EXPECT_EQ(g[3], 0.0);

    // Full rank without held parameters: the plain solution.
    const std::vector<double> truth = {1, -2, 0.5, 4};
    a = n_matrix;
    g = times(n_matrix, truth);
    ASSERT_EQ(solve_normal_equations(4, 4, std::vector<std::int32_t>(4, 0), a, g), solvneq_ok);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(g[k], truth[k], 1e-10);
}

TEST(Solvneq, TooLowRankOrImpossibleRankFails)
{
    struct failing {
        const char* what;
        std::int32_t r_e, n;
        std::vector<std::int32_t> held;
        std::vector<double> a;
    };
    const std::vector<double> diff3 = difference_matrix(3, {1.0, 2.0, 0.0});  // connected: rank 2
    const std::vector<double> split3 = difference_matrix(3, {1.0, 0.0, 0.0}); // set 3 apart: rank 1
    const failing cases[] = {
        {"expected rank 0", 0, 3, {0, 0, 0}, diff3},
        {"expected rank above the order", 4, 3, {0, 0, 0}, diff3},
        {"difference matrix asked for full rank", 3, 3, {0, 0, 0}, diff3},
        {"a parameter without information", 2, 3, {0, 0, 0}, split3},
        {"a zero matrix", 1, 2, {0, 0}, {0, 0, 0}},
        {"held, the free block singular", 2, 4, {1, 0, 0, 1}, difference_matrix(4, {0, 0, 1, 0, 0, 0})},
        // With held parameters the free ones must be determined in full, whatever r_e says.
        {"held, the free block of rank r_e only", 2, 4, {1, 0, 0, 0}, difference_matrix(4, {0, 0, 1, 0, 2, 3})},
    };
    for (const failing& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> a = c.a, g(std::size_t(c.n), 1.0);
        EXPECT_EQ(solve_normal_equations(c.r_e, c.n, c.held, a, g), solvneq_failed);
    }
}

// Decay factors b(k, i) = x_k beta_i + noise for m data sets, with a planted truth x; `absent`
// lists (data set, row) entries to leave out.
struct decay_rows {
    std::int32_t m = 0, rows = 0;
    std::vector<float> b, sb;
};

decay_rows plant(const std::vector<double>& x, std::int32_t rows, double noise, unsigned seed,
                 const std::vector<std::pair<int, int>>& absent = {})
{
    decay_rows d;
    d.m = std::int32_t(x.size());
    d.rows = rows;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> beta(-0.03, -0.002), spread(0.5, 1.5);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::int32_t i = 0; i < rows; ++i) {
        const double bi = beta(gen);
        for (std::size_t k = 0; k < x.size(); ++k) {
            const double sigma = noise * spread(gen) * std::fabs(bi) + 1e-6;
            d.b.push_back(float(x[k] * bi + (noise > 0 ? sigma * normal(gen) : 0.0)));
            d.sb.push_back(float(sigma));
        }
    }
    for (const auto& [k, i] : absent) {
        d.b[std::size_t(i * d.m + k)] = 0.0f;
        d.sb[std::size_t(i * d.m + k)] = -1.0f;
    }
    return d;
}

// The derivative of the misfit with the common decay factors at their least-squares values,
// relative to its natural size: zero at a converged refinement.
double relative_gradient(const decay_rows& d, const std::vector<float>& x, std::size_t k)
{
    double grad = 0.0, size = 0.0;
    for (std::int32_t i = 0; i < d.rows; ++i) {
        double s = 0.0, sv = 0.0;
        for (std::int32_t l = 0; l < d.m; ++l) {
            const float sigma = d.sb[std::size_t(i * d.m + l)];
            if (sigma <= 0) continue;
            const double o = 1.0 / (double(sigma) * sigma);
            s += o * x[std::size_t(l)] * x[std::size_t(l)];
            sv += o * x[std::size_t(l)] * d.b[std::size_t(i * d.m + l)];
        }
        const float sigma = d.sb[i * d.m + k];
        if (s <= 0 || sigma <= 0) continue;
        const double beta = sv / s, o = 1.0 / (double(sigma) * sigma);
        grad += o * beta * (d.b[i * d.m + k] - x[k] * beta);
        size += o * beta * beta * x[k];
    }
    return grad / size;
}

TEST(Foxholm, RecoversPlantedDoseRateFactors)
{
    struct planted {
        const char* what;
        std::vector<double> truth;
        std::vector<std::int32_t> fixed;
        std::vector<double> want;  // the factors as returned, the truth rescaled by what stays put
    };
    const planted cases[] = {
        {"two free: the first keeps its factor", {1, 2}, {0, 0}, {1, 2}},
        {"the second fixed: it keeps 1, the first halves", {1, 2}, {0, 1}, {0.5, 1}},
        {"three, two fixed: only the third moves", {1, 1, 3}, {1, 1, 0}, {1, 1, 3}},
        {"four free", {1, 1.7, 0.6, 2.4}, {0, 0, 0, 0}, {1, 1.7, 0.6, 2.4}},
        {"four, the third fixed", {1, 1.7, 0.6, 2.4}, {0, 0, 1, 0}, {1 / 0.6, 1.7 / 0.6, 1, 2.4 / 0.6}},
    };
    for (const planted& c : cases) {
        SCOPED_TRACE(c.what);
        const decay_rows d = plant(c.truth, 40, 0.0, 5);
        std::vector<float> x(c.truth.size(), 1.0f);
        ASSERT_EQ(refine_relative_dose_rates(d.m, c.fixed, d.rows, d.b, d.sb, x), dose_rate_ok);
        for (std::size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(x[k], c.want[k], 2e-5 * c.want[k]) << k;
    }
}

TEST(Foxholm, NoisyDecayFactorsConvergeToTheLeastSquaresFactors)
{
    const std::vector<double> truth = {1.0, 0.8, 1.9};
    const decay_rows d = plant(truth, 60, 0.2, 11, {{0, 3}, {1, 7}, {2, 8}, {2, 20}});
    std::vector<float> x = {2.0f, 2.0f, 2.0f};
    ASSERT_EQ(refine_relative_dose_rates(d.m, std::vector<std::int32_t>(3, 0), d.rows, d.b, d.sb, x), dose_rate_ok);
    EXPECT_FLOAT_EQ(x[0], 2.0f);  // the first data set keeps its starting factor
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(relative_gradient(d, x, k), 0.0, 1e-4) << k;
        EXPECT_NEAR(x[k] / 2.0, truth[k], 0.1 * truth[k]) << k;
    }
}

// Convergence is only linear (by about a factor 4 per cycle on these data), so a start within
// the convergence limit of the solution still needs the cycles that every refinement makes.
TEST(Foxholm, StartNearTheSolutionStillRunsThreeCycles)
{
    const decay_rows d = plant({1.0, 0.8, 1.9}, 60, 1.0, 11);
    const std::vector<std::int32_t> free(3, 0);
    std::vector<float> solution(3, 1.0f);
    for (int restart = 0; restart < 6; ++restart)
        ASSERT_EQ(refine_relative_dose_rates(d.m, free, d.rows, d.b, d.sb, solution), dose_rate_ok);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(relative_gradient(d, solution, k), 0.0, 1e-6) << k;

    std::vector<float> x = {solution[0], solution[1] * 1.00005f, solution[2] * 0.99995f};
    ASSERT_EQ(refine_relative_dose_rates(d.m, free, d.rows, d.b, d.sb, x), dose_rate_ok);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(x[k], solution[k], 3e-6 * solution[k]) << k;
}

TEST(Foxholm, RefusalsLeaveTheFactorsUnchanged)
{
    const decay_rows good = plant({1, 2, 3}, 10, 0.0, 3);
    const decay_rows no_second = plant({1, 2, 3}, 10, 0.0, 3, {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4},
                                                                {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}});
    // Decay factors of the second data set all zero: its factor shrinks every cycle. With a
    // small opposite sign it collapses until it underflows, which is no convergence either.
    const decay_rows zero_second = plant({1, 0}, 10, 0.0, 3);
    const decay_rows opposite_second = plant({1, -1e-3}, 10, 0.0, 3);
    // Noise three times the decay factors: still moving by more than 1e-4 after 20 cycles.
    const decay_rows noisy = plant({1.0, 0.8, 1.9}, 60, 3.0, 11);
    struct refused {
        const char* what;
        const decay_rows& d;
        std::int32_t rows;
        std::vector<float> x;
        std::vector<std::int32_t> fixed;
        std::int32_t code;
    };
    const refused cases[] = {
        {"fewer rows than data sets", good, 2, {1, 1, 1}, {0, 0, 0}, dose_rate_too_few_rows},
        {"a starting factor of zero", good, 10, {1, 0, 1}, {0, 0, 0}, dose_rate_nonpositive_start},
        {"a negative starting factor", good, 10, {1, 1, -2}, {0, 0, 0}, dose_rate_nonpositive_start},
        {"a data set without decay factors", no_second, 10, {1, 1, 1}, {0, 0, 0}, dose_rate_low_rank},
        {"all fixed: nothing to refine", good, 10, {1, 1, 1}, {1, 1, 1}, dose_rate_ok},
        {"a data set without decay", zero_second, 10, {1, 1}, {0, 0}, dose_rate_no_convergence},
        {"a data set of opposite decay", opposite_second, 10, {1, 1}, {0, 0}, dose_rate_no_convergence},
        {"very noisy decay factors", noisy, 60, {1, 1, 1}, {0, 0, 0}, dose_rate_no_convergence},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x = c.x;
        EXPECT_EQ(refine_relative_dose_rates(c.d.m, c.fixed, c.rows, c.d.b, c.d.sb, x), c.code);
        EXPECT_EQ(x, c.x);
    }
    // One data set: nothing to refine, whatever the rows.
    std::vector<float> x1 = {0.7f};
    EXPECT_EQ(refine_relative_dose_rates(1, std::vector<std::int32_t>{0}, 0, {}, {}, x1), dose_rate_ok);
    EXPECT_EQ(x1[0], 0.7f);
}

}  // namespace
}  // namespace qem::blend
