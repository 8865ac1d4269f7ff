// Local indexing by subtrees, the merging of shifted cluster subtrees, and the basis of a
// weighted vector list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "indexing/tests/report_file.hpp"
#include "indexing/basis_math.hpp"
#include "indexing/subtrees.hpp"
#include "toolkit/index_weight.hpp"
#include "toolkit/error.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing {

using toolkit::equal_axes;
using toolkit::fractional_indices;
using toolkit::index_weight;
using toolkit::integer_closeness_weight;
namespace {

const cell_basis unit_basis = {1, 0, 0, 0, 1, 0, 0, 0, 1};

vec3 combination(const cell_basis& b, double h, double k, double l)
{
    vec3 v;
    for (int q = 0; q < 3; ++q) v[q] = float(h * b[q] + k * b[3 + q] + l * b[6 + q]);
    return v;
}

// The coefficients of `basis` in the lattice of `lattice`: integral, and the determinant of the
// coefficient matrix.
struct coefficients {
    double worst_fraction = 0;
    double det = 0;
};
coefficients in_lattice(const cell_basis& basis, const cell_basis& lattice)
{
    const cell_basis axes = dual(lattice).basis;
    coefficients c;
    double m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double v = dot(vector_of(basis, i), vector_of(axes, j));
            c.worst_fraction = std::max(c.worst_fraction, std::fabs(v - std::round(v)));
            m[i][j] = std::round(v);
        }
    c.det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
            m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    return c;
}

TEST(local_indexing, refuses_too_few_or_too_many_items_and_left_handed_bases)
{
    const std::vector<vec3> one = {{0, 0, 0}};
    const std::vector<vec3> two = {{0, 0, 0}, {1, 0, 0}};
    const std::vector<vec3> many(32768, vec3{0, 0, 0});
    const cell_basis left = {1, 0, 0, 0, 0, 1, 0, 1, 0};
    EXPECT_EQ(index_subtrees(0.05f, 8, 0.8f, unit_basis, one).count, -1);
    EXPECT_EQ(index_subtrees(0.05f, 8, 0.8f, unit_basis, many).count, -1);
    EXPECT_EQ(index_subtrees(0.05f, 8, 0.8f, left, two).count, -1);
    EXPECT_EQ(index_subtrees(0.05f, 8, 0.8f, cell_basis{}, two).count, -1);
}

TEST(local_indexing, gives_lattice_points_their_indices_and_an_outlier_its_own_subtree)
{
    const cell_basis b = toolkit::standard_basis(toolkit::invert_cell({47, 58, 66, 83, 95, 102}).cell);
    std::vector<vec3> x;
    std::vector<std::array<int, 3>> truth;
    for (int h = -3; h <= 3; ++h)
        for (int k = -2; k <= 2; ++k)
            for (int l = 0; l <= 3; ++l) {
                x.push_back(combination(b, h, k, l));
                truth.push_back({h, k, l});
            }
    // An outlier between lattice points, in the middle of the list.
    const std::size_t outlier = 17;
    x.insert(x.begin() + outlier, combination(b, 1.4, -0.4, 2.3));
    truth.insert(truth.begin() + outlier, {1, 0, 2});

    const subtree_indexing st = index_subtrees(0.05f, 8, 0.8f, b, x);
    ASSERT_EQ(st.count, 2);
    EXPECT_EQ(st.order, (std::vector<std::int16_t>{1, 2}));
    EXPECT_EQ(st.population[0], std::int16_t(x.size() - 1));
    EXPECT_EQ(st.population[1], 1);
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(st.subtree[i], i == outlier ? 2 : 1) << i;
        EXPECT_EQ(st.hkl[i][0], truth[i][0]) << i;
        EXPECT_EQ(st.hkl[i][1], truth[i][1]) << i;
        EXPECT_EQ(st.hkl[i][2], truth[i][2]) << i;
    }
}

