// The quicksort family against std::stable_sort under each tie rule, its exact arrangement of
// equal keys, and the partitioning selection against std::nth_element.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/sorting.hpp"

using namespace qem::toolkit;

namespace {

// Random keys with many ties (few distinct values) or almost none.
std::vector<float> random_keys(std::mt19937& rng, std::size_t n, int distinct)
{
    // Keys are multiples of one half: distinct = 2 gives the five values -1, -0.5, 0, 0.5 and 1.
    // Doubling a key therefore gives an exact integer, which the integer-key check below depends
    // on.
    std::uniform_int_distribution<int> d(-distinct, distinct);
    std::vector<float> v(n);
    for (float& x : v) x = 0.5f * static_cast<float>(d(rng));
    return v;
}

std::vector<std::size_t> sizes() { return {2, 3, 5, 17, 100, 1000, 20000}; }

}  // namespace

// Only the order of the keys is compared with std::stable_sort here. Companions are checked
// through their tags, so equal keys may leave their companions in either order; the exact
// arrangement is pinned in EqualKeysEndInThePartitionOrder.
TEST(Sorting, SortsWithCompanionsAgreeWithStableSort)
{
    std::mt19937 rng(7);
    for (std::size_t n : sizes()) {
        for (int distinct : {2, 1000000}) {
            const std::vector<float> keys0 = random_keys(rng, n, distinct);
            // sort_ascending_with_triples: companions tagged with the original position.
            std::vector<float> keys = keys0;
            std::vector<std::array<std::int32_t, 3>> comp(n);
            // All three fields derive from the position i, so a companion whose fields were split
            // between records shows up as a mismatch with p below.
            for (std::size_t i = 0; i < n; ++i) comp[i] = {int(i), int(i) * 2, -int(i)};
            sort_ascending_with_triples(comp, keys);
            std::vector<float> want = keys0;
            std::stable_sort(want.begin(), want.end());
            EXPECT_EQ(keys, want);
            // With n companions and no position met twice, every original position is present:
            // nothing was lost or copied over.
            std::vector<bool> seen(n, false);
            for (std::size_t i = 0; i < n; ++i) {
                const int p = comp[i][0];
                EXPECT_EQ(keys0[p], keys[i]);  // each companion moved with its key
                EXPECT_EQ(comp[i][1], 2 * p);
                EXPECT_EQ(comp[i][2], -p);
                EXPECT_FALSE(seen[p]);
                seen[p] = true;
            }

            // sort_by_signed_key both ways.
            for (float s : {1.0f, -1.0f}) {
                std::vector<float> k8 = keys0;
                sort_by_signed_key(s, k8);
                std::vector<float> w8 = keys0;
                // A factor of -1 turns the same comparison into descending order: keys 1 and 2
                // compare as -1 and -2, so 2 comes first.
                std::stable_sort(w8.begin(), w8.end(), [s](float a, float b) { return s * a < s * b; });
                EXPECT_EQ(k8, w8) << "s = " << s;
            }

            // sort_with_six_reals: integer keys with six-real records.
            std::vector<std::int32_t> ik(n);
            std::vector<std::array<float, 6>> rec(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Recovers the integer drawn in random_keys exactly. Field 1 of the record keeps
                // the real key, so doubling it after the sort must give back the integer key
                // beside it.
                ik[i] = static_cast<std::int32_t>(keys0[i] * 2);
                rec[i] = {float(i), keys0[i], 0, 0, 0, 1};
            }
            sort_with_six_reals(ik, rec);
            EXPECT_TRUE(std::is_sorted(ik.begin(), ik.end()));
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(static_cast<std::int32_t>(rec[i][1] * 2), ik[i]);
        }
    }
}

