// The partition-exchange sort that every quicksort of the system is built on: non-recursive,
// with a stack of 32 pending intervals and a fixed partition order, so that records with equal
// keys always come out in the same order.
#pragma once

#include <cstdint>

#include "toolkit/error.hpp"

namespace qem::toolkit {

inline constexpr std::int64_t max_sort_count = 2000000000;

// Partition-exchange sort of positions 0 .. n-1. key_at(i) returns the key of position i by
// value, less is the strict order of the keys, swap(i, j) exchanges two positions with all
// that moves with them. The scans carry explicit bounds although the pivot and the elements
// already exchanged stop them inside the interval anyway.
template <class KeyAt, class Less, class Swap>
void partition_sort(std::int64_t n, KeyAt key_at, Less less, Swap swap)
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
                while (i < hi && less(key_at(i), pivot)) ++i;
                while (j > lo && less(pivot, key_at(j))) --j;
                if (i <= j) {
                    if (i != j) swap(i, j);
                    ++i;
                    --j;
                }
            } while (i <= j);
            // Push the larger of lo..j and i..hi, go on with the smaller: the stack then never
            // holds more than log2(n) intervals.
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

}  // namespace qem::toolkit
