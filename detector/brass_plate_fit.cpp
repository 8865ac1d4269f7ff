// Parabolic pre-correction, grid fit and interpolation of the brass-plate calibration.
#include "detector/brass_plate_fit.hpp"

#include <algorithm>
#include <cmath>

#include "detector/rirera_report.hpp"
#include "toolkit/packed_solver.hpp"

namespace qem::detector {

// Tries 101 coefficients by brute force and rewrites x and y in place, leaving the third
// coordinate alone. An early return leaves the positions as they came, which matches the returned
// 0. The positions must already be relative to the origin, because r^2 is taken straight from
// them.
float fit_grid_distortion(float h, std::span<spot_position> relative)
{
    const std::size_t n = relative.size();
    if (n < 2 || !(h > 0.0f)) return 0.0f;
    std::vector<float> r2(n);
    float r2_max = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        r2[k] = relative[k][0] * relative[k][0] + relative[k][1] * relative[k][1];
        r2_max = std::max(r2_max, r2[k]);
    }
    // With all positions at the origin r2_max is 0, and the trial coefficients below would divide
    // by it.
    if (!(r2_max > 0.0f)) return 0.0f;

    // The pairs near enough to lie a few holes apart: the same for every trial, so they are
    // found once, in the order of the double loop over k < m.
    const float reach = 3.0f * h;
    std::vector<std::array<std::uint32_t, 2>> pairs;
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t m = k + 1; m < n; ++m)
            if (std::fabs(relative[k][0] - relative[m][0]) <= reach && std::fabs(relative[k][1] - relative[m][1]) <= reach)
                pairs.push_back({static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(m)});
    // Without pairs every trial scores alike and none tells anything about the distortion.
    if (pairs.empty()) return 0.0f;

    // Turns a pixel difference into an angle, one full turn per hole spacing. For h = 10 a
    // difference of 20 gives a cosine of 1 and a difference of 25 gives -1, so whole steps score
    // high and half steps low.
    const double phase = 2.0 * M_PI / h;
    std::vector<float> ux(n), uy(n);
    // A score is a mean of cosines and cannot lie below -1, so the first trial replaces this start
    // value.
    double best = -1.5;
    float e = 0.0f;
    for (int d = -50; d <= 50; ++d) {
        // Dividing by r2_max ties the trials to the outermost spot: its factor u runs from 0.75 to
        // 1.25 in steps of 0.005, whatever the size of the image.
        const float f = static_cast<float>(d) / (200.0f * r2_max);
        for (std::size_t k = 0; k < n; ++k) {
            const float u = 1.0f + f * r2[k];
            ux[k] = relative[k][0] * u;
            uy[k] = relative[k][1] * u;
        }
        double sum = 0;
        for (const auto& [k, m] : pairs) sum += std::cos(phase * (ux[k] - ux[m])) + std::cos(phase * (uy[k] - uy[m]));
        const double score = sum / (2.0 * static_cast<double>(pairs.size()));
        if (score >= best) {
            best = score;
            e = f;
        }
    }
    // r2 still holds the radii from before any scaling, so this repeats exactly the factors of the
    // winning trial.
    for (std::size_t k = 0; k < n; ++k) {
        const float u = 1.0f + e * r2[k];
        relative[k][0] *= u;
        relative[k][1] *= u;
    }
    return e;
}

// Sums the normal equations of four parameters over the spots, solves them, and then derives ideal
// positions and corrections. Each early return hands back rms = -1 with both vectors empty, so a
// caller must look at rms before indexing them.
grid_fit fit_hole_grid(std::span<const accepted_spot> spots, float orgx, float orgy, float h)
{
    grid_fit fit;
    const std::size_t n = spots.size();
    if (n < 1) return fit;

    std::vector<pixel_pair> observed(n);
    double a[4][4] = {}, b[4] = {};
    bool off_origin = false;
    for (std::size_t k = 0; k < n; ++k) {
        const accepted_spot& s = spots[k];
        // Spot positions are stored in tenths: ix = 1234 is pixel 123.4, taken here relative to
        // the origin.
        const float x = static_cast<float>(s.ix) / 10.0f - orgx, y = static_cast<float>(s.iy) / 10.0f - orgy;
        observed[k] = {x, y};
        off_origin = off_origin || x != 0.0f || y != 0.0f;
        // Each spot gives one equation for x and one for y. Both share p1 and p2 with the signs of
        // a rotation, which keeps the fitted grid square; fitting x and y separately would allow
        // shear.
        const double ri[2][4] = {{double(s.i), -double(s.j), 1, 0}, {double(s.j), double(s.i), 0, 1}};
        const double rhs[2] = {x, y};
        for (int e = 0; e < 2; ++e)
            for (int p = 0; p < 4; ++p) {
                b[p] += ri[e][p] * rhs[e];
                for (int q = 0; q < 4; ++q) a[p][q] += ri[e][p] * ri[e][q];
            }
    }
    if (!off_origin) return fit;

    // A unit diagonal makes the pivot tolerance relative to the first pivot.
    double s[4];
    // A zero diagonal means that no spot constrains the parameter, as for p1 and p2 when every
    // index pair is (0, 0). The scale 0 marks it, and it comes out as 0 below instead of being
    // divided by zero.
    for (int p = 0; p < 4; ++p) s[p] = a[p][p] > 0 ? std::sqrt(a[p][p]) : 0.0;
    std::vector<double> packed(toolkit::packed_size(4)), rhs(4);
    for (int q = 0; q < 4; ++q) {
        for (int p = 0; p <= q; ++p) {
            double v = 0;
            if (p == q)
                v = 1;
            else if (s[p] > 0 && s[q] > 0)
                v = a[p][q] / (s[p] * s[q]);
            packed[toolkit::packed_index(p, q)] = v;
        }
        rhs[q] = s[q] > 0 ? b[q] / s[q] : 0.0;
    }
    // The solution comes back in rhs, still in scaled units; the next loop divides by s to undo
    // that.
    toolkit::solve_packed_symmetric(1e-7, 4, packed, rhs);
    double par[4];
    for (int p = 0; p < 4; ++p) par[p] = s[p] > 0 ? rhs[p] / s[p] : 0.0;

    // p1 and p2 are L cos and L sin of the grid's rotation, so their length is the spacing L.
    const double lattice = std::sqrt(par[0] * par[0] + par[1] * par[1]);
    // Spots that all stand in one place whatever their indices fit a grid of no size (up to
    // rounding): there is no grid to bring to the given spacing.
    if (!(lattice > 1e-6 * h)) return fit;
    // The factor is applied to the shift p3, p4 as well as to the grid steps. A fitted spacing of
    // 9.8 with h = 10 stretches every ideal position by about 1.02 away from the origin.
    const double to_given = h / lattice;
    fit.ideal.resize(n);
    fit.corrections.resize(n);
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double i = spots[k].i, j = spots[k].j;
        const double x = (par[0] * i - par[1] * j + par[2]) * to_given;
        const double y = (par[1] * i + par[0] * j + par[3]) * to_given;
        const double cx = x - observed[k][0], cy = y - observed[k][1];
        sum += cx * cx + cy * cy;
        fit.ideal[k] = {static_cast<float>(orgx + x), static_cast<float>(orgy + y)};
        fit.corrections[k] = {static_cast<float>(cx), static_cast<float>(cy)};
    }
    fit.lattice = static_cast<float>(lattice);
    fit.rotation = static_cast<float>(std::atan2(par[1], par[0]) * 57.29578);
    fit.parabolic = 0.0f;
    // The mean is over spots, not coordinates: a spot off by 3 in x and 4 in y counts as 5 pixels.
    fit.rms = static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
    return fit;
}

