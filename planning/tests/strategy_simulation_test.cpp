// The strategy simulation against independent counts: the possible reflections of cctbx for a
// table of cells and space groups, and the reflections collected by a brute-force prediction
// (a scan of the spindle angle, rays intersected with each segment plane) for a table of
// detector geometries and rotation ranges; the shells, the angle series and the report tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "planning/strategy_simulation.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/unit_cell.hpp"

using namespace qem::planning;
using qem::toolkit::cell_basis;
using qem::toolkit::cell_constants;
using qem::toolkit::miller_index;
using qem::toolkit::vec3;

namespace {

// The reciprocal basis of the cell in a general orientation, so that no reflection of the
// tests sits exactly on a scenario limit or a pixel edge by symmetry.
cell_basis reciprocal_of(const cell_constants& cell)
{
    const cell_basis b = qem::toolkit::standard_basis(qem::toolkit::invert_cell(cell).cell);
    qem::toolkit::matrix3 u;
    const qem::toolkit::vec3 axis{0.31f, -0.52f, 0.79f};
    EXPECT_EQ(qem::toolkit::rotation_matrix(axis, std::cos(0.7f), std::sin(0.7f), u), 0);
    cell_basis r{};
    for (int v = 0; v < 3; ++v)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r[3 * v + i] += u[3 * j + i] * b[3 * v + j];
    return r;
}

std::vector<qem::toolkit::symmetry_operator_record> operators_of(const cell_constants& cell, int sg)
{
    const auto g = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cell, sg);
    EXPECT_GE(g.system, 1) << sg;
    return g.operators;
}

// Inputs without a detector: every reflection is possible, none is recorded.
strategy_inputs counting_inputs(const cell_basis& reciprocal, std::span<const qem::toolkit::symmetry_operator_record> ops,
                                const shell_list& shells, bool anomalous)
{
    strategy_inputs in;
    in.anomalous = anomalous;
    in.starting_angles = {0, 0, 1};
    in.total_ranges = {90, 90, 1};
    in.reciprocal = reciprocal;
    in.e1 = {1, 0, 0};
    in.e2 = {0, 0, 1};
    in.e3 = {0, -1, 0};
    in.s0 = {0, 0, 1};
    in.s2 = 1;
    in.wavelength = 1;
    in.qx = in.qy = 0.1f;
    in.operators = ops;
    in.shells = &shells;
    return in;
}

}  // namespace

TEST(PossibleReflections, AgreeWithCctbxForEveryCrystalSystem)
{
    std::ifstream table(std::string(QEM_TEST_DATA) + "/possible_reflections.txt");
    ASSERT_TRUE(table) << "oracle table missing";
    std::string line;
    int cases = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        int sg = 0;
        cell_constants cell{};
        float d_min = 0;
        std::int64_t friedel = 0, anomalous = 0;
        in >> sg;
        for (float& v : cell) in >> v;
        in >> d_min >> friedel >> anomalous;
        ASSERT_TRUE(in) << line;
        const auto ops = operators_of(cell, sg);
        const shell_list shells = make_shell_list({}, d_min);
        for (const bool anom : {false, true}) {
            const strategy_counts c = simulate_strategy(counting_inputs(reciprocal_of(cell), ops, shells, anom));
            EXPECT_EQ(c.total_possible(), anom ? anomalous : friedel) << line << (anom ? " anomalous" : " friedel");
            EXPECT_EQ(c.observed[0], 0);
        }
        ++cases;
    }
    EXPECT_GE(cases, 19);
}

TEST(PossibleReflections, ShellsSplitTheCountAtTheirLimits)
{
    // P 2(1)2(1)2(1): per shell, the count of a brute-force enumeration by spacing.
    const cell_constants cell{42.6f, 51.8f, 63.9f, 90, 90, 90};
    const auto ops = operators_of(cell, 19);
    const float given[] = {8.03f, 4.01f, 3.07f, 2.5f};
    const shell_list shells = make_shell_list(given, 2.9f);
    ASSERT_EQ(shells.limits, (std::vector<float>{8.03f, 4.01f, 3.07f, 2.9f}));
    const strategy_counts c = simulate_strategy(counting_inputs(reciprocal_of(cell), ops, shells, false));
    std::vector<std::int64_t> expected(4, 0);
    for (int h = 0; h <= 30; ++h)
        for (int k = 0; k <= 30; ++k)
            for (int l = 0; l <= 30; ++l) {
                if (h + k + l == 0) continue;
                const double s2 = h * h / (42.6 * 42.6) + k * k / (51.8 * 51.8) + l * l / (63.9 * 63.9);
                const double d = 1 / std::sqrt(s2);
                if (d < 2.9) continue;
                // Screw axes along a, b, c: odd indices on the axes are absent.
                if ((k == 0 && l == 0 && h % 2) || (h == 0 && l == 0 && k % 2) || (h == 0 && k == 0 && l % 2)) continue;
                std::size_t i = 0;
                while (i < 3 && d < shells.limits[i]) ++i;
                ++expected[i];
            }
    EXPECT_EQ(c.possible, expected);
}

