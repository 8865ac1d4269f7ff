// The constrained cell and orientation refit on reflections of planted crystals: cells that obey
// their constraints come back with their axes, distorted header cells give the least-squares
// cell of an independent fit (tools/gen_cell_refit_oracle.py), and coplanar data change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "correction/cell_refit.hpp"
#include "toolkit/vector_math.hpp"

namespace {

using qem::correction::cell_refit;
using qem::correction::rotation_datum;
using qem::toolkit::cell_constants;
using dvec3 = std::array<double, 3>;
using axes3 = std::array<float, 9>;

constexpr double to_radians = std::numbers::pi / 180.0;

dvec3 add(const dvec3& a, const dvec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
dvec3 scale(const dvec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
using qem::toolkit::cross;
using qem::toolkit::dot;
dvec3 unit(const dvec3& a) { return scale(a, 1 / std::sqrt(dot(a, a))); }

// v turned right-handedly by w radians about the unit vector u.
dvec3 turned(const dvec3& v, const dvec3& u, double w)
{
    return add(add(scale(v, std::cos(w)), scale(cross(u, v), std::sin(w))), scale(u, dot(u, v) * (1 - std::cos(w))));
}

// The goniostat of tools/gen_cell_refit_oracle.py.
constexpr double wavelength = 0.9795;
const dvec3 spindle = unit({0.9998, 0.02, -0.01});
const dvec3 beam = scale(unit({0.001, -0.002, 1.0}), 1 / wavelength);
const rotation_datum datum{5, 30.0f, 0.2f,
                           {static_cast<float>(spindle[0]), static_cast<float>(spindle[1]),
                            static_cast<float>(spindle[2])}};

// A crystal at the spindle datum: its direct axes (rows) and their reciprocal basis.
struct planted_crystal {
    std::array<dvec3, 3> axes;
    std::array<dvec3, 3> reciprocal;

    explicit planted_crystal(const std::array<dvec3, 3>& a) : axes(a)
    {
        const double v = dot(a[0], cross(a[1], a[2]));
        reciprocal = {scale(cross(a[1], a[2]), 1 / v), scale(cross(a[2], a[0]), 1 / v), scale(cross(a[0], a[1]), 1 / v)};
    }
    dvec3 scattering_vector(int h, int k, int l) const
    {
        return add(add(scale(reciprocal[0], h), scale(reciprocal[1], k)), scale(reciprocal[2], l));
    }
};

// A crystal of `cell` with a along x and b in the x-y plane, then turned by 40 degrees about
// (1, 2, 3), as the oracle plants its crystals.
planted_crystal plant(const cell_constants& cell)
{
    const double ca = std::cos(cell[3] * to_radians), cb = std::cos(cell[4] * to_radians);
    const double cg = std::cos(cell[5] * to_radians), sg = std::sin(cell[5] * to_radians);
    const double cy = (ca - cb * cg) / sg;
    std::array<dvec3, 3> a = {dvec3{cell[0], 0, 0}, dvec3{cell[1] * cg, cell[1] * sg, 0},
                              dvec3{cell[2] * cb, cell[2] * cy, cell[2] * std::sqrt(1 - cb * cb - cy * cy)}};
    for (dvec3& v : a) v = turned(v, unit({1, 2, 3}), 40 * to_radians);
    return planted_crystal(a);
}

// Hands reflection (h, k, l) to the refit at a spindle angle where it meets the Ewald sphere,
// with S0, S1 and ZCAL as the reflection reader has them. False when it never diffracts.
bool feed(cell_refit& fit, const planted_crystal& crystal, int h, int k, int l, double dstar2)
{
    const dvec3 p = crystal.scattering_vector(h, k, l);
    const dvec3 parallel = scale(spindle, dot(spindle, p));
    // |S0 + R(phi) p| = |S0|:  A cos(phi) + B sin(phi) = C.
    const double a = dot(beam, add(p, scale(parallel, -1))), b = dot(beam, cross(spindle, p));
    const double c = -dot(p, p) / 2 - dot(beam, parallel);
    const double rho = std::hypot(a, b);
    if (!(std::fabs(c) < 0.999 * rho)) return false;
    const double phi = std::atan2(b, a) + std::acos(c / rho);
    const dvec3 s1 = add(beam, turned(p, spindle, phi));
    const double zcal = (phi / to_radians - datum.starting_angle) / datum.oscillation_range + datum.starting_frame - 1;
    auto f = [](const dvec3& v) {
        return qem::toolkit::vec3{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    };
    fit.add(h, k, l, dstar2, f(beam), f(s1), static_cast<float>(zcal));
    return true;
}

struct index {
    int h, k, l;
};

// Up to `count` distinct reflections between 2.5 and 25 Angstrom that pass `keep`.
std::vector<index> shell(const planted_crystal& crystal, std::size_t count,
                         const std::function<bool(int, int, int)>& keep = nullptr)
{
    double longest = 0;
    for (const dvec3& a : crystal.axes) longest = std::max(longest, std::sqrt(dot(a, a)));
    const int limit = static_cast<int>(longest / 2.5);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(-limit, limit);
    std::vector<index> out;
    for (int trial = 0; trial < 2000000 && out.size() < count; ++trial) {
        const index i{pick(rng), pick(rng), pick(rng)};
        if (keep && !keep(i.h, i.k, i.l)) continue;
        const dvec3 p = crystal.scattering_vector(i.h, i.k, i.l);
        const double d2 = dot(p, p);
        if (d2 > 1 / (2.5 * 2.5) || d2 < 1 / (25.0 * 25.0)) continue;
        bool seen = false;
        for (const index& j : out) seen = seen || (j.h == i.h && j.k == i.k && j.l == i.l);
        if (!seen) out.push_back(i);
    }
    return out;
}

// d*^2 from the planted crystal, i.e. from a header cell equal to the crystal's. Returns the
// number of reflections that diffract.
std::size_t feed_all(cell_refit& fit, const planted_crystal& crystal, const std::vector<index>& reflections)
{
    std::size_t fed = 0;
    for (const index& i : reflections) {
        const dvec3 p = crystal.scattering_vector(i.h, i.k, i.l);
        fed += feed(fit, crystal, i.h, i.k, i.l, dot(p, p));
    }
    return fed;
}

dvec3 axis_of(const axes3& axes, int i)
{
    return {axes[std::size_t(3 * i)], axes[std::size_t(3 * i + 1)], axes[std::size_t(3 * i + 2)]};
}

// The axes realise the cell constants.
void expect_axes_of_cell(const axes3& axes, const cell_constants& cell, const std::string& what)
{
    const dvec3 a = axis_of(axes, 0), b = axis_of(axes, 1), c = axis_of(axes, 2);
    const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
    EXPECT_NEAR(la, cell[0], 1e-4 * cell[0]) << what;
    EXPECT_NEAR(lb, cell[1], 1e-4 * cell[1]) << what;
    EXPECT_NEAR(lc, cell[2], 1e-4 * cell[2]) << what;
    EXPECT_NEAR(std::acos(dot(b, c) / (lb * lc)) / to_radians, cell[3], 5e-3) << what;
    EXPECT_NEAR(std::acos(dot(a, c) / (la * lc)) / to_radians, cell[4], 5e-3) << what;
    EXPECT_NEAR(std::acos(dot(a, b) / (la * lb)) / to_radians, cell[5], 5e-3) << what;
}

TEST(CellRefit, CellsThatObeyTheirConstraintsComeBackWithTheirAxes)
{
    struct obeying_cell {
        std::int32_t code;
        cell_constants cell;
    };
    const obeying_cell cases[] = {
        {0, {41.2f, 52.3f, 60.1f, 81.3f, 95.4f, 102.7f}},  // no space group: triclinic
        {1, {41.2f, 52.3f, 60.1f, 81.3f, 95.4f, 102.7f}},
        {2, {45.1f, 60.2f, 70.3f, 90, 90, 105.2f}},
        {3, {45.1f, 60.2f, 70.3f, 90, 105.2f, 90}},
        {4, {40.1f, 50.2f, 60.3f, 90, 90, 90}},
        {5, {78.2f, 78.2f, 37.9f, 90, 90, 90}},
        {6, {50, 50, 50, 75.5f, 75.5f, 75.5f}},
        {7, {60, 60, 90.5f, 90, 90, 120}},
        {8, {55, 55, 55, 90, 90, 90}},
    };
    for (const obeying_cell& c : cases) {
        const std::string what = "code " + std::to_string(c.code);
        const planted_crystal crystal = plant(c.cell);
        cell_refit fit(c.code, datum);
        EXPECT_GT(feed_all(fit, crystal, shell(crystal, 300)), 250u) << what;
        cell_constants cell = {1, 2, 3, 4, 5, 6};
        axes3 axes{};
        ASSERT_EQ(fit.solve(cell, axes), 0) << what;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(cell[i], c.cell[i], 2e-5 * c.cell[i]) << what;
            EXPECT_NEAR(cell[i + 3], c.cell[i + 3], 2e-3) << what;
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(axes[std::size_t(3 * i + j)], crystal.axes[i][j], 1e-4 * c.cell[i]) << what << " axis " << i;
        }
    }
}

// One case of the oracle file: the header cell, the least-squares cell, the planted crystal and
// its reflections with d*^2 from the header cell.
struct oracle_case {
    std::int32_t code = 0;
    cell_constants header{}, fitted{};
    std::array<dvec3, 3> axes{};
    std::vector<index> reflections;
    std::vector<double> dstar2;
};

std::vector<oracle_case> read_oracle()
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/cell_refit_oracle.txt");
    std::vector<oracle_case> cases;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("case", 0) != 0) continue;
        oracle_case c;
        std::istringstream s(line.substr(4));
        std::size_t n = 0;
        s >> c.code;
        for (float& v : c.header) s >> v;
        for (float& v : c.fitted) s >> v;
        s >> n;
        std::string word;
        in >> word;
        for (dvec3& a : c.axes) in >> a[0] >> a[1] >> a[2];
        for (std::size_t i = 0; i < n; ++i) {
            index r{};
            double d2 = 0;
            in >> r.h >> r.k >> r.l >> d2;
            c.reflections.push_back(r);
            c.dstar2.push_back(d2);
        }
        if (word != "axes" || !in) break;
        cases.push_back(c);
    }
    return cases;
}

