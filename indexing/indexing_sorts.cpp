// Quicksorts of the lattice-basis search.
#include "indexing/indexing_sorts.hpp"

#include <utility>

#include "toolkit/error.hpp"
#include "toolkit/partition_sort.hpp"

namespace qem::indexing {

using toolkit::max_sort_count;
using toolkit::partition_sort;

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
