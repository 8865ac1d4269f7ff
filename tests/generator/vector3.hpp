// Small 3-vector and 3x3-matrix arithmetic of the synthetic-data generator. Kept apart from the
// toolkit's geometry on purpose, so that a mistake there cannot cancel itself in a test.
#pragma once

#include <array>
#include <cmath>

namespace qem::generator {

using vec3 = std::array<double, 3>;

// Row-major: element (r, c) is m[3 * r + c].
struct mat3 {
    std::array<double, 9> m{1, 0, 0, 0, 1, 0, 0, 0, 1};
    double operator()(int r, int c) const { return m[3 * r + c]; }
    double& operator()(int r, int c) { return m[3 * r + c]; }
};

inline vec3 operator+(const vec3& a, const vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline vec3 operator-(const vec3& a, const vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline vec3 operator*(double s, const vec3& a) { return {s * a[0], s * a[1], s * a[2]}; }
inline double dot(const vec3& a, const vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline vec3 cross(const vec3& a, const vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const vec3& a) { return std::sqrt(dot(a, a)); }
inline vec3 unit(const vec3& a) { return (1.0 / norm(a)) * a; }

inline vec3 operator*(const mat3& a, const vec3& v)
{
    return {a(0, 0) * v[0] + a(0, 1) * v[1] + a(0, 2) * v[2], a(1, 0) * v[0] + a(1, 1) * v[1] + a(1, 2) * v[2],
            a(2, 0) * v[0] + a(2, 1) * v[1] + a(2, 2) * v[2]};
}

inline mat3 operator*(const mat3& a, const mat3& b)
{
    mat3 p;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) p(r, c) = a(r, 0) * b(0, c) + a(r, 1) * b(1, c) + a(r, 2) * b(2, c);
    return p;
}

inline mat3 from_columns(const vec3& a, const vec3& b, const vec3& c)
{
    mat3 m;
    for (int r = 0; r < 3; ++r) {
        m(r, 0) = a[r];
        m(r, 1) = b[r];
        m(r, 2) = c[r];
    }
    return m;
}

inline vec3 column(const mat3& m, int c) { return {m(0, c), m(1, c), m(2, c)}; }

// Right-handed rotation by `angle` (radians) about the unit vector `axis` (Rodrigues' formula).
inline mat3 rotation(const vec3& axis, double angle)
{
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    mat3 r;
    r.m = {t * x * x + c,     t * x * y - s * z, t * x * z + s * y,
           t * x * y + s * z, t * y * y + c,     t * y * z - s * x,
           t * x * z - s * y, t * y * z + s * x, t * z * z + c};
    return r;
}

inline constexpr double pi = 3.14159265358979323846;
inline double radians(double degrees) { return degrees * (pi / 180.0); }
inline double degrees(double radians) { return radians * (180.0 / pi); }

}  // namespace qem::generator
