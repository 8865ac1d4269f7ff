// The refit of the cell and its orientation from the accepted reflections: a linear fit of the
// reciprocal metric under the constraints of the crystal system, then the rotation that best
// carries the constrained reciprocal basis onto the one the observed scattering vectors give.
#include "correction/cell_refit.hpp"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

#include "toolkit/best_rotation.hpp"
#include "toolkit/packed_solver.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::correction {

namespace {

// The reciprocal metric g1..g6 = a*^2, b*^2, c*^2, b*c* cos alpha*, a*c* cos beta*,
// a*b* cos gamma*. For each crystal system (codes 1 to 8) the free parameter (from 1) that
// each component equals, 0 for a component fixed at 0; and the number of free parameters.
constexpr std::int8_t free_parameter[8][6] = {
    {1, 2, 3, 4, 5, 6},  // triclinic
    {1, 2, 3, 0, 0, 4},  // monoclinic, unique axis c
    {1, 2, 3, 0, 4, 0},  // monoclinic, unique axis b
    {1, 2, 3, 0, 0, 0},  // orthorhombic
    {1, 1, 2, 0, 0, 0},  // tetragonal
    {1, 1, 1, 2, 2, 2},  // rhombohedral axes
    {1, 1, 2, 0, 0, 1},  // hexagonal axes: g6 = a*^2 / 2
    {1, 1, 1, 0, 0, 0},  // cubic
};
constexpr std::size_t free_parameter_count[8] = {6, 4, 4, 3, 2, 2, 2, 1};

// The largest rounding error of a 3x3 determinant of exactly known entries stays far below
// this fraction of the Hadamard bound H11 H22 H33; a smaller determinant is taken as 0.
constexpr double singular_fraction = 1e-12;

double degrees_of(double radians) { return radians * (180.0 / std::numbers::pi); }

using toolkit::cross;
using toolkit::dot;

}  // namespace

cell_refit::cell_refit(std::int32_t crystal_system_code, const rotation_datum& rotation)
    : system_(crystal_system_code >= toolkit::crystal_system::monoclinic_c &&
                      crystal_system_code <= toolkit::crystal_system::cubic
                  ? crystal_system_code
                  : toolkit::crystal_system::triclinic),
      rotation_(rotation)
{
}

void cell_refit::add(std::int32_t h, std::int32_t k, std::int32_t l, double dstar2, const toolkit::vec3& s0,
                     const toolkit::vec3& s1, float zcal)
{
    const std::size_t row = static_cast<std::size_t>(system_ - 1);
    const bool hexagonal = system_ == toolkit::crystal_system::hexagonal;
    const double hd = h, kd = k, ld = l;
    // With g6 = a*^2/2 the hk term of d*^2 carries the factor 1 instead of 2.
    const double t[6] = {hd * hd, kd * kd, ld * ld, 2 * kd * ld, 2 * hd * ld, (hexagonal ? 1 : 2) * hd * kd};
    double c[6] = {};
    for (std::size_t j = 0; j < 6; ++j)
        if (free_parameter[row][j] > 0) c[free_parameter[row][j] - 1] += t[j];
    const std::size_t m = free_parameter_count[row];
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j <= i; ++j) normal_[toolkit::packed_index(j, i)] += c[i] * c[j];
        rhs_[i] += dstar2 * c[i];
    }

    // The scattering vector turned back to the spindle datum: x = R(-phi) (S1 - S0).
    const double phi = std::numbers::pi / 180.0 *
                       (double(rotation_.starting_angle) +
                        (double(zcal) - rotation_.starting_frame + 1) * double(rotation_.oscillation_range));
    // A zero axis, which the header reader does not let through, would leave x unturned.
    toolkit::matrix3 r = toolkit::identity_matrix3;
    toolkit::rotation_matrix(rotation_.axis, static_cast<float>(std::cos(phi)), static_cast<float>(-std::sin(phi)), r);
    const double d[3] = {double(s1[0]) - s0[0], double(s1[1]) - s0[1], double(s1[2]) - s0[2]};
    double x[3];
    for (std::size_t i = 0; i < 3; ++i) x[i] = r[i] * d[0] + r[3 + i] * d[1] + r[6 + i] * d[2];

    const double index[3] = {hd, kd, ld};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            hh_[3 * i + j] += index[i] * index[j];
            hx_[3 * i + j] += index[i] * x[j];
        }
}

