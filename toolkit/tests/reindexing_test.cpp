// Reindexing matrices against independent computations: the determinant as a sum over
// permutations, inverse and product as indices carried through one matrix after the other,
// and the reindexed cell against the metric tensor M G M^T.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "toolkit/reindexing.hpp"

using namespace qem::toolkit;

namespace {

std::string text_of(const reindex_matrix& m)
{
    std::string t;
    for (std::int32_t v : m) t += " " + std::to_string(v);
    return t;
}

reindex_matrix random_matrix(std::mt19937& g, std::int32_t bound)
{
    std::uniform_int_distribution<std::int32_t> entry(-bound, bound);
    reindex_matrix m{};
    for (std::int32_t& v : m) v = entry(g);
    return m;
}

// The determinant as the signed sum over the six permutations, in 128 bits.
__int128 leibniz_determinant(const reindex_matrix& m)
{
    static const int permutations[6][4] = {{0, 1, 2, 1},  {1, 2, 0, 1},  {2, 0, 1, 1},
                                           {0, 2, 1, -1}, {2, 1, 0, -1}, {1, 0, 2, -1}};
    __int128 d = 0;
    for (const auto& p : permutations) {
        __int128 t = p[3];
        for (int row = 0; row < 3; ++row) t *= m[static_cast<std::size_t>(4 * row + p[row])];
        d += t;
    }
    return d;
}

TEST(Reindexing, DeterminantIsExactAndHeldToTheSixtyFourBitRange)
{
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max(),
                           bottom = std::numeric_limits<std::int64_t>::min();
    std::mt19937 g(97);
    // Entries within the bounds the input files allow, and entries of any 32-bit size.
    for (std::int32_t bound : {1, 1000, std::numeric_limits<std::int32_t>::max()}) {
        for (int trial = 0; trial < 2000; ++trial) {
            const reindex_matrix m = random_matrix(g, bound);
            const __int128 d = leibniz_determinant(m);
            const std::int64_t expected = d > top ? top : d < bottom ? bottom : static_cast<std::int64_t>(d);
            ASSERT_EQ(reindex_determinant(m), expected) << text_of(m);
        }
    }
    // The translation column takes no part; a doubled axis and a change of hand.
    struct determinant_case {
        reindex_matrix m;
        std::int64_t determinant;
    };
    const determinant_case cases[] = {
        {identity_reindex, 1},
        {{1, 0, 0, 7, 0, 1, 0, -3, 0, 0, 1, 2}, 1},
        {{2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 2},
        {{0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}, -1},
        {{1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}, 0},
        {{1000, -1000, 1000, 0, 1000, 1000, -1000, 0, -1000, 1000, 1000, 0}, 4000000000},
    };
    for (const determinant_case& c : cases) EXPECT_EQ(reindex_determinant(c.m), c.determinant) << text_of(c.m);
}

// A unimodular matrix with translations: a product of elementary row operations and swaps.
reindex_matrix random_unimodular(std::mt19937& g)
{
    reindex_matrix m = identity_reindex;
    std::uniform_int_distribution<int> row(0, 2), factor(-2, 2), shift(-3, 3);
    for (int step = 0; step < 6; ++step) {
        const int i = row(g), j = (i + 1 + row(g) % 2) % 3, f = factor(g);
        reindex_matrix e = identity_reindex;
        if (step % 3 == 2) {
            e[static_cast<std::size_t>(4 * i + i)] = 0;
            e[static_cast<std::size_t>(4 * j + j)] = 0;
            e[static_cast<std::size_t>(4 * i + j)] = 1;
            e[static_cast<std::size_t>(4 * j + i)] = 1;
        } else {
            e[static_cast<std::size_t>(4 * i + j)] = f;
        }
        m = compose_reindexing(e, m);
    }
    for (int i = 0; i < 3; ++i) m[static_cast<std::size_t>(4 * i + 3)] = shift(g);
    return m;
}

// Indices carried through one matrix and then the other, against the product and the inverse.
TEST(Reindexing, ProductAndInverseCarryIndicesAsTheMatricesInTurn)
{
    std::mt19937 g(11);
    std::uniform_int_distribution<std::int64_t> index(-60, 60);
    for (int trial = 0; trial < 300; ++trial) {
        const reindex_matrix a = random_matrix(g, 5), m = random_unimodular(g);
        ASSERT_EQ(std::llabs(reindex_determinant(m)), 1) << text_of(m);
        EXPECT_EQ(has_index_offset(m), m[3] != 0 || m[7] != 0 || m[11] != 0);
        const reindex_matrix inverse = inverse_reindexing(m);
        EXPECT_EQ(compose_reindexing(inverse, m), identity_reindex) << text_of(m);
        EXPECT_EQ(compose_reindexing(m, inverse), identity_reindex) << text_of(m);
        const reindex_matrix am = compose_reindexing(a, m);
        for (int k = 0; k < 5; ++k) {
            const std::array<std::int64_t, 3> h{index(g), index(g), index(g)};
            const std::array<std::int64_t, 3> mh = reindexed(m, h);
            // M h + t written out row by row.
            for (std::size_t i = 0; i < 3; ++i)
                ASSERT_EQ(mh[i], m[4 * i] * h[0] + m[4 * i + 1] * h[1] + m[4 * i + 2] * h[2] + m[4 * i + 3]);
            EXPECT_EQ(reindexed(inverse, mh), h) << text_of(m);
            EXPECT_EQ(reindexed(am, h), reindexed(a, mh)) << text_of(a) << " after" << text_of(m);
        }
    }
}

// The cell constants of the metric tensor M G M^T of the cell's own metric G.
cell_constants cell_of_metric(const cell_constants& cell, const reindex_matrix& m)
{
    constexpr double rad = 3.14159265358979323846 / 180.0;
    const double a[3] = {cell[0], cell[1], cell[2]};
    const double cosines[3] = {std::cos(cell[3] * rad), std::cos(cell[4] * rad), std::cos(cell[5] * rad)};
    double gm[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) gm[i][j] = i == j ? a[i] * a[i] : a[i] * a[j] * cosines[3 - i - j];
    double n[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            n[i][j] = 0;
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < 3; ++l)
                    n[i][j] += double(m[static_cast<std::size_t>(4 * i + k)]) * m[static_cast<std::size_t>(4 * j + l)] *
                               gm[k][l];
        }
    cell_constants c{};
    for (int i = 0; i < 3; ++i) c[static_cast<std::size_t>(i)] = static_cast<float>(std::sqrt(n[i][i]));
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        c[static_cast<std::size_t>(3 + i)] =
            static_cast<float>(std::acos(n[j][k] / std::sqrt(n[j][j] * n[k][k])) / rad);
    }
    return c;
}