// The bounds stop a simulation before it starts: exactly at the work limit it runs and gives the
// same counts, one unit below it is refused, as is a request for more scenarios than the limit.
TEST(SimulationBounds, RefuseBeforeSimulatingAndLeaveCountsBelowThemUnchanged)
{
    const cell_constants cell{42.6f, 51.8f, 63.9f, 90, 90, 90};
    const auto ops = operators_of(cell, 1);
    const shell_list shells = make_shell_list({}, 2.9f);
    strategy_inputs in = counting_inputs(reciprocal_of(cell), ops, shells, false);
    const strategy_counts free = simulate_strategy(in);
    // In P1 with Friedel's law every reflection of the half sphere is a unique one.
    const std::int64_t n = free.total_possible();
    ASSERT_GT(n, 1000);
    const double per_reflection = 1.0 + 1.0;  // one scenario, one operator
    in.work_limit = static_cast<double>(n) * per_reflection;
    EXPECT_EQ(simulate_strategy(in).possible, free.possible);
    in.work_limit -= 1;
    try {
        simulate_strategy(in);
        ADD_FAILURE() << "no error at " << in.work_limit;
    } catch (const qem::fatal_error& e) {
        ASSERT_EQ(e.lines().size(), 2u);
        EXPECT_EQ(e.lines()[0], " !!! ERROR !!! TOO MANY REFLECTIONS TO SIMULATE: MORE THAN " + std::to_string(n - 1) +
                                    " FOR 1 SCENARIOS");
        EXPECT_NE(e.lines()[1].find("RESOLUTION_SHELLS="), std::string::npos);
    }

    // Scenarios: up to the limit they are laid out; beyond it, even by a series that never
    // ends in single precision, they are not.
    const cell_constants small{10, 11, 12, 90, 90, 90};
    const auto small_ops = operators_of(small, 1);
    const shell_list coarse = make_shell_list({}, 3.0f);
    strategy_inputs many = counting_inputs(reciprocal_of(small), small_ops, coarse, false);
    many.starting_angles = {1, 100000, 1};
    EXPECT_EQ(simulate_strategy(many).scenarios.size(), strategy_scenario_limit);
    struct {
        angle_series starts, ranges;
        std::string line;
    } cases[] = {
        {{1, 50001, 1}, {1, 2, 1}, " !!! ERROR !!! TOO MANY SCENARIOS TO SIMULATE: 100002 (AT MOST 100000)"},
        {{0, 360, 1e-6f}, {30, 180, 30}, " !!! ERROR !!! TOO MANY SCENARIOS TO SIMULATE: MORE THAN 100000 (AT MOST 100000)"},
        {{0, 180, 10}, {0.001f, 360, 0.001f}, " !!! ERROR !!! TOO MANY SCENARIOS TO SIMULATE: MORE THAN 100000 (AT MOST 100000)"},
    };
    for (const auto& c : cases) {
        many.starting_angles = c.starts;
        many.total_ranges = c.ranges;
        try {
            simulate_strategy(many);
            ADD_FAILURE() << c.line;
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.lines().front(), c.line);
        }
    }
}

TEST(ShellList, FollowsTheGivenLimitsUpToTheDetector)
{
    struct {
        std::vector<float> given;
        float dhigh;
        std::vector<float> shells;
    } cases[] = {
        {{}, 2.1f, {2.1f}},
        {{8, 4, 3, 2}, 2.5f, {8, 4, 3, 2.5f}},
        {{8, 4, 3, 2}, 1.5f, {8, 4, 3, 2}},
        {{8, 4, 3, 2}, 3.0f, {8, 4, 3}},
        {{8, 4, 3, 2}, 9.0f, {9}},
    };
    for (const auto& c : cases) {
        const shell_list s = make_shell_list(c.given, c.dhigh);
        EXPECT_EQ(s.limits, c.shells) << c.dhigh;
        EXPECT_FLOAT_EQ(s.dlim, c.shells.back());
        EXPECT_FLOAT_EQ(s.s2max, 1 / (c.shells.back() * c.shells.back()));
    }
}