TEST(CellRefit, DistortedHeaderCellsGiveTheLeastSquaresConstrainedCell)
{
    const std::vector<oracle_case> cases = read_oracle();
    ASSERT_EQ(cases.size(), 6u);
    for (const oracle_case& c : cases) {
        const std::string what = "code " + std::to_string(c.code);
        const planted_crystal crystal(c.axes);
        cell_refit fit(c.code, datum);
        for (std::size_t i = 0; i < c.reflections.size(); ++i) {
            const index& r = c.reflections[i];
            ASSERT_TRUE(feed(fit, crystal, r.h, r.k, r.l, c.dstar2[i])) << what;
        }
        cell_constants cell = c.header;
        axes3 axes{};
        ASSERT_EQ(fit.solve(cell, axes), 0) << what;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(cell[i], c.fitted[i], 2e-5 * c.fitted[i]) << what;
            EXPECT_NEAR(cell[i + 3], c.fitted[i + 3], 2e-3) << what;
        }
        expect_axes_of_cell(axes, cell, what);
        // The constrained axes lie close to the planted ones; only the distortion parts them.
        for (int i = 0; i < 3; ++i) {
            const dvec3 got = axis_of(axes, i);
            const double cosine = dot(got, crystal.axes[i]) / std::sqrt(dot(got, got) * dot(crystal.axes[i], crystal.axes[i]));
            EXPECT_GT(cosine, std::cos(0.5 * to_radians)) << what << " axis " << i;
        }
    }
}

