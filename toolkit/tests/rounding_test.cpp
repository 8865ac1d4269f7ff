/*
 * Checks the conversions from real to 32-bit integer: nint for floats, nint_double for doubles,
 * and floor_int. Two tables pin exact halves, the nearest values beside them, values past the
 * integer range, infinities and NaN. A sweep over random floats then holds nint and floor_int to
 * std::lround and std::floor. The two roundings part at the negative limit: nint stops at the
 * lowest integer, nint_double one above it.
 */
#include "toolkit/rounding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace qem::toolkit {
namespace {

TEST(Rounding, HalvesAwayFromZeroAndTheFloatsBesideThem)
{
    struct row {
        float v;
        std::int32_t expected;
    };
    // 16777217 is 2^24 + 1, which no float can hold; the literal itself becomes 16777216, hence
    // the expected value.
    const row rows[] = {
        {0.0f, 0},           {-0.0f, 0},         {0.5f, 1},
        {-0.5f, -1},         {1.5f, 2},          {-2.5f, -3},
        {std::nextafter(0.5f, 0.0f), 0},         {std::nextafter(-0.5f, 0.0f), 0},
        {std::nextafter(2.5f, 0.0f), 2},         {std::nextafter(2.5f, 3.0f), 3},
        {8388607.5f, 8388608},                   {-8388607.5f, -8388608},
        {16777217.0f, 16777216},                 {1.9e9f, 1900000000},
        {2147483648.0f, std::numeric_limits<std::int32_t>::max()},
        {-3.0e9f, std::numeric_limits<std::int32_t>::min()},
        {std::numeric_limits<float>::infinity(), std::numeric_limits<std::int32_t>::max()},
        {-std::numeric_limits<float>::infinity(), std::numeric_limits<std::int32_t>::min()},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const row& r : rows) EXPECT_EQ(nint(r.v), r.expected) << r.v;
}

// The double rounding truncates x + sign(x)/2: exact for float arguments, but a double just
// below a half is carried up by the addition.
TEST(Rounding, DoubleHalvesAwayFromZeroAndItsLimits)
{
    struct row {
        double v;
        std::int32_t expected;
    };
    // The double just below 0.5 is 0.5 - 2^-54. Adding 0.5 lands halfway between two doubles and
    // rounds to 1.0, so 1 is expected; the float neighbour 0.5 - 2^-25 adds exactly and gives 0.
    const row rows[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.5, 1},
        {-0.5, -1},
        {2.5, 3},
        {-2.5, -3},
        {2.4999999, 2},
        {-2.4999999, -2},
        {double(std::nextafter(0.5f, 0.0f)), 0},
        {std::nextafter(0.5, 0.0), 1},
        {2147483646.4, 2147483646},
        {2147483647.0, 2147483647},
        {-2147483647.0, -2147483647},
        {-3.0e9, -2147483647},
        {std::numeric_limits<double>::infinity(), 2147483647},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const row& r : rows) EXPECT_EQ(nint_double(r.v), r.expected) << r.v;
}

TEST(Rounding, AgreesWithTheLibraryOverTheWholeRange)
{
    // Random bit patterns cover every exponent, so every size of fraction is tried.
    std::mt19937 rng(17);
    std::int64_t tried = 0;
    for (int k = 0; k < 4000000; ++k) {
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        // The negated comparison skips NaN as well, and the bound keeps the casts of the library
        // results within 32 bits.
        if (!(std::fabs(v) < 2.0e9f)) continue;
        ++tried;
        ASSERT_EQ(nint(v), static_cast<std::int32_t>(std::lround(v))) << v;
        ASSERT_EQ(floor_int(v), static_cast<std::int32_t>(std::floor(v))) << v;
    }
    // About 62% of bit patterns pass the bound, some 2.47 million, so this catches a filter that
    // skips too much.
    EXPECT_GT(tried, 2000000);
    // The integers themselves, zero of either sign and the floats just beside them.
    for (const float v : {0.0f, -0.0f, 1.0f, -1.0f, 7.0f, -7.0f, 0.5f, -0.5f})
        for (const float u : {v, std::nextafter(v, 1e9f), std::nextafter(v, -1e9f)})
            EXPECT_EQ(floor_int(u), static_cast<std::int32_t>(std::floor(u))) << u;
}

}  // namespace
}  // namespace qem::toolkit
