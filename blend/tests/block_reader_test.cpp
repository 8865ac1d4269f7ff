// The azimuth after a reindexing against a vector computation of its own, and the packed
// remove-list key.
#include "blend/block_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "blend/reading_stage.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::blend {
namespace {

using vec = std::array<double, 3>;

using toolkit::cross;
using toolkit::dot;

// Rows of the inverse of a row-major 3x3 matrix.
std::array<vec, 3> inverse_rows(const std::array<vec, 3>& m)
{
    const vec c0 = cross(m[1], m[2]), c1 = cross(m[2], m[0]), c2 = cross(m[0], m[1]);
    const double det = dot(m[0], c0);
    // inverse(i, j) = cofactor(j, i) / det; the cross products are the cofactor rows.
    return {{{c0[0] / det, c1[0] / det, c2[0] / det}, {c0[1] / det, c1[1] / det, c2[1] / det}, {c0[2] / det, c1[2] / det, c2[2] / det}}};
}

vec reference(const std::array<int, 3>& h)
{
    if (h[0] == h[1] && h[1] == h[2]) return {double(h[0]), double(-h[0]), 0.0};
    return {double(h[1] - h[2]), double(h[2] - h[0]), double(h[0] - h[1])};
}

// The azimuth change of h1 -> h2 = M h1 for an orthogonal output cell, from the direct bases
// of both indexings: the old reciprocal basis is the new one times M.
double expected_delta(const toolkit::cell_constants& cell, const std::array<std::array<int, 3>, 3>& m,
                      const std::array<int, 3>& h1, const std::array<int, 3>& h2, double& sine)
{
    // Reciprocal basis matrices, row-major: the columns are a*, b*, c*.
    std::array<vec, 3> a_new{}, a_old{};
    for (int i = 0; i < 3; ++i) a_new[i][i] = 1.0 / cell[static_cast<std::size_t>(i)];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) a_old[i][j] += a_new[i][k] * m[k][j];
    const std::array<vec, 3> d_new = inverse_rows(a_new), d_old = inverse_rows(a_old);
    const auto combine = [](const std::array<vec, 3>& rows, const vec& w) {
        vec e{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) e[j] += w[i] * rows[i][j];
        return e;
    };
    const vec e1 = combine(d_old, reference(h1)), e2 = combine(d_new, reference(h2));
    const vec c = cross(e1, e2);
    sine = std::sqrt(dot(c, c) / (dot(e1, e1) * dot(e2, e2)));
    vec s{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s[i] += a_new[i][j] * h2[j];
    const double delta = std::asin(std::min(sine, 1.0)) * 180.0 / M_PI;
    return dot(c, s) < 0 ? -delta : delta;
}

TEST(BlockReader, PsiAfterANinetyDegreeReindexing)
{
    struct reindex_case {
        toolkit::cell_constants cell;
        std::array<std::array<int, 3>, 3> m;
    };
    const reindex_case cases[] = {
        {{50, 50, 70, 90, 90, 90}, {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}}},  // about c
        {{60, 45, 45, 90, 90, 90}, {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}}},  // about a
    };
    int compared = 0;
    for (const reindex_case& c : cases) {
        blend_setup run;
        run.cell = c.cell;
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) run.reidx[4 * i + j] = c.m[i][j];
        toolkit::report_sink lp;
        const reading_geometry g = output_geometry(lp, run);
        ASSERT_EQ(g.reidx_class, -1);
        for (int h = -3; h <= 3; ++h)
            for (int k = -3; k <= 3; ++k)
                for (int l = -3; l <= 3; ++l) {
                    const std::array<int, 3> h1 = {h, k, l};
                    std::array<int, 3> h2{};
                    for (int i = 0; i < 3; ++i)
                        h2[static_cast<std::size_t>(i)] = c.m[i][0] * h + c.m[i][1] * k + c.m[i][2] * l;
                    double sine = 0;
                    const double delta = expected_delta(c.cell, c.m, h1, h2, sine);
                    // Near a right angle the arcsine of single precision is too coarse to compare.
                    if (h1 == std::array<int, 3>{0, 0, 0} || sine > 0.999) continue;
                    for (const float psi : {37.0f, 170.0f, -175.0f}) {
                        double want = psi + delta;
                        if (want > 180) want -= 360;
                        if (want < -180) want += 360;
                        const float got = reindexed_psi(g.a, g.a_inverse, g.t, {h, k, l}, psi, {h2[0], h2[1], h2[2]});
                        EXPECT_NEAR(got, want, 0.02) << h << " " << k << " " << l << " psi " << psi;
                        ++compared;
                    }
                }
    }
    EXPECT_GT(compared, 1000);
}

TEST(BlockReader, PsiWithoutAChangeOfIndexing)
{
    blend_setup run;
    run.cell = {50, 60, 70, 90, 90, 90};
    toolkit::report_sink lp;
    const reading_geometry g = output_geometry(lp, run);
    EXPECT_EQ(g.reidx_class, 0);
    EXPECT_NEAR(reindexed_psi(g.a, g.a_inverse, g.t, {1, 2, 3}, 200.0f, {1, 2, 3}), -160.0f, 1e-4);
    EXPECT_NEAR(reindexed_psi(g.a, g.a_inverse, g.t, {1, 2, 3}, -500.0f, {1, 2, 3}), -140.0f, 1e-4);
    // No reference direction: the azimuth is only brought into range.
    EXPECT_NEAR(reindexed_psi(g.a, g.a_inverse, g.t, {0, 0, 0}, 365.0f, {0, 0, 0}), 5.0f, 1e-4);
}

TEST(BlockReader, RemoveKeysPackSixteenBitPatterns)
{
    EXPECT_EQ(remove_key({1, 2, 3, 1}), 1 + 2 * 65536LL + 3 * 65536LL * 65536LL);
    EXPECT_EQ(remove_key({-1, 0, 0, -4}), 65535);
    EXPECT_EQ(remove_key({0, 0, -1, 1}), 65535LL * 65536LL * 65536LL);
    EXPECT_GT(remove_key({-1, -1, -1, 1}), 0);
}

}  // namespace
}  // namespace qem::blend
