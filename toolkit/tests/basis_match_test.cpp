// Basis matching: a conventional reciprocal basis matched to turned, re-indexed and noisy
// reduced copies of itself, with the point groups that look_up_space_group lists; the number of solutions
// is the number of orientation classes that the point group leaves apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "reduction_oracle.hpp"
#include "toolkit/basis_match.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/unit_cell.hpp"

using namespace qem::toolkit;
using namespace qem::toolkit::testing;

namespace {

// Column-order rotation by `angle` degrees about a unit axis.
matrix3 rotation(const vec3& axis, float angle)
{
    matrix3 r;
    rotation_matrix(axis, std::cos(angle / degrees_per_radian), std::sin(angle / degrees_per_radian), r);
    return r;
}

cell_basis turned(const matrix3& r, const cell_basis& b)
{
    cell_basis out;
    for (int i = 0; i < 3; ++i)
        for (int x = 0; x < 3; ++x)
            out[3 * i + x] = r[x] * b[3 * i] + r[3 + x] * b[3 * i + 1] + r[6 + x] * b[3 * i + 2];
    return out;
}

std::int32_t det(const index_matrix& m)
{
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

cell_basis reciprocal_basis(const cell_constants& cell) { return standard_basis(invert_cell(cell).cell); }

}  // namespace

TEST(Basidx, IdenticalOrthorhombicBases)
{
    const cell_constants cell = {10, 12, 15, 90, 90, 90};
    const space_group_lookup p222 = look_up_space_group(xsymy_mode::rotations, cell, 16);
    ASSERT_EQ(p222.rotations.size(), 4u);
    const cell_basis b = {10, 0, 0, 0, 12, 0, 0, 0, 15};
    const basis_match_list m = match_bases(0, p222.rotations, b, b, 16);
    ASSERT_EQ(m.count, 1);
    ASSERT_EQ(m.solutions.size(), 1u);
    EXPECT_EQ(m.solutions[0].index, (index_matrix{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_NEAR(m.solutions[0].deviation, 0.0f, 1e-5f);
    EXPECT_NEAR(m.solutions[0].score, 3.0f, 1e-5f);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.solutions[0].ideal[i], b[i], 1e-4f);
}

TEST(Basidx, NotRun)
{
    const cell_basis b = {10, 0, 0, 0, 12, 0, 0, 0, 15};
    const cell_basis left = {10, 0, 0, 0, 12, 0, 0, 0, -15};
    const basis_match_list a = match_bases(0, {}, left, b, 16);
    EXPECT_EQ(a.count, -1);
    EXPECT_TRUE(a.solutions.empty());
    const basis_match_list c = match_bases(0, {}, b, b, 0);
    EXPECT_EQ(c.count, -1);
    // Nothing near the target lengths: the search runs and finds nothing.
    const cell_basis far = {100, 0, 0, 0, 120, 0, 0, 0, 150};
    const basis_match_list d = match_bases(0, {}, b, far, 16);
    EXPECT_EQ(d.count, 0);
    EXPECT_TRUE(d.solutions.empty());
}

// The given basis is the conventional reciprocal basis of a crystal; the target is the
// reduced reciprocal basis of the same lattice (from reduce_basis), turned by 25 degrees and with
// noise, as the indexing step observes it. Every solution re-indexes the given basis onto the
// target: its ideal basis has the given metric, its determinant is that of the reduced cell in
// conventional indices, and the best orientation is at least as near the identity as the one
// applied for one of them. The count is the number of point-group cosets of the lattice's holohedry.
TEST(Basidx, ReindexesReducedTurnedCopies)
{
    struct match_case {
        const char* what;
        cell_constants cell;
        std::int32_t space_group;
        std::size_t rotations;
        std::int32_t solutions;
    };
    const match_case cases[] = {
        {"P222", {31.2f, 45.7f, 58.3f, 90, 90, 90}, 16, 4, 1},
        {"C222", {31.2f, 45.7f, 58.3f, 90, 90, 90}, 21, 4, 1},
        {"I222", {31.2f, 45.7f, 58.3f, 90, 90, 90}, 23, 4, 1},
        {"C2", {61.4f, 35.2f, 44.9f, 90, 107.3f, 90}, 5, 2, 1},
        {"P4 (holohedry 422)", {52.0f, 52.0f, 81.5f, 90, 90, 90}, 75, 4, 2},
        {"P422", {52.0f, 52.0f, 81.5f, 90, 90, 90}, 89, 8, 1},
        {"P6 (holohedry 622)", {63.1f, 63.1f, 40.2f, 90, 90, 120}, 168, 6, 2},
        {"P622", {63.1f, 63.1f, 40.2f, 90, 90, 120}, 177, 12, 1},
        {"P3 (holohedry 622)", {63.1f, 63.1f, 40.2f, 90, 90, 120}, 143, 3, 4},
        {"R3 (holohedry 32)", {81.0f, 81.0f, 102.0f, 90, 90, 120}, 146, 3, 2},
        {"I23 (holohedry 432)", {78.4f, 78.4f, 78.4f, 90, 90, 90}, 197, 12, 2},
        {"F432", {78.4f, 78.4f, 78.4f, 90, 90, 90}, 209, 24, 1},
    };
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1e-6f);  // about 5e-5 of a vector
    const matrix3 turn = rotation({0.6f, 0.0f, 0.8f}, 25.0f);
    const float turn_score = turn[0] + turn[4] + turn[8];
    for (const match_case& c : cases) {
        SCOPED_TRACE(c.what);
        const space_group_lookup sg = look_up_space_group(xsymy_mode::rotations, c.cell, c.space_group);
        ASSERT_EQ(sg.rotations.size(), c.rotations);
        const cell_basis given = reciprocal_basis(c.cell);
        const reduced_basis red = reduce_basis(sg.centring, given);
        ASSERT_EQ(red.status, 0);
        cell_basis target = turned(turn, dual(red.basis));
        for (float& v : target) v += noise(rng);

        const basis_match_list m = match_bases(sg.centring, sg.rotations, given, target, 16);
        ASSERT_EQ(m.count, c.solutions);
        ASSERT_EQ(m.solutions.size(), std::size_t(c.solutions));
        const cell_constants want = metric(given).cell;
        float best_score = -1;
        for (const basis_match& s : m.solutions) {
            EXPECT_LT(s.deviation, 2e-3f);
            EXPECT_EQ(std::abs(det(s.index)), points_per_cell(sg.centring));
            best_score = std::max(best_score, s.score);
            const cell_constants got = metric(s.ideal).cell;
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-3f * want[i]);
            for (int i = 3; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 0.02f);
        }
        // The orientation applied is among the equivalent ones the search weighs; the
        // alternative indexings of a merohedral lattice have orientations of their own.
        EXPECT_GE(best_score, turn_score - 1e-3f);
        for (std::size_t i = 1; i < m.solutions.size(); ++i) {
            EXPECT_LE(m.solutions[i - 1].deviation, m.solutions[i].deviation);
            EXPECT_NE(m.solutions[i - 1].index, m.solutions[i].index);
        }
    }
}