TEST(Reindexing, ReindexedCellHasTheTransformedMetric)
{
    const cell_constants cells[] = {
        {45, 58, 78, 90, 90, 90}, {40, 50, 60, 90, 120, 90}, {60, 60, 80, 90, 90, 120}, {40, 50, 60, 80, 85, 95}};
    std::mt19937 g(5);
    int compared = 0;
    for (const cell_constants& cell : cells)
        for (int trial = 0; trial < 160; ++trial) {
            reindex_matrix m = random_unimodular(g);
            // Small entries only: a long new axis needs a wider margin than float carries.
            if (std::any_of(m.begin(), m.end(), [](std::int32_t v) { return std::abs(v) > 2; })) continue;
            if (trial % 4 == 0)  // a doubled axis
                for (std::size_t j = 0; j < 3; ++j) m[j] *= 2;
            const cell_constants r = reindexed_cell(cell, m), expected = cell_of_metric(cell, m);
            ++compared;
            for (std::size_t i = 0; i < 6; ++i)
                EXPECT_NEAR(r[i], expected[i], 2e-3 * expected[i]) << text_of(m) << " " << i;
        }
    EXPECT_GE(compared, 40);
    // Nothing to reindex: a cell without positive axes, and axes without volume.
    const cell_constants unknown{-1, -1, -1, -1, -1, -1};
    EXPECT_EQ(reindexed_cell(unknown, {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}), unknown);
    EXPECT_EQ(reindexed_cell(cells[0], {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}), cells[0]);
}

}  // namespace
