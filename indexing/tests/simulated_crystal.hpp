// Spot lists of simulated rotation experiments for the lattice-basis tests: the reciprocal
// lattice points of a known crystal are turned through the diffraction condition about the
// spindle, their diffracted beams are intersected with a flat detector, and the detector
// positions and spindle angles are made rough with noise; false spots may be mixed in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "indexing/basis_math.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/spot_indexing.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing::testing {

using toolkit::cell_constants;
using toolkit::matrix3;

// A crystal of the reference table (tools/gen_lattice_basis_oracle.py).
struct reference_crystal {
    std::string name;
    std::int32_t centring = 0;
    cell_constants cell{};
    cell_constants niggli{};  // cctbx's Niggli cell of the primitive lattice
};

inline std::vector<reference_crystal> load_lattice_basis_oracle()
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/lattice_basis_oracle.txt");
    EXPECT_TRUE(in.good());
    std::vector<reference_crystal> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        for (char& ch : line)
            if (ch == '|') ch = ' ';
        std::istringstream is(line);
        reference_crystal r;
        is >> r.name >> r.centring;
        for (float& v : r.cell) is >> v;
        for (float& v : r.niggli) is >> v;
        EXPECT_FALSE(is.fail()) << line;
        out.push_back(r);
    }
    return out;
}

inline matrix3 multiply(const matrix3& a, const matrix3& b)
{
    matrix3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) c[std::size_t(i + 3 * j)] += a[std::size_t(i + 3 * k)] * b[std::size_t(k + 3 * j)];
    return c;
}

// The right-handed rotation by w (radians) about the unit vector e, column order.
inline matrix3 rotation_about(const vec3& e, double w)
{
    const double c = std::cos(w), s = std::sin(w), t = 1 - c;
    const double x = e[0], y = e[1], z = e[2];
    return {float(c + t * x * x),     float(t * x * y + s * z), float(t * x * z - s * y),
            float(t * x * y - s * z), float(c + t * y * y),     float(t * y * z + s * x),
            float(t * x * z + s * y), float(t * y * z - s * x), float(c + t * z * z)};
}

// A rotation drawn uniformly from a seed (random unit quaternion).
inline matrix3 random_rotation(std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    double q[4];
    double n = 0;
    for (double& v : q) {
        v = g(rng);
        n += v * v;
    }
    n = std::sqrt(n);
    const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
    return {float(1 - 2 * (y * y + z * z)), float(2 * (x * y + z * w)),     float(2 * (x * z - y * w)),
            float(2 * (x * y - z * w)),     float(1 - 2 * (x * x + z * z)), float(2 * (y * z + x * w)),
            float(2 * (x * z + y * w)),     float(2 * (y * z - x * w)),     float(1 - 2 * (x * x + y * y))};
}

struct experiment_options {
    std::uint32_t seed = 1;
    float sigma_xy = 0.3f;       // pixels
    float sigma_phi = 0.05f;     // degrees
    float false_fraction = 0.2f;  // of the spots listed
    float phi_range = 60.0f;     // degrees of rotation, from 0
    float dstar_max = 0.25f;     // 1/Angstrom
    std::size_t max_spots = 3000;  // true and false spots listed, at most
};

// A rotation experiment: one flat detector segment, beam along +z, spindle along +x.
struct experiment {
    float wavelength = 1.0f;
    vec3 s0{0, 0, 1.0f};
    vec3 axis{1, 0, 0};
    float qx = 0.1f, qy = 0.1f;
    std::int32_t nx = 2000, ny = 2000;
    float orgx = 1000.5f, orgy = 990.25f, distance = 180.0f;
    matrix3 ed = toolkit::identity_matrix3;
    std::vector<toolkit::segment_geometry_record> segments;
    float pixel_scale = 0;  // angular pixel size / wavelength

    std::int32_t centring = 0;
    matrix3 reciprocal{};  // conventional reciprocal basis at spindle angle 0, columns a*, b*, c*
    cell_basis direct{};   // conventional direct axes, vector after vector

    // The spots, by increasing resolution; true_hkl is 0 0 0 and is_false set for false spots.
    std::vector<float> x, y, phi;
    std::vector<std::int16_t> segment;
    std::vector<std::array<std::int32_t, 3>> true_hkl;
    std::vector<bool> is_false;
    std::vector<std::int16_t> h, k, l;  // output arrays for the routines under test

    toolkit::spot_columns columns() const { return {x, y, phi, segment}; }
    toolkit::index_columns index_arrays() { return {h, k, l}; }
};

