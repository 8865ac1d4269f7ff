// How far a second lattice is from the main one: a lattice of the main one's points a little
// distorted is the main crystal mispredicted, where the main lattice is misindexed; another
// basis of the same points is the same lattice; another cell, or the same cell turned as far as
// a split crystal, is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "indexing/basis_math.hpp"
#include "indexing/second_lattice.hpp"
#include "toolkit/unit_cell.hpp"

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

// The same basis turned by `degrees` about an axis that none of its vectors lies along.
cell_basis turned(const cell_basis& b, float degrees)
{
    const float w = degrees / toolkit::degrees_per_radian, c = std::cos(w), s = std::sin(w);
    const vec3 u = scaled(vec3{1, 1, 1}, 1.0f / std::sqrt(3.0f));
    cell_basis out{};
    for (int j = 0; j < 3; ++j) {
        const vec3 v = vector_of(b, j);
        // Rodrigues: v cos w + (u x v) sin w + u (u . v)(1 - cos w).
        set_vector(out, j, add(add(scaled(v, c), scaled(cross(u, v), s)), scaled(u, dot(u, v) * (1 - c))));
    }
    return out;
}

TEST(second_lattice, match_with_the_main_lattice)
{
    // A turn about 1 1 1 turns the vectors of a nearly orthogonal basis by sin 54.7 degrees of it.
    const float seen = std::sqrt(2.0f / 3.0f);
    struct row {
        const char* what;
        std::array<std::array<int, 3>, 3> n;
        float shear, degrees;
        float distortion;  // -1: not a basis of the main lattice's points; -2: not checked
        float turn;        // -2: not checked
        bool main_lattice;
    };
    const row rows[] = {
        {"the same basis", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.0f, 0.0f, 0.0f, 0.0f, true},
        {"another basis of the same points", {{{0, 1, 0}, {-1, 0, 0}, {1, 0, 1}}}, 0.0f, 0.0f, 0.0f, 0.0f, true},
        // As a beam 1.5 degrees off mispredicts the main lattice: distorted and turned a little.
        {"the same points distorted and turned", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.03f, 2.0f, -2.0f, -2.0f, true},
        // A split crystal.
        {"the same cell turned 5 degrees", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.0f, 5.0f, -2.0f, 5.0f * seen, false},
        {"a cell twice as long", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 2}}}, 0.0f, 0.0f, -1.0f, -1.0f, false},
        {"halfway between two bases", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.5f, 0.0f, 0.5f, -2.0f, false},
    };
    for (const row& r : rows) {
        second_lattice l;
        l.from_main = match_lattices(main_axes, turned(transformed(r.n, r.shear), r.degrees));
        if (r.distortion != -2.0f) {
            EXPECT_NEAR(l.from_main.distortion, r.distortion, 2e-3f) << r.what;
        }
        if (r.turn != -2.0f) {
            EXPECT_NEAR(l.from_main.turn, r.turn, 0.05f) << r.what;
        }
        EXPECT_EQ(l.is_main_lattice_distorted(), r.main_lattice) << r.what;
    }
}

// The warning's first line stays the one the tests of mistakes look for, and its lines say what
// the integration does with the reflections the spots overlap, in lines that fit the report.
TEST(SecondLattice, WarningSaysTheOverlappedReflectionsAreLeftOut)
{
    for (const float rotation : {5.2f, -1.0f}) {
        second_lattice l;
        l.cell = {52.3f, 61.7f, 73.9f, 90, 90, 90};
        l.indexed = 812;
        l.spots = 3120;
        l.rotation = rotation;
        const std::string w = format_second_lattice_warning(l, {3120, 1900, 812});
        std::vector<std::string> lines;
        for (std::size_t at = 0; at <= w.size();) {
            const std::size_t end = std::min(w.find('\n', at), w.size());
            lines.push_back(w.substr(at, end - at));
            at = end + 1;
        }
        ASSERT_GE(lines.size(), 6u) << w;
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1].rfind(" !!! WARNING !!! A SECOND LATTICE INDEXES    812 OF ALL   3120 SPOTS ( 26.0 PER CENT)", 0), 0u)
            << w;
        EXPECT_EQ(w.find("SPOILED"), std::string::npos) << w;
        for (const char* said : {"VIVOVADOD LEAVES THEIR PIXELS OUT OF THE MAIN LATTICE'S REFLECTIONS THEY OVERLAP",
                                 "LEAVES OUT A REFLECTION PART THAT THEY MOSTLY COVER"}) {
            const auto at = std::find_if(lines.begin(), lines.end(),
                                         [said](const std::string& l) { return l.find(said) != std::string::npos; });
            ASSERT_NE(at, lines.end()) << said << "\n" << w;
        }
        // Every line fits the report's width.
        for (const std::string& line : lines) EXPECT_LE(line.size(), 132u) << line;
    }
}

}  // namespace
}  // namespace qem::indexing
