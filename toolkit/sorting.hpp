// Non-recursive quicksorts and in-place selection of the k-th smallest value.
//
// Every sort is the same partition-exchange scheme: the pivot is the middle element of the
// interval, the larger part goes on a 32-interval stack and the smaller part is partitioned
// next. The arrangement of equal keys that this leaves is part of the contract (files written
// later keep record order), so the members must not be replaced by std::sort. A count below 2
// or above 2,000,000,000 leaves the data as they are. The count is the size of the first
// (sorted) span; the spans that move with it must be at least as long.
//
// The index-sorting members (index_sort_by_signed_key, index_sort_by_fields) take 0-based index values: index[i] names
// element index[i] of the key or record array. No allocation, no recursion.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qem::toolkit {

// Descending real keys; the companion triples move with their keys.
void sort_descending_with_triples(std::span<float> keys, std::span<std::array<float, 3>> companions);

// Ascending real keys; the companion triples move with their keys.
void sort_ascending_with_triples(std::span<std::array<std::int32_t, 3>> companions, std::span<float> keys);

// Ascending by s*key (s = -1 sorts descending).
void sort_by_signed_key(float s, std::span<float> keys);

// Reorders the index so that s*keys[index[i]] ascends; equal keys by ascending index value.
void index_sort_by_signed_key(float s, std::span<const float> keys, std::span<std::int32_t> index);

// Ascending integer keys; the records (six reals) move with their keys.
void sort_with_six_reals(std::span<std::int32_t> keys, std::span<std::array<float, 6>> records);

// Records of six 16-bit integers, ascending by the first three (h, k, l) in turn.
void sort_by_hkl(std::span<std::array<std::int16_t, 6>> records);

// Records of four reals, ascending by s*(field `column`, 1 to 4); the companion triples move
// with them. A column outside 1 to 4 leaves the data unchanged.
void sort_by_column(float s, std::int32_t column, std::span<std::array<float, 4>> records,
                    std::span<std::array<std::int16_t, 3>> companions);

// Reorders the index so that the four signed fields of records[index[i]], then
// companions[index[i]], ascend in turn. The records and companions do not move.
void index_sort_by_fields(std::span<const std::array<std::int16_t, 4>> records,
                          std::span<const std::int32_t> companions, std::span<std::int32_t> index);

// Reorder in place so that the k-th smallest value (k counted from 1) stands at position k
// (element k - 1), with no larger value before it and no smaller one after it. k outside
// 1 to n leaves the values unchanged.
void median(std::span<std::int32_t> values, std::int64_t k);
void median_of_reals(std::span<float> values, std::int64_t k);

// Which value of n ascending values (ranks 0 .. n-1) stands for the fraction p (0 <= p <= 1).
enum class quantile_rank {
    of_count,           // rank floor(p n): the upper of the two middle values for p = 1/2
    of_count_less_one,  // rank floor(p (n - 1)): the lower of the two middle values for p = 1/2
    interpolated,       // between ranks floor and ceil of p (n - 1), linearly: for p = 1/2 the
                        // mean of the two middle values of an even count
};

// The quantile p of `values`, which are reordered; 0 for no values. The values chosen are those
// that median and median_of_reals select.
double quantile(std::span<double> values, double p, quantile_rank rank);
std::int32_t quantile(std::span<std::int32_t> values, double p, quantile_rank rank);

// 1.4826 times the median (rank of_count) of the absolute deviations: the standard deviation of
// normally distributed deviations, which a few outliers hardly move. The values are reordered
// and left as their absolute values; 0 for no values.
double robust_sigma(std::span<double> deviations);

}  // namespace qem::toolkit
