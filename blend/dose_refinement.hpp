// The dose scales of the data sets of one crystal: the eigen decomposition of a packed symmetric
// matrix, the rank-limited least-squares solve built on it, and the refinement of the relative
// dose rates from the decay factors that the data sets have in common.
//
// Packed matrices hold the upper triangle by columns, element (k, l), k <= l, counted from 0, at
// toolkit::packed_index(k, l); square matrices are stored column after column.
#pragma once

#include <cstdint>
#include <span>

namespace qem::blend {

// Cyclic Jacobi rotations with a decreasing threshold on the symmetric matrix a of order n
// (packed). Returns the eigenvalues on the diagonal of a, in decreasing order, and the
// eigenvectors as the columns of v (n x n) in the same order. n < 1: nothing; n = 1: v = 1.
void jacobi_eigen(std::int32_t n, std::span<double> a, std::span<double> v);

// The least-squares solution y = A+ b through the decomposition of jacobi_eigen, A+ summing
// v_f v_f^T / lambda_f over the n_rank largest eigenvalues that exceed tau times the largest.
// Returns the eigenvalues in lambda (decreasing, negative ones as 0), the eigenvectors in v and
// A+ in place of a (packed). n < 1 or n_rank < 1: nothing.
void eigen_least_squares(std::int32_t n, std::int32_t n_rank, double tau, std::span<double> a,
                         std::span<const double> b, std::span<double> v, std::span<double> lambda, std::span<double> y);

inline constexpr std::int32_t solvneq_ok = 0;
inline constexpr std::int32_t solvneq_failed = -1;

// Solves the normal equations of n parameters, normal (packed, destroyed) and the right-hand
// side g, which returns the shifts (0 for the parameters whose held flag is nonzero). Without
// held parameters the solution is restricted to the expected rank r_e, which the matrix must
// reach (its r_e-th eigenvalue above 1e-5 times the largest, after scaling to unit diagonal);
// with held parameters the others must be determined in full. Returns solvneq_ok or
// solvneq_failed (also when r_e < 1 or n < r_e).
std::int32_t solve_normal_equations(std::int32_t r_e, std::int32_t n, std::span<const std::int32_t> held,
                                    std::span<double> normal, std::span<double> g);

// Return codes of refine_relative_dose_rates.
inline constexpr std::int32_t dose_rate_ok = 0;
inline constexpr std::int32_t dose_rate_low_rank = -1;          // normal matrix of too low a rank
inline constexpr std::int32_t dose_rate_nonpositive_start = -2; // a starting factor <= 0
inline constexpr std::int32_t dose_rate_too_few_rows = -3;      // fewer rows than data sets
inline constexpr std::int32_t dose_rate_no_convergence = -4;    // 20 cycles without convergence

// Refines the factors x (one per data set of the crystal, m_set of them) by which the dose rates
// are multiplied, so that the decay factors b(k, i) of unique reflection i in data set k become
// x_k times one common decay factor per reflection. b and sb hold m_row rows of m_set values
// (row i at [i m_set, (i + 1) m_set)); sb <= 0 marks an absent entry. A data set with a nonzero
// fixed flag keeps its factor: two or more are held during the refinement, a single one is
// restored by scaling all factors at the end; with none the first data set keeps its factor.
// On any code but dose_rate_ok, x is returned unchanged.
std::int32_t refine_relative_dose_rates(std::int32_t m_set, std::span<const std::int32_t> fixed, std::int32_t m_row,
                                        std::span<const float> b, std::span<const float> sb, std::span<float> x);

}  // namespace qem::blend
