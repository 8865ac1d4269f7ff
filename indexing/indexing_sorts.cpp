// Quicksorts of the lattice-basis search.
#include "indexing/indexing_sorts.hpp"

#include <utility>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/partition_sort.hpp"

namespace qem::indexing {

using toolkit::max_sort_count;
using toolkit::partition_sort;

namespace {

struct interval {
    std::int64_t lo, hi;
};

// Above this many records an interval is partitioned by itself before its parts are sorted.
constexpr std::int64_t split_above = 65536;

}  // namespace

// The toolkit's partition-exchange sort, its first partitions taken breadth-first and the
// parts sorted on all threads: each interval is partitioned and sorted exactly as the serial
// sort would do it, whichever interval comes first, so the arrangement of equal counts is the
// same for every number of threads.
void sort_descending_short_keys(std::span<std::int16_t> keys, std::span<std::int32_t> companions)
{
    QEM_CHECK(companions.size() >= keys.size(), "ASSERTION #1 IN QSORT4");
    const std::int64_t n = static_cast<std::int64_t>(keys.size());
    if (n < 2 || n > max_sort_count) return;
    const auto swap_at = [&](std::int64_t i, std::int64_t j) {
        std::swap(keys[std::size_t(i)], keys[std::size_t(j)]);
        std::swap(companions[std::size_t(i)], companions[std::size_t(j)]);
    };
    // One partition of [lo, hi] (middle pivot, descending) into the parts still to sort.
    const auto partition = [&](interval v, interval parts[2]) {
        const std::int16_t pivot = keys[std::size_t((v.lo + v.hi) / 2)];
        std::int64_t i = v.lo, j = v.hi;
        do {
            while (i < v.hi && keys[std::size_t(i)] > pivot) ++i;
            while (j > v.lo && pivot > keys[std::size_t(j)]) --j;
            if (i <= j) {
                if (i != j) swap_at(i, j);
                ++i;
                --j;
            }
        } while (i <= j);
        parts[0] = {v.lo, j};
        parts[1] = {i, v.hi};
    };

    std::vector<interval> pending{{0, n - 1}}, whole;
    while (!pending.empty()) {
        std::vector<interval> large;
        for (const interval& v : pending) (v.hi - v.lo >= split_above ? large : whole).push_back(v);
        std::vector<interval> parts(2 * large.size());
        const std::ptrdiff_t count = std::ptrdiff_t(large.size());
#pragma omp parallel for schedule(dynamic, 1)
        for (std::ptrdiff_t b = 0; b < count; ++b) partition(large[std::size_t(b)], &parts[2 * std::size_t(b)]);
        pending.clear();
        for (const interval& v : parts)
            if (v.hi - v.lo >= 1) pending.push_back(v);
    }
    const std::ptrdiff_t count = std::ptrdiff_t(whole.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (std::ptrdiff_t b = 0; b < count; ++b) {
        const std::int64_t lo = whole[std::size_t(b)].lo;
        partition_sort(
            whole[std::size_t(b)].hi - lo + 1, [&](std::int64_t i) { return keys[std::size_t(lo + i)]; },
            [](std::int16_t x, std::int16_t y) { return x > y; },
            [&](std::int64_t i, std::int64_t j) { swap_at(lo + i, lo + j); });
    }
}

void index_sort_descending(std::span<const std::int16_t> values, std::span<std::int16_t> index)
{
    const std::int64_t n = static_cast<std::int64_t>(index.size());
    if (n < 2 || n > max_sort_count) return;
    for (std::int16_t v : index)
        QEM_CHECK(v >= 0 && static_cast<std::size_t>(v) < values.size(), "ASSERTION #1 IN QSORT7");
    struct key {
        std::int16_t value, index;
    };
    partition_sort(
        n, [&](std::int64_t i) { return key{values[index[i]], index[i]}; },
        [](const key& a, const key& b) { return a.value > b.value || (a.value == b.value && a.index < b.index); },
        [&](std::int64_t i, std::int64_t j) { std::swap(index[i], index[j]); });
}

}  // namespace qem::indexing