TEST(Sorting, IndexSortsOrderTiesByIndexValue)
{
    std::mt19937 rng(11);
    for (std::size_t n : sizes()) {
        const std::vector<float> keys = random_keys(rng, n, 3);
        for (float s : {1.0f, -1.0f}) {
            // Starting from a shuffled permutation, the result is fully determined: by key
            // times s, then by index value.
            std::vector<std::int32_t> index(n);
            std::iota(index.begin(), index.end(), 0);
            std::vector<std::int32_t> want = index;
            // The start is 0, 1, 2, ..., so stability leaves tied entries in rising index order.
            // That holds for s = -1 too: the descending result is not the ascending one reversed.
            std::stable_sort(want.begin(), want.end(),
                             [&](std::int32_t a, std::int32_t b) { return s * keys[a] < s * keys[b]; });
            // The expected order is already built from the unshuffled index; shuffling only the
            // input shows that the starting arrangement has no influence on ties.
            std::shuffle(index.begin(), index.end(), rng);
            index_sort_by_signed_key(s, keys, index);
            EXPECT_EQ(index, want) << "n = " << n << " s = " << s;
        }
    }
    // The worked example: keys (2, 1, 2, 1).
    const std::vector<float> k = {2, 1, 2, 1};
    std::vector<std::int32_t> idx = {0, 1, 2, 3};
    // The 1s sit at positions 1 and 3 and the 2s at 0 and 2, so ascending gives 1 3 0 2. With the
    // sign reversed below, the 2s lead, but each pair still rises: 0 2 1 3.
    index_sort_by_signed_key(1, k, idx);
    EXPECT_EQ(idx, (std::vector<std::int32_t>{1, 3, 0, 2}));
    idx = {0, 1, 2, 3};
    index_sort_by_signed_key(-1, k, idx);
    EXPECT_EQ(idx, (std::vector<std::int32_t>{0, 2, 1, 3}));
    // An index value outside the keys is a caller error, not a silent out-of-bounds read.
    idx = {0, 4};
    // Four keys allow index values 0 to 3, so 4 is the first value past the end.
    EXPECT_THROW(index_sort_by_signed_key(1, k, idx), qem::fatal_error);
}

// Fields drawn from -3 to 3 allow only 343 different (h, k, l), so the sizes from 1000 up must
// contain ties. Each sort is checked for the order of its key fields, and separately for keeping
// records whole.
TEST(Sorting, RecordSortsOrderByTheirKeyFields)
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> d(-3, 3);
    for (std::size_t n : sizes()) {
        // sort_by_hkl by (h, k, l); the other three fields ride along.
        std::vector<std::array<std::int16_t, 6>> r(n);
        for (std::size_t i = 0; i < n; ++i)
            r[i] = {std::int16_t(d(rng)), std::int16_t(d(rng)), std::int16_t(d(rng)), std::int16_t(i % 30000), 0, 0};
        auto want = r;
        auto hkl = [](const std::array<std::int16_t, 6>& a) { return std::tie(a[0], a[1], a[2]); };
        std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) { return hkl(a) < hkl(b); });
        sort_by_hkl(r);
        // Compares the three key fields only, since records with equal (h, k, l) may stand in a
        // different order from the stable sort's.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hkl(r[i]), hkl(want[i]));
        // Compares all six fields. Once both sides are sorted this way the order of ties no longer
        // matters, and equality means the same records the same number of times.
        auto full = [](const auto& a, const auto& b) { return a < b; };
        auto r_sorted = r;
        std::sort(r_sorted.begin(), r_sorted.end(), full);
        std::sort(want.begin(), want.end(), full);
        EXPECT_EQ(r_sorted, want);  // same records, none lost or duplicated

        // sort_by_column on each column, both directions, triples moving with their records.
        for (int column = 1; column <= 4; ++column) {
            // Columns count from 1, hence column - 1 in each access. Column 4 holds the original
            // position and has no ties, while the other three have at most seven values.
            for (float s : {1.0f, -1.0f}) {
                std::vector<std::array<float, 4>> rec(n);
                std::vector<std::array<std::int16_t, 3>> tri(n);
                for (std::size_t i = 0; i < n; ++i) {
                    rec[i] = {float(d(rng)), float(d(rng)), float(d(rng)), float(i)};
                    // The triple carries the record's position and a copy of the field being
                    // sorted on. After the sort, field 3 of the record still tells the position,
                    // so both can be checked against the record they arrived with.
                    tri[i] = {std::int16_t(i % 30000), std::int16_t(rec[i][column - 1]), 0};
                }
                auto w = rec;
                std::stable_sort(w.begin(), w.end(),
                                 [&](const auto& a, const auto& b) { return s * a[column - 1] < s * b[column - 1]; });
                sort_by_column(s, column, rec, tri);
                for (std::size_t i = 0; i < n; ++i) {
                    EXPECT_EQ(rec[i][column - 1], w[i][column - 1]);
                    EXPECT_EQ(tri[i][1], std::int16_t(rec[i][column - 1]));
                    EXPECT_EQ(tri[i][0], std::int16_t(std::size_t(rec[i][3]) % 30000));
                }
            }
        }

        // index_sort_by_fields: the index ordered by the four signed fields, then the companion.
        std::vector<std::array<std::int16_t, 4>> q(n);
        std::vector<std::int32_t> comp(n), index(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The second field reaches -30000 and 30000, which fit in 16 bits although their
            // difference, 60000, does not. A comparison made by a 16-bit subtraction would order
            // them wrongly.
            q[i] = {std::int16_t(d(rng)), std::int16_t(d(rng) * 10000), std::int16_t(d(rng)), std::int16_t(d(rng))};
            comp[i] = d(rng);
        }
        std::iota(index.begin(), index.end(), 0);
        auto key = [&](std::int32_t i) { return std::tuple(q[i][0], q[i][1], q[i][2], q[i][3], comp[i]); };
        std::vector<std::int32_t> wi = index;
        std::stable_sort(wi.begin(), wi.end(), [&](std::int32_t a, std::int32_t b) { return key(a) < key(b); });
        index_sort_by_fields(q, comp, index);
        // Keys are compared rather than index values: five fields of seven values give 16807
        // combinations, so 20000 entries must include full ties, whose order is left open.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(key(index[i]), key(wi[i]));
        // Sorting the index must give back 0 to n - 1, which shows that it is still a permutation.
        std::sort(index.begin(), index.end());
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(index[i], std::int32_t(i));
    }
}

