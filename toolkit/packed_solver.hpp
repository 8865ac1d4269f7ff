// Solver for symmetric linear systems in packed storage (the upper triangle by columns),
// by symmetric elimination with diagonal pivoting that drops the directions the data do
// not determine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qem::toolkit {

// Position of element (i, j), i <= j, counted from 0, in the packed upper triangle.
inline constexpr std::size_t packed_index(std::size_t i, std::size_t j) { return j * (j + 1) / 2 + i; }
inline constexpr std::size_t packed_size(std::size_t n) { return n * (n + 1) / 2; }

// Solves A X = B for the symmetric matrix A of order n (packed, destroyed) and nrhs
// right-hand sides stored column after column in b (replaced by the solutions). A pivot
// whose magnitude does not exceed eps times the largest diagonal element of A is dropped
// and its solution components are 0. Returns the rank, the number of accepted pivots;
// nothing happens (rank 0) for n <= 0 or nrhs <= 0.
std::int32_t solve_packed_symmetric(double eps, std::int32_t n, std::int32_t nrhs, std::span<double> a,
                                    std::span<double> b);

// The same with one right-hand side.
inline std::int32_t solve_packed_symmetric(double eps, std::int32_t n, std::span<double> a, std::span<double> b)
{
    return solve_packed_symmetric(eps, n, 1, a, b);
}

}  // namespace qem::toolkit
