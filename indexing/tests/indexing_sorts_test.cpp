// The quicksorts of the lattice-basis search and its seeded random numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "indexing/indexing_sorts.hpp"
#include "indexing/random.hpp"
#include "toolkit/partition_sort.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/threads.hpp"

namespace qem::indexing {
namespace {

using toolkit::sort_descending_with_triples;

// Each companion is built from its key and its starting position, so after sorting a pair that was
// split shows up. The order among equal keys is left open here; only descending keys and intact
// pairs are required.
TEST(indexing_sorts, real_and_count_keys_descend_with_their_companions)
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> value(-20, 20);  // many ties
    for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
        std::vector<float> weights(n);
        std::vector<std::array<float, 3>> positions(n);
        std::vector<std::int16_t> counts(n);
        std::vector<std::int32_t> keys(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Quarters from -5 to 5 are exact in float, so the equality tests below need no
            // tolerance.
            weights[i] = float(value(rng)) / 4;
            positions[i] = {weights[i], float(i), -weights[i]};
            counts[i] = std::int16_t(value(rng));
            // With n at most 1000 the position stays below 1000 and can be recovered: count -3 at
            // position 7 gives -2993, and -2993 + 3000 = 7.
            keys[i] = 1000 * counts[i] + std::int32_t(i);
        }
        std::vector<float> sorted_weights = weights;
        // Sorting through reverse iterators in ascending order leaves the vector descending.
        std::sort(sorted_weights.rbegin(), sorted_weights.rend());
        sort_descending_with_triples(weights, positions);
        sort_descending_short_keys(counts, keys);
        EXPECT_TRUE(weights == sorted_weights);
        std::vector<bool> seen(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                EXPECT_GE(counts[i - 1], counts[i]);
            }
            EXPECT_EQ(positions[i][0], weights[i]);
            EXPECT_EQ(positions[i][2], -weights[i]);
            // The middle component is the original position. A triple that was lost or duplicated
            // would leave some other position unseen, so the final check proves a permutation.
            seen[std::size_t(positions[i][1])] = true;
            // The key was made from its count and its original position.
            const std::int32_t original = keys[i] - 1000 * counts[i];
            EXPECT_TRUE(original >= 0 && std::size_t(original) < n);
        }
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
    }
}

TEST(indexing_sorts, count_sort_arranges_equal_counts_as_the_toolkit_sort_on_any_number_of_threads)
{
    // Mostly empty cells, as in a histogram table, and counts with many ties: the arrangement of
    // equal counts is that of the serial partition-exchange sort.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> kind(0, 3), count(1, 40);
    for (const std::size_t n : {std::size_t(1000), std::size_t(300007)}) {
        std::vector<std::int16_t> counts(n, 0);
        std::vector<std::int32_t> keys(n, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (kind(rng) == 0) {
                counts[i] = std::int16_t(count(rng));
                // Filled cells, about a quarter of them, get distinct keys and empty cells keep 0.
                // Comparing the keys therefore reveals the order among equal counts, which the
                // counts alone cannot show.
                keys[i] = std::int32_t(i + 1);
            }
        std::vector<std::int16_t> want_counts = counts;
        std::vector<std::int32_t> want_keys = keys;
        // The reference sort reads the counts by index and swaps both arrays together, so each key
        // follows its count.
        toolkit::partition_sort(
            std::int64_t(n), [&](std::int64_t i) { return want_counts[std::size_t(i)]; },
            [](std::int16_t a, std::int16_t b) { return a > b; },
            [&](std::int64_t i, std::int64_t j) {
                std::swap(want_counts[std::size_t(i)], want_counts[std::size_t(j)]);
                std::swap(want_keys[std::size_t(i)], want_keys[std::size_t(j)]);
            });
        for (const int threads : {1, 2, 5}) {
            const threads::thread_count_scope scope(threads);
            // The sort works in place, so each thread count starts from fresh copies of the same
            // unsorted input.
            std::vector<std::int16_t> c = counts;
            std::vector<std::int32_t> k = keys;
            sort_descending_short_keys(c, k);
            EXPECT_TRUE(c == want_counts) << n << " on " << threads;
            EXPECT_TRUE(k == want_keys) << n << " on " << threads;
        }
    }
}

TEST(indexing_sorts, subtree_order_descends_by_population_then_ascends_by_number)
{
    // Population 7 stands at 1 and 4, population 3 at 0, 2 and 6, then 1 at 5 and 0 at 3, which
    // gives 1 4 0 2 6 5 3.
    const std::vector<std::int16_t> population = {3, 7, 3, 0, 7, 1, 3};
    std::vector<std::int16_t> order = {0, 1, 2, 3, 4, 5, 6};
    index_sort_descending(population, order);
    EXPECT_EQ(order, (std::vector<std::int16_t>{1, 4, 0, 2, 6, 5, 3}));

    // The order found does not depend on the order it starts from.
    std::vector<std::int16_t> reversed = {6, 5, 4, 3, 2, 1, 0};
    index_sort_descending(population, reversed);
    EXPECT_EQ(reversed, order);
}

TEST(uniform_random, repeats_from_its_seed_and_stays_in_the_unit_interval)
{
    // Two generators share the default seed and must agree; the third has its own seed and must
    // differ.
    uniform_random a, b, c(12345);
    std::vector<float> u(600000), v(600000), w(600000);
    a.fill(u);
    b.fill(v);
    c.fill(w);
    EXPECT_TRUE(u == v);
    EXPECT_FALSE(u == w);
    // Summing in double keeps rounding over 600000 terms far below the tolerance, which is about
    // five standard errors.
    double sum = 0;
    for (float x : u) {
        ASSERT_GE(x, 0.0f);
        ASSERT_LT(x, 1.0f);
        sum += x;
    }
    // Mean of 600000 uniform numbers: 0.5 with a standard error of 0.00037.
    EXPECT_NEAR(sum / double(u.size()), 0.5, 0.002);
    // Single draws and block fills must run through the same sequence, so a fresh generator's
    // first draw equals the first filled number.
    uniform_random d;
    EXPECT_EQ(d.next(), u[0]);
}

}  // namespace
}  // namespace qem::indexing