TEST(AngleSeries, RunsToTheLastValueAndStopsWhereTheStepVanishes)
{
    EXPECT_EQ(series_values({10, 10, 5}), (std::vector<float>{10}));
    EXPECT_EQ(series_values({30, 180, 30}), (std::vector<float>{30, 60, 90, 120, 150, 180}));
    EXPECT_EQ(series_values({0, 25, 10}), (std::vector<float>{0, 10, 20}));
    // A step too small to change the value would never reach the end.
    EXPECT_EQ(series_values({1.0e8f, 2.0e8f, 1.0f}).size(), 1u);
}

namespace {

// ---- The brute-force prediction -------------------------------------------------------------

using dvec = std::array<double, 3>;
dvec to_d(const vec3& v) { return {v[0], v[1], v[2]}; }
double ddot(const dvec& a, const dvec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
dvec dcross(const dvec& a, const dvec& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The vector v turned by phi (radians) about the unit axis u (right-handed).
dvec rotate(const dvec& v, const dvec& u, double phi)
{
    const double c = std::cos(phi), s = std::sin(phi);
    const dvec x = dcross(u, v);
    const double uv = ddot(u, v);
    return {v[0] * c + x[0] * s + u[0] * uv * (1 - c), v[1] * c + x[1] * s + u[1] * uv * (1 - c),
            v[2] * c + x[2] * s + u[2] * uv * (1 - c)};
}

struct experiment {
    cell_constants cell;
    int sg;
    bool anomalous;
    float dlim;
    vec3 axis, beam;  // beam: S0 of length 1/wavelength
    float zeta;
    std::vector<qem::toolkit::segment_geometry_record> segments;
    float qx, qy;
    int nx, ny;
    std::vector<std::int32_t> mask;
};

// The spindle angles (degrees) at which p meets the Ewald sphere, found by scanning the angle
// in steps of one degree and bisecting every change of sign of |S0 + R p|^2 - |S0|^2.
constexpr int scan_steps = 360;
constexpr double scan_step = 2 * M_PI / scan_steps;

std::vector<double> diffracting_angles(const dvec& p, const dvec& axis, const dvec& s0)
{
    auto f = [&](double phi) {
        const dvec q = rotate(p, axis, phi);
        return ddot(q, q) + 2 * ddot(s0, q);
    };
    std::vector<double> roots;
    for (int i = 0; i < scan_steps; ++i) {
        double a = -M_PI + i * scan_step, b = a + scan_step;
        double fa = f(a), fb = f(b);
        if ((fa < 0) == (fb < 0)) continue;
        for (int it = 0; it < 50; ++it) {
            const double m = 0.5 * (a + b), fm = f(m);
            if ((fm < 0) == (fa < 0)) {
                a = m;
                fa = fm;
            } else {
                b = m;
            }
        }
        roots.push_back(0.5 * (a + b));
    }
    return roots;
}

// Tolerances of the brute force's decisions, well above the rounding of the single-precision
// simulation: a spot that close to a limit may be decided either way.
constexpr double pixel_tolerance = 2e-4;  // pixels
constexpr double angle_tolerance = 2e-3;  // degrees
constexpr double zeta_tolerance = 1e-5;

enum class verdict { no, yes, either };

verdict either_if(bool close, bool value) { return close ? verdict::either : (value ? verdict::yes : verdict::no); }

// Whether the diffracted beam s lands on a trusted pixel: the ray is intersected with each
// segment plane x A + y B + C in turn (Cramer's rule), and the first segment that holds the
// point decides. A point within the tolerance of a window edge, or of a pixel edge between a
// trusted and an untrusted pixel, may go either way.
verdict lands_on_trusted_pixel(const experiment& e, const dvec& s)
{
    auto trusted = [&e](long x, long y) {
        return x >= 1 && y >= 1 && x <= e.nx && y <= e.ny &&
               e.mask[static_cast<std::size_t>((y - 1) * e.nx + x - 1)] != -3;
    };
    for (const auto& g : e.segments) {
        const dvec a = to_d(g.a), b = to_d(g.b), c = to_d(g.c);
        // x a + y b - t s = -c
        const dvec ms{-s[0], -s[1], -s[2]}, rhs{-c[0], -c[1], -c[2]};
        const double det = ddot(a, dcross(b, ms));
        if (std::fabs(det) < 1e-12) continue;
        const double x = ddot(rhs, dcross(b, ms)) / det, y = ddot(a, dcross(rhs, ms)) / det,
                     t = ddot(a, dcross(b, rhs)) / det;
        if (!(t > 0)) continue;
        const double edge = std::min({std::fabs(x - g.x1), std::fabs(x - g.x2), std::fabs(y - g.y1), std::fabs(y - g.y2)});
        const bool inside = x >= g.x1 && x <= g.x2 && y >= g.y1 && y <= g.y2;
        if (edge < pixel_tolerance) return verdict::either;
        if (!inside) continue;
        const long ix = std::lround(x), iy = std::lround(y);
        const bool here = trusted(ix, iy);
        bool close = false;
        if (std::fabs(x - std::round(x - 0.5) - 0.5) < pixel_tolerance)
            close |= trusted(x > ix ? ix + 1 : ix - 1, iy) != here;
        if (std::fabs(y - std::round(y - 0.5) - 0.5) < pixel_tolerance)
            close |= trusted(ix, y > iy ? iy + 1 : iy - 1) != here;
        return either_if(close, here);
    }
    return verdict::no;
}

// The brute force's counts as a range: the reflections that are surely observed and those
// that may be (a spot at a decision limit).
struct brute_counts {
    std::vector<std::int64_t> observed_min, observed_max, measurements_min, measurements_max;
};

brute_counts brute_force(const experiment& e, const std::vector<scenario>& scenarios)
{
    const auto ops = operators_of(e.cell, e.sg);
    const cell_basis r = reciprocal_of(e.cell);
    const dvec as{r[0], r[1], r[2]}, bs{r[3], r[4], r[5]}, cs{r[6], r[7], r[8]};
    const dvec s0 = to_d(e.beam);
    dvec axis = to_d(e.axis);
    const double la = std::sqrt(ddot(axis, axis));
    for (double& v : axis) v /= la;
    const double s2max = 1.0 / (double(e.dlim) * e.dlim);
    // Every lattice point a little beyond the sphere, grouped by its unique reflection, so that
    // a reflection of a refined cell (whose images differ slightly in length) has all its
    // images; the images list has n (or 2n with Friedel's law) entries, so each distinct
    // member stands for list size / orbit size of them. The representative decides whether a
    // reflection lies within the limit.
    const double margin = 1.1;
    const int limit = static_cast<int>(std::ceil(std::max({e.cell[0], e.cell[1], e.cell[2]}) * margin / e.dlim)) + 1;
    std::map<miller_index, std::vector<miller_index>> members;
    for (int h = -limit; h <= limit; ++h)
        for (int k = -limit; k <= limit; ++k)
            for (int l = -limit; l <= limit; ++l) {
                if (h == 0 && k == 0 && l == 0) continue;
                dvec p;
                for (int i = 0; i < 3; ++i) p[i] = h * as[i] + k * bs[i] + l * cs[i];
                if (ddot(p, p) > s2max * margin * margin) continue;
                const miller_index hkl{h, k, l};
                if (qem::toolkit::symmetry_multiplicity(hkl, ops) == -1) continue;
                const auto u = e.anomalous ? qem::toolkit::unique_reflection_without_friedel(hkl, ops)
                                           : qem::toolkit::unique_reflection_of(hkl, ops);
                members[{u.h, u.k, u.l}].push_back(hkl);
            }
    std::erase_if(members, [&](const auto& m) {
        dvec p;
        for (int i = 0; i < 3; ++i) p[i] = m.first[0] * as[i] + m.first[1] * bs[i] + m.first[2] * cs[i];
        return ddot(p, p) > s2max;
    });
    const std::int64_t list_size = static_cast<std::int64_t>(ops.size()) * (e.anomalous ? 1 : 2);

    const std::size_t nc = scenarios.size();
    brute_counts out{std::vector<std::int64_t>(nc, 0), std::vector<std::int64_t>(nc, 0),
                     std::vector<std::int64_t>(nc, 0), std::vector<std::int64_t>(nc, 0)};
    for (const auto& [unique, list] : members) {
        const std::int64_t weight = list_size / static_cast<std::int64_t>(list.size());
        EXPECT_EQ(weight * static_cast<std::int64_t>(list.size()), list_size);
        std::vector<bool> sure(nc, false), maybe(nc, false);
        for (const miller_index& m : list) {
            dvec p;
            for (int i = 0; i < 3; ++i) p[i] = m[0] * as[i] + m[1] * bs[i] + m[2] * cs[i];
            const std::vector<double> roots = diffracting_angles(p, axis, s0);
            // Two roots within one scan step are missed together: keep the fixtures away.
            if (roots.size() == 2) {
                EXPECT_GT(std::fabs(roots[0] - roots[1]), 2 * scan_step);
            }
            for (double phi : roots) {
                const dvec q = rotate(p, axis, phi);
                const dvec s{s0[0] + q[0], s0[1] + q[1], s0[2] + q[2]};
                // Closeness to the rotation axis: zeta = |e1 . (S x S0)| / |S x S0|.
                const dvec sx = dcross(s, s0);
                const double zeta = std::fabs(ddot(axis, sx)) / std::sqrt(ddot(sx, sx));
                const verdict recorded = e.zeta - zeta > zeta_tolerance ? verdict::no
                                         : std::fabs(zeta - e.zeta) <= zeta_tolerance
                                             ? (lands_on_trusted_pixel(e, s) == verdict::no ? verdict::no : verdict::either)
                                             : lands_on_trusted_pixel(e, s);
                if (recorded == verdict::no) continue;
                const double deg = phi * 180 / M_PI;
                for (std::size_t c = 0; c < nc; ++c) {
                    const double x = std::fmod(deg - scenarios[c].start + 720.0, 360.0);
                    const bool close = std::min(std::fabs(x), std::fabs(360 - x)) < angle_tolerance ||
                                       std::fabs(x - scenarios[c].range) < angle_tolerance;
                    const verdict in = either_if(close || recorded == verdict::either, x > 0 && x < scenarios[c].range);
                    if (in == verdict::no) continue;
                    maybe[c] = true;
                    out.measurements_max[c] += weight;
                    if (in == verdict::yes) {
                        sure[c] = true;
                        out.measurements_min[c] += weight;
                    }
                }
            }
        }
        for (std::size_t c = 0; c < nc; ++c) {
            out.observed_min[c] += sure[c];
            out.observed_max[c] += maybe[c];
        }
    }
    return out;
}

// A detector of one or more segments from the detector frame `ed` and per-segment windows and
// frames (as the geometry file gives them), completed by det2lab.
std::vector<qem::toolkit::segment_geometry_record> detector(float qx, float qy, float orgx, float orgy, float distance,
                                                            const qem::toolkit::matrix3& ed,
                                                            std::vector<qem::toolkit::segment_geometry_record> s)
{
    EXPECT_GT(qem::toolkit::det2lab(qx, qy, orgx, orgy, distance, ed, s), 0);
    return s;
}

qem::toolkit::segment_geometry_record window(int x1, int x2, int y1, int y2,
                                             const qem::toolkit::matrix3& eds = qem::toolkit::identity_matrix3,
                                             float orgxs = 0, float orgys = 0, float fs = 0)
{
    qem::toolkit::segment_geometry_record r;
    r.x1 = x1;
    r.x2 = x2;
    r.y1 = y1;
    r.y2 = y2;
    r.eds = eds;
    r.orgxs = orgxs;
    r.orgys = orgys;
    r.fs = fs;
    return r;
}

// A mask with a band of untrusted rows and scattered untrusted pixels.
std::vector<std::int32_t> mask(int nx, int ny, int band_from, int band_to, unsigned seed)
{
    std::vector<std::int32_t> m(static_cast<std::size_t>(nx * ny), 1000);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 9);
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x)
            if ((y >= band_from && y <= band_to) || pick(rng) == 0) m[static_cast<std::size_t>((y - 1) * nx + x - 1)] = -3;
    return m;
}

strategy_counts simulate(const experiment& e, const angle_series& starts, const angle_series& ranges,
                         std::vector<qem::toolkit::symmetry_operator_record>& ops, shell_list& shells,
                         const old_data_table* old = nullptr)
{
    ops = operators_of(e.cell, e.sg);
    shells = make_shell_list({}, e.dlim);
    strategy_inputs in;
    in.anomalous = e.anomalous;
    in.minimum_zeta = e.zeta;
    in.starting_angles = starts;
    in.total_ranges = ranges;
    in.reciprocal = reciprocal_of(e.cell);
    const float la = std::sqrt(e.axis[0] * e.axis[0] + e.axis[1] * e.axis[1] + e.axis[2] * e.axis[2]);
    for (int i = 0; i < 3; ++i) in.e1[i] = e.axis[i] / la;
    in.s0 = e.beam;
    in.s1 = in.s0[0] * in.e1[0] + in.s0[1] * in.e1[1] + in.s0[2] * in.e1[2];
    vec3 perp;
    for (int i = 0; i < 3; ++i) perp[i] = in.s0[i] - in.s1 * in.e1[i];
    const float lp = std::sqrt(perp[0] * perp[0] + perp[1] * perp[1] + perp[2] * perp[2]);
    for (int i = 0; i < 3; ++i) in.e2[i] = perp[i] / lp;
    in.e3 = {in.e1[1] * in.e2[2] - in.e1[2] * in.e2[1], in.e1[2] * in.e2[0] - in.e1[0] * in.e2[2],
             in.e1[0] * in.e2[1] - in.e1[1] * in.e2[0]};
    in.s2 = in.s0[0] * in.e2[0] + in.s0[1] * in.e2[1] + in.s0[2] * in.e2[2];
    in.wavelength = 1.0f / std::sqrt(e.beam[0] * e.beam[0] + e.beam[1] * e.beam[1] + e.beam[2] * e.beam[2]);
    in.segments = e.segments;
    in.qx = e.qx;
    in.qy = e.qy;
    in.nx = e.nx;
    in.background = e.mask;
    in.operators = ops;
    in.shells = &shells;
    in.old = old;
    return simulate_strategy(in);
}

}  // namespace

