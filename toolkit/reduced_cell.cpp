// Buerger reduction by enumeration of short lattice vectors, in single precision.
#include "toolkit/reduced_cell.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/space_group.hpp"

namespace qem::toolkit {

namespace {

using triple = std::array<std::int32_t, 3>;

// Lattice points per conventional cell by centring code: P, C, B, A, I, R, F.
constexpr std::int32_t points_per_cell[7] = {1, 2, 2, 2, 2, 3, 4};

// A basis whose volume is below this fraction of the product of its lengths is taken as
// coplanar: single-precision rounding alone leaves about 1e-7.
constexpr float coplanar_limit = 1.0e-6f;

struct vec {
    float x, y, z;
};

vec vector_of(const cell_basis& b, int i) { return {b[3 * i], b[3 * i + 1], b[3 * i + 2]}; }
float dot(const vec& u, const vec& v) { return u.x * v.x + u.y * v.y + u.z * v.z; }
vec cross(const vec& u, const vec& v) { return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x}; }

vec combination(const cell_basis& b, const triple& n)
{
    const vec v1 = vector_of(b, 0), v2 = vector_of(b, 1), v3 = vector_of(b, 2);
    return {n[0] * v1.x + n[1] * v2.x + n[2] * v3.x, n[0] * v1.y + n[1] * v2.y + n[2] * v3.y,
            n[0] * v1.z + n[1] * v2.z + n[2] * v3.z};
}

std::int32_t determinant(const triple& a, const triple& b, const triple& c)
{
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

bool parallel(const triple& a, const triple& b)
{
    return a[1] * b[2] - a[2] * b[1] == 0 && a[2] * b[0] - a[0] * b[2] == 0 && a[0] * b[1] - a[1] * b[0] == 0;
}

bool degenerate(const cell_basis& b)
{
    const vec v1 = vector_of(b, 0), v2 = vector_of(b, 1), v3 = vector_of(b, 2);
    const float det = dot(v1, cross(v2, v3));
    const float scale = std::sqrt(dot(v1, v1)) * std::sqrt(dot(v2, v2)) * std::sqrt(dot(v3, v3));
    // The negated comparison also rejects a NaN anywhere in the basis.
    return !(std::fabs(det) > coplanar_limit * scale);
}

// One pass: the coefficient triples of the shortest three lattice vectors whose coefficient
// determinant has magnitude `target`. Triples are enumerated over -5 .. 5 with one of each
// +- pair (665 of them), those the centring extinguishes left out, and sorted by length.
bool shortest_triple(const cell_basis& b, std::int32_t centring, std::int32_t target, std::array<triple, 3>& found)
{
    std::vector<triple> coefficients;
    std::vector<float> lengths;
    coefficients.reserve(665);
    lengths.reserve(665);
    for (std::int32_t n1 = 0; n1 <= 5; ++n1) {
        for (std::int32_t n2 = n1 == 0 ? 0 : -5; n2 <= 5; ++n2) {
            for (std::int32_t n3 = (n1 == 0 && n2 == 0) ? 1 : -5; n3 <= 5; ++n3) {
                const triple n = {n1, n2, n3};
                if (centring_absence(centring, n) != 0) continue;
                const vec v = combination(b, n);
                coefficients.push_back(n);
                lengths.push_back(dot(v, v));
            }
        }
    }
    const std::size_t count = coefficients.size();
    if (count < 3) return false;
    sort_ascending_with_triples(coefficients, lengths);

    for (std::size_t j = 0; j + 2 < count; ++j) {
        for (std::size_t k = j + 1; k + 1 < count; ++k) {
            if (parallel(coefficients[j], coefficients[k])) continue;
            for (std::size_t l = k + 1; l < count; ++l) {
                const std::int32_t d = determinant(coefficients[j], coefficients[k], coefficients[l]);
                if (d == target || d == -target) {
                    found = {coefficients[j], coefficients[k], coefficients[l]};
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

reduced_basis reduce_basis(std::int32_t centring, const cell_basis& basis)
{
    reduced_basis out;
    if (centring < 0 || centring > 6 || degenerate(basis)) return out;

    std::array<triple, 3> t;
    if (!shortest_triple(basis, centring, points_per_cell[centring], t)) return out;

    // The dual of the shortest basis of the allowed points: w_i* = (w_j x w_k) / det.
    const vec w1 = combination(basis, t[0]), w2 = combination(basis, t[1]), w3 = combination(basis, t[2]);
    const float det = dot(w1, cross(w2, w3));
    const vec d[3] = {cross(w2, w3), cross(w3, w1), cross(w1, w2)};
    cell_basis dual;
    for (int i = 0; i < 3; ++i) {
        dual[3 * i] = d[i].x / det;
        dual[3 * i + 1] = d[i].y / det;
        dual[3 * i + 2] = d[i].z / det;
    }

    if (!shortest_triple(dual, lattice_centring::P, 1, t)) return out;
    vec r[3] = {combination(dual, t[0]), combination(dual, t[1]), combination(dual, t[2])};
    if (dot(r[0], cross(r[1], r[2])) < 0) {
        for (vec& v : r) v = {-v.x, -v.y, -v.z};
    }
    for (int i = 0; i < 3; ++i) {
        out.basis[3 * i] = r[i].x;
        out.basis[3 * i + 1] = r[i].y;
        out.basis[3 * i + 2] = r[i].z;
    }
    out.status = 0;
    return out;
}

}  // namespace qem::toolkit