// The conventional reciprocal basis U standard_basis(reciprocal cell) (columns) and the direct axes.
inline void set_crystal(experiment& e, const cell_constants& cell, std::int32_t centring, const matrix3& u)
{
    e.centring = centring;
    const toolkit::inverted_cell rc = toolkit::invert_cell(cell);
    e.reciprocal = multiply(u, toolkit::standard_basis(rc.cell));
    e.direct = dual(e.reciprocal).basis;
}

inline void set_detector(experiment& e)
{
    toolkit::segment_geometry_record s;
    s.x1 = 1, s.x2 = e.nx, s.y1 = 1, s.y2 = e.ny;
    e.segments = {s};
    const float pixel = toolkit::det2lab(e.qx, e.qy, e.orgx, e.orgy, e.distance, e.ed, e.segments);
    e.pixel_scale = pixel / e.wavelength;
    e.s0 = {0, 0, 1.0f / e.wavelength};
}

// Detector position of the diffracted beam s; false when it misses the detector.
inline bool detector_position(const experiment& e, const vec3& s, float& px, float& py)
{
    const vec3 ex = {e.ed[0], e.ed[1], e.ed[2]}, ey = {e.ed[3], e.ed[4], e.ed[5]}, en = {e.ed[6], e.ed[7], e.ed[8]};
    const float t = dot(s, en);
    if (!(t > 0)) return false;
    const vec3 v = scaled(s, e.distance / t);
    px = e.orgx + dot(v, ex) / e.qx;
    py = e.orgy + dot(v, ey) / e.qy;
    return px >= 1 && px <= float(e.nx) && py >= 1 && py <= float(e.ny);
}

// Fills the spot list of the experiment (its crystal and detector set before).
inline void simulate_spots(experiment& e, const experiment_options& o)
{
    struct spot {
        float x, y, phi, dstar;
        std::array<std::int32_t, 3> hkl;
        bool is_false;
    };
    std::vector<spot> spots;
    std::mt19937 rng(o.seed);
    std::normal_distribution<float> noise(0, 1);
    std::array<std::int32_t, 3> lim;
    for (int i = 0; i < 3; ++i) lim[std::size_t(i)] = std::int32_t(o.dstar_max * norm(vector_of(e.direct, i))) + 1;
    const double range = o.phi_range / 57.29577951308232;
    for (std::int32_t h = -lim[0]; h <= lim[0]; ++h)
        for (std::int32_t k = -lim[1]; k <= lim[1]; ++k)
            for (std::int32_t l = -lim[2]; l <= lim[2]; ++l) {
                if ((h == 0 && k == 0 && l == 0) || toolkit::centring_absence(e.centring, {h, k, l}) != 0) continue;
                const vec3 p0 = mat_vec(e.reciprocal, {float(h), float(k), float(l)});
                const float p2 = dot(p0, p0);
                if (std::sqrt(p2) > o.dstar_max) continue;
                // s0 . R(phi) p0 = -|p0|^2 / 2, with R(phi) p0 = (e.p0) e + cos (p0 - (e.p0) e) + sin e x p0.
                const double ep = dot(e.axis, p0), es = dot(e.axis, e.s0);
                const double alpha = dot(e.s0, p0) - ep * es, beta = dot(e.s0, cross(e.axis, p0));
                const double gamma = ep * es + 0.5 * p2;
                const double rho = std::sqrt(alpha * alpha + beta * beta);
                if (!(rho > std::fabs(gamma))) continue;
                const double base = std::atan2(beta, alpha), spread = std::acos(-gamma / rho);
                for (double w : {base + spread, base - spread}) {
                    w = std::fmod(w, 2 * M_PI);
                    if (w < 0) w += 2 * M_PI;
                    if (w > range) continue;
                    const vec3 s = add(e.s0, mat_vec(rotation_about(e.axis, w), p0));
                    float px, py;
                    if (!detector_position(e, s, px, py)) continue;
                    spots.push_back({px + o.sigma_xy * noise(rng), py + o.sigma_xy * noise(rng),
                                     float(w * 57.29577951308232) + o.sigma_phi * noise(rng), std::sqrt(p2), {h, k, l},
                                     false});
                }
            }
    // The resolution of every spot from its detector position, as the indexing step orders
    // them; the lowest-resolution true spots are kept.
    const toolkit::segment_geometry_record& seg = e.segments[0];
    auto dstar_at = [&](float px, float py) {
        const vec3 v = add(add(scaled(seg.a, px), scaled(seg.b, py)), seg.c);
        return norm(indexing::sub(scaled(v, 1.0f / (norm(v) * e.wavelength)), e.s0));
    };
    for (spot& s : spots) s.dstar = dstar_at(s.x, s.y);
    auto by_resolution = [](const spot& a, const spot& b) { return a.dstar < b.dstar; };
    std::stable_sort(spots.begin(), spots.end(), by_resolution);
    const std::size_t keep = std::size_t(std::lround(double(o.max_spots) * (1.0 - double(o.false_fraction))));
    if (spots.size() > keep) spots.resize(keep);

    // False spots, uniform on the detector within the resolution of the kept true spots and
    // within the rotation range: the given fraction of the list.
    const float dstar_limit = spots.empty() ? 0.0f : spots.back().dstar;
    const std::size_t false_count =
        std::size_t(std::lround(double(spots.size()) * double(o.false_fraction) / (1.0 - double(o.false_fraction))));
    std::uniform_real_distribution<float> ux(1.0f, float(e.nx)), uy(1.0f, float(e.ny)), uphi(0.0f, o.phi_range);
    for (std::size_t i = 0; i < false_count;) {
        const float px = ux(rng), py = uy(rng);
        const float d = dstar_at(px, py);
        if (d > dstar_limit) continue;
        spots.push_back({px, py, uphi(rng), d, {0, 0, 0}, true});
        ++i;
    }
    std::stable_sort(spots.begin(), spots.end(), by_resolution);

    e.x.clear(), e.y.clear(), e.phi.clear(), e.segment.clear(), e.true_hkl.clear(), e.is_false.clear();
    for (const spot& s : spots) {
        e.x.push_back(s.x);
        e.y.push_back(s.y);
        e.phi.push_back(s.phi);
        e.segment.push_back(1);
        e.true_hkl.push_back(s.hkl);
        e.is_false.push_back(s.is_false);
    }
    e.h.assign(spots.size(), 0);
    e.k.assign(spots.size(), 0);
    e.l.assign(spots.size(), 0);
}

