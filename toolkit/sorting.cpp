// The quicksort family and the partitioning selection.
#include "toolkit/sorting.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "toolkit/error.hpp"
#include "toolkit/partition_sort.hpp"

namespace qem::toolkit {

namespace {

// Sorts spans in place and selects values by rank. The sorts give partition_sort a key reader, a
// strict comparison and a swap that moves companion records along with their keys; the index sorts
// exchange only index entries and leave the data where it is. The medians and quantiles use
// select_kth, which narrows a range around rank k until v[k - 1] holds what a full sort would put
// there. They therefore reorder the caller's values without sorting them fully.
template <class T>
void select_kth(std::span<T> v, std::int64_t k)
{
    const std::int64_t n = static_cast<std::int64_t>(v.size());
    if (k < 1 || k > n) return;
    const std::int64_t kk = k - 1;
    std::int64_t lo = 0, hi = n - 1;
    while (lo < hi) {
        // A copy, because the swaps below can move the element at kk while it still serves as the
        // dividing value.
        const T x = v[kk];
        std::int64_t i = lo, j = hi;
        do {
            while (i < hi && v[i] < x) ++i;
            while (j > lo && x < v[j]) --j;
            // Both scans also stop at values equal to x, so runs of duplicates are exchanged and
            // the two ends still meet near the middle.
            if (i <= j) {
                std::swap(v[i], v[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        // Keeps the side that contains kk; if kk lies between j and i, both lines apply and the
        // loop ends. For {5, 1, 4, 2, 3} and k = 3, the pass around 4 leaves {3, 1, 2, 4, 5} with
        // j = 2, i = 3, so hi = 2; the pass around 2 raises lo to 2, and v[2] = 3 is the result.
        if (j < kk) lo = i;
        if (kk < i) hi = j;
    }
}

// The second span may be longer than the first; its surplus records are not moved.
template <class A, class B>
void check_companions(const A& first, const B& second, const char* what)
{
    QEM_CHECK(second.size() >= first.size(), what);
}

}  // namespace

void sort_descending_with_triples(std::span<float> keys, std::span<std::array<float, 3>> companions)
{
    check_companions(keys, companions, "ASSERTION #1 IN QSORT2");
    partition_sort(
        static_cast<std::int64_t>(keys.size()), [&](std::int64_t i) { return keys[i]; },
        [](float a, float b) { return a > b; },
        [&](std::int64_t i, std::int64_t j) {
            std::swap(keys[i], keys[j]);
            std::swap(companions[i], companions[j]);
        });
}

void sort_ascending_with_triples(std::span<std::array<std::int32_t, 3>> companions, std::span<float> keys)
{
    check_companions(keys, companions, "ASSERTION #1 IN QSORT5");
    partition_sort(
        static_cast<std::int64_t>(keys.size()), [&](std::int64_t i) { return keys[i]; },
        [](float a, float b) { return a < b; },
        [&](std::int64_t i, std::int64_t j) {
            std::swap(keys[i], keys[j]);
            std::swap(companions[i], companions[j]);
        });
}

// The factor s applies only to the comparison, not to the stored keys: s = 1 sorts ascending, s =
// -1 descending.
void sort_by_signed_key(float s, std::span<float> keys)
{
    partition_sort(
        static_cast<std::int64_t>(keys.size()), [&](std::int64_t i) { return s * keys[i]; },
        [](float a, float b) { return a < b; },
        [&](std::int64_t i, std::int64_t j) { std::swap(keys[i], keys[j]); });
}

void index_sort_by_signed_key(float s, std::span<const float> keys, std::span<std::int32_t> index)
{
    const std::int64_t n = static_cast<std::int64_t>(index.size());
    // Lists that are too short or too long return as they are, before their entries are checked.
    if (n < 2 || n > max_sort_count) return;
    // Every entry is checked beforehand, since the key reader below uses it as a subscript without
    // a test.
    for (std::int32_t v : index)
        QEM_CHECK(v >= 0 && static_cast<std::size_t>(v) < keys.size(), "ASSERTION #1 IN QSORT9");
    struct key {
        float value;
        std::int32_t index;
    };
    // Equal values are ordered by index, so the result does not depend on the initial order. With
    // s = -1, keys {2, 5, 2} and index {0, 1, 2} the result is {1, 0, 2}.
    partition_sort(
        n, [&](std::int64_t i) { return key{s * keys[index[i]], index[i]}; },
        [](const key& a, const key& b) { return a.value < b.value || (a.value == b.value && a.index < b.index); },
        [&](std::int64_t i, std::int64_t j) { std::swap(index[i], index[j]); });
}

void sort_with_six_reals(std::span<std::int32_t> keys, std::span<std::array<float, 6>> records)
{
    check_companions(keys, records, "ASSERTION #1 IN QSORT3");
    partition_sort(
        static_cast<std::int64_t>(keys.size()), [&](std::int64_t i) { return keys[i]; },
        [](std::int32_t a, std::int32_t b) { return a < b; },
        [&](std::int64_t i, std::int64_t j) {
            std::swap(keys[i], keys[j]);
            std::swap(records[i], records[j]);
        });
}

// Only the first three fields are compared; the other three travel with them, and records with
// equal indices come in no promised order.
void sort_by_hkl(std::span<std::array<std::int16_t, 6>> records)
{
    using hkl = std::tuple<std::int16_t, std::int16_t, std::int16_t>;
    partition_sort(
        static_cast<std::int64_t>(records.size()),
        [&](std::int64_t i) { return hkl{records[i][0], records[i][1], records[i][2]}; },
        [](const hkl& a, const hkl& b) { return a < b; },
        [&](std::int64_t i, std::int64_t j) { std::swap(records[i], records[j]); });
}

void sort_by_column(float s, std::int32_t column, std::span<std::array<float, 4>> records,
                    std::span<std::array<std::int16_t, 3>> companions)
{
    // A column outside 1 to 4 leaves both spans untouched.
    if (column < 1 || column > 4) return;
    check_companions(records, companions, "ASSERTION #1 IN QSORTB");
    const int c = column - 1;
    partition_sort(
        static_cast<std::int64_t>(records.size()), [&](std::int64_t i) { return s * records[i][c]; },
        [](float a, float b) { return a < b; },
        [&](std::int64_t i, std::int64_t j) {
            std::swap(records[i], records[j]);
            std::swap(companions[i], companions[j]);
        });
}

// Companions are looked up by record number, not by position in the index, and act as the fifth
// key after the four record fields. Entries equal in all five have no further tie-break.
void index_sort_by_fields(std::span<const std::array<std::int16_t, 4>> records,
                          std::span<const std::int32_t> companions, std::span<std::int32_t> index)
{
    const std::int64_t n = static_cast<std::int64_t>(index.size());
    if (n < 2 || n > max_sort_count) return;
    for (std::int32_t v : index)
        QEM_CHECK(v >= 0 && static_cast<std::size_t>(v) < records.size() &&
                      static_cast<std::size_t>(v) < companions.size(),
                  "ASSERTION #1 IN QSORTI");
    using key = std::tuple<std::int16_t, std::int16_t, std::int16_t, std::int16_t, std::int32_t>;
    partition_sort(
        n,
        [&](std::int64_t i) {
            const auto& r = records[index[i]];
            return key{r[0], r[1], r[2], r[3], companions[index[i]]};
        },
        [](const key& a, const key& b) { return a < b; },
        [&](std::int64_t i, std::int64_t j) { std::swap(index[i], index[j]); });
}

// Selects rank k, counted from 1, rather than working out the middle itself: for five values the
// caller passes 3 and reads values[2] afterwards.
void median(std::span<std::int32_t> values, std::int64_t k) { select_kth(values, k); }

void median_of_reals(std::span<float> values, std::int64_t k) { select_kth(values, k); }

namespace {

template <class T>
double quantile_of(std::span<T> v, double p, quantile_rank rank)
{
    const std::size_t n = v.size();
    if (n == 0) return 0;
    const double last = static_cast<double>(n - 1);
    // of_count takes p of n, the other ranks p of the last position: for p = 0.5 and four values
    // that is 2 against 1.5.
    const double position = rank == quantile_rank::of_count ? p * static_cast<double>(n) : p * last;
    // Holds the rank within the span, so p = 1 with of_count gives n - 1 instead of n. The
    // subtraction needs the empty case to be gone already.
    const auto rank_at = [n](double r) { return std::min(n - 1, static_cast<std::size_t>(std::max(0.0, r))); };
    const std::size_t lower = rank_at(std::floor(position));
    const std::size_t upper = rank == quantile_rank::interpolated ? rank_at(std::ceil(position)) : lower;
    // Selecting the upper rank first puts everything not above it in front, where the lower
    // neighbour is then found without a second selection.
    select_kth(v, static_cast<std::int64_t>(upper) + 1);
    const double high = static_cast<double>(v[upper]);
    if (upper == lower) return high;
    // Every value below the rank chosen is at most it: the largest of them is the one before.
    const double low =
        static_cast<double>(*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(upper)));
    // For {10, 20, 30, 40} and p = 0.25 the position is 0.75, between ranks 0 and 1, and the
    // result is 0.25 * 10 + 0.75 * 20 = 17.5.
    const double f = position - static_cast<double>(lower);
    return (1.0 - f) * low + f * high;
}

}  // namespace

double quantile(std::span<double> values, double p, quantile_rank rank) { return quantile_of(values, p, rank); }

std::int32_t quantile(std::span<std::int32_t> values, double p, quantile_rank rank)
{
    // Interpolation can give a fraction, which the conversion back to an integer would cut off.
    QEM_CHECK(rank != quantile_rank::interpolated, "ASSERTION #1 IN QUANTILE");
    return static_cast<std::int32_t>(quantile_of(values, p, rank));
}

// Overwrites the deviations with their magnitudes and reorders them. The factor 1.4826 scales the
// median magnitude to the standard deviation of a normal distribution: {-1, 2, -3} has median 2
// and gives 2.9652, an empty span gives 0.
double robust_sigma(std::span<double> deviations)
{
    for (double& d : deviations) d = std::fabs(d);
    return 1.4826 * quantile(deviations, 0.5, quantile_rank::of_count);
}

}  // namespace qem::toolkit
