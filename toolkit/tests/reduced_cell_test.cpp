// Buerger reduction against cctbx's Niggli cells of lattices of all 14 Bravais types
// (tools/gen_reduction_oracle.py), from scrambled primitive bases and from conventional
// reciprocal bases with their centring.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "reduction_oracle.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/unit_cell.hpp"

using namespace qem::toolkit;
using namespace qem::toolkit::testing;

namespace {

// Whether a Buerger cell with cctbx's Niggli metric lies among the bases of three
// combinations of `b` with coefficients -1 .. 1 that have the three reduced lengths. A
// Buerger cell need not be the Niggli cell (cubic F has one with angles 60, 60, 90 besides
// 60, 60, 60), but every Buerger cell of a lattice reaches the others that way. Cosines are
// compared in magnitude since a vector may change sign.
bool reaches_niggli_cell(const cell_basis& b, const cell_constants& niggli)
{
    std::vector<std::array<double, 4>> by_length[3];  // per reduced length: x, y, z, |v|^2
    for (int k = -1; k <= 1; ++k)
        for (int l = -1; l <= 1; ++l)
            for (int m = -1; m <= 1; ++m) {
                std::array<double, 4> v;
                for (int c = 0; c < 3; ++c) v[c] = double(k) * b[c] + double(l) * b[3 + c] + double(m) * b[6 + c];
                v[3] = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
                for (int i = 0; i < 3; ++i) {
                    const double want = double(niggli[i]) * niggli[i];
                    if (std::fabs(v[3] - want) <= 2e-4 * want) by_length[i].push_back(v);
                }
            }
    auto cosine = [](const std::array<double, 4>& u, const std::array<double, 4>& v) {
        return (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / std::sqrt(u[3] * v[3]);
    };
    const double want[3] = {std::fabs(std::cos(niggli[3] / 57.29577951308232)),
                            std::fabs(std::cos(niggli[4] / 57.29577951308232)),
                            std::fabs(std::cos(niggli[5] / 57.29577951308232))};
    for (const auto& a : by_length[0])
        for (const auto& bb : by_length[1])
            for (const auto& c : by_length[2]) {
                const double volume = a[0] * (bb[1] * c[2] - bb[2] * c[1]) - a[1] * (bb[0] * c[2] - bb[2] * c[0]) +
                                      a[2] * (bb[0] * c[1] - bb[1] * c[0]);
                if (std::fabs(volume) < 0.5 * std::fabs(det(b))) continue;  // not a basis
                if (std::fabs(std::fabs(cosine(bb, c)) - want[0]) < 2e-4 &&
                    std::fabs(std::fabs(cosine(a, c)) - want[1]) < 2e-4 &&
                    std::fabs(std::fabs(cosine(a, bb)) - want[2]) < 2e-4)
                    return true;
            }
    return false;
}

// The reduced basis is a right-handed basis of the centred lattice (its vectors lattice
// translations, its volume that of a primitive cell) with the three lengths of cctbx's reduced
// cell, and cctbx's reduced cell is among its equivalent Buerger cells.
void expect_reduced(const reference_lattice& r, const reduced_basis& got, const char* path)
{
    SCOPED_TRACE(r.type + " " + path);
    ASSERT_EQ(got.status, 0);
    const cell_basis& b = got.basis;
    const double volume = det(b);
    const double conventional_volume = det(r.conventional);
    EXPECT_NEAR(volume, conventional_volume / points_per_cell(r.centring), 2e-4 * volume);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(is_lattice_translation(r.centring, fractional(r.conventional, b, i))) << "vector " << i;
        const double want = double(r.niggli[i]) * r.niggli[i];
        EXPECT_NEAR(dot(b, i, i), want, 2e-4 * want) << "length " << i;
    }
    EXPECT_TRUE(reaches_niggli_cell(b, r.niggli));
}

}  // namespace

TEST(Burger, ReducesScrambledPrimitiveBasesOfAll14BravaisTypes)
{
    for (const reference_lattice& r : load_reference_lattices()) {
        // The reciprocal of the scrambled primitive basis, without centring.
        expect_reduced(r, reduce_basis(0, dual(r.scrambled)), "scrambled");
    }
}

TEST(Burger, ReducesConventionalReciprocalBasesUnderTheirCentring)
{
    for (const reference_lattice& r : load_reference_lattices())
        expect_reduced(r, reduce_basis(r.centring, dual(r.conventional)), "conventional");
}

TEST(Burger, SmallCases)
{
    // The dual of the shortest basis of a cube of side 10: three vectors 0.1 along the axes.
    const reduced_basis cube = reduce_basis(0, {10, 0, 0, 0, 10, 0, 0, 0, 10});
    ASSERT_EQ(cube.status, 0);
    EXPECT_NEAR(det(cube.basis), 1e-3, 1e-8);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(dot(cube.basis, i, i), 0.01, 1e-8);
        for (int j = 0; j < i; ++j) EXPECT_NEAR(dot(cube.basis, i, j), 0.0, 1e-9);
    }

    // Cubic F, a = 10, from its reciprocal basis: a primitive right-handed basis of the F
    // lattice, three face diagonals of length 10 / sqrt(2) at 60 or 120 degrees.
    const reduced_basis f = reduce_basis(6, {0.1f, 0, 0, 0, 0.1f, 0, 0, 0, 0.1f});
    ASSERT_EQ(f.status, 0);
    EXPECT_NEAR(det(f.basis), 250.0, 1e-2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(std::sqrt(dot(f.basis, i, i)), 7.0710678, 1e-4);
        EXPECT_TRUE(is_lattice_translation(6, fractional({10, 0, 0, 0, 10, 0, 0, 0, 10}, f.basis, i)));
    }
}

TEST(Burger, FailsOnDegenerateInput)
{
    struct bad_case {
        const char* what;
        std::int32_t centring;
        cell_basis basis;
    };
    const bad_case cases[] = {
        {"coplanar", 0, {10, 0, 0, 0, 10, 0, 10, 10, 0}},
        {"zero vector", 0, {10, 0, 0, 0, 10, 0, 0, 0, 0}},
        {"nan", 0, {10, 0, 0, 0, 10, 0, 0, 0, std::nanf("")}},
        {"centring code 7", 7, {10, 0, 0, 0, 10, 0, 0, 0, 10}},
        {"centring code -1", -1, {10, 0, 0, 0, 10, 0, 0, 0, 10}},
    };
    for (const bad_case& c : cases) {
        const reduced_basis r = reduce_basis(c.centring, c.basis);
        EXPECT_EQ(r.status, -1) << c.what;
        EXPECT_EQ(r.basis, cell_basis{}) << c.what;
    }
}