TEST(CollectedReflections, EqualThoseOfABruteForcePrediction)
{
    const qem::toolkit::matrix3 flat = qem::toolkit::identity_matrix3;
    // A detector swung by 25 degrees about its y axis, and a segment tilted inside it.
    const float t = 25.0f / 57.29578f;
    const qem::toolkit::matrix3 swung = {std::cos(t), 0, -std::sin(t), 0, 1, 0, std::sin(t), 0, std::cos(t)};
    const float u = 8.0f / 57.29578f;
    const qem::toolkit::matrix3 tilted = {std::cos(u), 0, std::sin(u), 0, 1, 0, -std::sin(u), 0, std::cos(u)};

    struct {
        const char* name;
        experiment e;
        angle_series starts, ranges;
    } cases[] = {
        {"orthorhombic, flat detector, rotation across the beam",
         {{42.6f, 51.8f, 63.9f, 90, 90, 90}, 19, false, 3.6f, {1, 0, 0}, {0, 0, 1}, 0.05f,
          detector(0.5f, 0.5f, 100.3f, 97.6f, 80.0f, flat, {window(1, 200, 1, 200)}), 0.5f, 0.5f, 200, 200,
          mask(200, 200, 95, 101, 1)},
         {0, 90, 45}, {30, 180, 50}},
        {"tetragonal without Friedel's law, two segments with a gap, oblique axis and beam",
         {{57.8f, 57.8f, 90.2f, 90, 90, 90}, 75, true, 4.4f, {0.96f, 0.2f, 0.1f}, {0.02f, -0.01f, 1.0f / 1.1f}, 0.1f,
          detector(0.6f, 0.6f, 80.2f, 121.7f, 70.0f, flat,
                   {window(1, 160, 1, 115), window(1, 160, 126, 240, tilted, 0, 0, 1.5f)}),
          0.6f, 0.6f, 160, 240, mask(160, 240, 0, -1, 2)},
         {0, 300, 60}, {45, 360, 105}},
        {"hexagonal, swung detector off to one side, small zeta bound",
         {{55.7f, 55.7f, 71.3f, 90, 90, 120}, 169, false, 3.3f, {0, 1, 0}, {0, 0, 1.0f / 0.9f}, 0.01f,
          detector(0.4f, 0.4f, 150.5f, 150.5f, 90.0f, swung, {window(1, 300, 1, 300)}), 0.4f, 0.4f, 300, 300,
          mask(300, 300, 140, 143, 3)},
         {10, 350, 85}, {20, 90, 70}},
        // Symmetry images of a refined cell differ slightly in length, and so in their
        // diffraction angles; each image's own length places it.
        {"orthorhombic with a refined cell off its constraints",
         {{42.6f, 51.8f, 63.9f, 90.6f, 89.3f, 90.4f}, 19, false, 2.2f, {1, 0, 0}, {0, 0, 1}, 0.05f,
          detector(0.5f, 0.5f, 100.3f, 97.6f, 60.0f, flat, {window(1, 200, 1, 200)}), 0.5f, 0.5f, 200, 200,
          mask(200, 200, 95, 101, 5)},
         {0, 90, 45}, {30, 180, 50}},
        {"monoclinic, wide reflecting range of the axis excluded",
         {{55.3f, 41.7f, 63.2f, 90, 103.4f, 90}, 4, false, 3.6f, {0.6f, 0.8f, 0}, {0, 0, 1}, 0.3f,
          detector(0.3f, 0.3f, 250.0f, 250.0f, 60.0f, flat, {window(1, 500, 1, 500)}), 0.3f, 0.3f, 500, 500,
          mask(500, 500, 240, 260, 4)},
         {0, 180, 90}, {60, 120, 60}},
    };
    for (const auto& c : cases) {
        std::vector<qem::toolkit::symmetry_operator_record> ops;
        shell_list shells;
        const strategy_counts got = simulate(c.e, c.starts, c.ranges, ops, shells);
        const brute_counts want = brute_force(c.e, got.scenarios);
        std::int64_t any = 0, undecided = 0;
        for (std::size_t s = 0; s < got.scenarios.size(); ++s) {
            EXPECT_GE(got.observed[s], want.observed_min[s]) << c.name << " scenario " << s;
            EXPECT_LE(got.observed[s], want.observed_max[s]) << c.name << " scenario " << s;
            EXPECT_GE(got.measurements[s], want.measurements_min[s]) << c.name << " scenario " << s;
            EXPECT_LE(got.measurements[s], want.measurements_max[s]) << c.name << " scenario " << s;
            EXPECT_EQ(got.newonly[s], got.observed[s]) << c.name;  // one shell, no old data
            any += got.observed[s];
            undecided += want.observed_max[s] - want.observed_min[s];
        }
        // Spots at a decision limit are rare; the comparison is exact for all others.
        EXPECT_LE(undecided * 200, any) << c.name;
        EXPECT_GT(any, 100) << c.name;
    }
}