TEST(Sorting, EqualKeysEndInThePartitionOrder)
{
    // Traced by hand through the scheme: pivot in the middle, exchange on equality, larger
    // part stacked. Later files keep this record order, so it must not drift.
    std::vector<float> keys = {2, 1, 2, 1, 2};
    std::vector<std::array<std::int32_t, 3>> comp = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
    sort_ascending_with_triples(comp, keys);
    EXPECT_EQ(keys, (std::vector<float>{1, 1, 2, 2, 2}));
    std::vector<int> order;
    for (const auto& c : comp) order.push_back(c[0]);
    // The pivot is the middle 2. Positions 0 and 4 exchange, then 2 and 3, leaving companions 4 1
    // 3 and 2 0. The right pair exchanges to 0 2; the left part, with pivot 1, exchanges its ends
    // to 3 1 4. A stable sort would give 1 3 0 2 4 instead.
    EXPECT_EQ(order, (std::vector<int>{3, 1, 4, 0, 2}));

    // sort_by_hkl on the triples (1,0,0), (0,2,1), (0,2,-1).
    std::vector<std::array<std::int16_t, 6>> r = {{1, 0, 0, 0, 0, 0}, {0, 2, 1, 1, 0, 0}, {0, 2, -1, 2, 0, 0}};
    // The fourth field holds the original position. The last two triples differ only in l, so -1
    // must come before 1, and the whole order is reversed.
    sort_by_hkl(r);
    EXPECT_EQ(r[0][3], 2);
    EXPECT_EQ(r[1][3], 1);
    EXPECT_EQ(r[2][3], 0);
}

TEST(Sorting, LargeAndAdversarialInputsStayWithinTheStack)
{
    // Every value up to 300000 is exact in a float, so the sorted and reversed inputs have no
    // accidental ties. Bare keys have no companions, so comparison with std::sort settles the
    // result completely.
    const std::size_t n = 300000;
    std::vector<std::vector<float>> inputs(4, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
        inputs[0][i] = float(i);             // sorted
        inputs[1][i] = float(n - i);         // reversed
        inputs[2][i] = 1.0f;                 // all equal
        inputs[3][i] = float((i * 7919) % 13);  // organ pipe of few values
    }
    for (auto& v : inputs) {
        auto want = v;
        std::sort(want.begin(), want.end());
        sort_by_signed_key(1, v);
        EXPECT_EQ(v, want);
    }
}

