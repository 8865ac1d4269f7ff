// The two rotations into diffraction checked against closed-form geometry, and the
// reflecting-range estimates against reflections drawn from their own models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "integration/spot_shape.hpp"

namespace {

namespace integration = qem::integration;
namespace toolkit = qem::toolkit;
using toolkit::vec3;

// Factor between radians and degrees: the tests multiply their own radian angles by it to compare
// with epsilon, and divide psi by it before taking cosine and sine.
constexpr double degrees = 57.29577951308232;

// Double-precision counterpart of vec3. The checks recompute geometry from float input and output,
// and their own rounding has to stay well below tolerances of about 2e-6.
struct dvec {
    double x, y, z;
};
dvec widen(const vec3& v) { return {v[0], v[1], v[2]}; }
dvec operator+(const dvec& a, const dvec& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
dvec operator-(const dvec& a, const dvec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(const dvec& a, const dvec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(const dvec& a) { return std::sqrt(dot(a, a)); }
dvec cross(const dvec& a, const dvec& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Angle in radians, from 0 to pi, for vectors of any length. The arctangent of sine over cosine
// keeps its accuracy near 0 and pi, where an arccosine of the normalised dot product loses digits.
double angle_between(const dvec& a, const dvec& b) { return std::atan2(length(cross(a, b)), dot(a, b)); }

// ---------------------------------------------------------------------------------------
// rotate_in_plane_onto_ewald_sphere

struct laue_case {
    const char* name;
    vec3 s0;
    vec3 x;
};

// In each case x is shorter than 2|S0| and not parallel to S0, so a solution exists. The set holds
// both signs of epsilon: for outside_along_z |S0 + x|^2 is 1.0025, just outside the sphere of
// radius 1, and for inside_along_z it is 0.4.
const laue_case laue_cases[] = {
    {"outside_along_z", {0, 0, 1}, {0.3f, 0.1f, -0.05f}},
    {"inside_along_z", {0, 0, 1}, {0.2f, 0, -0.4f}},
    {"perpendicular", {0, 0, 1}, {0.5f, 0, 0}},
    {"tilted_beam", {0.01f, -0.02f, 1.1111f}, {-0.5f, 0.4f, 0.2f}},
    {"short_wavelength", {0, 0, 1.428571f}, {0.05f, -0.6f, 0.1f}},
    {"beam_along_x_outside", {1.2f, 0, 0}, {0.1f, 0.2f, 0.3f}},
    {"beam_along_x_inside", {1.2f, 0, 0}, {-0.9f, 0.5f, 0}},
    {"near_limiting_sphere", {0, 0, 1}, {1.9f, 0.3f, 0}},
    {"back_scattering", {0, 0, 1}, {0.1f, 0.05f, -1.8f}},
};
// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const laue_case& c, std::ostream* os) { *os << c.name; }

class LaueEquation : public ::testing::TestWithParam<laue_case> {};

TEST_P(LaueEquation, PutsTheTurnedVectorOnTheSphere)
{
    const laue_case& c = GetParam();
    const integration::laue_solution r = integration::rotate_in_plane_onto_ewald_sphere(c.s0, c.x);
    // Stop here on the failure mark: s is then the beam itself, as the failure cases below check,
    // and every later comparison would report a misleading error.
    ASSERT_NE(r.epsilon, integration::no_laue_solution);

    const dvec s0 = widen(c.s0), x = widen(c.x), s = widen(r.s);
    const dvec turned = s - s0;
    EXPECT_NEAR(length(s), length(s0), 2e-6 * length(s0));
    EXPECT_NEAR(length(turned), length(x), 2e-6 * length(s0));
    // The turn stays in the plane of S0 and x.
    EXPECT_NEAR(dot(turned, cross(s0, x)) / (length(s0) * dot(x, x)), 0, 2e-6);

    // On the sphere x' makes the angle arccos(-|x| / 2|S0|) with S0; the shorter turn from x
    // to that cone in their common plane is epsilon.
    const double to_beam = std::acos(dot(x, s0) / (length(x) * length(s0)));
    // |S0 + x'| = |S0| gives 2 x'.S0 = -|x|^2, hence this cosine. For the case "perpendicular",
    // |x| = 0.5 and |S0| = 1: the cosine is -0.25 and the angle 104.48 degrees, x starts at 90
    // degrees, so epsilon is +14.48 degrees.
    const double on_sphere = std::acos(-length(x) / (2 * length(s0)));
    const double expected = std::fabs(to_beam - on_sphere) * degrees;
    EXPECT_NEAR(std::fabs(r.epsilon), expected, 1e-4);
    // Ties epsilon to the returned vector, not just to theory. The tolerance is twice the previous
    // one because turned is a difference of rounded float vectors.
    EXPECT_NEAR(std::fabs(r.epsilon), angle_between(x, turned) * degrees, 2e-4);
    // Positive when S0 + x lies outside the sphere.
    EXPECT_EQ(r.epsilon > 0, length(s0 + x) > length(s0));
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Geometries, LaueEquation, ::testing::ValuesIn(laue_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LaueEquationOnSphere, VectorAlreadyDiffractingIsNotTurned)
{
    // S = (sin 30, 0, cos 30) with |S| = |S0| = 1.
    const vec3 s0 = {0, 0, 1};
    // x is about (0.5, 0, -0.134). Rounding to float leaves S0 + x a little off the sphere, so the
    // checks below allow a tiny turn of either sign instead of asking for exactly 0.
    const vec3 x = {0.5f, 0, static_cast<float>(std::sqrt(0.75) - 1)};
    const integration::laue_solution r = integration::rotate_in_plane_onto_ewald_sphere(s0, x);
    EXPECT_NEAR(r.epsilon, 0, 1e-3);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.s[i], s0[i] + x[i], 1e-6) << i;
}

struct laue_failure {
    const char* name;
    vec3 s0;
    vec3 x;
    // Expected mark: 0 for a vector that needs no turn, no_laue_solution where no turn is possible
    // or its plane is undefined.
    float epsilon;
};

TEST(LaueEquationFailures, GiveTheBeamAndTheirMark)
{
    // The zero vector is not treated as a failure, although it has no direction. A length of
    // exactly 2|S0| is one, although the sphere could be touched at a single point. A vector
    // parallel to the beam, in either sense, spans no plane with it; the tilted one is exactly
    // half the beam in float as well, so rounding does not spoil the parallelism.
    const laue_failure cases[] = {
        {"zero_vector", {0, 0, 1}, {0, 0, 0}, 0},
        {"on_limiting_sphere", {0, 0, 1}, {2, 0, 0}, integration::no_laue_solution},
        {"beyond_limiting_sphere", {0, 0, 1}, {0, 2.5f, 0.3f}, integration::no_laue_solution},
        {"along_beam", {0, 0, 1}, {0, 0, 0.5f}, integration::no_laue_solution},
        {"against_beam", {0, 0, 1}, {0, 0, -0.3f}, integration::no_laue_solution},
        {"parallel_to_tilted_beam", {0, 0.6f, 0.8f}, {0, 0.3f, 0.4f}, integration::no_laue_solution},
    };
    for (const laue_failure& c : cases) {
        const integration::laue_solution r = integration::rotate_in_plane_onto_ewald_sphere(c.s0, c.x);
        // Exact comparison is intended: callers compare epsilon with the mark by equality, and s
        // must be an unchanged copy of the beam.
        EXPECT_EQ(r.epsilon, c.epsilon) << c.name;
        EXPECT_EQ(r.s, c.s0) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// spindle_rotation_onto_ewald_sphere

struct rotation_case {
    const char* name;
    // Need not be a unit vector; two of the cases below have an axis of length 0.954.
    vec3 axis;
    vec3 s0;
    vec3 x;
};

const rotation_case rotation_cases[] = {
    {"axis_x_beam_z", {1, 0, 0}, {0, 0, 1}, {0.2f, 0.3f, 0.1f}},
    {"axis_x_beam_z_other_side", {1, 0, 0}, {0, 0, 1}, {-0.1f, -0.4f, -0.2f}},
    {"axis_x_beam_z_zero_e2", {1, 0, 0}, {0, 0, 1}, {0.3f, 0, 0.4f}},
    {"oblique_axis", {0.6f, 0, 0.8f}, {0, 0, 1.25f}, {0.1f, 0.5f, 0.2f}},
    {"unnormalised_axis_tilted_beam", {0.3f, -0.9f, 0.1f}, {0.02f, 0.01f, 1.25f}, {0.5f, 0.2f, -0.3f}},
    {"unnormalised_axis_tilted_beam_other_side", {0.3f, -0.9f, 0.1f}, {0.02f, 0.01f, 1.25f}, {-0.4f, -0.3f, 0.1f}},
    {"short_wavelength_axis_y", {0, 1, 0}, {0, 0, 1.5f}, {0.7f, 0.1f, 0.9f}},
};
void PrintTo(const rotation_case& c, std::ostream* os) { *os << c.name; }

class RotationLaueEquation : public ::testing::TestWithParam<rotation_case> {};

TEST_P(RotationLaueEquation, RotatesAboutTheAxisOntoTheSphere)
{
    const rotation_case& c = GetParam();
    const toolkit::goniostat_frame g = toolkit::goniostat_frame_of(c.axis, c.s0);
    ASSERT_EQ(g.status, 0);
    const integration::rotation_solution r = integration::spindle_rotation_onto_ewald_sphere(g.frame, c.s0, c.x);
    ASSERT_EQ(r.status, 0);

    const dvec s0 = widen(c.s0), x = widen(c.x), s = widen(r.s);
    const dvec axis = widen(c.axis);
    // The component along the axis and zeta are defined for a unit axis, so the test normalises
    // it, while the functions under test receive the axis as given.
    const dvec unit_axis = {axis.x / length(axis), axis.y / length(axis), axis.z / length(axis)};
    const dvec turned = s - s0;
    const double tol = 2e-6 * length(s0);
    EXPECT_NEAR(length(s), length(s0), tol);
    EXPECT_NEAR(length(turned), length(x), tol);
    // A rotation keeps both the length and the component along the axis. With the sphere condition
    // above this still leaves two points, one on each side of the plane of axis and beam; the e2
    // check at the end settles which one is meant.
    EXPECT_NEAR(dot(turned, unit_axis), dot(x, unit_axis), tol);

    // x turned right-handedly by psi about the axis is x'.
    toolkit::matrix3 rot{};
    // psi is returned in degrees, whereas the standard functions need radians.
    const double psi = r.psi / degrees;
    ASSERT_EQ(
        toolkit::rotation_matrix(c.axis, static_cast<float>(std::cos(psi)), static_cast<float>(std::sin(psi)), rot), 0);
    for (int i = 0; i < 3; ++i) {
        // The matrix is stored by columns, so row i is made of elements i, 3 + i and 6 + i.
        // Reading it by rows would apply the inverse rotation and reverse the sense of psi.
        const double rotated = rot[i] * x.x + rot[3 + i] * x.y + rot[6 + i] * x.z;
        EXPECT_NEAR(rotated, i == 0 ? turned.x : i == 1 ? turned.y : turned.z, 4 * tol) << i;
    }

    const dvec normal = cross(s, s0);
    // zeta is the absolute cosine between the axis and the normal of the plane of S and S0. For
    // axis_x_beam_z, S = (0.2, 0.308, 0.93) and the normal is (0.308, -0.2, 0), giving 0.308 /
    // 0.368 = 0.84.
    EXPECT_NEAR(r.zeta, std::fabs(dot(unit_axis, normal)) / length(normal), 1e-5);

    // The rotation keeps the side of x along e2 (the first column of the frame); a vector
    // with no e2 component goes to the positive side.
    const dvec e2 = {g.frame[0], g.frame[1], g.frame[2]};
    EXPECT_EQ(dot(turned, e2) >= 0, dot(x, e2) >= 0);
}

INSTANTIATE_TEST_SUITE_P(Geometries, RotationLaueEquation, ::testing::ValuesIn(rotation_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RotationLaueEquationFailures, ReportNoSolution)
{
    const vec3 axis = {1, 0, 0}, s0 = {0, 0, 1};
    const toolkit::matrix3 frame = toolkit::goniostat_frame_of(axis, s0).frame;
    // For too_close_to_axis the turned vector needs a z component of -|x|^2 / 2 = -0.045, but at a
    // distance of 0.01 from the axis no rotation reaches it. The vector in too_short does have a
    // geometric solution and is refused for its length alone.
    const rotation_case cases[] = {
        {"along_axis", axis, s0, {0.3f, 0, 0}},
        {"too_close_to_axis", axis, s0, {0.3f, 0.01f, 0}},
        {"on_limiting_sphere", axis, s0, {0, 2, 0}},
        {"beyond_limiting_sphere", axis, s0, {0, 1.5f, 1.5f}},
        {"too_short", axis, s0, {0, 0.0009f, 0}},
    };
    for (const rotation_case& c : cases)
        EXPECT_EQ(integration::spindle_rotation_onto_ewald_sphere(frame, c.s0, c.x).status, -1) << c.name;

    // A beam along the axis has no part perpendicular to it; goniostat_frame_of leaves e3 zero.
    const toolkit::goniostat_frame along = toolkit::goniostat_frame_of({0, 0, 1}, s0);
    ASSERT_EQ(along.status, -1);
    // The frame is passed on although its status is -1: the rotation has to report the failure
    // itself instead of dividing by the missing perpendicular part of the beam.
    EXPECT_EQ(integration::spindle_rotation_onto_ewald_sphere(along.frame, s0, {0.2f, 0.3f, 0.1f}).status, -1);
}

// ---------------------------------------------------------------------------------------
// Reflections drawn from the models of the estimators

struct image_reflections {
    // Parallel arrays, one entry per reflection: the offset of the curve's centre from the middle
    // of the image, in the unit of dphi and sigma, and the factor zeta.
    std::vector<float> delta, zeta;
};

// Rocking curves of standard deviation sigma / zeta with centres spread uniformly far beyond
// the image; each is recorded with the probability of the part of its curve inside the image.
image_reflections recorded_on_image(float dphi, float sigma, int count, unsigned seed)
{
    // A fixed seed makes runs repeatable. The standard fixes the engine's output but not that of
    // the distributions, so another standard library may draw a different sample; the tolerances
    // of the tests must allow for that.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> zeta_of(0.3, 1.0), unit(0.0, 1.0);
    const double half = 0.5 * dphi;
    // The widest curve belongs to the smallest zeta, 0.3, and six of its standard deviations are
    // added to the half width. With dphi 0.5 and sigma 0.15 this is 0.25 + 3 = 3.25; the chance of
    // recording a centre farther out is negligible, so the cut does not bias the sample. A change
    // of the lower limit of zeta must be made here too.
    const double reach = half + 6 * sigma / 0.3;
    std::uniform_real_distribution<double> offset_of(-reach, reach);
    image_reflections out;
    while (static_cast<int>(out.delta.size()) < count) {
        const double zeta = zeta_of(rng), offset = offset_of(rng);
        const double c = zeta / (std::sqrt(2.0) * sigma);
        // Part of the normal curve between the two edges of the image. For offset 0, zeta 0.5,
        // sigma 0.15 and dphi 0.5 the curve has standard deviation 0.3, the edges lie 0.83 of it
        // away and the part is about 0.60.
        const double inside = 0.5 * (std::erf(c * (half - offset)) + std::erf(c * (half + offset)));
        // Rejection sampling: a draw survives with probability inside. Integrated over the offset,
        // this probability equals dphi for any zeta, so the accepted values of zeta stay
        // practically uniform.
        if (unit(rng) >= inside) continue;
        out.delta.push_back(static_cast<float>(offset));
        out.zeta.push_back(static_cast<float>(zeta));
    }
    return out;
}

// Fine slicing: a reflection is recorded where it crosses the sphere, so its angular
// distance epsilon = delta zeta from the sphere follows the rocking curve itself.
image_reflections recorded_fine_sliced(float sigma, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> zeta_of(0.3, 1.0);
    std::normal_distribution<double> epsilon_of(0.0, sigma);
    image_reflections out;
    for (int i = 0; i < count; ++i) {
        const double zeta = zeta_of(rng), epsilon = epsilon_of(rng);
        // Dividing by zeta here means that delta times zeta gives back the normally distributed
        // distance, whose rms the fine-sliced estimate must find.
        out.delta.push_back(static_cast<float>(epsilon / zeta));
        out.zeta.push_back(static_cast<float>(zeta));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// reflecting_range_likelihood

struct likelihood_input {
    const char* name;
    std::vector<float> delta, zeta;
    float dphi, sigma;
};

TEST(LogLikelihood, IsZeroWithoutUsableReflections)
{
    // The last two cases have valid input but tell nothing about sigma. An offset of 50 is almost
    // 500 standard deviations outside the image, where the probability vanishes and has no
    // logarithm. A curve with its edges 50 standard deviations away lies wholly inside, so its
    // density is the same for any nearby sigma.
    const likelihood_input cases[] = {
        {"no_reflection", {}, {}, 0.5f, 0.1f},
        {"zero_width", {0.1f}, {0.5f}, 0, 0.1f},
        {"negative_width", {0.1f}, {0.5f}, -0.5f, 0.1f},
        {"zero_sigma", {0.1f}, {0.5f}, 0.5f, 0},
        {"negative_sigma", {0.1f}, {0.5f}, 0.5f, -0.1f},
        {"rejected_or_zero_zeta", {0.1f, 0.2f}, {0, -0.5f}, 0.5f, 0.1f},
        {"far_from_image", {50}, {1}, 0.5f, 0.1f},
        {"deep_inside_wide_image", {0}, {1}, 10, 0.1f},
    };
    for (const likelihood_input& c : cases) {
        const integration::log_likelihood l =
            integration::reflecting_range_likelihood(c.delta, c.zeta, c.dphi, c.sigma);
        EXPECT_EQ(l.value, 0) << c.name;
        EXPECT_EQ(l.derivative, 0) << c.name;
        EXPECT_EQ(l.used, 0) << c.name;
    }
}

TEST(LogLikelihood, AveragesOnlyTheUsedReflections)
{
    const std::vector<float> one_delta = {0.1f}, one_zeta = {0.5f};
    // The first and last entries are usable and equal to the single reflection; the others fail by
    // negative zeta, distance and zero zeta. The mean must therefore match the single value, where
    // a sum would double it and a division by five would shrink it.
    const std::vector<float> delta = {0.1f, 0.1f, 50, 0.2f, 0.1f}, zeta = {0.5f, -0.5f, 1, 0, 0.5f};
    const integration::log_likelihood one = integration::reflecting_range_likelihood(one_delta, one_zeta, 0.5f, 0.2f);
    const integration::log_likelihood all = integration::reflecting_range_likelihood(delta, zeta, 0.5f, 0.2f);
    EXPECT_EQ(one.used, 1);
    EXPECT_EQ(all.used, 2);
    EXPECT_FLOAT_EQ(all.value, one.value);
    EXPECT_FLOAT_EQ(all.derivative, one.derivative);
}

// exp(L) of one reflection is the density of its offset: it integrates to 1 over delta. The
// form for an image narrow against the rocking curve is the density of epsilon = delta zeta,
// which integrates to 1 / zeta over delta.
TEST(LogLikelihood, IsTheLogDensityOfTheOffset)
{
    struct density_case {
        const char* name;
        float zeta, dphi, sigma;
        double integral;
    };
    // In the last case the curve has standard deviation 0.2 / 0.05 = 4, twenty times the image
    // width, which selects the narrow-image form; its integral is 1 / 0.05 = 20. In the other
    // cases the image is wider than one standard deviation of the curve.
    const density_case cases[] = {
        {"image_comparable_to_curve", 0.6f, 0.5f, 0.1f, 1},
        {"broad_curve", 1.0f, 1.0f, 0.3f, 1},
        {"narrow_image_sharp_curve", 0.3f, 0.2f, 0.05f, 1},
        {"image_narrow_against_curve", 0.05f, 0.2f, 0.2f, 20},
    };
    for (const density_case& c : cases) {
        const double reach = 0.5 * c.dphi + 6 * c.sigma / c.zeta;
        const int steps = 8000;
        const double h = 2 * reach / steps;
        double integral = 0;
        for (int i = 0; i <= steps; ++i) {
            const std::vector<float> delta = {static_cast<float>(-reach + i * h)}, zeta = {c.zeta};
            const integration::log_likelihood l =
                integration::reflecting_range_likelihood(delta, zeta, c.dphi, c.sigma);
            // An unused reflection returns the value 0, and exp(0) would add a density of 1 at
            // points where it is practically zero.
            const double density = l.used == 1 ? std::exp(l.value) : 0;
            // Trapezoidal rule: the two end points count half.
            integral += (i == 0 || i == steps ? 0.5 : 1.0) * density * h;
        }
        EXPECT_NEAR(integral, c.integral, 1e-3 * c.integral) << c.name;
    }
}

TEST(LogLikelihood, DerivativeMatchesTheValue)
{
    // Inside and outside the image, and one (zeta 0.02) on an image narrow against its curve.
    const std::vector<float> delta = {0.0f, 0.1f, -0.3f, 0.6f, 2.0f, 3.0f};
    const std::vector<float> zeta = {0.8f, 0.5f, 1.0f, 0.4f, 0.1f, 0.02f};
    const float h = 1e-3f;
    for (const float sigma : {0.1f, 0.2f, 0.4f}) {
        const integration::log_likelihood l = integration::reflecting_range_likelihood(delta, zeta, 0.5f, sigma);
        const integration::log_likelihood up = integration::reflecting_range_likelihood(delta, zeta, 0.5f, sigma + h);
        const integration::log_likelihood down = integration::reflecting_range_likelihood(delta, zeta, 0.5f, sigma - h);
        // The three calls must average over the same reflections. If one dropped out between sigma
        // - h and sigma + h, the mean would jump and the difference quotient would no longer be a
        // slope.
        ASSERT_EQ(l.used, 6) << sigma;
        ASSERT_EQ(up.used, 6) << sigma;
        ASSERT_EQ(down.used, 6) << sigma;
        const double slope = (static_cast<double>(up.value) - down.value) / (2.0 * h);
        // The tolerance is relative for slopes steeper than 1 and absolute below that, so a slope
        // near zero does not demand impossible accuracy.
        EXPECT_NEAR(l.derivative, slope, 2e-3 * std::max(1.0, std::fabs(slope))) << sigma;
    }
}

// ---------------------------------------------------------------------------------------
// mosaicity

TEST(Mosaicity, RecoversSigmaOfRecordedReflections)
{
    const float sigma = 0.15f;
    for (const float dphi : {0.5f, 1.0f}) {
        // Drawn anew for each width and not const, because mosaicity marks rejected reflections in
        // the arrays it is given.
        image_reflections r = recorded_on_image(dphi, sigma, 3000, 20240611u);
        const integration::reflecting_range m = integration::mosaicity(dphi, r.delta, r.zeta);
        EXPECT_NEAR(m.sigma, sigma, 0.05f * sigma) << dphi;
        // A few genuine reflections in the tails may be rejected, up to 1 percent of the 3000.
        EXPECT_LE(m.rejected, 30) << dphi;
        int negated = 0;
        // A rejected reflection is marked by a negative zeta, so the number of negative entries
        // must equal the reported count.
        for (const float z : r.zeta) negated += z < 0;
        EXPECT_EQ(negated, m.rejected) << dphi;
    }
}

TEST(Mosaicity, RecoversSigmaOfFineSlicedReflections)
{
    const float sigma = 0.15f;
    image_reflections r = recorded_fine_sliced(sigma, 3000, 20240612u);
    std::vector<float> squares(r.delta.size());
    // Computed before the call, which overwrites delta. The product is formed in float and then
    // squared, so that the final comparison can ask for identical values.
    for (std::size_t i = 0; i < squares.size(); ++i) squares[i] = (r.delta[i] * r.zeta[i]) * (r.delta[i] * r.zeta[i]);
    std::sort(squares.begin(), squares.end());

    const integration::reflecting_range m = integration::mosaicity(0.1f, r.delta, r.zeta);
    EXPECT_NEAR(m.sigma, sigma, 0.05f * sigma);
    EXPECT_LE(m.rejected, 30);
    // The offsets are replaced by the squared distances in ascending order.
    EXPECT_EQ(r.delta, squares);
}

struct range_case {
    const char* name;
    float dphi;
    std::vector<float> delta, zeta;
    float sigma;
    std::int32_t rejected;
};

// Returns n copies of v followed by tail, for samples of equal reflections with a few outliers at
// the end.
std::vector<float> repeated(std::size_t n, float v, std::vector<float> tail = {})
{
    std::vector<float> out(n, v);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(Mosaicity, EdgeCases)
{
    // The limits in numbers: nine squares of 0.25 have mean 0.25 and admit up to 3.0, so 1.7
    // (2.89) counts and 1.75 (3.06) does not. With eight values of 0.1 the ninth, 1, counts
    // regardless and raises the mean to 1.08 / 9 = 0.12; the limit is then 1.44 and 2 (4.0) is
    // rejected. Nine tenths of 19 is rounded down to 17, leaving both values of 3 to be tested and
    // refused.
    const range_case cases[] = {
        {"no_reflection", 0.5f, {}, {}, 0, 0},
        {"negative_width", -0.5f, {0.1f}, {0.5f}, 0, 0},
        // Fine slicing: the rms of the angular distances epsilon = delta zeta.
        {"single_fine_sliced", 0.1f, {0.4f}, {0.5f}, 0.2f, 0},
        {"single_negative_offset", 0.1f, {-0.4f}, {0.5f}, 0.2f, 0},
        {"single_still_image", 0.0f, {0.4f}, {0.5f}, 0.2f, 0},
        // Nine of ten always count; the tenth within 12 times their mean square.
        {"tenth_within_twelve_means", 0.1f, repeated(9, 0.5f, {1.7f}), repeated(10, 1), std::sqrt((2.25f + 2.89f) / 10), 0},
        {"tenth_beyond_twelve_means", 0.1f, repeated(9, 0.5f, {1.75f}), repeated(10, 1), 0.5f, 1},
        {"ninth_counts_however_far", 0.19f, repeated(8, 0.1f, {1, 2}), repeated(10, 1), std::sqrt(1.08f / 9), 1},
        {"nineteen_keep_seventeen", 0.1f, repeated(17, 0.5f, {3, 3}), repeated(19, 1), 0.5f, 2},
        // Likelihood: sharp reflections in the middle of the image, L falling from the first trial.
        {"sharp_reflections_inside", 0.5f, {0, 0.02f, -0.03f}, {0.5f, 0.6f, 0.5f}, 0.05f, 0},
        // Just beyond the edge of a wide image: L rises beyond the last trial value.
        {"just_outside_wide_image", 10, {5.05f, -5.05f}, {1, 1}, 1.5f, 0},
        {"nothing_used_at_first_trial", 10, {0}, {1}, 0, 0},
        {"all_rejected_before", 0.5f, {0.1f, 0.2f}, {-0.5f, -0.7f}, 0, 0},
    };
    // Each case is copied because mosaicity writes to both arrays and the table is const.
    for (range_case c : cases) {
        const integration::reflecting_range m = integration::mosaicity(c.dphi, c.delta, c.zeta);
        EXPECT_NEAR(m.sigma, c.sigma, 1e-6f) << c.name;
        EXPECT_EQ(m.rejected, c.rejected) << c.name;
    }
}

TEST(Mosaicity, RejectsAnOutlierAndEstimatesAgainWithoutIt)
{
    const float dphi = 0.5f;
    image_reflections clean = recorded_on_image(dphi, 0.15f, 200, 7u);
    // Copied before the first estimate, so that both calls start from the same 200 unmodified
    // reflections.
    image_reflections with_outlier = clean;
    // At sigma 0.15 this reflection lies (1.5 - 0.25) * 0.5 / 0.15 = 4.2 standard deviations
    // beyond the edge of the image: improbable, yet close enough to have a usable likelihood.
    with_outlier.delta.push_back(1.5f);
    with_outlier.zeta.push_back(0.5f);

    const integration::reflecting_range c = integration::mosaicity(dphi, clean.delta, clean.zeta);
    // Needed for the comparisons below: had the clean sample lost a reflection itself, a rejection
    // count of 1 would not single out the outlier.
    ASSERT_EQ(c.rejected, 0);
    // The outlier is used at the clean estimate and would pull a first estimate upward.
    const integration::log_likelihood pull =
        integration::reflecting_range_likelihood(with_outlier.delta, with_outlier.zeta, dphi, c.sigma);
    // Shows that the outlier takes part in the likelihood, so its later rejection is a decision of
    // mosaicity and not a side effect of being unusable.
    ASSERT_EQ(pull.used, 201);
    ASSERT_GT(pull.derivative, 0);

    const integration::reflecting_range m = integration::mosaicity(dphi, with_outlier.delta, with_outlier.zeta);
    EXPECT_EQ(m.rejected, 1);
    // Exact equality holds because the second estimate repeats the same arithmetic on the same 200
    // reflections in the same order; a trace of the outlier or of the first estimate would show
    // here.
    EXPECT_EQ(m.sigma, c.sigma);
    // Rejection flips the sign and keeps the magnitude. With this last entry removed, the
    // remaining array must be untouched.
    EXPECT_EQ(with_outlier.zeta.back(), -0.5f);
    with_outlier.zeta.pop_back();
    EXPECT_EQ(with_outlier.zeta, clean.zeta);
}

}  // namespace