TEST(CollectedReflections, OldDataSplitTheCountsAndLimitTheIndices)
{
    // All possible reflections are in the old set: nothing new, everything old.
    const cell_constants cell{42.6f, 51.8f, 63.9f, 90, 90, 90};
    experiment e{cell, 19, false, 3.6f, {1, 0, 0}, {0, 0, 1}, 0.05f,
                 detector(0.5f, 0.5f, 100.3f, 97.6f, 80.0f, qem::toolkit::identity_matrix3, {window(1, 200, 1, 200)}),
                 0.5f, 0.5f, 200, 200, mask(200, 200, 95, 101, 1)};
    std::vector<qem::toolkit::symmetry_operator_record> ops;
    shell_list shells;
    const strategy_counts fresh = simulate(e, {0, 90, 45}, {30, 90, 60}, ops, shells);

    old_data_table table(100003, 50000);
    for (int h = -20; h <= 20; ++h)
        for (int k = -20; k <= 20; ++k)
            for (int l = -25; l <= 25; ++l) {
                const auto u = qem::toolkit::unique_reflection_of({h, k, l}, ops);
                table.insert(pack_key({u.h, u.k, u.l}));
            }
    std::vector<qem::toolkit::symmetry_operator_record> ops2;
    shell_list shells2;
    const strategy_counts old_run = simulate(e, {0, 90, 45}, {30, 90, 60}, ops2, shells2, &table);
    for (std::size_t s = 0; s < old_run.scenarios.size(); ++s) {
        EXPECT_EQ(old_run.old[s], old_run.possible[0]);
        EXPECT_EQ(old_run.newonly[s], 0);
        EXPECT_EQ(old_run.both[s], fresh.observed[s]);
        EXPECT_GT(old_run.both[s], 0);
    }
    EXPECT_EQ(old_run.total_possible(), fresh.total_possible());
    EXPECT_FALSE(old_run.indices_limited);

    // An axis longer than 511 times the limit: the h bound is cut once old data are present.
    const cell_constants long_cell{1200.0f, 3.1f, 3.3f, 90, 90, 90};
    const auto lops = operators_of(long_cell, 1);
    const shell_list lshells = make_shell_list({}, 2.0f);
    old_data_table one(23, 11);
    one.insert(pack_key({1, 0, 0}));
    strategy_inputs x = counting_inputs(reciprocal_of(long_cell), lops, lshells, false);
    const std::int64_t unlimited = simulate_strategy(x).total_possible();
    x.old = &one;
    const strategy_counts limited = simulate_strategy(x);
    EXPECT_TRUE(limited.indices_limited);
    EXPECT_LT(limited.total_possible(), unlimited);
    EXPECT_EQ(limited.old[0], 1);

    qem::testing::temp_dir dir;
    {
        qem::toolkit::report_sink report((dir / "R.LP").string());
        ::testing::internal::CaptureStdout();
        write_strategy_tables(report, {1, long_cell, " FRIEDEL'S_LAW=TRUE ", 0, 1}, lshells, limited);
        ::testing::internal::GetCapturedStdout();
    }
    const std::string lp = dir.read("R.LP");
    const std::string warning = " !!! WARNING !!! MAXIMUM INDICES REDUCED TO         511";
    ASSERT_NE(lp.find(warning), std::string::npos);
    EXPECT_EQ(lp.find(warning, lp.find(warning) + 1), std::string::npos) << "written once";
}

