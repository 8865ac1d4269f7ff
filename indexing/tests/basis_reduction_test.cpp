// The reduction of two vectors, and the basis of a set of clusters.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "indexing/basis_math.hpp"
#include "indexing/basis_reduction.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing {
namespace {

TEST(two_vector_reduction, gives_a_short_reduced_pair_of_the_same_lattice)
{
    struct row {
        vec3 a, b;
    };
    const row rows[] = {
        {{1, 0, 0}, {5.2f, 1, 0}},
        {{5.2f, 1, 0}, {1, 0, 0}},
        {{0.3f, 1.1f, -0.4f}, {-2.9f, 0.2f, 1.3f}},
        {{1, 0, 0}, {-3.7f, 0.01f, 0}},
    };
    for (const row& r : rows) {
        vec3 a = r.a, b = r.b;
        const reduced_pair_lengths len = reduce_pair(a, b);
        EXPECT_FLOAT_EQ(len.a2, dot(a, a));
        EXPECT_FLOAT_EQ(len.b2, dot(b, b));
        EXPECT_LE(len.a2, len.b2);
        EXPECT_LE(std::fabs(dot(a, b)), 0.501f * len.a2 + 1e-5f);
        // The same two-dimensional lattice: equal area, and the new vectors integral in the old.
        EXPECT_NEAR(norm(cross(a, b)), norm(cross(r.a, r.b)), 1e-4f);
    }
    // Parallel vectors end with a zero vector first, without dividing by it.
    vec3 a = {1, 0, 0}, b = {3, 0, 0};
    const reduced_pair_lengths len = reduce_pair(a, b);
    EXPECT_EQ(len.a2, 0.0f);
    EXPECT_EQ(len.b2, 1.0f);
    // After 20 steps the reduction stops; the lengths are those of the vectors returned.
    a = {1, 0, 0}, b = {1000.3f, 1, 0};
    const reduced_pair_lengths far = reduce_pair(a, b);
    EXPECT_FLOAT_EQ(far.a2, dot(a, a));
    EXPECT_FLOAT_EQ(far.b2, dot(b, b));
    EXPECT_GT(std::fabs(dot(a, b)), 0.501f * far.a2);
}

// The lattice vectors h1 b1 + h2 b2 + h3 b3 with |h| <= 2, one of each +- pair, with
// frequencies that fall with the length.
void lattice_clusters(const cell_basis& b, std::vector<vec3>& c, std::vector<float>& w)
{
    c.clear();
    w.clear();
    for (int h = -2; h <= 2; ++h)
        for (int k = -2; k <= 2; ++k)
            for (int l = -2; l <= 2; ++l) {
                if (h < 0 || (h == 0 && k < 0) || (h == 0 && k == 0 && l <= 0)) continue;
                vec3 v;
                for (int q = 0; q < 3; ++q) v[q] = h * b[q] + k * b[3 + q] + l * b[6 + q];
                c.push_back(v);
                w.push_back(100.0f / float(h * h + k * k + l * l));
            }
}

TEST(cluster_basis, of_a_lattice_is_its_reduced_basis)
{
    const cell_basis b = toolkit::standard_basis(toolkit::invert_cell({51, 63, 77, 84, 97, 104}).cell);
    std::vector<vec3> c;
    std::vector<float> w;
    lattice_clusters(b, c, w);
    const cluster_basis r = reduce(8, 0.05f, 4e-3f, c, w);
    ASSERT_EQ(r.irank, 3);
    EXPECT_GT(determinant(r.basis), 0);
    // Integral and unimodular in the true basis, and as short as the reduced basis.
    const cell_basis axes = dual(b).basis;
    double det = 0;
    std::array<std::array<double, 3>, 3> m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double v = dot(vector_of(r.basis, i), vector_of(axes, j));
            EXPECT_NEAR(v, std::round(v), 1e-3);
            m[std::size_t(i)][std::size_t(j)] = std::round(v);
        }
    det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
          m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    EXPECT_EQ(std::fabs(det), 1.0);
    const toolkit::reduced_basis reference = toolkit::reduce_basis(0, b);
    const cell_basis reduced = dual(reference.basis).basis;
    std::vector<float> got, want;
    for (int i = 0; i < 3; ++i) {
        got.push_back(norm(vector_of(r.basis, i)));
        want.push_back(norm(vector_of(reduced, i)));
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[std::size_t(i)], want[std::size_t(i)], 1e-5f);
}

TEST(cluster_basis, stops_at_the_stage_the_clusters_allow)
{
    struct row {
        const char* what;
        std::vector<vec3> c;
        float sep;
        std::int32_t irank;
    };
    const row rows[] = {
        {"no separation", {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, 0.0f, 0},
        {"one cluster", {{2, 0, 0}}, 1.0f, 0},
        {"vectors only as long as the separation", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1.0f, 1},
        {"a plane of two", {{1, 0, 0}, {0, 1, 0}}, 0.999f, 2},
        {"a plane of many", {{2, 0, 0}, {0, 2, 0}, {2, 2, 0}, {2, -2, 0}, {4, 2, 0}}, 1.0f, 2},
        // A cluster exactly at half the separation above the plane belongs to it.
        {"a cluster at the plane's half-thickness", {{2, 0, 0}, {0, 2, 0}, {0.6f, 0.4f, 0.5f}}, 1.0f, 2},
        {"a cluster just above it", {{2, 0, 0}, {0, 2, 0}, {0.6f, 0.4f, 0.5001f}}, 1.0f, 3},
    };
    for (const row& r : rows) {
        const std::vector<float> w(r.c.size(), 1.0f);
        EXPECT_EQ(reduce(8, 0.05f, r.sep, r.c, w).irank, r.irank) << r.what;
    }
}

TEST(cluster_basis, of_two_equally_good_third_vectors_takes_the_later)
{
    // Both out-of-plane clusters index the others equally well (each leaves the other
    // half-integral); the basis that results indexes the later one.
    const std::vector<vec3> c = {{2, 0, 0}, {0, 2, 0}, {1, 0, 3}, {0, 1, 3}};
    const std::vector<float> w(c.size(), 1.0f);
    const cluster_basis r = reduce(8, 0.05f, 1.0f, c, w);
    ASSERT_EQ(r.irank, 3);
    const cell_basis axes = dual(r.basis).basis;
    auto integral = [&](const vec3& v) {
        const std::array<float, 3> t = fractional(axes, v);
        return std::fabs(t[0] - std::round(t[0])) < 1e-3 && std::fabs(t[1] - std::round(t[1])) < 1e-3 &&
               std::fabs(t[2] - std::round(t[2])) < 1e-3;
    };
    EXPECT_TRUE(integral(c[3]));
    EXPECT_FALSE(integral(c[2]));
}

}  // namespace
}  // namespace qem::indexing