// The subtree of every item as the definition reads: Prim's tree from the last item by
// selection and exchange, a link's cost 10000 (1 - weight) of its index weight, the first of
// equal costs taken; a link no better than the quality starts a subtree.
std::vector<std::int16_t> reference_subtrees(float tol, std::int32_t imax, float quality, const cell_basis& basis,
                                             const std::vector<vec3>& x)
{
    const std::size_t n = x.size();
    const dual_basis axes = dual(basis);
    float shortest = 1e30f;
    for (int c = 0; c < 3; ++c) shortest = std::min(shortest, norm(vector_of(basis, c)));
    std::array<float, 3> g;
    for (int c = 0; c < 3; ++c) g[c] = std::min(norm(vector_of(basis, c)) / shortest, float(imax));
    auto weight = [&](std::size_t to, std::size_t from) {
        return integer_closeness_weight(imax, tol, g, fractional(axes.basis, sub(x[to], x[from]))).weight;
    };
    std::vector<std::size_t> item(n), parent(n, n);
    std::vector<long> cost(n, 32767);
    for (std::size_t p = 0; p < n; ++p) item[p] = p;
    std::size_t last = n - 1;
    for (std::size_t j = 0; j + 1 < n; ++j) {
        for (std::size_t p = j; p + 1 < n; ++p) {
            const long c = std::lround(10000.0 * (1.0 - double(weight(item[p], last))));
            if (c <= cost[p]) {
                cost[p] = c;
                parent[p] = last;
            }
        }
        std::size_t best = j;
        for (std::size_t p = j; p + 1 < n; ++p)
            if (cost[p] < cost[best]) best = p;
        std::swap(item[j], item[best]);
        std::swap(parent[j], parent[best]);
        std::swap(cost[j], cost[best]);
        last = item[j];
    }
    std::vector<std::int16_t> sub_of(n, 0);
    std::int16_t m = 1;
    sub_of[n - 1] = 1;
    for (std::size_t j = 0; j + 1 < n; ++j)
        sub_of[item[j]] = weight(item[j], parent[j]) > quality ? sub_of[parent[j]] : ++m;
    return sub_of;
}

TEST(local_indexing, subtrees_follow_the_definition_with_graded_link_weights)
{
    // Few points with index errors up to 0.25: links of every weight between 0 and 1.
    const cell_basis b =
        toolkit::standard_basis(toolkit::invert_cell({41.3f, 57.2f, 66.8f, 84.0f, 93.5f, 101.2f}).cell);
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> error(-0.25, 0.25);
    std::uniform_int_distribution<int> index(-7, 7);
    std::vector<vec3> x;
    for (int i = 0; i < 300; ++i)
        x.push_back(combination(b, index(rng) + error(rng), index(rng) + error(rng), index(rng) + error(rng)));
    const std::vector<std::int16_t> want = reference_subtrees(0.05f, 8, 0.8f, b, x);
    ASSERT_GT(*std::max_element(want.begin(), want.end()), 20);
    for (const int n : {1, 4}) {
        const threads::thread_count_scope scope(n);
        const subtree_indexing st = index_subtrees(0.05f, 8, 0.8f, b, x);
        EXPECT_EQ(st.subtree, want) << n << " threads";
    }
}