TEST(CollectedReflections, CountsDoNotDependOnTheThreadCount)
{
    // Several shells, old data, with and without Friedel's law, windows beyond one turn.
    const cell_constants cell{42.6f, 51.8f, 63.9f, 90.6f, 89.3f, 90.4f};
    experiment e{cell, 19, false, 2.4f, {0.96f, 0.2f, 0.1f}, {0.02f, -0.01f, 1.0f / 1.1f}, 0.05f,
                 detector(0.5f, 0.5f, 100.3f, 97.6f, 60.0f, qem::toolkit::identity_matrix3, {window(1, 200, 1, 200)}),
                 0.5f, 0.5f, 200, 200, mask(200, 200, 95, 101, 7)};
    const auto ops = operators_of(cell, 19);
    old_data_table table(100003, 50000);
    for (int h = -12; h <= 12; ++h)
        for (int k = 0; k <= 12; ++k)
            for (int l = -12; l <= 12; ++l)
                if ((h + 2 * k + 3 * l) % 5 == 0) table.insert(pack_key({h, k, l}));
    const std::vector<float> limits{8.0f, 5.0f, 3.5f, 2.8f};
    for (const bool anomalous : {false, true}) {
        e.anomalous = anomalous;
        const shell_list shells = make_shell_list(limits, e.dlim);
        strategy_inputs in = counting_inputs(reciprocal_of(cell), ops, shells, anomalous);
        in.minimum_zeta = e.zeta;
        in.starting_angles = {-400, 500, 45};
        in.total_ranges = {30, 360, 55};
        in.segments = e.segments;
        in.qx = e.qx;
        in.qy = e.qy;
        in.nx = e.nx;
        in.background = e.mask;
        in.old = &table;
        strategy_counts one;
        {
            const qem::threads::thread_count_scope threads(1);
            one = simulate_strategy(in);
        }
        ASSERT_GT(one.total_possible(), 1000);
        std::int64_t seen = 0;
        for (std::int64_t v : one.observed) seen += v;
        ASSERT_GT(seen, 100);
        for (const int n : {2, 3, 8}) {
            const qem::threads::thread_count_scope threads(n);
            const strategy_counts many = simulate_strategy(in);
            EXPECT_EQ(many.possible, one.possible) << n << " threads";
            EXPECT_EQ(many.observed, one.observed) << n << " threads";
            EXPECT_EQ(many.measurements, one.measurements) << n << " threads";
            EXPECT_EQ(many.both, one.both) << n << " threads";
            EXPECT_EQ(many.newonly, one.newonly) << n << " threads";
            EXPECT_EQ(many.old, one.old) << n << " threads";
        }
    }
}

