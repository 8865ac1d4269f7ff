// The difference-vector histogram, its peak search and the clusters: the histogram against a
// plain sequential build with the toolkit's hash table, on one and on eight threads; the
// entry rules at their limits; the peak search on small hand-made tables; and the clusters of
// a lattice.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "indexing/basis_math.hpp"
#include "indexing/difference_vectors.hpp"
#include "indexing/indexing_sorts.hpp"
#include "toolkit/hashing.hpp"
#include "toolkit/tests/fp_traps.hpp"
#include "toolkit/threads.hpp"

namespace qem::indexing {
namespace {

// Runs the body with the given number of threads and restores one thread afterwards.
template <class F>
void with_threads(int n, F body)
{
    threads::thread_count_scope scope(n);
    body();
}

// The histogram as the definition reads: every ordered pair in turn, each cell looked up in
// the toolkit's open-address table, a new cell taking the free entry its probe ends at.
histogram_table reference_histogram(const std::vector<vec3>& x, float step, float sep)
{
    histogram_table t = make_histogram_table();
    for (std::size_t i = 0; i < x.size(); ++i)
        for (std::size_t j = 0; j < x.size(); ++j) {
            if (i == j) continue;
            float d[3];
            bool inside = true;
            for (int c = 0; c < 3; ++c) {
                d[c] = (x[i][c] - x[j][c]) / step;
                inside = inside && std::fabs(d[c]) <= 511.0f;
            }
            if (!inside || std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) <= sep) continue;
            const std::int32_t key = cell_key(std::int32_t(std::lround(d[0])), std::int32_t(std::lround(d[1])),
                                              std::int32_t(std::lround(d[2])));
            const std::int32_t s = toolkit::hash(t.keys, t.slots, key) - 1;
            EXPECT_GE(s, 0);
            const std::int32_t v = t.slots[std::size_t(s)];
            if (v > 0) {
                std::int16_t& c = t.counts[std::size_t(v - 1)];
                if (c < 32767) ++c;
            } else if (t.cells < histogram_cell_limit) {
                t.keys[std::size_t(-v - 1)] = key;
                t.counts[std::size_t(-v - 1)] = 1;
                t.slots[std::size_t(s)] = -v;
                ++t.cells;
            }
        }
    return t;
}

void expect_same_table(const histogram_table& a, const histogram_table& b)
{
    EXPECT_EQ(a.cells, b.cells);
    EXPECT_TRUE(a.keys == b.keys);
    EXPECT_TRUE(a.counts == b.counts);
    EXPECT_TRUE(a.slots == b.slots);
}

std::vector<vec3> random_vectors(std::size_t n, float half, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-half, half);
    std::vector<vec3> x(n);
    for (vec3& v : x) v = {u(rng), u(rng), u(rng)};
    return x;
}

// Lattice points of a cell with noise, plus random vectors.
std::vector<vec3> lattice_vectors(std::size_t count, std::size_t random_count, std::uint32_t seed)
{
    const cell_basis b = toolkit::standard_basis(toolkit::invert_cell({52, 61, 73, 86, 98, 103}).cell);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, 1.5e-4f);
    std::uniform_int_distribution<int> pick(-6, 6);
    std::uniform_real_distribution<float> u(-0.12f, 0.12f);
    std::vector<vec3> x;
    while (x.size() < count) {
        const int h = pick(rng), k = pick(rng), l = pick(rng);
        vec3 p;
        for (int q = 0; q < 3; ++q) p[q] = h * b[q] + k * b[3 + q] + l * b[6 + q] + noise(rng);
        x.push_back(p);
    }
    while (x.size() < count + random_count) x.push_back({u(rng), u(rng), u(rng)});
    return x;
}

TEST(histogram, equals_the_sequential_definition_on_any_number_of_threads)
{
    // A clustered set (cells repeat) and a spread one that fills the table to its limit of
    // 1,000,000 cells, after which new cells are dropped.
    struct fixture {
        std::vector<vec3> x;
        float step, sep;
    };
    const fixture cases[] = {{lattice_vectors(500, 100, 3), 4e-4f, 9.0f}, {random_vectors(1100, 0.1f, 4), 4e-4f, 3.0f}};
    for (const fixture& f : cases) {
        const histogram_table ref = reference_histogram(f.x, f.step, f.sep);
        if (&f == &cases[1]) {
            EXPECT_EQ(ref.cells, histogram_cell_limit);
        }
        for (int n : {1, 8}) {
            with_threads(n, [&] {
                histogram_table t = make_histogram_table();
                fill_histogram(t, f.x, f.step, f.sep);
                expect_same_table(t, ref);
            });
        }
    }
}