TEST(local_indexing, of_long_lists_is_the_truth_on_any_number_of_threads)
{
    // Lattice points with small errors in random order, and points half-way between lattice
    // points, each alone in its subtree; lists below and above the size up to which the link
    // costs are tabled beforehand.
    const cell_basis b = toolkit::standard_basis(toolkit::invert_cell({37.9f, 79.1f, 79.3f, 89.9f, 90.2f, 90.1f}).cell);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> error(-0.01, 0.01);
    std::vector<std::array<int, 3>> points;
    for (int h = -8; h <= 8; ++h)
        for (int k = -8; k <= 8; ++k)
            for (int l = -8; l <= 8; ++l) points.push_back({h, k, l});
    std::shuffle(points.begin(), points.end(), rng);
    for (const std::size_t n : {std::size_t(3000), std::size_t(4600)}) {
        std::vector<vec3> x;
        std::vector<bool> lattice;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& p = points[i];
            const bool between = i % 500 == 7;
            const double off = between ? 0.5 : 0.0;
            x.push_back(combination(b, p[0] + off + error(rng), p[1] + off + error(rng), p[2] + error(rng)));
            lattice.push_back(!between);
        }
        x.back() = combination(b, points[n - 1][0], points[n - 1][1], points[n - 1][2]);  // the root
        subtree_indexing one;
        {
            const threads::thread_count_scope scope(1);
            one = index_subtrees(0.05f, 8, 0.8f, b, x);
        }
        ASSERT_GE(one.count, 1) << n;
        const std::int16_t largest = one.order[0];
        for (std::size_t i = 0; i < n; ++i) {
            if (!lattice[i]) {
                EXPECT_NE(one.subtree[i], largest) << n << " item " << i;
                continue;
            }
            ASSERT_EQ(one.subtree[i], largest) << n << " item " << i;
            EXPECT_EQ(one.hkl[i][0], points[i][0]) << n << " item " << i;
            EXPECT_EQ(one.hkl[i][1], points[i][1]) << n << " item " << i;
            EXPECT_EQ(one.hkl[i][2], points[i][2]) << n << " item " << i;
        }
        const threads::thread_count_scope scope(4);
        const subtree_indexing four = index_subtrees(0.05f, 8, 0.8f, b, x);
        EXPECT_EQ(four.count, one.count);
        EXPECT_EQ(four.order, one.order);
        EXPECT_EQ(four.population, one.population);
        EXPECT_EQ(four.subtree, one.subtree);
        EXPECT_EQ(four.hkl, one.hkl);
    }
}

