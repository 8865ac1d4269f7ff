// The quicksorts of the lattice-basis search: 16-bit cell counts with their cell keys and
// subtree numbers by population (real weights with their vectors sort by toolkit::sort_descending_with_triples).
//
// Both are the partition-exchange scheme of the toolkit's sorts (middle pivot, the
// larger part on a 32-interval stack, the smaller part partitioned next), so the arrangement
// of equal keys is reproducible. Counts below 2 or above 2,000,000,000 leave the data as they
// are; companion spans must be at least as long as the key span.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qem::indexing {

// Descending 16-bit keys; the companions move with their keys.
void sort_descending_short_keys(std::span<std::int16_t> keys, std::span<std::int32_t> companions);

// Reorders the index (0-based positions into `values`) so that the values it points to
// descend, equal values by ascending index.
void index_sort_descending(std::span<const std::int16_t> values, std::span<std::int16_t> index);

}  // namespace qem::indexing
