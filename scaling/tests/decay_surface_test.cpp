// The scale and B of one image bin from the sums of its grid points, and the bins that no
// observation reaches.
#include "scaling/decay_surface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qem::scaling {
namespace {

// Quadratics whose minimum lies at g_j = exp(u - B s_j / 2): a_j = b_j g_j.
std::vector<point_quadratic> quadratics_of(double u, double b, const std::vector<float>& ss, const std::vector<double>& weights)
{
    std::vector<point_quadratic> q;
    for (std::size_t j = 0; j < ss.size(); ++j) q.push_back({weights[j] * std::exp(u - 0.5 * b * ss[j]), weights[j]});
    return q;
}

TEST(DecaySurface, FitsTheScaleAndBOfABin)
{
    const std::vector<float> ss = {0.01f, 0.05f, 0.1f, 0.15f, 0.2f, 0.25f, 0.3f};
    const struct {
        const char* what;
        double u, b;
        std::vector<double> weights;
        bool with_b;
    } cases[] = {
        {"undamaged", 0.0, 0.0, {900, 800, 600, 400, 200, 90, 40}, true},
        {"heavy damage", std::log(0.6), 20.0, {900, 800, 600, 400, 200, 90, 40}, true},
        // The weak outer points take their factor from the shape: the fit does not need them.
        {"no outer data", std::log(0.6), 20.0, {900, 800, 600, 0, 0, 0, 0}, true},
        {"a gain", 0.3, -5.0, {1, 1, 1, 1, 1, 1, 1}, true},
        {"one resolution", std::log(0.8), 0.0, {0, 0, 500, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bin_decay d;
        d.b_factor = c.with_b ? 0.0 : 7.0;
        ASSERT_TRUE(fit_bin_decay(quadratics_of(c.u, c.b, ss, c.weights), ss, d));
        EXPECT_TRUE(d.fitted);
        EXPECT_NEAR(d.log_scale, c.u + (c.with_b ? 0.0 : 0.5 * 7.0 * 0.1), 1e-6);  // g at 0.1 is exp(u - 0.35)
        EXPECT_NEAR(d.b_factor, c.with_b ? c.b : 7.0, 1e-4);  // kept when the data cannot tell
    }
    bin_decay untouched{0.5, 3.0, false};
    EXPECT_FALSE(fit_bin_decay(std::vector<point_quadratic>(ss.size()), ss, untouched));
    EXPECT_EQ(untouched.log_scale, 0.5);
    EXPECT_EQ(untouched.b_factor, 3.0);
    EXPECT_FALSE(untouched.fitted);
}

TEST(DecaySurface, BinsWithoutAFitFollowTheirNeighbours)
{
    auto bin = [](double u, double b, bool fitted) { return bin_decay{u, b, fitted}; };
    const struct {
        const char* what;
        std::vector<bin_decay> bins;
        std::vector<double> u, b;
    } cases[] = {
        {"between two", {bin(0, 2, true), bin(9, 9, false), bin(9, 9, false), bin(-0.3, 8, true)}, {0, -0.1, -0.2, -0.3}, {2, 4, 6, 8}},
        {"before the first and after the last", {bin(9, 9, false), bin(0.2, 1, true), bin(9, 9, false)}, {0.2, 0.2, 0.2}, {1, 1, 1}},
        {"none fitted", {bin(9, 9, false), bin(9, 9, false)}, {0, 0}, {0, 0}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        fill_unfitted_bins(c.bins);
        for (std::size_t i = 0; i < c.bins.size(); ++i) {
            EXPECT_NEAR(c.bins[i].log_scale, c.u[i], 1e-12) << i;
            EXPECT_NEAR(c.bins[i].b_factor, c.b[i], 1e-12) << i;
        }
    }
}

}  // namespace
}  // namespace qem::scaling