inline experiment make_experiment(const cell_constants& cell, std::int32_t centring, const matrix3& u,
                                  const experiment_options& o)
{
    experiment e;
    set_detector(e);
    set_crystal(e, cell, centring, u);
    simulate_spots(e, o);
    return e;
}

// The conventional indices of the reciprocal vectors of `basis`: N_ij = b_i . a_j (a_j the
// conventional direct axes), and how far they are from integers.
struct basis_in_crystal {
    std::array<std::array<double, 3>, 3> n{};
    double worst_fraction = 0;
    long long det = 0;                  // of the rounded matrix
    std::array<std::array<int, 3>, 3> rounded{};
};

inline basis_in_crystal express(const experiment& e, const cell_basis& basis)
{
    basis_in_crystal r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double v = dot(vector_of(basis, i), vector_of(e.direct, j));
            r.n[std::size_t(i)][std::size_t(j)] = v;
            r.rounded[std::size_t(i)][std::size_t(j)] = int(std::lround(v));
            r.worst_fraction = std::max(r.worst_fraction, std::fabs(v - std::lround(v)));
        }
    const auto& m = r.rounded;
    r.det = (long long)m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
            (long long)m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
            (long long)m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    return r;
}

inline int points_per_cell(std::int32_t centring)
{
    static const int n[7] = {1, 2, 2, 2, 2, 3, 4};
    return n[centring];
}

// Whether `basis` is a basis of the crystal's reciprocal lattice: its vectors are reciprocal
// lattice vectors (integral conventional indices the centring allows) and they span the whole
// lattice (|det| of the index matrix = lattice points per conventional cell), i.e. it is the
// true primitive reciprocal basis times an integer matrix of determinant +-1.
inline ::testing::AssertionResult spans_reciprocal_lattice(const experiment& e, const cell_basis& basis,
                                                           double tolerance = 0.05)
{
    const basis_in_crystal b = express(e, basis);
    if (b.worst_fraction > tolerance)
        return ::testing::AssertionFailure() << "indices off integers by " << b.worst_fraction;
    for (const auto& row : b.rounded)
        if (toolkit::centring_absence(e.centring, {row[0], row[1], row[2]}) != 0)
            return ::testing::AssertionFailure() << "vector " << row[0] << " " << row[1] << " " << row[2]
                                                 << " is not a lattice vector";
    if (std::llabs(b.det) != points_per_cell(e.centring))
        return ::testing::AssertionFailure() << "index determinant " << b.det;
    return ::testing::AssertionSuccess();
}

}  // namespace qem::indexing::testing