std::int32_t cell_refit::solve(toolkit::cell_constants& cell, std::array<float, 9>& cell_axes) const
{
    constexpr std::int32_t failed = -1;
    const std::size_t row = static_cast<std::size_t>(system_ - 1);
    const std::size_t m = free_parameter_count[row];
    const bool hexagonal = system_ == toolkit::crystal_system::hexagonal;

    std::array<double, 21> normal = normal_;
    std::array<double, 6> p = rhs_;
    const std::int32_t n = static_cast<std::int32_t>(m);
    if (toolkit::solve_packed_symmetric(1e-10, n, std::span(normal), std::span(p)) < n) return failed;

    double g[6];
    for (std::size_t j = 0; j < 6; ++j) g[j] = free_parameter[row][j] > 0 ? p[free_parameter[row][j] - 1] : 0.0;
    if (hexagonal) g[5] *= 0.5;
    if (!(g[0] > 0) || !(g[1] > 0) || !(g[2] > 0)) return failed;
    const double as = std::sqrt(g[0]), bs = std::sqrt(g[1]), cs = std::sqrt(g[2]);
    const double cos_gamma = g[5] / (as * bs), cos_beta = g[4] / (as * cs), cos_alpha = g[3] / (bs * cs);
    if (!(std::fabs(cos_gamma) < 1) || !(std::fabs(cos_beta) < 1) || !(std::fabs(cos_alpha) < 1)) return failed;
    const toolkit::cell_constants reciprocal = {
        static_cast<float>(as),
        static_cast<float>(bs),
        static_cast<float>(cs),
        static_cast<float>(degrees_of(std::acos(cos_alpha))),
        static_cast<float>(degrees_of(std::acos(cos_beta))),
        hexagonal ? 60.0f : static_cast<float>(degrees_of(std::acos(cos_gamma))),
    };
    const toolkit::inverted_cell direct = toolkit::invert_cell(reciprocal);
    if (!(direct.volume > 0)) return failed;

    // The observed reciprocal basis Y = H^-1 C (rows a*, b*, c*): x ~ h a* + k b* + l c*.
    const std::array<double, 9>& hh = hh_;
    double adj[9];
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            // Cofactor (j, i) of H.
            const std::size_t r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            adj[3 * i + j] = hh[3 * r0 + c0] * hh[3 * r1 + c1] - hh[3 * r0 + c1] * hh[3 * r1 + c0];
        }
    const double det = hh[0] * adj[0] + hh[1] * adj[3] + hh[2] * adj[6];
    if (!(std::fabs(det) > singular_fraction * hh[0] * hh[4] * hh[8])) return failed;
    double observed[9];
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            observed[3 * i + j] =
                (adj[3 * i] * hx_[j] + adj[3 * i + 1] * hx_[3 + j] + adj[3 * i + 2] * hx_[6 + j]) / det;

    // The constrained basis in the standard orientation, turned onto the observed one.
    const toolkit::cell_basis standard = toolkit::standard_basis(reciprocal);
    double model[9];
    for (std::size_t i = 0; i < 9; ++i) model[i] = standard[i];
    const double weights[3] = {1, 1, 1};
    const toolkit::best_rotation best =
        toolkit::best_superposition(weights, model, observed, toolkit::superposition_mode::about_origin);
    if (best.status != 0) return best.status;

    toolkit::dvec3 turned[3];
    for (std::size_t v = 0; v < 3; ++v)
        for (std::size_t i = 0; i < 3; ++i)
            turned[v][i] = best.rotation[i] * model[3 * v] + best.rotation[3 + i] * model[3 * v + 1] +
                           best.rotation[6 + i] * model[3 * v + 2];
    const double volume = dot(turned[0], cross(turned[1], turned[2]));
    if (volume == 0) return failed;
    // The direct axes dual to the turned reciprocal basis.
    const toolkit::dvec3 axes[3] = {cross(turned[1], turned[2]), cross(turned[2], turned[0]),
                                    cross(turned[0], turned[1])};
    for (std::size_t v = 0; v < 3; ++v)
        for (std::size_t i = 0; i < 3; ++i) cell_axes[3 * v + i] = static_cast<float>(axes[v][i] / volume);
    cell = direct.cell;
    return 0;
}

}  // namespace qem::correction
