// Prediction of one reflection for the PSI angle of reindexed observations.
#include "correction/reflection_prediction.hpp"

#include <cmath>
#include <limits>

#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::correction {

namespace {

using toolkit::cross;
using toolkit::dot;
using toolkit::vec3;

// A frame vector in laboratory coordinates.
vec3 to_lab(const toolkit::matrix3& e, const vec3& v) { return toolkit::mat_vec(e, v); }

}  // namespace

// Works in the frame whose second axis is the spindle, so rotation leaves p[1] unchanged and only
// the first and third components need solving. Every early return leaves status at -1, and the
// vectors are turned to laboratory coordinates only at the end.
bragg_result bragg(std::int32_t h, std::int32_t k, std::int32_t l, float cos_phi, float sin_phi,
                   const toolkit::matrix3& frame, const toolkit::cell_basis& reciprocal,
                   const std::array<float, 9>& axes, const vec3& s0)
{
    constexpr float eps = std::numeric_limits<float>::min();
    bragg_result r;
    // s0[2] divides in the solution for z below.
    if (s0[2] * s0[2] <= eps) return r;

    const float fh = static_cast<float>(h), fk = static_cast<float>(k), fl = static_cast<float>(l);
    vec3 p{};
    for (std::size_t i = 0; i < 3; ++i) p[i] = fh * reciprocal[i] + fk * reciprocal[3 + i] + fl * reciprocal[6 + i];
    const float q2 = p[0] * p[0] + p[2] * p[2];
    // The rotated point (x, p2, z) on the Ewald sphere: |p' + S0|^2 = |S0|^2.
    const float z = -(dot(p, p) / 2 + s0[1] * p[1]) / s0[2];
    // Not positive when the circle traced by the point misses the sphere. Passing this test also
    // makes q2 positive for the divisions below.
    const float x2 = q2 - z * z;
    if (x2 <= eps) return r;

    const float x_phi = p[0] * cos_phi + p[2] * sin_phi;
    const float z_phi = p[2] * cos_phi - p[0] * sin_phi;
    // Both signs of x satisfy the condition; taking that of x_phi picks the crossing with the
    // smaller turn from the given spindle position.
    const float x = x_phi < 0 ? -std::sqrt(x2) : std::sqrt(x2);

    const vec3 s1 = {x + s0[0], p[1] + s0[1], z + s0[2]};
    // Rotation by rho carries p from spindle zero to (x, p[1], z).
    const float cos_rho = (p[0] * x + p[2] * z) / q2;
    const float sin_rho = (p[2] * x - p[0] * z) / q2;

    const float s0_sq = s0[1] * s0[1] + s0[2] * s0[2];
    vec3 n = cross(s1, s0);
    for (float& c : n) c /= s0_sq;
    // s1 and s0 are equally long, so dividing by s0_sq gives the cosine directly, and n has length
    // sin(2theta).
    const float cos2t = dot(s1, s0) / s0_sq;
    const float sin2t = std::sqrt(dot(n, n));
    // Straight back-scattering has no diffraction plane; PSI and zeta would be undefined.
    if (sin2t <= eps) return r;

    // A lattice direction perpendicular to p, taken along with the crystal to diffraction.
    const auto axis = [&axes](std::size_t j) { return vec3{axes[j], axes[3 + j], axes[6 + j]}; };
    const vec3 a = axis(0), b = axis(1), c = axis(2);
    vec3 u{};
    // The general formula gives zero for equal indices. Otherwise, 1 2 3 gives -a + 2b - c, and
    // 1*(-1) + 2*2 + 3*(-1) = 0.
    if (h == k && k == l) {
        for (std::size_t i = 0; i < 3; ++i) u[i] = fh * (a[i] - b[i]);
    } else {
        for (std::size_t i = 0; i < 3; ++i) u[i] = (fk - fl) * a[i] + (fl - fh) * b[i] + (fh - fk) * c[i];
    }
    const vec3 ur = {u[0] * cos_rho + u[2] * sin_rho, u[1], u[2] * cos_rho - u[0] * sin_rho};
    // Perpendicular to both s1 - s0 and n, so PSI is measured from n towards v.
    const vec3 v = {-(s0[0] + s1[0]), -(s0[1] + s1[1]), -(s0[2] + s1[2])};

    r.rotation = std::atan2(z_phi * x - x_phi * z, x * x_phi + z * z_phi) * toolkit::degrees_per_radian;
    r.zeta = std::fabs(n[1]) / sin2t;
    r.inv_lp = 2 * std::fabs(n[1]) / (cos2t * cos2t + 1);
    r.psi = std::atan2(dot(ur, v) / std::sqrt(dot(v, v)), dot(ur, n) / sin2t) * toolkit::degrees_per_radian;
    r.s1 = to_lab(frame, s1);
    vec3 nu = n;
    for (float& e : nu) e /= sin2t;
    r.normal = to_lab(frame, nu);
    vec3 m = cross(n, s1);
    const float mlen = std::sqrt(dot(m, m));
    for (float& e : m) e /= mlen;
    r.m = to_lab(frame, m);
    r.status = 0;
    return r;
}

}  // namespace qem::correction
