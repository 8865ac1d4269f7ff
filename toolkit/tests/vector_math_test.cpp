/*
 * Checks the small vector and column-order matrix helpers in double and float against results
 * worked out by hand, including the widening of a float column to double.
 */
#include "toolkit/vector_math.hpp"

#include <gtest/gtest.h>

namespace qem::toolkit {
namespace {

// Small integers keep every product and sum exact, so the results are compared exactly.
TEST(VectorMath, DoubleVectorsAndMatrices)
{
    const dvec3 a{1, -2, 3}, b{4, 5, -6};
    EXPECT_EQ(dot(a, b), -24.0);
    EXPECT_EQ(cross(a, b), (dvec3{-3, 18, 13}));
    EXPECT_EQ(dot(cross(a, b), a), 0.0);
    EXPECT_EQ(norm(dvec3{2, -3, 6}), 7.0);

    // Columns (1, 2, 3), (4, 5, 6), (7, 8, 10).
    const dmatrix3 m{1, 2, 3, 4, 5, 6, 7, 8, 10};
    EXPECT_EQ(column(m, 1), (dvec3{4, 5, 6}));
    // Column 0 minus column 2: (1 - 7, 2 - 8, 3 - 10).
    EXPECT_EQ(mat_vec(m, dvec3{1, 0, -1}), (dvec3{-6, -6, -7}));
    EXPECT_EQ(mat_vec(m, dvec3{0, 2, 1}), (dvec3{15, 18, 22}));
}

TEST(VectorMath, FloatSumsDifferencesAndMultiples)
{
    const vec3 a{1, -2, 3}, b{4, 5, -6};
    EXPECT_EQ(add(a, b), (vec3{5, 3, -3}));
    EXPECT_EQ(sub(a, b), (vec3{-3, -7, 9}));
    EXPECT_EQ(sub(b, a), (vec3{3, 7, -9}));
    EXPECT_EQ(scaled(a, -0.5f), (vec3{-0.5f, 1, -1.5f}));
}

TEST(VectorMath, FloatColumnWidenedToDouble)
{
    const matrix3 m{1, 2, 3, 0.1f, 0.2f, 0.3f, 7, 8, 9};
    const dvec3 c = column_double(m, 1);
    EXPECT_EQ(c, (dvec3{double(0.1f), double(0.2f), double(0.3f)}));
    // 0.1f widened to double keeps its float rounding and so differs from the double 0.1; the
    // inputs must not be written as double literals.
    EXPECT_NE(c[0], 0.1);
    EXPECT_EQ(column_double(m, 2), (dvec3{7, 8, 9}));
}

}  // namespace
}  // namespace qem::toolkit