TEST(CellRefit, ConstraintsHoldExactlyAndTheOrientationIsRecovered)
{
    const std::vector<oracle_case> cases = read_oracle();
    for (const oracle_case& c : cases) {
        if (c.code != 5 && c.code != 7) continue;
        const std::string what = "code " + std::to_string(c.code);
        const planted_crystal crystal(c.axes);
        cell_refit fit(c.code, datum);
        for (std::size_t i = 0; i < c.reflections.size(); ++i)
            feed(fit, crystal, c.reflections[i].h, c.reflections[i].k, c.reflections[i].l, c.dstar2[i]);
        cell_constants cell = c.header;
        axes3 axes{};
        ASSERT_EQ(fit.solve(cell, axes), 0) << what;
        EXPECT_EQ(cell[0], cell[1]) << what;
        EXPECT_EQ(cell[3], 90.0f) << what;
        EXPECT_EQ(cell[4], 90.0f) << what;
        EXPECT_EQ(cell[5], c.code == 7 ? 120.0f : 90.0f) << what;
        if (c.code == 5) {
            // A tetragonal header cell that is only stretched along a or b keeps its axis
            // directions: the rotation of the planted crystal comes back.
            for (int i = 0; i < 3; ++i) {
                const dvec3 got = axis_of(axes, i);
                const double sine = std::sqrt(dot(cross(got, crystal.axes[i]), cross(got, crystal.axes[i])) /
                                              (dot(got, got) * dot(crystal.axes[i], crystal.axes[i])));
                EXPECT_LT(sine, 1e-5) << what << " axis " << i;
            }
        }
    }
}

