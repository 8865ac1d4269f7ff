// The prediction of one reflection against the geometry it describes: the rotation brings the
// lattice point onto the Ewald sphere, PSI is the azimuth of the lattice direction it names,
// and the cases without a diffraction position write nothing.
#include <gtest/gtest.h>

#include <cmath>

#include "correction/reflection_prediction.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace {

namespace qc = qem::correction;
namespace qt = qem::toolkit;
using qt::vec3;

// A crystal in a goniostat frame that is the laboratory frame itself: e2 = y the rotation axis,
// e3 = z, the beam 1 Angstrom along z with a small component along the axis.
struct crystal {
    qt::matrix3 frame = qt::identity_matrix3;
    vec3 s0{0.0f, 0.02f, 0.9998f};
    qt::cell_basis direct{};      // a, b, c one after the other
    qt::cell_basis reciprocal{};  // a*, b*, c* one after the other
    std::array<float, 9> by_component{};

    crystal()
    {
        qt::matrix3 u;
        qt::rotation_matrix({0.3f, -0.5f, 0.8f}, std::cos(0.7f), std::sin(0.7f), u);
        const qt::cell_basis b = qt::standard_basis(qt::invert_cell({38, 47, 55, 88, 97, 101}).cell);
        for (std::size_t v = 0; v < 3; ++v) {
            const vec3 r = qt::mat_vec(u, {b[3 * v], b[3 * v + 1], b[3 * v + 2]});
            for (std::size_t i = 0; i < 3; ++i) reciprocal[3 * v + i] = r[i];
        }
        const qt::matrix3 inv = qt::invert_matrix(reciprocal).inverse;  // rows are the direct axes
        for (std::size_t axis = 0; axis < 3; ++axis)
            for (std::size_t i = 0; i < 3; ++i) {
                direct[3 * axis + i] = inv[axis + 3 * i];
                by_component[3 * i + axis] = inv[axis + 3 * i];
            }
    }
    vec3 point(int h, int k, int l) const
    {
        vec3 p{};
        for (std::size_t i = 0; i < 3; ++i) p[i] = h * reciprocal[i] + k * reciprocal[3 + i] + l * reciprocal[6 + i];
        return p;
    }
    qc::bragg_result predict(int h, int k, int l, float phi_deg) const
    {
        const float phi = phi_deg / qt::degrees_per_radian;
        return qc::bragg(h, k, l, std::cos(phi), std::sin(phi), frame, reciprocal, by_component, s0);
    }
};

// The right-handed rotation about the axis e2 by `deg`.
vec3 rotated(const vec3& v, float deg)
{
    qt::matrix3 r;
    qt::rotation_matrix({0, 1, 0}, std::cos(deg / qt::degrees_per_radian), std::sin(deg / qt::degrees_per_radian), r);
    return qt::mat_vec(r, v);
}

TEST(Bragg, TheRotationPutsTheLatticePointInDiffractionAndPsiNamesTheLatticeDirection)
{
    const crystal c;
    const int cases[][3] = {{3, -2, 5}, {-4, 1, 2}, {2, 2, 2}, {0, 6, -1}};
    for (const auto& hkl : cases) {
        for (float phi : {0.0f, 37.0f, -120.0f}) {
            SCOPED_TRACE(testing::Message() << hkl[0] << " " << hkl[1] << " " << hkl[2] << " at " << phi);
            const qc::bragg_result r = c.predict(hkl[0], hkl[1], hkl[2], phi);
            ASSERT_EQ(r.status, 0);
            EXPECT_GT(r.rotation, -180.0f);
            EXPECT_LE(r.rotation, 180.0f);
            // At spindle angle phi + rotation the point lies on the Ewald sphere, and S1 is there.
            const vec3 p = rotated(c.point(hkl[0], hkl[1], hkl[2]), phi + r.rotation);
            const vec3 s1 = {p[0] + c.s0[0], p[1] + c.s0[1], p[2] + c.s0[2]};
            EXPECT_NEAR(qt::norm(s1), qt::norm(c.s0), 2e-5f);
            for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r.s1[i], s1[i], 2e-5f);
            // Sitting exactly in diffraction, the reflection needs no further rotation.
            EXPECT_NEAR(c.predict(hkl[0], hkl[1], hkl[2], phi + r.rotation).rotation, 0.0f, 2e-3f);

            // The lattice direction perpendicular to the point, taken to diffraction, lies at
            // azimuth PSI from the plane normal towards -(S0 + S1).
            const int h = hkl[0], k = hkl[1], l = hkl[2];
            vec3 u{};
            for (std::size_t i = 0; i < 3; ++i) {
                const float a = c.direct[i], b = c.direct[3 + i], cc = c.direct[6 + i];
                u[i] = (h == k && k == l) ? h * (a - b) : (k - l) * a + (l - h) * b + (h - k) * cc;
            }
            const vec3 ud = rotated(u, phi + r.rotation);
            EXPECT_NEAR(qt::dot(ud, p), 0.0f, 1e-3f);
            vec3 v = {-(c.s0[0] + s1[0]), -(c.s0[1] + s1[1]), -(c.s0[2] + s1[2])};
            const float vn = qt::norm(v);
            for (float& e : v) e /= vn;
            const float len = qt::norm(ud);
            const float psi = r.psi / qt::degrees_per_radian;
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_NEAR(ud[i], len * (std::cos(psi) * r.normal[i] + std::sin(psi) * v[i]), 2e-3f * len);
            // The frame of the diffracted beam: unit, perpendicular.
            EXPECT_NEAR(qt::norm(r.normal), 1.0f, 1e-5f);
            EXPECT_NEAR(qt::norm(r.m), 1.0f, 1e-5f);
            EXPECT_NEAR(qt::dot(r.m, r.s1), 0.0f, 1e-5f);
            EXPECT_NEAR(r.zeta, std::fabs(r.normal[1]), 1e-5f);
            EXPECT_GT(r.inv_lp, 0.0f);
        }
    }
}

TEST(Bragg, NoDiffractionPositionWritesNothing)
{
    crystal c;
    // A reciprocal axis along the rotation axis gives a point in the blind region.
    crystal blind;
    blind.reciprocal = {0, 0.02f, 0, 0.025f, 0, 0.003f, 0, 0.001f, 0.03f};
    crystal along_axis;
    along_axis.s0 = {0, 1, 0};
    struct status_case {
        const char* what;
        const crystal* geometry;
        int h, k, l;
        int status;
    } cases[] = {
        {"an ordinary reflection", &c, 3, -2, 5, 0},
        {"the beam along the rotation axis", &along_axis, 3, -2, 5, -1},
        {"the blind region around the axis", &blind, 1, 0, 0, -1},
        {"the origin of the lattice", &c, 0, 0, 0, -1},
        {"beyond the resolution limit (d below half the wavelength)", &c, 40, 40, 40, -1},
    };
    for (const status_case& t : cases) {
        const qc::bragg_result r = t.geometry->predict(t.h, t.k, t.l, 10.0f);
        EXPECT_EQ(r.status, t.status) << t.what;
        if (r.status != 0) {
            const qc::bragg_result untouched;
            EXPECT_EQ(r.psi, untouched.psi) << t.what;
            EXPECT_EQ(r.rotation, untouched.rotation) << t.what;
            EXPECT_EQ(r.s1, untouched.s1) << t.what;
        }
    }
}

}  // namespace