TEST(StrategyTables, NothingPossibleGivesZeroCompletenessAndTheFirstStart)
{
    strategy_counts c;
    c.ranges = {30, 60};
    c.scenarios = {{30, 0}, {30, 10}, {60, 0}, {60, 10}};
    c.shells = 2;
    c.possible = {0, 0};
    c.observed.assign(4, 0);
    c.measurements.assign(4, 0);
    c.both.assign(8, 0);
    c.newonly.assign(8, 0);
    c.old.assign(8, 0);
    const float limits[] = {4.0f, 2.0f};
    const shell_list shells = make_shell_list(limits, 2.0f);
    qem::testing::temp_dir dir;
    ::testing::internal::CaptureStdout();
    {
        qem::toolkit::report_sink report((dir / "R.LP").string());
        write_strategy_tables(report, {19, {42.6f, 51.8f, 63.9f, 90, 90, 90}, " FRIEDEL'S_LAW=TRUE ", 0, 1}, shells, c);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n       0.00           30.00             0.00                 0.00\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n       0.00           60.00             0.00                 0.00\n"), std::string::npos);
    EXPECT_EQ(out.find("DETAILED REPORT"), std::string::npos) << "the detailed tables go to the report only";
    const std::string lp = dir.read("R.LP");
    EXPECT_NE(lp.find("   NEW DATA    0.0%    0.0% "), std::string::npos);
    EXPECT_NE(lp.find(" COMPLETENESS OF DATA COLLECTED IN THE OSCILLATION RANGE  10.0... 70.0 DEGREES"), std::string::npos);
}

TEST(StrategyTables, GuideTakesTheBestStartAndTheFirstOnATie)
{
    strategy_counts c;
    c.ranges = {30};
    c.scenarios = {{30, 0}, {30, 10}, {30, 20}, {30, 30}};
    c.shells = 1;
    c.possible = {200};
    c.observed = {10, 50, 50, 20};
    c.measurements = {10, 120, 60, 20};
    c.both.assign(4, 0);
    c.newonly = c.observed;
    c.old.assign(4, 0);
    const shell_list shells = make_shell_list({}, 2.0f);
    qem::testing::temp_dir dir;
    ::testing::internal::CaptureStdout();
    {
        qem::toolkit::report_sink report((dir / "R.LP").string());
        write_strategy_tables(report, {1, {40, 50, 60, 90, 90, 90}, " FRIEDEL'S_LAW=TRUE ", 0, 1}, shells, c);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n      10.00           30.00            25.00                 2.40\n"), std::string::npos) << out;
    const std::string lp = dir.read("R.LP");
    EXPECT_NE(lp.find("   NEW DATA   25.0% "), std::string::npos);
    std::istringstream lines(lp);
    for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 132u);
}