TEST(Sorting, CountsBelowTwoAndBadColumnsChangeNothing)
{
    std::vector<float> one = {3};
    sort_by_signed_key(1, one);
    EXPECT_EQ(one[0], 3);
    std::vector<float> none;
    sort_by_signed_key(1, none);
    std::vector<std::int32_t> idx = {0};
    index_sort_by_signed_key(1, one, idx);
    EXPECT_EQ(idx[0], 0);
    std::vector<std::array<float, 4>> rec = {{3, 0, 0, 0}, {1, 0, 0, 0}};
    std::vector<std::array<std::int16_t, 3>> tri = {{1, 0, 0}, {2, 0, 0}};
    // Columns 0 and 5 lie just outside the valid 1 to 4. The first fields, 3 and 1, are out of
    // order, so a sort on the first column would have changed them.
    sort_by_column(1, 0, rec, tri);
    sort_by_column(1, 5, rec, tri);
    EXPECT_EQ(rec[0][0], 3);
    EXPECT_EQ(tri[0][0], 1);
    // Companion arrays shorter than the keys are a caller error.
    std::vector<float> keys = {2, 1};
    std::vector<std::array<std::int32_t, 3>> short_comp(1);
    EXPECT_THROW(sort_ascending_with_triples(short_comp, keys), qem::fatal_error);
}

// The rank k counts from 1, so the selected value ends at position k - 1. The whole arrangement is
// checked too: nothing before it is larger and nothing after it is smaller.
TEST(Sorting, SelectionAgreesWithNthElement)
{
    std::mt19937 rng(5);
    for (std::size_t n : {1u, 2u, 5u, 16u, 15u, 101u, 5000u}) {
        for (int distinct : {2, 100000}) {
            std::uniform_int_distribution<int> d(-distinct, distinct);
            std::vector<std::int32_t> v0(n);
            for (auto& x : v0) x = d(rng);
            for (std::int64_t k : {std::int64_t(1), std::int64_t((n + 1) / 2), std::int64_t(n)}) {
                std::vector<std::int32_t> v = v0, w = v0;
                median(v, k);
                std::nth_element(w.begin(), w.begin() + (k - 1), w.end());
                ASSERT_EQ(v[k - 1], w[k - 1]) << "n " << n << " k " << k;
                for (std::int64_t i = 0; i < k; ++i) EXPECT_LE(v[i], v[k - 1]);
                for (std::size_t i = k; i < n; ++i) EXPECT_GE(v[i], v[k - 1]);
                // Both selections only rearrange, so after sorting the two arrays must match in
                // full; this catches a value overwritten during an exchange.
                std::sort(v.begin(), v.end());
                std::sort(w.begin(), w.end());
                EXPECT_EQ(v, w);

                // The integers reach 100000 at most and convert to float exactly, so the real
                // version faces the same ties as the integer one.
                std::vector<float> f(v0.begin(), v0.end()), g(v0.begin(), v0.end());
                median_of_reals(f, k);
                std::nth_element(g.begin(), g.begin() + (k - 1), g.end());
                EXPECT_EQ(f[k - 1], g[k - 1]);
            }
        }
    }
    std::vector<std::int32_t> v = {5, 1, 4, 2, 3};
    median(v, 3);
    EXPECT_EQ(v[2], 3);
    EXPECT_LE(std::max(v[0], v[1]), 3);
    EXPECT_GE(std::min(v[3], v[4]), 3);
    std::vector<std::int32_t> u = {5, 1, 4, 2, 3};
    // Ranks run from 1 to 5 here; 6 and 0 fall outside and must leave the array untouched, not
    // merely hold the same values.
    median(u, 6);
    median(u, 0);
    EXPECT_EQ(u, (std::vector<std::int32_t>{5, 1, 4, 2, 3}));
}