TEST(histogram, entry_rules_at_their_limits)
{
    auto count_of = [](const histogram_table& t, std::int32_t i, std::int32_t j, std::int32_t k) -> int {
        const std::int32_t s = toolkit::hash(t.keys, t.slots, cell_key(i, j, k)) - 1;
        const std::int32_t v = t.slots[std::size_t(s)];
        return v > 0 ? t.counts[std::size_t(v - 1)] : 0;
    };
    // A difference exactly as long as the separation is not entered, a longer one is; both
    // signs of a difference are entered.
    {
        const std::vector<vec3> x = {{0, 0, 0}, {3, 4, 0}};
        histogram_table t = make_histogram_table();
        fill_histogram(t, x, 1.0f, 5.0f);
        EXPECT_EQ(t.cells, 0);
        t = make_histogram_table();
        fill_histogram(t, x, 1.0f, 4.999f);
        EXPECT_EQ(t.cells, 2);
        EXPECT_EQ(count_of(t, 3, 4, 0), 1);
        EXPECT_EQ(count_of(t, -3, -4, 0), 1);
    }
    // A component of 511 steps is entered, one of 512 is not.
    {
        const std::vector<vec3> x = {{0, 0, 0}, {511, 0, 0}, {0, 512, 0}};
        histogram_table t = make_histogram_table();
        fill_histogram(t, x, 1.0f, 0.0f);
        EXPECT_EQ(count_of(t, 511, 0, 0), 1);
        EXPECT_EQ(count_of(t, 0, 511, 0) + count_of(t, 0, -511, 0), 0);
        EXPECT_EQ(count_of(t, -511, 512, 0), 0);
        EXPECT_EQ(t.cells, 2);
    }
    // A pair far beyond the grid is passed over without an overflow of its squared length
    // (the step counts trap overflows, as the programs run; on this thread only).
    {
        const std::vector<vec3> x = {{0, 0, 0}, {1e30f, 0, 0}, {3, 0, 0}};
        histogram_table t = make_histogram_table();
        with_threads(1, [&] {
            const toolkit::testing::fp_traps traps;
            fill_histogram(t, x, 1.0f, 0.5f);
        });
        EXPECT_EQ(t.cells, 2);
        EXPECT_EQ(count_of(t, 3, 0, 0), 1);
    }
    // Halves round away from zero, the float just below a half toward it.
    {
        const std::vector<vec3> x = {{0, 0, 0}, {2.5f, -1.5f, 0.49999997f}};
        histogram_table t = make_histogram_table();
        fill_histogram(t, x, 1.0f, 0.0f);
        EXPECT_EQ(t.cells, 2);
        EXPECT_EQ(count_of(t, -3, 2, 0), 1);
        EXPECT_EQ(count_of(t, 3, -2, 0), 1);
    }
    // 200 spots at each of two places: 40,000 pairs per sign, counted up to 32767 only.
    {
        std::vector<vec3> x(400, vec3{0, 0, 0});
        for (std::size_t i = 200; i < 400; ++i) x[i] = {10, 0, 0};
        histogram_table t = make_histogram_table();
        fill_histogram(t, x, 1.0f, 0.5f);
        EXPECT_EQ(t.cells, 2);
        EXPECT_EQ(count_of(t, 10, 0, 0), 32767);
        EXPECT_EQ(count_of(t, -10, 0, 0), 32767);
    }
}

// A table holding the given cells, sorted by count and rebuilt as the cluster search does.
struct cell {
    std::int32_t i, j, k, count;
};
histogram_table sorted_table(const std::vector<cell>& cells)
{
    histogram_table t = make_histogram_table();
    for (const cell& c : cells) {
        const std::int32_t key = cell_key(c.i, c.j, c.k);
        const std::int32_t s = toolkit::hash(t.keys, t.slots, key) - 1;
        const std::int32_t e = -t.slots[std::size_t(s)] - 1;
        t.keys[std::size_t(e)] = key;
        t.counts[std::size_t(e)] = std::int16_t(c.count);
        t.slots[std::size_t(s)] = e + 1;
        ++t.cells;
    }
    sort_descending_short_keys(t.counts, t.keys);
    EXPECT_GE(toolkit::rehash(t.keys, t.slots), 0);
    return t;
}

