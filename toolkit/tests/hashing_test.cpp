// The open-address tables against std::unordered_map, their documented layout, and prime.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "toolkit/hashing.hpp"

using namespace qem::toolkit;

TEST(Hashing, PrimeIsTheSmallestPrimeNotBelow)
{
    const std::int32_t cases[][2] = {{4, 5}, {2, 2}, {1, 1}, {0, 0}, {-7, -7}, {3, 3}, {5, 5},
                                     {100, 101}, {9973, 9973}, {9974, 10007}, {2147483640, 2147483647}};
    for (const auto& c : cases) EXPECT_EQ(prime(c[0]), c[1]) << c[0];
}

TEST(Hashing, RebuildLaysOutKeysAndFreePositions)
{
    std::vector<std::int64_t> k = {10, 0, 3, 0, 0, 0, 0};
    std::vector<std::int32_t> s(7, 99);
    EXPECT_EQ(rebuild_hash_slots(k, s), 2);
    EXPECT_EQ(s, (std::vector<std::int32_t>{-2, -4, -5, 1, 3, -6, -7}));
    EXPECT_EQ(hash_lookup(k, s, 10), 4);
    EXPECT_EQ(hash_lookup(k, s, 3), 5);
    EXPECT_EQ(hash_lookup(k, s, 17), 1);  // slots 3, 4 hold other keys; 4 + 3 wraps to the free slot 0
    EXPECT_EQ(hash_lookup(k, s, -4), 1);  // -4 is taken to slot 3 first, like 17
    // The 32-bit form behaves the same.
    std::vector<std::int32_t> k32 = {10, 0, 3, 0, 0, 0, 0}, s32(7);
    EXPECT_EQ(rehash(k32, s32), 2);
    EXPECT_EQ(s32, s);
    EXPECT_EQ(hash(k32, s32, 17), 1);

    // An empty key list: slot k offers key position k + 1.
    std::vector<std::int64_t> empty(5, 0);
    std::vector<std::int32_t> se(5);
    EXPECT_EQ(rebuild_hash_slots(empty, se), 0);
    EXPECT_EQ(se, (std::vector<std::int32_t>{-1, -2, -3, -4, -5}));
}

TEST(Hashing, RebuildReportsBadKeyLists)
{
    struct row {
        std::vector<std::int64_t> keys;
        std::int32_t r;
    };
    const row rows[] = {
        {{5, 0, 5, 0, 0}, -3},           // duplicate
        {{5, 0, -2, 0, 0}, -1},          // negative
        {{3, 10, 17, 24, 31, 0, 0}, -2},  // five keys on one probe path of four slots
        {{}, 0},
    };
    for (const row& r : rows) {
        std::vector<std::int32_t> s(r.keys.size());
        EXPECT_EQ(rebuild_hash_slots(r.keys, s), r.r);
    }
    // A table that was never rebuilt ends every probe.
    std::vector<std::int64_t> k(3, 0);
    std::vector<std::int32_t> s(3, 0);
    EXPECT_EQ(hash_lookup(k, s, 1), 0);
    EXPECT_EQ(hash_lookup({}, {}, 1), 0);
}

TEST(Hashing, InsertAndLookupAgreeWithUnorderedMap)
{
    for (int trial = 0; trial < 2; ++trial) {
        std::mt19937_64 rng(42 + trial);
        const int n = 4000;
        const std::int32_t m = prime(2 * n + 1);
        std::vector<std::int64_t> keys(m, 0);
        std::vector<std::int32_t> slots(m);
        ASSERT_EQ(rebuild_hash_slots(keys, slots), 0);
        std::unordered_map<std::int64_t, std::int32_t> ref;  // key -> key position
        // Few distinct values in the low trial make repeats frequent; the other uses wide keys.
        std::uniform_int_distribution<std::int64_t> d(1, trial == 0 ? 3 * n : (std::int64_t(1) << 62));
        for (int step = 0; step < 3 * n; ++step) {
            const std::int64_t x = d(rng);
            const std::int32_t r = hash_lookup(keys, slots, x);
            const auto it = ref.find(x);
            if (it != ref.end()) {
                ASSERT_GT(r, 0);
                ASSERT_EQ(slots[r - 1], it->second);
                continue;
            }
            if (r == 0) continue;  // absent and no free slot on its path
            ASSERT_LT(slots[r - 1], 0);
            if (static_cast<int>(ref.size()) >= n) continue;
            const std::int32_t pos = -slots[r - 1];
            ASSERT_EQ(keys[pos - 1], 0);
            keys[pos - 1] = x;
            slots[r - 1] = pos;
            ref[x] = pos;
        }
        EXPECT_EQ(static_cast<int>(ref.size()), n);
        // After a rebuild from the key list every key is found at its own position again.
        ASSERT_EQ(rebuild_hash_slots(keys, slots), n);
        for (const auto& [x, pos] : ref) {
            const std::int32_t r = hash_lookup(keys, slots, x);
            ASSERT_GT(r, 0);
            EXPECT_EQ(slots[r - 1], pos);
        }
        // Absent keys are never reported as present.
        for (int i = 0; i < 1000; ++i) {
            const std::int64_t x = d(rng) + (std::int64_t(1) << 62);
            const std::int32_t r = hash_lookup(keys, slots, x);
            if (r > 0) {
                EXPECT_LT(slots[r - 1], 0);
            }
        }
    }
}
