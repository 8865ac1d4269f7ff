// The weight of a fractional index triple.
#include "toolkit/index_weight.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qem::toolkit {
namespace {

// A table of fractional triples is run through integer_closeness_weight, and both the rounded
// triple and the weight are compared with the expected values. The rows cover exact integers,
// deviations inside and beyond the tolerance, large indices, rounding of halves, a zero tolerance
// and a value beyond the int32 range.
TEST(index_weight, penalises_fractions_beyond_the_tolerance_and_large_indices)
{
    struct row {
        std::int32_t imax;
        float tol;
        std::array<float, 3> g, t;
        std::array<std::int32_t, 3> nearest;
        double weight;
    };
    // Expected weights are exp(-2 S). S takes the distance to the nearest integer beyond tol, in
    // units of tol, squared, and the excess of |g x t| over imax, squared.
    const row rows[] = {
        {8, 0.05f, equal_axes, {0, 0, 0}, {0, 0, 0}, 1.0},
        {8, 0.05f, equal_axes, {3.04f, -2.0f, 7.96f}, {3, -2, 8}, 1.0},          // within the tolerance
        {8, 0.05f, equal_axes, {0.45f, 0, 0}, {0, 0, 0}, 0.0},                   // S = 64
        {8, 0.05f, equal_axes, {1.1f, 0, 0}, {1, 0, 0}, std::exp(-2.0)},         // S = ((0.1 - 0.05) / 0.05)^2
        {8, 0.25f, equal_axes, {9.2f, 0, 0}, {9, 0, 0}, std::exp(-2 * 1.44)},   // |9.2| - 8 adds 1.44
        {8, 0.5f, {2, 1, 1}, {4.4f, 0, 0}, {4, 0, 0}, std::exp(-2 * 0.64)},      // |2 x 4.4| - 8
        {0, 0.5f, equal_axes, {2.62f, 0, 0}, {3, 0, 0}, std::exp(-2 * 2.62 * 2.62)},
        {0, 0.5f, equal_axes, {2.63f, 0, 0}, {3, 0, 0}, 0.0},                    // S > 6.9
        {8, 0.05f, equal_axes, {2.5f, -2.5f, -0.5f}, {3, -3, -1}, 0.0},          // halves away from zero
        {8, 0.0f, equal_axes, {1, 2, 3}, {1, 2, 3}, 1.0},                        // no tolerance: integers only
        {8, 0.0f, equal_axes, {1.001f, 2, 3}, {1, 2, 3}, 0.0},
        {8, 0.05f, equal_axes, {3e38f, 0, 0}, {2147483647, 0, 0}, 0.0},          // no overflow, no trap
    };
    for (const row& r : rows) {
        const index_weight w = integer_closeness_weight(r.imax, r.tol, r.g, r.t);
        EXPECT_EQ(w.nearest, r.nearest) << r.t[0];
        // The absolute part, 1e-7, must stay below exp(-2 x 2.63^2), about 1e-6, or the row for
        // the cutoff at 6.9 would pass without one.
        EXPECT_NEAR(w.weight, r.weight, 1e-5 * r.weight + 1e-7) << r.t[0];
    }
}

}  // namespace
}  // namespace qem::toolkit
