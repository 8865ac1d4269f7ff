// How far a second lattice is from the main one: a lattice of the main one's points a little
// distorted is the main crystal mispredicted, where the main lattice is misindexed; another
// basis of the same points is the same lattice; another cell, or the same cell turned as far as
// a split crystal, is not.
#include <gtest/gtest.h>

#include <cmath>

#include "indexing/basis_math.hpp"
#include "indexing/second_lattice.hpp"

namespace qem::indexing {
namespace {

// A reduced direct basis of the main lattice, Angstrom, and the same basis under the matrix n
// (rows: the new vectors in the old basis) plus `shear` times the old a along the new c.
const cell_basis main_axes = {40.8f, 0.3f, -0.2f, 0.4f, 52.6f, 0.1f, -0.6f, 0.2f, 67.9f};

cell_basis transformed(const std::array<std::array<int, 3>, 3>& n, float shear)
{
    cell_basis out{};
    for (int j = 0; j < 3; ++j) {
        vec3 v{0, 0, 0};
        for (int i = 0; i < 3; ++i) v = add(v, scaled(vector_of(main_axes, i), float(n[std::size_t(j)][std::size_t(i)])));
        if (j == 2) v = add(v, scaled(vector_of(main_axes, 0), shear));
        set_vector(out, j, v);
    }
    return out;
}

TEST(second_lattice, distortion_from_the_main_lattice)
{
    struct row {
        const char* what;
        std::array<std::array<int, 3>, 3> n;
        float shear;
        float expected;  // negative: not a basis of the main lattice's points
    };
    const row rows[] = {
        {"the same basis", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.0f, 0.0f},
        {"another basis of the same points", {{{0, 1, 0}, {-1, 0, 0}, {1, 0, 1}}}, 0.0f, 0.0f},
        {"the same points distorted", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.07f, 0.07f},
        {"a cell twice as long", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 2}}}, 0.0f, -1.0f},
        {"halfway between two bases", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.5f, 0.5f},
    };
    for (const row& r : rows) {
        const float d = lattice_distortion(main_axes, transformed(r.n, r.shear));
        if (r.expected < 0)
            EXPECT_LT(d, 0.0f) << r.what;
        else
            EXPECT_NEAR(d, r.expected, 2e-3f) << r.what;
    }
}

TEST(second_lattice, only_a_lattice_near_the_main_one_is_taken_for_it)
{
    struct row {
        float distortion, rotation;
        bool main_lattice;
    };
    // A misindexed lattice of a beam 1.5 degrees off (another cell, or turned a little); a split
    // crystal turned 5 degrees; another crystal; a lattice too far from the main one.
    const row rows[] = {{0.068f, -1.0f, true},  {0.035f, 1.5f, true}, {0.10f, 5.0f, false},
                        {-1.0f, -1.0f, false}, {0.30f, -1.0f, false}};
    for (const row& r : rows) {
        second_lattice l;
        l.distortion_from_main = r.distortion;
        l.rotation = r.rotation;
        EXPECT_EQ(l.is_main_lattice_distorted(), r.main_lattice) << r.distortion << " " << r.rotation;
    }
}

}  // namespace
}  // namespace qem::indexing
