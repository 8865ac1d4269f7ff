// Random rotations, and the orientation search that turns a known reciprocal basis onto the
// difference-vector clusters of a crystal in an unknown orientation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "indexing/basis_math.hpp"
#include "indexing/orientation_search.hpp"
#include "indexing/random.hpp"
#include "indexing/tests/simulated_crystal.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing {
namespace {

using toolkit::matrix3;

// The nine values are stored column after column, so element(m, 0, 1) reads m[3]; swapping row and
// column here would test the inverse rotation.
double element(const matrix3& m, int row, int col) { return m[std::size_t(row + 3 * col)]; }

TEST(random_rotation, is_proper_and_orthonormal_for_any_numbers)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // The fixed triples put numbers at both ends of the range, including an exact 1, which the
    // generator's half-open range is not meant to give.
    std::vector<std::array<float, 3>> triples = {{0, 0, 0}, {0.999999f, 0.999999f, 0.999999f}, {0.25f, 0.5f, 0}, {0.7f, 0.1f, 1}};
    for (int i = 0; i < 200; ++i) triples.push_back({u(rng), u(rng), u(rng)});
    for (const auto& t : triples) {
        const matrix3 r = random_rotation_matrix(t[0], t[1], t[2]);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // s is the dot product of columns i and j, which is 1 for a column with itself and
                // 0 for two different ones.
                double s = 0;
                for (int k = 0; k < 3; ++k) s += element(r, k, i) * element(r, k, j);
                EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 2e-6) << t[0] << " " << t[1] << " " << t[2];
            }
        // A reflection also has orthonormal columns, but its determinant is -1, so only this check
        // shows that the matrix is a proper rotation.
        EXPECT_NEAR(determinant(r), 1.0, 2e-6);
    }
}

TEST(random_rotation, at_the_ends_of_the_third_number)
{
    // u3 = 0: a rotation about z (the rows of the construction give the angle 180 deg - theta);
    // u3 = 1: the last row is (0, 0, -1).
    const float theta = 6.2831855f * 0.15f;
    // With 0.15 theta is 54 degrees and the rotation 126 degrees, so the first element is cos 126
    // = -cos 54 = -0.588. The second number, 0.4, has no part in the expected values.
    const matrix3 r0 = random_rotation_matrix(0.15f, 0.4f, 0.0f);
    EXPECT_NEAR(element(r0, 0, 0), -std::cos(theta), 1e-6);
    EXPECT_NEAR(element(r0, 0, 1), -std::sin(theta), 1e-6);
    EXPECT_NEAR(element(r0, 1, 0), std::sin(theta), 1e-6);
    EXPECT_NEAR(element(r0, 1, 1), -std::cos(theta), 1e-6);
    EXPECT_NEAR(element(r0, 2, 2), 1.0, 1e-6);
    EXPECT_NEAR(element(r0, 0, 2), 0.0, 1e-6);
    EXPECT_NEAR(element(r0, 2, 0), 0.0, 1e-6);
    const matrix3 r1 = random_rotation_matrix(0.3f, 0.8f, 1.0f);
    EXPECT_NEAR(element(r1, 2, 0), 0.0, 1e-6);
    EXPECT_NEAR(element(r1, 2, 1), 0.0, 1e-6);
    EXPECT_NEAR(element(r1, 2, 2), -1.0, 1e-6);
}

// Clusters of a triclinic lattice turned by a known rotation: the lattice vectors with
// |h| <= 2 (one of each +- pair) with noise, frequencies falling with the length.
struct oriented_lattice {
    cell_basis known;  // the reduced reciprocal basis in its own frame
    // Takes the known basis into the frame of the clusters, so its product with known is the
    // answer the search has to find.
    matrix3 rotation;
    std::vector<vec3> clusters;
    // Runs parallel to clusters: entry i is the weight of cluster i.
    std::vector<float> frequencies;
};