TEST(local_indexing, cuts_links_no_better_than_the_quality_and_allows_less_along_long_axes)
{
    // A link whose weight equals the quality starts a new subtree.
    const std::vector<vec3> pair = {{1.1f, 0, 0}, {0, 0, 0}};
    const float w = integer_closeness_weight(8, 0.05f, equal_axes, {1.1f, 0, 0}).weight;
    EXPECT_EQ(index_subtrees(0.05f, 8, w, unit_basis, pair).count, 2);
    EXPECT_EQ(index_subtrees(0.05f, 8, std::nextafter(w, 0.0f), unit_basis, pair).count, 1);

    // Along a reciprocal axis four times the shortest the index difference may be a quarter
    // of INDEX_MAGNITUDE= only.
    const cell_basis stretched = {4, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<vec3> along_long = {{12, 0, 0}, {0, 0, 0}};   // 3 along a*
    const std::vector<vec3> along_short = {{0, 3, 0}, {0, 0, 0}};   // 3 along b*
    const std::vector<vec3> two_long = {{8, 0, 0}, {0, 0, 0}};      // 2 along a*
    EXPECT_EQ(index_subtrees(0.05f, 8, 0.8f, stretched, along_long).count, 2);
    EXPECT_EQ(index_subtrees(0.05f, 8, 0.8f, stretched, along_short).count, 1);
    EXPECT_EQ(index_subtrees(0.05f, 8, 0.8f, stretched, two_long).count, 1);
}

TEST(local_indexing, equal_populations_keep_the_order_of_their_numbers)
{
    // Two pairs shifted by half a lattice vector against each other; the root is the last item.
    const std::vector<vec3> x = {{0.5f, 0.5f, 0.5f}, {0, 0, 0}, {1, 0, 0}, {1.5f, 0.5f, 0.5f}};
    const subtree_indexing st = index_subtrees(0.05f, 8, 0.8f, unit_basis, x);
    ASSERT_EQ(st.count, 2);
    EXPECT_EQ(st.population, (std::vector<std::int16_t>{2, 2}));
    EXPECT_EQ(st.order, (std::vector<std::int16_t>{1, 2}));
    EXPECT_EQ(st.subtree, (std::vector<std::int16_t>{1, 2, 2, 1}));
}

using qem::testing::report_file;

// The lattice vectors with |h| <= 3 of a basis, one of each +- pair, frequencies falling
// with the length.
void clusters_of(const cell_basis& b, std::vector<vec3>& c, std::vector<float>& w)
{
    c.clear();
    w.clear();
    for (int h = 0; h <= 3; ++h)
        for (int k = -3; k <= 3; ++k)
            for (int l = -3; l <= 3; ++l) {
                if (h == 0 && (k < 0 || (k == 0 && l <= 0))) continue;
                c.push_back(combination(b, h, k, l));
                w.push_back(std::floor(2000.0f / float(h * h + k * k + l * l)));
            }
}

struct merge_case : ::testing::Test {
    // A reciprocal lattice, and a basis of its sublattice of index 2 that lacks b1 (and b2):
    // (b1 + b2, b2 - b1, b3), as a basis missing a centring vector would.
    const cell_basis lattice = dual(toolkit::standard_basis({44.0f, 51.0f, 57.0f, 82.0f, 79.0f, 71.0f})).basis;
    cell_basis sublattice() const
    {
        const vec3 b1 = vector_of(lattice, 0), b2 = vector_of(lattice, 1), b3 = vector_of(lattice, 2);
        return basis_of(add(b1, b2), sub(b2, b1), b3);
    }
    // The merge of the lattice's clusters from the sublattice, its report in `name`.
    subtree_merge merged_from_sublattice(const char* name) const
    {
        std::vector<vec3> c;
        std::vector<float> w;
        clusters_of(lattice, c, w);
        report_file report(name);
        cell_basis b = sublattice();
        return merge_subtrees(report.sink, 0.05f, 8, 0.8f, 4e-3f, 0.2f, c, w, b);
    }
};

TEST_F(merge_case, recovers_a_missing_centring_vector)
{
    std::vector<vec3> c;
    std::vector<float> w;
    clusters_of(lattice, c, w);
    const cell_basis start = sublattice();
    ASSERT_NEAR(std::fabs(in_lattice(start, lattice).det), 2.0, 1e-6);

    report_file report("mergtree");
    cell_basis b = start;
    const subtree_merge outcome = merge_subtrees(report.sink, 0.05f, 8, 0.8f, 4e-3f, 0.2f, c, w, b);
    EXPECT_TRUE(outcome.augmented);
    EXPECT_EQ(outcome.unmerged, 0);
    // The missing vector is the offset of the second subtree: (b1 + b2) / 2 of the sublattice,
    // which is b1 (or b2) of the lattice up to the sublattice.
    EXPECT_GT(outcome.shortest_offset, 0.9f * std::min(norm(vector_of(lattice, 0)), norm(vector_of(lattice, 1))));
    EXPECT_LT(outcome.shortest_offset, 1.1f * std::max(norm(vector_of(lattice, 0)), norm(vector_of(lattice, 1))));
    const coefficients k = in_lattice(b, lattice);
    EXPECT_LT(k.worst_fraction, 1e-3);
    EXPECT_NEAR(std::fabs(k.det), 1.0, 1e-6);
    EXPECT_GT(determinant(b), 0);

    const std::string text = report.text();
    EXPECT_NE(text.find(" ***** RESULTS FROM LOCAL INDEXING OF    " + std::to_string(c.size()) +
                        " DIFFERENCE VECTOR CLUSTERS *****"),
              std::string::npos);
    EXPECT_NE(text.find(" NUMBER OF CLUSTER SUBTREES      2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n *   1"), std::string::npos) << text;
    EXPECT_NE(text.find("\n *   2"), std::string::npos) << text;
    EXPECT_EQ(text.find("WARNING"), std::string::npos);
}

TEST_F(merge_case, keeps_the_basis_when_the_offset_is_shorter_than_the_separation)
{
    std::vector<vec3> c;
    std::vector<float> w;
    clusters_of(lattice, c, w);
    report_file report("mergtree_sep");
    cell_basis b = sublattice();
    const subtree_merge outcome = merge_subtrees(report.sink, 0.05f, 8, 0.8f, 0.05f, 0.2f, c, w, b);
    EXPECT_TRUE(b == sublattice());
    EXPECT_EQ(outcome.unmerged, 2);
    EXPECT_FALSE(outcome.augmented);
    EXPECT_GT(outcome.shortest_offset, 0);
    EXPECT_LT(outcome.shortest_offset, 0.05f);
    const std::string text = report.text();
    EXPECT_NE(text.find("\n     2"), std::string::npos) << text;  // listed, not marked
    EXPECT_NE(text.find(" !!! WARNING !!! subtree # 2 not merged. Input parameter SEPMIN= too large ?"),
              std::string::npos)
        << text;
}

TEST_F(merge_case, keeps_a_basis_that_indexes_every_cluster)
{
    std::vector<vec3> c;
    std::vector<float> w;
    clusters_of(lattice, c, w);
    report_file report("mergtree_whole");
    cell_basis b = lattice;
    const subtree_merge outcome = merge_subtrees(report.sink, 0.05f, 8, 0.8f, 4e-3f, 0.2f, c, w, b);
    EXPECT_TRUE(b == lattice);
    EXPECT_FALSE(outcome.augmented);
    EXPECT_EQ(outcome.unmerged, 0);
    EXPECT_EQ(outcome.shortest_offset, 0);
    EXPECT_NE(report.text().find(" NUMBER OF CLUSTER SUBTREES      1\n"), std::string::npos);
}

TEST_F(merge_case, trusts_an_augmented_basis_that_joins_the_subtrees)
{
    const subtree_merge outcome = merged_from_sublattice("mergtree_joined");
    EXPECT_TRUE(outcome.augmented);
    EXPECT_TRUE(outcome.complete);
    EXPECT_FALSE(basis_in_doubt(outcome));
}

// Clusters of the lattice and as many shifted by an offset of no lattice, as spots mapped with a
// wrong geometry give: whatever basis the offsets make leaves clusters apart.
TEST_F(merge_case, doubts_an_augmented_basis_that_leaves_clusters_apart)
{
    std::vector<vec3> c;
    std::vector<float> w;
    clusters_of(lattice, c, w);
    const vec3 shift = add(add(scaled(vector_of(lattice, 0), 0.37f), scaled(vector_of(lattice, 1), 0.21f)),
                           scaled(vector_of(lattice, 2), 0.13f));
    const std::size_t n = c.size();
    for (std::size_t k = 0; k < n; ++k) {
        c.push_back(add(c[k], shift));
        w.push_back(w[k]);
    }
    report_file report("mergtree_apart");
    cell_basis b = lattice;
    const subtree_merge outcome = merge_subtrees(report.sink, 0.05f, 8, 0.8f, 4e-3f, 0.2f, c, w, b);
    EXPECT_TRUE(outcome.augmented) << report.text();
    EXPECT_FALSE(outcome.complete);
    EXPECT_TRUE(basis_in_doubt(outcome));
}

TEST(weighted_list_basis, is_a_right_handed_basis_of_the_lattice_of_the_list)
{
    const cell_basis lattice = dual(toolkit::standard_basis({38.0f, 45.0f, 61.0f, 90.0f, 104.0f, 90.0f})).basis;
    // A left-handed, non-reduced way of listing lattice vectors, with weights.
    std::vector<vec3> v = {combination(lattice, 1, 1, 0), combination(lattice, 0, 0, -1), combination(lattice, 1, 0, 0),
                           combination(lattice, 2, 1, 1), combination(lattice, 0, 1, 0)};
    const std::vector<float> w = {50, 40, 30, 20, 10};
    const cluster_basis r = best_reduced_basis(3, 8, 0.2f, 4e-3f, v, w);
    ASSERT_EQ(r.irank, 3);
    EXPECT_GT(determinant(r.basis), 0);
    const coefficients k = in_lattice(r.basis, lattice);
    EXPECT_LT(k.worst_fraction, 1e-3);
    EXPECT_NEAR(std::fabs(k.det), 1.0, 1e-6);

    EXPECT_EQ(best_reduced_basis(3, 8, 0.2f, 0.0f, v, w).irank, 0);
    EXPECT_EQ(best_reduced_basis(3, 8, 0.2f, 4e-3f, std::span<const vec3>(v.data(), 1), w).irank, 0);
    // Three vectors in one plane make no triple.
    const std::vector<vec3> flat = {combination(lattice, 1, 0, 0), combination(lattice, 0, 1, 0),
                                    combination(lattice, 1, 1, 0)};
    const cluster_basis none = best_reduced_basis(3, 8, 0.2f, 4e-3f, flat, w);
    EXPECT_EQ(none.irank, 0);
    EXPECT_TRUE(none.basis == cell_basis{});
}

}  // namespace
}  // namespace qem::indexing
