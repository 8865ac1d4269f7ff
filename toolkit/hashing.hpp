// Open-address hash tables of positive keys, and the choice of a prime table size.
//
// A table of size m is a key list K of m keys (positive: stored, 0: a free key position,
// negative keys are not allowed) and a slot array S of m values, slots numbered 0 .. m-1.
// Key positions are counted from 1, because the sign of a slot value carries meaning:
//   S[s] > 0   slot s holds the key K[S[s] - 1] (key position S[s]);
//   S[s] < 0   slot s is free, and an insertion there uses key position -S[s];
//   S[s] == 0  the slot ends every probe (a table that was never rebuilt).
// The probe sequence of key x is s0 = x mod m (made non-negative), then s0 + 1, + 3, + 5, ...
// (that is s0 + t^2 mod m), and stops once the step reaches m. The size m is the size of the
// slot array; the key list must have the same size.
#pragma once

#include <cstdint>
#include <span>

namespace qem::toolkit {

// The smallest prime >= n for n > 3; n itself for n <= 3.
std::int32_t prime(std::int32_t n);

// Lookup of x. Returns slot + 1 of the slot that holds x, or of the first free slot met on
// the probe path (the caller may insert x there, at key position -S[slot]); 0 when the path
// ends at a slot of value 0 or runs out of steps (also for m <= 0).
std::int32_t hash_lookup(std::span<const std::int64_t> keys, std::span<const std::int32_t> slots, std::int64_t x);
std::int32_t hash(std::span<const std::int32_t> keys, std::span<const std::int32_t> slots, std::int32_t x);

// Rebuilds the slots from the key list: every positive key at the first free slot of its
// probe path, then every free key position j (ascending) on the next free slot (ascending)
// as -j. Returns the number of keys placed, 0 for m <= 0, -1 a negative key, -2 a key that
// finds no free slot, -3 a duplicate key, -4 more free key positions than free slots.
std::int32_t rebuild_hash_slots(std::span<const std::int64_t> keys, std::span<std::int32_t> slots);
std::int32_t rehash(std::span<const std::int32_t> keys, std::span<std::int32_t> slots);

}  // namespace qem::toolkit