oriented_lattice make_oriented_lattice(std::uint32_t seed)
{
    oriented_lattice o;
    o.known = dual(toolkit::standard_basis({41.0f, 53.0f, 62.0f, 84.0f, 96.0f, 103.0f})).basis;
    o.rotation = testing::random_rotation(seed);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, 1e-4f);
    for (int h = 0; h <= 2; ++h)
        for (int k = -2; k <= 2; ++k)
            for (int l = -2; l <= 2; ++l) {
                // Keeps one of each pair h k l and -h -k -l: 12 vectors with h = 0 and 25 each
                // with h = 1 and 2, 62 in all. It also drops 0 0 0, which would divide by zero in
                // the frequency below.
                if (h == 0 && (k < 0 || (k == 0 && l <= 0))) continue;
                vec3 v;
                for (int q = 0; q < 3; ++q) v[q] = h * o.known[q] + k * o.known[3 + q] + l * o.known[6 + q];
                v = mat_vec(o.rotation, v);
                for (float& c : v) c += noise(rng);
                o.clusters.push_back(v);
                // Integer division on the sum of squared indices, not the true length: 1 0 0 gets
                // 200, 1 1 1 gets 66 and 2 2 2 gets 16, so no cluster ends with zero weight.
                o.frequencies.push_back(float(200 / (h * h + k * k + l * l)));
            }
    return o;
}

TEST(orientation_search, recovers_a_random_rotation_of_a_known_cell)
{
    for (std::uint32_t seed : {21u, 22u, 23u}) {
        const oriented_lattice o = make_oriented_lattice(seed);
        // Three numbers for each trial rotation, as random_rotation_matrix takes them, so 20000
        // trials.
        std::vector<float> randoms(3 * 20000);
        uniform_random rng;
        rng.fill(randoms);
        const oriented_basis b = orient_basis_randomly(randoms, o.clusters, o.frequencies, o.known);
        ASSERT_EQ(b.status, 0);
        // Noise of 1e-4 on each of three components makes an error of about 1.7e-4 in length, so
        // the limit lies just above the noise.
        EXPECT_LT(b.rms, 2e-4f);
        for (int i = 0; i < 3; ++i) {
            // Vector i can be compared directly with vector i because a triclinic lattice maps
            // onto itself only by the identity and the inversion, and the inversion is no proper
            // rotation.
            const vec3 want = mat_vec(o.rotation, vector_of(o.known, i));
            const vec3 got = vector_of(b.basis, i);
            // Within the noise of the clusters (a wrong orientation is off by the vector length).
            EXPECT_LT(norm(sub(got, want)), 0.01f * norm(want)) << seed << " " << i;
        }
    }
}

TEST(orientation_search, gives_the_same_result_on_any_number_of_threads)
{
    const oriented_lattice o = make_oriented_lattice(31);
    std::vector<float> randoms(3 * 20000);
    uniform_random rng(77);
    // Filled once and read by both runs, so the thread count is the only thing that differs
    // between them.
    rng.fill(randoms);
    oriented_basis one, eight;
    {
        // Each scope object has its own block, so this one is destroyed before the next is made.
        threads::thread_count_scope scope(1);
        one = orient_basis_randomly(randoms, o.clusters, o.frequencies, o.known);
    }
    {
        threads::thread_count_scope scope(8);
        eight = orient_basis_randomly(randoms, o.clusters, o.frequencies, o.known);
    }
    // Exact equality is intended: a tolerance would hide sums or ties between equal trials that
    // depend on the order in which threads finish.
    EXPECT_TRUE(one.basis == eight.basis);
    EXPECT_EQ(one.rms, eight.rms);
    EXPECT_EQ(one.status, eight.status);
}

TEST(orientation_search, has_no_result_without_a_basis_clusters_or_frequencies)
{
    const oriented_lattice o = make_oriented_lattice(41);
    std::vector<float> randoms(3 * 100, 0.5f);
    cell_basis left = o.known;
    // Negating one vector reverses the handedness of the basis while its lattice points stay the
    // same.
    for (int q = 0; q < 3; ++q) left[std::size_t(q)] = -left[std::size_t(q)];
    // One zero for each cluster, so the list lengths still agree and only the missing weight can
    // cause the rejection.
    const std::vector<float> silent(o.clusters.size(), 0.0f);
    const oriented_basis cases[] = {
        orient_basis_randomly(randoms, o.clusters, o.frequencies, left),
        orient_basis_randomly(randoms, std::span<const vec3>(), std::span<const float>(), o.known),
        orient_basis_randomly(randoms, o.clusters, silent, o.known),
    };
    for (const oriented_basis& b : cases) {
        EXPECT_EQ(b.status, -2);
        EXPECT_TRUE(b.basis == cell_basis{});
        // The largest finite float stands for no result, so no finite rms compares as worse.
        EXPECT_EQ(b.rms, 3.4028235e38f);
    }
}

}  // namespace
}  // namespace qem::indexing
