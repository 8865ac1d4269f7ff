// Conversions between cell constants, bases and reciprocal cells; crystal-system constraints.
#include "toolkit/unit_cell.hpp"

#include <cmath>

namespace qem::toolkit {

namespace {

float rad(float degrees) { return degrees / degrees_per_radian; }
float deg(float radians) { return radians * degrees_per_radian; }

float dot3(const float* u, const float* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

// Applies the constraints of a crystal system to the constants in place. The reciprocal
// variant (used on reciprocal axes) keeps a monoclinic beta as it is and puts the
// hexagonal gamma at 60 degrees.
void constrain(std::int32_t code, cell_constants& c, bool reciprocal)
{
    switch (code) {
    case crystal_system::monoclinic_c:
        c[3] = 90.0f;
        c[4] = 90.0f;
        break;
    case crystal_system::monoclinic_b:
        c[3] = 90.0f;
        c[5] = 90.0f;
        // A beta of exactly 90 would make the unique axis ambiguous for later reduction.
        if (!reciprocal && c[4] == 90.0f) c[4] = 90.001f;
        break;
    case crystal_system::orthorhombic:
        c[3] = c[4] = c[5] = 90.0f;
        break;
    case crystal_system::tetragonal: {
        float ab = (c[0] + c[1]) / 2.0f;
        c[0] = c[1] = ab;
        c[3] = c[4] = c[5] = 90.0f;
        break;
    }
    case crystal_system::rhombohedral: {
        float len = (c[0] + c[1] + c[2]) / 3.0f;
        float ang = (c[3] + c[4] + c[5]) / 3.0f;
        c[0] = c[1] = c[2] = len;
        c[3] = c[4] = c[5] = ang;
        break;
    }
    case crystal_system::hexagonal: {
        float ab = (c[0] + c[1]) / 2.0f;
        c[0] = c[1] = ab;
        c[3] = c[4] = 90.0f;
        c[5] = reciprocal ? 60.0f : 120.0f;
        break;
    }
    case crystal_system::cubic: {
        float len = (c[0] + c[1] + c[2]) / 3.0f;
        c[0] = c[1] = c[2] = len;
        c[3] = c[4] = c[5] = 90.0f;
        break;
    }
    default:
        break;
    }
}

// Lengths and angles of a basis; a length below min_length or a |cosine| above max_cos
// stops with -1 (the angles found so far stay).
std::int32_t lengths_and_angles(const cell_basis& v, float min_length, float max_cos,
                                cell_constants& out)
{
    const float* a = &v[0];
    const float* b = &v[3];
    const float* c = &v[6];
    out = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const float* u = &v[3 * i];
        out[i] = std::sqrt(dot3(u, u));
        if (out[i] < min_length) return -1;
    }
    // gamma (a, b), beta (a, c), alpha (b, c), in this order.
    struct pair { const float* u; const float* w; int i; int j; int slot; };
    const pair pairs[3] = {{a, b, 0, 1, 5}, {a, c, 0, 2, 4}, {b, c, 1, 2, 3}};
    for (const pair& p : pairs) {
        float cs = dot3(p.u, p.w) / (out[p.i] * out[p.j]);
        if (std::fabs(cs) > max_cos) return -1;
        out[p.slot] = deg(std::acos(cs));
    }
    return 0;
}

}  // namespace

inverted_cell invert_cell(const cell_constants& cell)
{
    inverted_cell r{{-1, -1, -1, -1, -1, -1}, -1.0f};
    for (int i = 0; i < 3; ++i) {
        float len = cell[i];
        float ang = cell[i + 3];
        if (!(ang >= 1.0f && ang <= 179.0f) || !(len > 0.0f)) return r;
    }
    float ca = std::cos(rad(cell[3])), cb = std::cos(rad(cell[4])), cg = std::cos(rad(cell[5]));
    float sa = std::sin(rad(cell[3])), sb = std::sin(rad(cell[4])), sg = std::sin(rad(cell[5]));
    float g = 1.0f + 2.0f * ca * cb * cg - ca * ca - cb * cb - cg * cg;
    if (!(g > 0.0f)) return r;
    float v = std::sqrt(g);

    cell_constants out;
    out[0] = sa / (cell[0] * v);
    out[1] = sb / (cell[1] * v);
    out[2] = sg / (cell[2] * v);
    const float cosines[3] = {(cb * cg - ca) / (sb * sg), (ca * cg - cb) / (sa * sg),
                              (ca * cb - cg) / (sa * sb)};
    for (int i = 0; i < 3; ++i) {
        float cs = cosines[i];
        if (cs > 1.0f) cs = 1.0f;
        if (cs < -1.0f) cs = -1.0f;
        float ang = deg(std::acos(cs));
        // Angles that are whole numbers up to rounding (90, 60, 120 ...) are made exact.
        float whole = std::round(ang);
        if (std::fabs(ang - whole) < 9.0e-4f) ang = whole;
        out[3 + i] = ang;
    }
    r.cell = out;
    r.volume = cell[0] * cell[1] * cell[2] * v;
    return r;
}

inverted_matrix invert_matrix(const matrix3& m)
{
    // e(i, j) with i, j from 0: element in row i, column j of the column-order matrix.
    auto e = [&m](int i, int j) { return m[3 * j + i]; };
    matrix3 adj;
    // adj(i, j) = cofactor(j, i).
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            int r0 = (j + 1) % 3, r1 = (j + 2) % 3;  // rows of the minor of (j, i)
            int c0 = (i + 1) % 3, c1 = (i + 2) % 3;  // columns of the minor of (j, i)
            adj[3 * j + i] = e(r0, c0) * e(r1, c1) - e(r0, c1) * e(r1, c0);
        }
    }
    // Expansion along the first row: sum over columns j of e(0, j) * cofactor(0, j),
    // and cofactor(0, j) = adj(j, 0).
    float det = e(0, 0) * adj[0] + e(0, 1) * adj[1] + e(0, 2) * adj[2];
    if (det != 0.0f) {
        for (float& x : adj) x /= det;
    }
    return {adj, det};
}

