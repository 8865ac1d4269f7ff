// Small vector and basis arithmetic of the lattice-basis search: bases are three vectors one
// after the other (toolkit::cell_basis); every division is guarded, because the processing
// programs trap division by zero and invalid operations.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "toolkit/geometry.hpp"
#include "toolkit/rounding.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::indexing {

using toolkit::cell_basis;
using toolkit::vec3;

using toolkit::add;
using toolkit::cross;
using toolkit::dot;
using toolkit::norm;
using toolkit::scaled;
using toolkit::sub;

inline vec3 vector_of(const cell_basis& b, int i) { return {b[3 * i], b[3 * i + 1], b[3 * i + 2]}; }
inline void set_vector(cell_basis& b, int i, const vec3& v)
{
    b[3 * i] = v[0];
    b[3 * i + 1] = v[1];
    b[3 * i + 2] = v[2];
}
inline cell_basis basis_of(const vec3& a, const vec3& b, const vec3& c)
{
    return {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
}

// b1 . (b2 x b3).
inline float determinant(const cell_basis& b) { return dot(vector_of(b, 0), cross(vector_of(b, 1), vector_of(b, 2))); }

struct dual_basis {
    cell_basis basis{};  // a_i . b_j = delta_ij; zeros when det is 0
    float det = 0;       // determinant of the given basis
};

// The dual basis: a1 = (b2 x b3)/det, a2 = (b3 x b1)/det, a3 = (b1 x b2)/det.
inline dual_basis dual(const cell_basis& b)
{
    dual_basis d;
    const vec3 v1 = vector_of(b, 0), v2 = vector_of(b, 1), v3 = vector_of(b, 2);
    const vec3 c23 = cross(v2, v3);
    d.det = dot(v1, c23);
    if (d.det == 0.0f || !std::isfinite(d.det)) return d;
    set_vector(d.basis, 0, scaled(c23, 1.0f / d.det));
    set_vector(d.basis, 1, scaled(cross(v3, v1), 1.0f / d.det));
    set_vector(d.basis, 2, scaled(cross(v1, v2), 1.0f / d.det));
    return d;
}

// (a1 . x, a2 . x, a3 . x): the fractional indices of x in the basis whose dual is `axes`.
inline std::array<float, 3> fractional(const cell_basis& axes, const vec3& x)
{
    return {dot(vector_of(axes, 0), x), dot(vector_of(axes, 1), x), dot(vector_of(axes, 2), x)};
}

using toolkit::mat_vec;
using toolkit::nint_double;

inline constexpr float largest_real = std::numeric_limits<float>::max();

// Double-precision 3x3 matrices, row by row, for the integer-basis arithmetic.
using dmat = std::array<std::array<double, 3>, 3>;

inline double det3(const dmat& m)
{
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Inverse by cofactors; the caller has checked the determinant.
inline dmat inverse3(const dmat& m, double det)
{
    dmat r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int i0 = (j + 1) % 3, i1 = (j + 2) % 3, j0 = (i + 1) % 3, j1 = (i + 2) % 3;
            r[i][j] = (m[i0][j0] * m[i1][j1] - m[i0][j1] * m[i1][j0]) / det;
        }
    return r;
}

}  // namespace qem::indexing