// Each rank rule against the sorted values, with many ties and few, on counts where the
// rules part (even, odd, below four).
TEST(Sorting, QuantileRulesAgainstSortedValues)
{
    std::mt19937 rng(11);
    for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 10u, 64u, 999u}) {
        for (int distinct : {3, 1000000}) {
            std::uniform_int_distribution<int> d(-distinct, distinct);
            std::vector<double> v0(n);
            for (auto& x : v0) x = d(rng) / 7.0;
            std::vector<double> sorted = v0;
            std::sort(sorted.begin(), sorted.end());
            for (double p : {0.0, 0.25, 0.5, 0.75, 1.0}) {
                // At p = 1 the product is n itself, one past the end, so the rank is held to n -
                // 1. For n = 10 and p = 0.25 it is 2.5, cut to position 2.
                const double of_count = sorted[std::min(n - 1, static_cast<std::size_t>(p * double(n)))];
                const std::size_t lo = static_cast<std::size_t>(std::floor(p * double(n - 1)));
                const std::size_t hi = static_cast<std::size_t>(std::ceil(p * double(n - 1)));
                // For n = 10 and p = 0.25 the rank is 2.25, so lo = 2, hi = 3 and f = 0.25: three
                // quarters of the lower value and one quarter of the upper.
                const double f = p * double(n - 1) - double(lo);
                const double interpolated = lo == hi ? sorted[lo] : (1 - f) * sorted[lo] + f * sorted[hi];
                std::vector<double> v = v0;
                EXPECT_EQ(quantile(v, p, quantile_rank::of_count), of_count) << n << " " << p;
                v = v0;
                EXPECT_EQ(quantile(v, p, quantile_rank::of_count_less_one), sorted[lo]) << n << " " << p;
                v = v0;
                // Equality is exact, so the form of the weighted sum matters: lower + f * (upper -
                // lower) is the same on paper but can round differently.
                EXPECT_EQ(quantile(v, p, quantile_rank::interpolated), interpolated) << n << " " << p;
                std::vector<std::int32_t> w(v0.size());
                // The values were integers divided by 7, so multiplying by 7 and rounding recovers
                // them. Ranks are unchanged by this, and the integer result must be the same
                // element scaled.
                for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<std::int32_t>(std::lround(v0[i] * 7.0));
                EXPECT_EQ(quantile(w, p, quantile_rank::of_count), std::lround(of_count * 7.0)) << n << " " << p;
            }
        }
    }
    // The middle pair of an even count: upper, lower and their mean.
    const std::vector<double> pair = {4, 1, 3, 2};
    const struct {
        quantile_rank rank;
        double median;
    } medians[] = {
        {quantile_rank::of_count, 3}, {quantile_rank::of_count_less_one, 2}, {quantile_rank::interpolated, 2.5}};
    // Sorted, the values are 1 2 3 4. The first rule takes position 0.5 * 4 = 2, value 3; the
    // second cuts 0.5 * 3 = 1.5 to position 1, value 2; the third goes halfway between them, 2.5.
    for (const auto& c : medians) {
        std::vector<double> v = pair;
        EXPECT_EQ(quantile(v, 0.5, c.rank), c.median);
    }
    std::vector<double> none;
    EXPECT_EQ(quantile(none, 0.5, quantile_rank::interpolated), 0.0);
}

TEST(Sorting, RobustSigmaOfDeviationsOfEitherSign)
{
    // |-3|, 1, 2, |-1|: the upper middle of 1 1 2 3 is 2.
    std::vector<double> small = {-3, 1, 2, -1};
    // For a normal distribution the median of the absolute deviations is about 0.6745 sigma, and
    // 1.4826 is its reciprocal, so the result reads as a sigma.
    EXPECT_DOUBLE_EQ(robust_sigma(small), 1.4826 * 2);
    // Normal deviations of sigma 2, alone and with a tenth of them wild: 2, and with the wild ones
    // 2 x 1.4826 x 0.765 (0.9 P(|z| < 0.765) = 1/2), where the plain deviation is some 3e5.
    std::mt19937 rng(3);
    std::normal_distribution<double> normal(0.0, 2.0);
    std::vector<double> v(20001);
    for (double& x : v) x = normal(rng);
    // The first estimate works on a copy, which leaves v in its drawn order for the wild values
    // put in below.
    std::vector<double> w = v;
    EXPECT_NEAR(robust_sigma(w), 2.0, 0.06);
    for (std::size_t i = 0; i < v.size(); i += 10) v[i] = i % 20 == 0 ? 1e6 : -1e6;
    // The expected value is about 2.27. The tolerance of 0.08 is smaller than its distance from
    // 2.0, so the shift caused by the wild values has to be seen.
    EXPECT_NEAR(robust_sigma(v), 2.0 * 1.4826 * 0.765, 0.08);
    std::vector<double> none;
    EXPECT_EQ(robust_sigma(none), 0.0);
}