TEST(CellRefit, CoplanarReflectionsLeaveCellAndAxesAlone)
{
    struct coplanar_case {
        const char* what;
        std::int32_t code;
        cell_constants cell;
        std::function<bool(int, int, int)> keep;
    };
    const cell_constants triclinic = {41.2f, 52.3f, 60.1f, 81.3f, 95.4f, 102.7f};
    const cell_constants cubic = {55, 55, 55, 90, 90, 90};
    const cell_constants large_cubic = {250, 250, 250, 90, 90, 90};
    const coplanar_case cases[] = {
        // The metric normal equations lose rank.
        {"triclinic, l = 0", 1, triclinic, [](int, int, int l) { return l == 0; }},
        {"tetragonal, l = 0", 5, {78.2f, 78.2f, 37.9f, 90, 90, 90}, [](int, int, int l) { return l == 0; }},
        // Not coplanar, but five index directions leave the kl term of the metric open.
        {"triclinic, five directions", 1, triclinic,
         [](int h, int k, int l) {
             return (k == 0 && l == 0) || (h == 0 && l == 0) || (h == 0 && k == 0) || (l == 0 && h == k) ||
                    (k == 0 && h == l);
         }},
        // One cubic parameter is still determined, but not the observed basis.
        {"cubic, l = 0", 8, cubic, [](int, int, int l) { return l == 0; }},
        {"cubic, h = k", 8, cubic, [](int h, int k, int) { return h == k; }},
        {"cubic, h + k + l = 0", 8, cubic, [](int h, int k, int l) { return h + k + l == 0; }},
        // Indices up to 100, where rounding can leave the determinant of H off 0.
        {"large cubic, 2h - 3k + 5l = 0", 8, large_cubic,
         [](int h, int k, int l) { return 2 * h - 3 * k + 5 * l == 0; }},
        {"large cubic, h + k + l = 0", 8, large_cubic, [](int h, int k, int l) { return h + k + l == 0; }},
    };
    auto expect_untouched = [](const cell_refit& fit, const std::string& what) {
        const cell_constants header = {78.1f, 78.3f, 37.9f, 90, 90, 90};
        const axes3 header_axes = {1, 2, 3, 4, 5, 6, 7, 8, 10};
        cell_constants cell = header;
        axes3 axes = header_axes;
        EXPECT_LT(fit.solve(cell, axes), 0) << what;
        EXPECT_EQ(cell, header) << what;
        EXPECT_EQ(axes, header_axes) << what;
    };
    for (const coplanar_case& c : cases) {
        const planted_crystal crystal = plant(c.cell);
        cell_refit fit(c.code, datum);
        EXPECT_GT(feed_all(fit, crystal, shell(crystal, 300, c.keep)), 20u) << c.what;
        expect_untouched(fit, c.what);
    }
    expect_untouched(cell_refit(4, datum), "no reflection");
}

}  // namespace
