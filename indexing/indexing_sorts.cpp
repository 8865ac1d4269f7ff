// Quicksorts of the lattice-basis search.
#include "indexing/indexing_sorts.hpp"

#include <utility>

#include "toolkit/error.hpp"

namespace qem::indexing {

namespace {

constexpr std::int64_t max_sort_count = 2000000000;

// Partition-exchange sort of positions 0 .. n-1: before(a, b) is the strict order of the
// keys returned by key_at, swap(i, j) exchanges two positions with all that moves with them.
template <class KeyAt, class Before, class Swap>
void partition_sort(std::int64_t n, KeyAt key_at, Before before, Swap swap)
{
    if (n < 2 || n > max_sort_count) return;
    struct interval {
        std::int64_t lo, hi;
    };
    interval stack[32];
    int top = 0;
    stack[top++] = {0, n - 1};
    while (top > 0) {
        std::int64_t lo = stack[top - 1].lo, hi = stack[top - 1].hi;
        --top;
        while (lo < hi) {
            const auto pivot = key_at((lo + hi) / 2);
            std::int64_t i = lo, j = hi;
            do {
                while (i < hi && before(key_at(i), pivot)) ++i;
                while (j > lo && before(pivot, key_at(j))) --j;
                if (i <= j) {
                    if (i != j) swap(i, j);
                    ++i;
                    --j;
                }
            } while (i <= j);
            // The larger part waits on the stack, so it never holds more than log2(n) parts.
            if (j - lo < hi - i) {
                if (hi - i >= 1) {
                    QEM_CHECK(top < 32, "ASSERTION #1 IN QSORT");
                    stack[top++] = {i, hi};
                }
                hi = j;
            } else {
                if (j - lo >= 1) {
                    QEM_CHECK(top < 32, "ASSERTION #1 IN QSORT");
                    stack[top++] = {lo, j};
                }
                lo = i;
            }
        }
    }
}

}  // namespace

void qsort2(std::span<float> keys, std::span<std::array<float, 3>> companions)
{
    QEM_CHECK(companions.size() >= keys.size(), "ASSERTION #1 IN QSORT2");
    partition_sort(
        static_cast<std::int64_t>(keys.size()), [&](std::int64_t i) { return keys[i]; },
        [](float a, float b) { return a > b; },
        [&](std::int64_t i, std::int64_t j) {
            std::swap(keys[i], keys[j]);
            std::swap(companions[i], companions[j]);
        });
}

void qsort4(std::span<std::int16_t> keys, std::span<std::int32_t> companions)
{
    QEM_CHECK(companions.size() >= keys.size(), "ASSERTION #1 IN QSORT4");
    partition_sort(
        static_cast<std::int64_t>(keys.size()), [&](std::int64_t i) { return keys[i]; },
        [](std::int16_t a, std::int16_t b) { return a > b; },
        [&](std::int64_t i, std::int64_t j) {
            std::swap(keys[i], keys[j]);
            std::swap(companions[i], companions[j]);
        });
}

void qsort7(std::span<const std::int16_t> values, std::span<std::int16_t> index)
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