// Works in two passes: each spot first adds its weighted correction to the points around it, then
// each point divides by its sum of weights. corrections is indexed by spot without a check, so it
// needs an entry for every spot.
interpolated_corrections interpolate_corrections(const formats::correction_grid& grid, std::span<const accepted_spot> spots,
                                                 std::span<const pixel_pair> corrections, float h)
{
    interpolated_corrections out;
    out.grid = grid;
    struct sums {
        double x = 0, y = 0, w = 0;
    };
    std::vector<sums> acc(grid.size());
    // This counts grid points, which lie 4 pixels apart: h = 20 reaches 10 points, or 40 pixels,
    // to each side.
    const std::int32_t reach = nint(0.5f * h);
    for (std::size_t k = 0; k < spots.size(); ++k) {
        const float x = static_cast<float>(spots[k].ix) / 10.0f, y = static_cast<float>(spots[k].iy) / 10.0f;
        // Picks the grid point nearest the spot, counted from 1: rounded pixels 10 to 13 give
        // column 3, whose point is pixel 12.
        const std::int32_t col = (nint(x) - 2) / 4 + 1, row = (nint(y) - 2) / 4 + 1;
        const std::int32_t c1 = std::max(col - reach, 1), c2 = std::min(col + reach, grid.width);
        const std::int32_t r1 = std::max(row - reach, 1), r2 = std::min(row + reach, grid.height);
        const double cx = corrections[k][0], cy = corrections[k][1];
        for (std::int32_t r = r1; r <= r2; ++r) {
            const double dy = 4.0 * r - y;
            sums* point = acc.data() + static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(grid.width);
            for (std::int32_t c = c1; c <= c2; ++c) {
                const double dx = 4.0 * c - x;
                // The weight is 1 on the spot, 0.5 at 4 pixels and 0.2 at 8. It never reaches 0,
                // so a zero sum later means that no spot came near the point.
                const double w = 16.0 / (dx * dx + dy * dy + 16.0);
                sums& p = point[c - 1];
                p.x += cx * w;
                p.y += cy * w;
                p.w += w;
            }
        }
    }
    out.values.resize(grid.size());
    for (std::size_t q = 0; q < acc.size(); ++q) {
        if (acc[q].w > 0) {
            out.values[q] = {static_cast<float>(acc[q].x / acc[q].w), static_cast<float>(acc[q].y / acc[q].w)};
        } else {
            out.values[q] = {unsupported_correction, unsupported_correction};
            ++out.invalid;
        }
    }
    return out;
}

formats::spatial_correction_tables correction_tables_of(const interpolated_corrections& c)
{
    formats::spatial_correction_tables t = formats::make_zero_tables(c.grid);
    for (std::size_t q = 0; q < c.values.size(); ++q) {
        // Rounds to tenths of a pixel, so 0.37 becomes 4, and the mark 1000 for an unsupported
        // point becomes 10000.
        t.x[q] = nint(10.0f * c.values[q][0]);
        t.y[q] = nint(10.0f * c.values[q][1]);
    }
    return t;
}

std::size_t table_point_of(const formats::correction_grid& grid, const accepted_spot& spot)
{
    // Works in tenths and counts from 0: ix from 100 to 139 gives 2, the third column. The clamp
    // keeps spots near the border on a valid point.
    const std::int32_t c = std::clamp((spot.ix - 20) / 40, 0, grid.width - 1);
    const std::int32_t r = std::clamp((spot.iy - 20) / 40, 0, grid.height - 1);
    return static_cast<std::size_t>(r) * static_cast<std::size_t>(grid.width) + static_cast<std::size_t>(c);
}

}  // namespace qem::detector
