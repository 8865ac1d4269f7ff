// Open-address hashing with quadratic probing, and prime table sizes.
#include "toolkit/hashing.hpp"

#include <limits>

#include "toolkit/error.hpp"

namespace qem::toolkit {

namespace {

// The shared size must fit in 32 bits because slot values and the returned slot + 1 are 32-bit. It
// comes back signed for the modulo and step arithmetic.
template <class Key>
std::int64_t table_size(std::span<const Key> keys, std::size_t slots, const char* what)
{
    QEM_CHECK(keys.size() == slots && slots <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
              what);
    return static_cast<std::int64_t>(slots);
}

// For m = 7 and x = 10 the loop visits slots 3, 4, 0 and 5, then stops because the step has
// reached 7.
template <class Key>
std::int32_t lookup(std::span<const Key> keys, std::span<const std::int32_t> slots, std::int64_t x, const char* what)
{
    const std::int64_t m = table_size(keys, slots.size(), what);
    if (m <= 0) return 0;
    std::int64_t s = x % m;
    // The C++ remainder takes the sign of x: -3 with m = 7 gives -3, which becomes slot 4.
    if (s < 0) s += m;
    for (std::int64_t step = 1;; step += 2) {
        const std::int32_t v = slots[s];
        if (v == 0) return 0;
        if (v < 0) return static_cast<std::int32_t>(s + 1);
        // A positive slot value becomes an index into the key list, so it is checked against m
        // before use.
        QEM_CHECK(v <= m, what);
        if (keys[v - 1] == x) return static_cast<std::int32_t>(s + 1);
        if (step >= m) return 0;
        s += step;
        // Both s and step are below m here, so one subtraction is enough to wrap.
        if (s >= m) s -= m;
    }
}

template <class Key>
std::int32_t rebuild(std::span<const Key> keys, std::span<std::int32_t> slots, const char* what)
{
    const std::int64_t m = table_size(keys, slots.size(), what);
    if (m <= 0) return 0;
    // Here -1 only means free. The last loop replaces it with the real key position.
    for (std::int32_t& v : slots) v = -1;
    std::int32_t placed = 0;
    for (std::int64_t i = 0; i < m; ++i) {
        const Key key = keys[i];
        if (key < 0) return -1;
        if (key == 0) continue;
        std::int64_t s = static_cast<std::int64_t>(key % m);
        for (std::int64_t step = 1;; step += 2) {
            const std::int32_t v = slots[s];
            if (v < 0) {
                slots[s] = static_cast<std::int32_t>(i + 1);
                ++placed;
                break;
            }
            if (v == 0) return -2;
            // Equal keys follow the same probe path, so the second one meets the first before any
            // free slot.
            if (keys[v - 1] == key) return -3;
            // A path visits only about half of a prime-sized table, so a key can fail while free
            // slots remain elsewhere.
            if (step >= m) return -2;
            s += step;
            if (s >= m) s -= m;
        }
    }
    // Each free key position gets its own free slot, so an insertion never has to search.
    std::int64_t next = 0;
    // Keys {5, 0, 7} put 1 in slot 2 and 3 in slot 1. Free position 2 then goes to slot 0 as -2,
    // and 2 is returned.
    for (std::int64_t j = 0; j < m; ++j) {
        if (keys[j] != 0) continue;
        while (next < m && slots[next] >= 1) ++next;
        if (next >= m) return -4;
        slots[next++] = static_cast<std::int32_t>(-(j + 1));
    }
    return placed;
}

}  // namespace

std::int32_t prime(std::int32_t n)
{
    if (n <= 3) return n;
    for (std::int64_t p = n;; ++p) {
        bool divisible = false;
        // Trial division up to the square root, in 64 bits so that d * d cannot overflow. From n =
        // 8 it rejects 8, 9 and 10 and returns 11.
        for (std::int64_t d = 2; d * d <= p; ++d) {
            if (p % d == 0) {
                divisible = true;
                break;
            }
        }
        // 2^31 - 1 is prime, so the search ends inside the 32-bit range.
        if (!divisible) return static_cast<std::int32_t>(p);
    }
}

std::int32_t hash_lookup(std::span<const std::int64_t> keys, std::span<const std::int32_t> slots, std::int64_t x)
{
    return lookup(keys, slots, x, "ASSERTION #1 IN HASH64");
}

std::int32_t hash(std::span<const std::int32_t> keys, std::span<const std::int32_t> slots, std::int32_t x)
{
    return lookup(keys, slots, x, "ASSERTION #1 IN HASH");
}

std::int32_t rebuild_hash_slots(std::span<const std::int64_t> keys, std::span<std::int32_t> slots)
{
    return rebuild(keys, slots, "ASSERTION #1 IN REHASH64");
}

std::int32_t rehash(std::span<const std::int32_t> keys, std::span<std::int32_t> slots)
{
    return rebuild(keys, slots, "ASSERTION #1 IN REHASH");
}

}  // namespace qem::toolkit
