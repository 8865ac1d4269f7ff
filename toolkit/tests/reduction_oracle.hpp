// Test helpers shared by the reduced-cell, lattice-character and basis-matching tests: the
// cctbx reference lattices of tools/gen_reduction_oracle.py and small basis arithmetic.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "toolkit/unit_cell.hpp"

namespace qem::toolkit::testing {

struct reference_lattice {
    std::string type;  // Bravais type, e.g. "mC"
    std::int32_t centring = 0;
    cell_constants conventional_cell{};
    cell_basis conventional{};  // vector after vector
    cell_basis scrambled{};     // a primitive basis of the same lattice, scrambled and turned
    cell_constants niggli{};    // cctbx's Niggli cell
    std::set<std::string> compatible;  // Bravais types of the lattice's metric subgroups
};

// reduction_oracle.txt: four lattices of each Bravais type; character_oracle.txt: lattices
// that between them exercise every lattice character.
inline std::vector<reference_lattice> load_reference_lattices(const std::string& file = "reduction_oracle.txt")
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/" + file);
    EXPECT_TRUE(in.good());
    std::vector<reference_lattice> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        for (char& ch : line)
            if (ch == '|') ch = ' ';
        std::istringstream is(line);
        reference_lattice r;
        is >> r.type >> r.centring;
        for (float& x : r.conventional_cell) is >> x;
        for (float& x : r.conventional) is >> x;
        for (float& x : r.scrambled) is >> x;
        for (float& x : r.niggli) is >> x;
        EXPECT_FALSE(is.fail()) << line;
        std::string t;
        while (is >> t) r.compatible.insert(t);
        out.push_back(r);
    }
    EXPECT_GE(out.size(), 30u) << file;
    return out;
}

inline float det(const cell_basis& b)
{
    return b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) + b[2] * (b[3] * b[7] - b[4] * b[6]);
}

// The dual basis (vector after vector): w_i . v_j = delta_ij.
inline cell_basis dual(const cell_basis& v)
{
    const float d = det(v);
    cell_basis w;
    for (int i = 0; i < 3; ++i) {
        const float* p = &v[3 * ((i + 1) % 3)];
        const float* q = &v[3 * ((i + 2) % 3)];
        w[3 * i] = (p[1] * q[2] - p[2] * q[1]) / d;
        w[3 * i + 1] = (p[2] * q[0] - p[0] * q[2]) / d;
        w[3 * i + 2] = (p[0] * q[1] - p[1] * q[0]) / d;
    }
    return w;
}

inline double dot(const cell_basis& b, int i, int j)
{
    return double(b[3 * i]) * b[3 * j] + double(b[3 * i + 1]) * b[3 * j + 1] + double(b[3 * i + 2]) * b[3 * j + 2];
}

// The column-order matrix whose rows are the vectors of a basis.
inline matrix3 rows_of(const cell_basis& b)
{
    return {b[0], b[3], b[6], b[1], b[4], b[7], b[2], b[5], b[8]};
}

// Lattice points per conventional cell of a centring code.
inline int points_per_cell(std::int32_t centring)
{
    static const int n[7] = {1, 2, 2, 2, 2, 3, 4};
    return n[centring];
}

// Whether the fractional coordinates x are a lattice translation of the centred lattice:
// an integer vector plus one of the centring vectors.
inline bool is_lattice_translation(std::int32_t centring, const std::array<double, 3>& x, double tol = 1e-3)
{
    static const std::vector<std::vector<std::array<double, 3>>> vectors = {
        {{0, 0, 0}},
        {{0, 0, 0}, {0.5, 0.5, 0}},
        {{0, 0, 0}, {0.5, 0, 0.5}},
        {{0, 0, 0}, {0, 0.5, 0.5}},
        {{0, 0, 0}, {0.5, 0.5, 0.5}},
        {{0, 0, 0}, {2.0 / 3, 1.0 / 3, 1.0 / 3}, {1.0 / 3, 2.0 / 3, 2.0 / 3}},
        {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}}};
    for (const auto& c : vectors[centring]) {
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
            const double r = x[i] - c[i];
            if (std::fabs(r - std::round(r)) > tol) ok = false;
        }
        if (ok) return true;
    }
    return false;
}

// Fractional coordinates of vector i of `v` in the conventional basis `conventional`.
inline std::array<double, 3> fractional(const cell_basis& conventional, const cell_basis& v, int i)
{
    const cell_basis r = dual(conventional);
    std::array<double, 3> x;
    for (int j = 0; j < 3; ++j)
        x[j] = double(v[3 * i]) * r[3 * j] + double(v[3 * i + 1]) * r[3 * j + 1] + double(v[3 * i + 2]) * r[3 * j + 2];
    return x;
}

}  // namespace qem::toolkit::testing