TEST(peak_search, peaks_are_the_local_maxima_at_their_weighted_centre)
{
    std::vector<histogram_peak> peaks;
    // A peak of two cells: the centre lies a third of the way to the weaker one; a lone cell
    // three steps away is a peak of its own, a weaker neighbour of the first is absorbed.
    {
        histogram_table t = sorted_table({{0, 0, 0, 4}, {1, 0, 0, 2}, {-4, 0, 0, 3}, {0, 1, 1, 1}});
        ASSERT_EQ(find_histogram_peaks(t, 1, 10, peaks), 0);
        ASSERT_EQ(peaks.size(), 2u);
        EXPECT_FLOAT_EQ(peaks[0].weight, 7);
        EXPECT_FLOAT_EQ(peaks[0].position[0], 512 + 2.0f / 7);
        EXPECT_FLOAT_EQ(peaks[0].position[1], 512 + 1.0f / 7);
        EXPECT_FLOAT_EQ(peaks[1].weight, 3);
        EXPECT_FLOAT_EQ(peaks[1].position[0], 508);
    }
    // Two neighbours of equal count are both peaks.
    {
        histogram_table t = sorted_table({{5, 5, 5, 6}, {6, 5, 5, 6}});
        ASSERT_EQ(find_histogram_peaks(t, 1, 10, peaks), 0);
        EXPECT_EQ(peaks.size(), 2u);
    }
    // A cell whose box leaves the grid is never a peak; one step further in it is.
    {
        histogram_table t = sorted_table({{511, 0, 0, 9}, {-509, 0, 0, 2}});
        ASSERT_EQ(find_histogram_peaks(t, 2, 10, peaks), 0);
        ASSERT_EQ(peaks.size(), 1u);
        EXPECT_FLOAT_EQ(peaks[0].position[0], 3);
    }
    // The search stops at the maximum number of peaks, strongest first.
    {
        histogram_table t = sorted_table({{0, 0, 0, 9}, {10, 0, 0, 8}, {20, 0, 0, 7}});
        ASSERT_EQ(find_histogram_peaks(t, 1, 2, peaks), 0);
        ASSERT_EQ(peaks.size(), 2u);
        EXPECT_FLOAT_EQ(peaks[1].weight, 8);
    }
}

TEST(clusters, degenerate_inputs)
{
    struct row {
        std::vector<vec3> x;
        float radius;
        std::int32_t max_clusters;
        std::int32_t count;
        bool step_zero;
    };
    const std::vector<vec3> two = {{0, 0, 0}, {0.01f, 0, 0}};
    const row rows[] = {
        {{{0, 0, 0}}, 1e-3f, 10, 0, true},                 // one spot
        {two, 1e-3f, 0, 0, true},                          // no room for a cluster
        {two, -1e-3f, 10, 0, true},                        // negative radius
        {{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, 1e-3f, 10, 0, true},  // all spots alike
        {two, 1.0f, 10, -1, false},                        // 2r >= 1023 steps
    };
    for (const row& r : rows) {
        const difference_vector_clusters c = cluster_difference_vectors(r.x, -1, 1e-4f, r.radius, r.max_clusters);
        EXPECT_EQ(c.count, r.count);
        EXPECT_EQ(c.automatic_step == 0, r.step_zero);
        EXPECT_TRUE(c.vectors.empty());
    }
}

TEST(clusters, of_a_lattice_are_its_vectors_the_same_on_any_number_of_threads)
{
    const std::vector<vec3> x = lattice_vectors(1200, 300, 11);
    const cell_basis b = toolkit::standard_basis(toolkit::invert_cell({52, 61, 73, 86, 98, 103}).cell);
    const cell_basis axes = dual(b).basis;
    difference_vector_clusters one, eight;
    with_threads(1, [&] { one = cluster_difference_vectors(x, -1, 3.9e-3f, 1.9e-3f, 400); });
    with_threads(8, [&] { eight = cluster_difference_vectors(x, -1, 3.9e-3f, 1.9e-3f, 400); });
    ASSERT_GE(one.count, 20);
    EXPECT_EQ(one.count, eight.count);
    EXPECT_TRUE(one.vectors == eight.vectors);
    EXPECT_TRUE(one.frequencies == eight.frequencies);
    EXPECT_FLOAT_EQ(one.automatic_step, eight.automatic_step);

    const float box = float(nint_double(1.9e-3f / one.automatic_step)) * one.automatic_step;
    for (std::size_t k = 0; k < one.vectors.size(); ++k) {
        if (k > 0) {
            EXPECT_LE(one.frequencies[k], one.frequencies[k - 1]);
        }
        // The strong clusters lie on lattice vectors; no two clusters are opposite.
        if (one.frequencies[k] >= 20) {
            const std::array<float, 3> t = fractional(axes, one.vectors[k]);
            for (float v : t) EXPECT_NEAR(v, std::round(v), 0.05) << k;
        }
        for (std::size_t q = 0; q < k; ++q)
            EXPECT_GT(norm(add(one.vectors[k], one.vectors[q])), 2 * box) << k << " " << q;
    }
}

}  // namespace
}  // namespace qem::indexing
