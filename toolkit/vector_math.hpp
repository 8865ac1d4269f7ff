// Small vector and 3x3 matrix arithmetic on the toolkit's column-order types, in single precision
// and, for the refinement and cell arithmetic, in double precision. Each sum is formed left to
// right in the operands' own precision, so callers of either kind get the same bits everywhere.
#pragma once

#include <cmath>
#include <cstddef>

#include "toolkit/geometry.hpp"

namespace qem::toolkit {

inline vec3 add(const vec3& a, const vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline vec3 sub(const vec3& a, const vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline vec3 scaled(const vec3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }

inline float dot(const vec3& a, const vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline float norm(const vec3& a) { return std::sqrt(dot(a, a)); }
inline vec3 cross(const vec3& a, const vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double dot(const dvec3& a, const dvec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const dvec3& a) { return std::sqrt(dot(a, a)); }
inline dvec3 cross(const dvec3& a, const dvec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Column j (0, 1 or 2) of a column-order matrix.
inline vec3 column(const matrix3& m, int j)
{
    const std::size_t o = static_cast<std::size_t>(3 * j);
    return {m[o], m[o + 1], m[o + 2]};
}

inline dvec3 column(const dmatrix3& m, int j)
{
    const std::size_t o = static_cast<std::size_t>(3 * j);
    return {m[o], m[o + 1], m[o + 2]};
}

// Column j of a single-precision matrix, widened to double.
inline dvec3 column_double(const matrix3& m, int j)
{
    const std::size_t o = static_cast<std::size_t>(3 * j);
    return {m[o], m[o + 1], m[o + 2]};
}

inline vec3 mat_vec(const matrix3& m, const vec3& v)
{
    vec3 r{};
    for (std::size_t i = 0; i < 3; ++i) r[i] = m[i] * v[0] + m[3 + i] * v[1] + m[6 + i] * v[2];
    return r;
}

inline dvec3 mat_vec(const dmatrix3& m, const dvec3& v)
{
    dvec3 r{};
    for (std::size_t i = 0; i < 3; ++i) r[i] = m[i] * v[0] + m[3 + i] * v[1] + m[6 + i] * v[2];
    return r;
}

inline matrix3 mat_mul(const matrix3& a, const matrix3& b)
{
    matrix3 r{};
    for (int j = 0; j < 3; ++j) {
        const vec3 c = mat_vec(a, column(b, j));
        for (std::size_t i = 0; i < 3; ++i) r[static_cast<std::size_t>(3 * j) + i] = c[i];
    }
    return r;
}

}  // namespace qem::toolkit
