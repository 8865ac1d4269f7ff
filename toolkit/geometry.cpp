// Detector and goniostat geometry in single precision (small_rotation in double precision).
#include "toolkit/geometry.hpp"

#include <algorithm>
#include <cmath>

#include "toolkit/vector_math.hpp"

namespace qem::toolkit {

namespace {

// Here j counts from 0, so j = 1 fills elements 3 to 5.
void set_column(matrix3& m, int j, const vec3& v)
{
    m[3 * j] = v[0];
    m[3 * j + 1] = v[1];
    m[3 * j + 2] = v[2];
}

// Column 3 <- column 3 * |column 2|^2 - column 2 * (column 2 . column 3), then the frame
// completed as in orthonormalise_frame. Shared by orthonormalise_frame and goniostat_frame_of (goniostat_frame_of puts the beam in column 3).
std::int32_t complete_frame(matrix3& e)
{
    vec3 c2 = column(e, 1);
    vec3 c3 = column(e, 2);
    float q = dot(c2, c2);
    float p = dot(c2, c3);
    // Scaling by q instead of dividing by it keeps a zero column 2 harmless until the length test
    // below. For c2 = (0,2,0) and c3 = (0,3,1), q = 4 and p = 6 give (0,0,4), which is
    // perpendicular to c2.
    c3 = {c3[0] * q - c2[0] * p, c3[1] * q - c2[1] * p, c3[2] * q - c2[2] * p};
    set_column(e, 2, c3);
    float n2 = norm(c2);
    float n3 = norm(c3);
    if (n3 < 1e-6f || n2 < 1e-6f) return -1;
    c2 = scaled(c2, 1.0f / n2);
    c3 = scaled(c3, 1.0f / n3);
    set_column(e, 1, c2);
    set_column(e, 2, c3);
    // The cross product of two perpendicular unit vectors already has unit length, so column 1
    // needs no scaling.
    set_column(e, 0, cross(c2, c3));
    return 0;
}

}  // namespace

float det2lab(float qx, float qy, float orgx, float orgy, float distance, const matrix3& ed,
              std::span<segment_geometry_record> segments)
{
    if (qx <= 0 || qy <= 0) return -1;
    const vec3 ex = column(ed, 0), ey = column(ed, 1), en = column(ed, 2);
    vec3 org;
    // Vector from the crystal to pixel coordinate (0, 0) of the whole detector; each segment's own
    // origin is reached from it.
    for (int i = 0; i < 3; ++i) org[i] = -orgx * qx * ex[i] - orgy * qy * ey[i] + distance * en[i];

    float farthest = 0;
    for (segment_geometry_record& s : segments) {
        const vec3 sx = mat_vec(ed, column(s.eds, 0));
        const vec3 sy = mat_vec(ed, column(s.eds, 1));
        const vec3 sn = mat_vec(ed, column(s.eds, 2));
        set_column(s.axes, 0, sx);
        set_column(s.axes, 1, sy);
        set_column(s.axes, 2, sn);
        vec3 orgs;
        for (int i = 0; i < 3; ++i)
            orgs[i] = org[i] - s.orgxs * qx * sx[i] - s.orgys * qy * sy[i] + s.fs * sn[i];
        // The vector orgs runs from the crystal to the segment's pixel origin, so its negated
        // projection, divided by the pixel size, is the foot of the perpendicular. With qx = 0.1
        // and a projection of -100 mm, orgx is 1000. This relies on the segment axes being
        // orthonormal.
        s.orgx = -dot(orgs, sx) / qx;
        s.orgy = -dot(orgs, sy) / qy;
        s.dist = dot(orgs, sn);
        s.a = scaled(sx, qx);
        s.b = scaled(sy, qy);
        for (int i = 0; i < 3; ++i) s.c[i] = s.dist * sn[i] - s.orgx * qx * sx[i] - s.orgy * qy * sy[i];
        if (std::fabs(s.dist) <= 0) return -1;
        farthest = std::max(farthest, std::fabs(s.dist));
    }
    // Small-angle estimate from the geometric mean of the pixel sides: 0.1 mm square pixels at 200
    // mm give 0.0005.
    return std::sqrt(qx * qy) / farthest;
}

matrix3 pixel_to_laboratory_matrix(float qx, float qy, float orgx, float orgy, float distance, const matrix3& ed)
{
    const vec3 ex = column(ed, 0), ey = column(ed, 1), en = column(ed, 2);
    matrix3 m;
    for (int i = 0; i < 3; ++i) {
        m[i] = qx * ex[i];
        m[3 + i] = qy * ey[i];
        // With this offset, pixel (orgx, orgy) maps to exactly distance * en, because the in-plane
        // terms cancel.
        m[6 + i] = distance * en[i] - orgx * qx * ex[i] - orgy * qy * ey[i];
    }
    return m;
}

goniostat_frame goniostat_frame_of(const vec3& rotation_axis, const vec3& s0)
{
    goniostat_frame g;
    set_column(g.frame, 1, rotation_axis);
    set_column(g.frame, 2, s0);
    g.status = complete_frame(g.frame);
    // Must follow complete_frame, which replaces the raw beam in column 3 by its unit
    // perpendicular part. The beam lies in the plane of e2 and e3, so its e1 component vanishes up
    // to rounding.
    for (int i = 0; i < 3; ++i) g.s0g[i] = dot(column(g.frame, i), s0);
    return g;
}

std::int32_t rotation_matrix(const vec3& u, float cos_w, float sin_w, matrix3& r)
{
    float uu = dot(u, u);
    if (uu <= 0) return -1;
    const vec3 n = scaled(u, 1.0f / std::sqrt(uu));
    const float c = cos_w, s = sin_w, t = 1.0f - cos_w;
    // Column j of c*I + s*[n]x + t*n*n^T.
    r[0] = t * n[0] * n[0] + c;
    // For n = (0,0,1) this element is s and r[3] is -s, so the x-axis turns towards y for a
    // positive angle.
    r[1] = t * n[1] * n[0] + s * n[2];
    r[2] = t * n[2] * n[0] - s * n[1];
    r[3] = t * n[0] * n[1] - s * n[2];
    r[4] = t * n[1] * n[1] + c;
    r[5] = t * n[2] * n[1] + s * n[0];
    r[6] = t * n[0] * n[2] + s * n[1];
    r[7] = t * n[1] * n[2] - s * n[0];
    r[8] = t * n[2] * n[2] + c;
    return 0;
}

std::int32_t small_rotation(const dvec3& v, dmatrix3& r)
{
    // This is the squared cosine: |v| = 0.6 gives 0.64, hence cs = 0.8.
    const double c = 1.0 - (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (c <= 0) return -1;
    const double cs = std::sqrt(c);
    // Equals (1 - cos) / sin^2, but stays finite at v = 0, where f is 0.5 and the result is the
    // identity.
    const double f = 1.0 / (1.0 + cs);
    // cos I + [v]x + v v^T / (1 + cos), column by column.
    r[0] = cs + f * v[0] * v[0];
    r[1] = v[2] + f * v[1] * v[0];
    r[2] = -v[1] + f * v[2] * v[0];
    r[3] = -v[2] + f * v[0] * v[1];
    r[4] = cs + f * v[1] * v[1];
    r[5] = v[0] + f * v[2] * v[1];
    r[6] = v[1] + f * v[0] * v[2];
    r[7] = -v[0] + f * v[1] * v[2];
    r[8] = cs + f * v[2] * v[2];
    return 0;
}

std::int32_t orthonormalise_frame(matrix3& e) { return complete_frame(e); }

pixel_position direct_beam_position(float qx, float qy, float distance, const matrix3& ed, float orgx, float orgy,
                                    const vec3& s0)
{
    // Only ratios to this normal component are used below, so the length of s0 cancels.
    const float d = dot(s0, column(ed, 2));
    if (d == 0 || qx <= 0 || qy <= 0) return {no_beam_position, no_beam_position};
    return {orgx + distance * dot(s0, column(ed, 0)) / (qx * d),
            orgy + distance * dot(s0, column(ed, 1)) / (qy * d)};
}

segment_prediction predict_reflection(std::int32_t h, std::int32_t k, std::int32_t l, const matrix3& segment_axes,
                                      const matrix3& goniostat, const matrix3& recip, const vec3& s0g, const vec3& s0,
                                      float cos_phi0, float sin_phi0)
{
    segment_prediction out;
    // The next steps divide by the beam component perpendicular to the spindle; the early returns
    // hand back the default status of -1.
    if (s0g[2] == 0) return out;
    const vec3 p = mat_vec(recip, {float(h), float(k), float(l)});
    const float m = dot(p, p);
    // Diffraction requires |S0 + p| = |S0|, that is S0 . p = -m/2. Spindle rotation leaves p[1]
    // unchanged, which fixes the component z along e3.
    const float z = -(s0g[1] * p[1] + m / 2) / s0g[2];
    // Rotation also preserves p[0]^2 + p[2]^2, so q is the square of the component left along e1.
    // When it is not positive, the point never crosses the sphere or merely touches it.
    const float q = p[0] * p[0] + p[2] * p[2] - z * z;
    if (q <= 0) return out;
    const float s0g2 = dot(s0g, s0g);
    // A point at least 2|S0| from the origin cannot diffract, and one almost at the origin is
    // rejected too. This keeps the square root and the divisor for zeta positive.
    if (m / 4 >= s0g2 || m <= 1e-6f) return out;

    float x = std::sqrt(q);
    out.zeta = std::fabs(s0g[2] * x) / std::sqrt(m * (s0g2 - m / 4));
    out.inv_lorentz = std::fabs(s0g[2] * x) / s0g2;
    // The pair (g, t) is the point's (e1, e3) part after turning it by the reference angle about
    // the spindle.
    const float g = p[0] * cos_phi0 + p[2] * sin_phi0;
    const float t = p[2] * cos_phi0 - p[0] * sin_phi0;
    // The two solutions differ in the sign of x; g = 0 keeps the positive one. The values above
    // use |x|, so they hold for both.
    if (g < 0) x = -x;
    // Angle from (g, t) to (x, z), counted from e3 towards e1. Both pairs have the same radius,
    // whose square is a common factor of the two arguments and cancels.
    out.phi_deg = std::atan2(x * t - z * g, t * z + g * x) * degrees_per_radian;

    const vec3 e1 = column(goniostat, 0), e2 = column(goniostat, 1), e3 = column(goniostat, 2);
    for (int i = 0; i < 3; ++i) out.s[i] = s0[i] + x * e1[i] + p[1] * e2[i] + z * e3[i];
    for (int i = 0; i < 3; ++i) out.sd[i] = dot(column(segment_axes, i), out.s);
    out.status = out.sd[2] != 0 ? 0 : -1;
    return out;
}

reflection_frame reflection_frame_of(const vec3& s0, const vec3& s)
{
    reflection_frame f;
    f.e1 = cross(s, s0);
    const float ss0 = dot(s, s0), ss = dot(s, s);
    // Expansion of S x (S x S0), so e2 is perpendicular to both S and e1.
    for (int i = 0; i < 3; ++i) f.e2[i] = s[i] * ss0 - s0[i] * ss;
    const float n1 = norm(f.e1);
    if (n1 < 1e-6f) {
        f.sin2theta = n1;
        f.status = -1;
        return f;
    }
    // Neither beam needs unit length, so both lengths are divided out.
    f.sin2theta = n1 / (norm(s) * norm(s0));
    f.e1 = scaled(f.e1, 1.0f / n1);
    f.e2 = scaled(f.e2, 1.0f / norm(f.e2));
    f.status = 0;
    return f;
}

}  // namespace qem::toolkit