cell_basis standard_basis(const cell_constants& cell)
{
    float ca = std::cos(rad(cell[3])), cb = std::cos(rad(cell[4])), cg = std::cos(rad(cell[5]));
    float sa = std::sin(rad(cell[3])), sb = std::sin(rad(cell[4]));
    float a = cell[0], b = cell[1], c = cell[2];
    float x = b * (cg - ca * cb) / sb;
    // For a valid cell the radicand is b^2 g / sin^2(beta) > 0; rounding near a degenerate
    // cell may push it just below zero, which must not become NaN.
    float y2 = b * b * sa * sa - x * x;
    float y = y2 > 0.0f ? std::sqrt(y2) : 0.0f;
    return {a * sb, 0.0f, a * cb, x, y, b * ca, 0.0f, 0.0f, c};
}

basis_metric metric(const cell_basis& basis)
{
    basis_metric r;
    r.status = lengths_and_angles(basis, 1.0e-4f, 0.999f, r.cell);
    return r;
}

cell_constants constrain_cell(std::int32_t crystal_system_code, const cell_constants& cell)
{
    cell_constants out = cell;
    constrain(crystal_system_code, out, false);
    return out;
}

constrained_orientation constrained_reciprocal_cell(std::int32_t crystal_system_code,
                                                    const cell_basis& reciprocal_basis)
{
    constrained_orientation r{};
    r.rotation = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    r.status = lengths_and_angles(reciprocal_basis, 1.0e-8f, 0.995f, r.cell);
    if (r.status != 0) return r;
    constrain(crystal_system_code, r.cell, true);

    // The standard_basis basis as a column-order matrix has the three vectors as its columns.
    const cell_basis b = standard_basis(r.cell);
    const inverted_matrix bi = invert_matrix(b);
    if (!(bi.determinant > 0.0f)) {
        r.status = -1;
        return r;
    }
    // V has the given vectors as columns; R = V B^-1, and only its second and third
    // columns are used: y = V (B^-1 e2), z = V (B^-1 e3).
    const cell_basis& v = reciprocal_basis;
    float y[3], z[3];
    for (int i = 0; i < 3; ++i) {
        y[i] = v[i] * bi.inverse[3] + v[3 + i] * bi.inverse[4] + v[6 + i] * bi.inverse[5];
        z[i] = v[i] * bi.inverse[6] + v[3 + i] * bi.inverse[7] + v[6 + i] * bi.inverse[8];
    }
    // z becomes the nearest direction perpendicular to y.
    float yy = dot3(y, y), yz = dot3(y, z);
    for (int i = 0; i < 3; ++i) z[i] = z[i] * yy - y[i] * yz;
    float ny = std::sqrt(dot3(y, y)), nz = std::sqrt(dot3(z, z));
    if (nz < 1.0e-6f || ny < 1.0e-6f) {
        r.status = -1;
        return r;
    }
    for (int i = 0; i < 3; ++i) {
        y[i] /= ny;
        z[i] /= nz;
    }
    float x[3] = {y[1] * z[2] - y[2] * z[1], y[2] * z[0] - y[0] * z[2], y[0] * z[1] - y[1] * z[0]};
    r.rotation = {x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]};
    r.status = 0;
    return r;
}

}  // namespace qem::toolkit
