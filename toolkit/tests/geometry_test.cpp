// Detector and goniostat geometry against closed-form identities: orthonormal frames,
// inverse maps, pixels taken to the laboratory and back, and predicted reflections that
// satisfy the diffraction condition.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "toolkit/geometry.hpp"

using namespace qem::toolkit;

namespace {

// Checks the detector, goniostat, rotation and reflection geometry by rebuilding each result from
// vector identities instead of stored numbers. The small helpers read a 3 x 3 matrix as three
// consecutive columns, so element (i, j) is m[3 * j + i], and the tests depend on that layout. The
// detector tests fill segment records with det2lab, whose a, b and c turn a pixel into a
// laboratory vector. The prediction tests combine those records with a crystal expressed in the
// goniostat frame and follow a reflection from its indices to a pixel and back.
vec3 col(const matrix3& m, int j) { return {m[3 * j], m[3 * j + 1], m[3 * j + 2]}; }
// Widening one factor makes each product of two floats exact in double, so the tight tolerances
// below measure the tested code and hardly the helper.
double dot(const vec3& u, const vec3& v) { return double(u[0]) * v[0] + double(u[1]) * v[1] + double(u[2]) * v[2]; }
double len(const vec3& v) { return std::sqrt(dot(v, v)); }
vec3 cross(const vec3& u, const vec3& v)
{
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}
// The result is the columns of m weighted by the components of v; reading m by rows would apply
// the inverse of a rotation instead.
vec3 mul(const matrix3& m, const vec3& v)
{
    return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
            m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}
matrix3 from_columns(const vec3& a, const vec3& b, const vec3& c)
{
    return {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
}

// The loop compares all column products with the identity, which a mirrored frame would also pass.
// The cross product then fixes the handedness: column 0 x column 1 must be column 2, not its
// negative.
void expect_orthonormal_right_handed(const matrix3& e, double tol = 1e-6)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(dot(col(e, i), col(e, j)), i == j ? 1.0 : 0.0, tol);
    vec3 c = cross(col(e, 0), col(e, 1));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], col(e, 2)[i], tol);
}

void expect_vec_near(const vec3& a, const vec3& b, double tol)
{
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

// A detector frame completed as the input reader does: normal = x x y, then orthonormalise_frame.
matrix3 detector_frame(const vec3& x, const vec3& y)
{
    // The directions of y and the normal are the ones kept, so a given x that is not quite
    // perpendicular to y comes back slightly turned.
    matrix3 e = from_columns(x, y, cross(x, y));
    orthonormalise_frame(e);
    return e;
}

// QX and QY differ, as do the two origins, so a mix-up of the axes shows in the results. The frame
// is slightly tilted, which gives all its elements a part in the sums.
struct detector {
    float qx = 0.172f, qy = 0.1f, orgx = 1234.5f, orgy = 1300.25f, f = 180.0f;
    matrix3 ed;
    detector() : ed(detector_frame({0.999f, 0.02f, -0.03f}, {-0.01f, 0.998f, 0.05f})) {}
};

}  // namespace

TEST(Det2lab, OneSegmentWithoutOffsetsIsTheDetectorItself)
{
    detector d;
    std::vector<segment_geometry_record> seg(1);
    float ang = det2lab(d.qx, d.qy, d.orgx, d.orgy, d.f, d.ed, seg);
    // The returned angle is the mean pixel size over the distance, in radians: sqrt(0.172 * 0.1) /
    // 180 is about 7.29e-4.
    EXPECT_FLOAT_EQ(ang, std::sqrt(d.qx * d.qy) / d.f);
    EXPECT_NEAR(seg[0].orgx, d.orgx, 2e-3);
    EXPECT_NEAR(seg[0].orgy, d.orgy, 2e-3);
    EXPECT_NEAR(seg[0].dist, d.f, 1e-4);
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(seg[0].axes[i], d.ed[i]);
    // The laboratory vector of a pixel: (x - ORGX) QX ex + (y - ORGY) QY ey + F en.
    for (float px : {1.0f, 700.5f, 2463.0f})
        for (float py : {1.0f, 1600.0f, 2527.0f}) {
            vec3 v, expect;
            for (int i = 0; i < 3; ++i) {
                v[i] = px * seg[0].a[i] + py * seg[0].b[i] + seg[0].c[i];
                expect[i] = (px - d.orgx) * d.qx * d.ed[i] + (py - d.orgy) * d.qy * d.ed[3 + i] + d.f * d.ed[6 + i];
            }
            expect_vec_near(v, expect, 2e-4);
        }
    // The same map in matrix form: its columns are a, b and c, so multiplying by (x, y, 1) gives
    // the laboratory vector. The third column has a looser tolerance because it holds lengths such
    // as 1234.5 * 0.172 = 212.3, where float rounding is larger.
    matrix3 m = pixel_to_laboratory_matrix(d.qx, d.qy, d.orgx, d.orgy, d.f, d.ed);
    expect_vec_near(col(m, 0), seg[0].a, 1e-7);
    expect_vec_near(col(m, 1), seg[0].b, 1e-7);
    expect_vec_near(col(m, 2), seg[0].c, 2e-4);
}

TEST(Det2lab, SegmentPixelsMapToTheirPlaneAndBack)
{
    // Segment 0 keeps its defaults, segment 1 is tilted and shifted in all three offsets, and
    // segment 2 is turned within the plane. Their axes are given relative to the detector frame,
    // not to the laboratory.
    detector d;
    std::vector<segment_geometry_record> seg(3);
    seg[1].eds = detector_frame({0.99f, 0.1f, 0.05f}, {-0.1f, 0.99f, -0.02f});
    seg[1].orgxs = 12.5f;
    seg[1].orgys = -40.0f;
    seg[1].fs = 3.5f;
    seg[2].eds = from_columns({0, 1, 0}, {-1, 0, 0}, {0, 0, 1});  // turned by 90 degrees
    seg[2].orgxs = -5.0f;
    float ang = det2lab(d.qx, d.qy, d.orgx, d.orgy, d.f, d.ed, seg);
    // With several segments the farthest one sets the angle, so the result is the smallest of
    // their pixel angles.
    float far = std::max({std::fabs(seg[0].dist), std::fabs(seg[1].dist), std::fabs(seg[2].dist)});
    EXPECT_FLOAT_EQ(ang, std::sqrt(d.qx * d.qy) / far);

    for (const auto& s : seg) {
        expect_orthonormal_right_handed(s.axes);
        const vec3 sx = col(s.axes, 0), sy = col(s.axes, 1), sn = col(s.axes, 2);
        for (float px : {3.0f, 500.0f, 2400.0f})
            for (float py : {8.0f, 1500.0f}) {
                vec3 v;
                for (int i = 0; i < 3; ++i) v[i] = px * s.a[i] + py * s.b[i] + s.c[i];
                // On the segment plane at its distance, and back to the same pixel.
                EXPECT_NEAR(dot(v, sn), s.dist, 1e-3);
                // The axes are orthonormal, so projecting v on sx leaves (px - orgx) * QX alone;
                // dividing by QX and adding the origin recovers the pixel.
                EXPECT_NEAR(s.orgx + dot(v, sx) / d.qx, px, 1e-2);
                EXPECT_NEAR(s.orgy + dot(v, sy) / d.qy, py, 1e-2);
            }
    }
    // Position (0, 0) of segment 2 is the detector's (0, 0) moved by the offsets.
    vec3 c0 = col(pixel_to_laboratory_matrix(d.qx, d.qy, d.orgx, d.orgy, d.f, d.ed), 2);
    vec3 sx = col(seg[1].axes, 0), sy = col(seg[1].axes, 1), sn = col(seg[1].axes, 2);
    // The offsets in the plane are pixels and are subtracted along the segment's own axes, so
    // ORGYS = -40 appears as +40 * QY. The distance offset is already a length and is added along
    // the normal.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(seg[1].c[i], c0[i] - 12.5f * d.qx * sx[i] + 40.0f * d.qy * sy[i] + 3.5f * sn[i], 2e-4);
    // The turned segment: A = QX ey, B = -QY ex.
    expect_vec_near(seg[2].a, {d.qx * d.ed[3], d.qx * d.ed[4], d.qx * d.ed[5]}, 1e-7);
    expect_vec_near(seg[2].b, {-d.qy * d.ed[0], -d.qy * d.ed[1], -d.qy * d.ed[2]}, 1e-7);
}

TEST(Det2lab, FailuresLeaveTheRestUnwritten)
{
    detector d;
    std::vector<segment_geometry_record> seg(2);
    // A marker value: a pixel size that is not positive must be refused before any record is
    // touched, so it has to survive the call.
    seg[0].orgx = 77.0f;
    EXPECT_EQ(det2lab(0.0f, d.qy, d.orgx, d.orgy, d.f, d.ed, seg), -1.0f);
    EXPECT_EQ(seg[0].orgx, 77.0f);
    EXPECT_EQ(seg[0].axes[0], 0.0f);
    EXPECT_EQ(det2lab(d.qx, -1.0f, d.orgx, d.orgy, d.f, d.ed, seg), -1.0f);

    // The second segment's plane passes through the crystal.
    detector flat;
    // With identity axes the distance of segment 1 is exactly 180 - 180 = 0, with no rounding to
    // hide the zero. Segment 0 comes earlier and is already complete when the call fails.
    flat.ed = identity_matrix3;
    seg[1].fs = -flat.f;
    seg[1].orgx = 55.0f;
    EXPECT_EQ(det2lab(flat.qx, flat.qy, flat.orgx, flat.orgy, flat.f, flat.ed, seg), -1.0f);
    EXPECT_FLOAT_EQ(seg[0].dist, flat.f);
    EXPECT_EQ(seg[1].dist, 0.0f);
    EXPECT_FLOAT_EQ(seg[1].orgx, flat.orgx);  // written before the test of the distance
}

// e2 lies along the rotation axis and e1 is perpendicular to both axis and beam, so S0 has no e1
// component. Multiplying the frame by s0g must restore S0 in the laboratory.
TEST(Gonsys, FrameIsOrthonormalWithTheBeamInTheE2E3Plane)
{
    vec3 axis{0.9f, 0.3f, -0.1f};
    vec3 s0{0.05f, -0.1f, 1.25f};
    goniostat_frame g = goniostat_frame_of(axis, s0);
    ASSERT_EQ(g.status, 0);
    expect_orthonormal_right_handed(g.frame);
    EXPECT_NEAR(dot(col(g.frame, 1), axis), len(axis), 1e-6);
    EXPECT_NEAR(g.s0g[0], 0.0, 1e-6);
    EXPECT_GT(g.s0g[2], 0.0f);
    EXPECT_NEAR(len(g.s0g), len(s0), 1e-6);
    expect_vec_near(mul(g.frame, g.s0g), s0, 1e-6);

    // A beam parallel to the axis spans no plane with it, so e1 has no direction; a zero axis
    // leaves e2 undefined too.
    EXPECT_EQ(goniostat_frame_of({0, 0, 2}, {0, 0, 1.3f}).status, -1);  // beam along the axis
    EXPECT_EQ(goniostat_frame_of({0, 0, 0}, {0, 0, 1.3f}).status, -1);  // no axis
}

TEST(Rotmat, RotatesRightHandedAboutTheAxis)
{
    matrix3 r;
    // Cosine 0 and sine 1 are a quarter turn, which takes x to y about +z; the opposite sense
    // would give -y. The axis has length 2, so it need not be normalised by the caller.
    ASSERT_EQ(rotation_matrix({0, 0, 2}, 0.0f, 1.0f, r), 0);
    expect_vec_near(mul(r, {1, 0, 0}), {0, 1, 0}, 1e-7);

    vec3 u{0.3f, -0.5f, 0.8f};
    const float w = 0.7f;
    ASSERT_EQ(rotation_matrix(u, std::cos(w), std::sin(w), r), 0);
    expect_orthonormal_right_handed(r);
    expect_vec_near(mul(r, u), u, 1e-6);
    // Trace = 1 + 2 cos w; a vector perpendicular to u turns by w toward u x v.
    EXPECT_NEAR(r[0] + r[4] + r[8], 1 + 2 * std::cos(w), 1e-6);
    vec3 v = cross(u, {1, 0, 0});
    vec3 rv = mul(r, v);
    // The axis is normalised so that n x v has the length of v. The two projections divided by |v|
    // squared are then exactly cos w and sin w, and the sine also fixes the sense of the turn.
    vec3 n{float(u[0] / len(u)), float(u[1] / len(u)), float(u[2] / len(u))};
    EXPECT_NEAR(dot(rv, v) / dot(v, v), std::cos(w), 1e-6);
    EXPECT_NEAR(dot(rv, cross(n, v)) / dot(v, v), std::sin(w), 1e-6);

    matrix3 untouched;
    untouched.fill(5.0f);
    EXPECT_EQ(rotation_matrix({0, 0, 0}, 1.0f, 0.0f, untouched), -1);
    EXPECT_EQ(untouched[4], 5.0f);
}

TEST(Smallrot, IsRotmatWithSineTimesAxisGiven)
{
    // The argument carries the whole rotation: its direction is the axis and its length the sine
    // of the angle. A zero vector therefore means no rotation, not a missing axis, and gives the
    // identity.
    dmatrix3 r;
    ASSERT_EQ(small_rotation({0, 0, 0}, r), 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r[i], i % 4 == 0 ? 1.0 : 0.0);

    dvec3 v{0.2, -0.35, 0.5};
    ASSERT_EQ(small_rotation(v, r), 0);
    // Here s is sqrt(0.4125), about 0.642, an angle near 40 degrees. The reference takes the
    // positive cosine, as a sine alone cannot tell an angle from its supplement.
    double s = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    matrix3 ref;
    ASSERT_EQ(rotation_matrix({float(v[0]), float(v[1]), float(v[2])}, float(std::sqrt(1 - s * s)), float(s), ref), 0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r[i], ref[i], 1e-6);
    // Orthonormal to double precision.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double d = r[3 * i] * r[3 * j] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
            EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-14);
        }

    // A sine of exactly 1 is refused as well as one above it (0.64 + 0.49 = 1.13), and the matrix
    // keeps its old contents.
    r.fill(7.0);
    EXPECT_EQ(small_rotation({1.0, 0, 0}, r), -1);
    EXPECT_EQ(small_rotation({0.8, 0.7, 0}, r), -1);
    EXPECT_EQ(r[0], 7.0);
}

TEST(Unorm, KeepsYAndNormalDirections)
{
    vec3 x{1.0f, 0.1f, 0.0f}, y{0.2f, 2.0f, 0.1f};
    vec3 n = cross(x, y);
    // The first column is deliberately meaningless: x has to be rebuilt from y and the normal.
    // Since y x (x x y) has a positive product with x, the rebuilt column must point to the same
    // side as the original.
    matrix3 e = from_columns({9, 9, 9}, y, n);
    ASSERT_EQ(orthonormalise_frame(e), 0);
    expect_orthonormal_right_handed(e);
    EXPECT_NEAR(dot(col(e, 1), y), len(y), 1e-6);
    EXPECT_NEAR(dot(col(e, 2), n), len(n), 1e-5);
    EXPECT_GT(dot(col(e, 0), x), 0.0);

    // Parallel y and normal, or a zero y, leave no direction for x, so the frame is refused.
    matrix3 bad = from_columns({1, 0, 0}, {0, 1, 0}, {0, 3, 0});
    EXPECT_EQ(orthonormalise_frame(bad), -1);
    matrix3 zero = from_columns({1, 0, 0}, {0, 0, 0}, {0, 0, 1});
    EXPECT_EQ(orthonormalise_frame(zero), -1);
}

TEST(Pxbeam, DirectBeamPosition)
{
    detector d;
    vec3 en = col(d.ed, 2);
    const float lambda = 0.9f;
    // A beam along the detector normal, of length 1/lambda, must strike at the detector origin,
    // whatever the tilt of the detector.
    pixel_position p =
        direct_beam_position(d.qx, d.qy, d.f, d.ed, d.orgx, d.orgy, {en[0] / lambda, en[1] / lambda, en[2] / lambda});
    EXPECT_NEAR(p.x, d.orgx, 1e-3);
    EXPECT_NEAR(p.y, d.orgy, 1e-3);

    // A tilted beam meets the detector where the pixel's laboratory vector is parallel to it.
    vec3 s0{0.03f, -0.05f, 1.1f};
    p = direct_beam_position(d.qx, d.qy, d.f, d.ed, d.orgx, d.orgy, s0);
    matrix3 m = pixel_to_laboratory_matrix(d.qx, d.qy, d.orgx, d.orgy, d.f, d.ed);
    vec3 v = mul(m, {p.x, p.y, 1.0f});
    vec3 c = cross(v, s0);
    // |v x S0| / (|v| |S0|) is the sine of the angle between the two, so the limit does not depend
    // on their lengths.
    EXPECT_LT(len(c) / (len(v) * len(s0)), 1e-5);

    // With identity axes this beam has no component along the normal and never reaches the plane,
    // so both coordinates take the marker value. A zero pixel size below gives the same marker.
    p = direct_beam_position(d.qx, d.qy, d.f, identity_matrix3, d.orgx, d.orgy,
                             {1.1f, 0.0f, 0.0f});  // beam in the detector plane
    EXPECT_EQ(p.x, no_beam_position);
    EXPECT_EQ(p.y, no_beam_position);
    p = direct_beam_position(0.0f, d.qy, d.f, d.ed, d.orgx, d.orgy, s0);
    EXPECT_EQ(p.x, no_beam_position);
}

namespace {

// A crystal on a goniostat: reciprocal basis in the laboratory frame at spindle angle 0.
struct crystal_setup {
    vec3 axis{0.999f, 0.03f, -0.02f};
    vec3 s0{0.01f, 0.02f, 1.0f / 0.98f};
    matrix3 recip_lab;
    goniostat_frame g;
    matrix3 recip_g;  // columns in the goniostat frame

    crystal_setup()
    {
        // Cell 40 x 52 x 61 Angstrom with oblique angles, turned arbitrarily.
        cell_basis b = standard_basis(invert_cell({40.0f, 52.0f, 61.0f, 85.0f, 95.0f, 101.0f}).cell);
        matrix3 u;
        rotation_matrix({0.3f, 0.5f, -0.2f}, std::cos(1.1f), std::sin(1.1f), u);
        for (int j = 0; j < 3; ++j) {
            // Turns the reciprocal axes column by column, so a point h, k, l in the laboratory is
            // recip_lab times (h, k, l).
            vec3 v = mul(u, {b[3 * j], b[3 * j + 1], b[3 * j + 2]});
            for (int i = 0; i < 3; ++i) recip_lab[3 * j + i] = v[i];
        }
        g = goniostat_frame_of(axis, s0);
        // Projecting the laboratory columns on the frame's axes multiplies by its transpose, which
        // is its inverse because the frame is orthonormal. This needs g from the line above the
        // loop.
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) recip_g[3 * j + i] = float(dot(col(g.frame, i), col(recip_lab, j)));
    }
};

}  // namespace

TEST(Reflex, PredictedReflectionsSatisfyTheDiffractionCondition)
{
    crystal_setup c;
    ASSERT_EQ(c.g.status, 0);
    detector d;
    d.f = 120.0f;
    std::vector<segment_geometry_record> seg(1);
    det2lab(d.qx, d.qy, d.orgx, d.orgy, d.f, d.ed, seg);
    const double k = len(c.s0);
    int predicted = 0;
    for (float phi0 : {0.0f, 0.7f, -2.5f}) {
        // The steps give 9 * 8 * 8 = 576 index triples for each starting angle, and neither k nor
        // l takes the value 0, so the origin does not come up.
        for (int h = -12; h <= 12; h += 3)
            for (int kk = -15; kk <= 15; kk += 4)
                for (int l = -18; l <= 18; l += 5) {
                    segment_prediction r = predict_reflection(h, kk, l, seg[0].axes, c.g.frame, c.recip_g, c.g.s0g,
                                                              c.s0, std::cos(phi0), std::sin(phi0));
                    if (r.status != 0) continue;
                    ++predicted;
                    EXPECT_NEAR(len(r.s), k, 2e-6 * k);  // |S| = 1/lambda
                    // S - S0 is the reciprocal vector turned about the axis by phi0 + phi.
                    matrix3 rot;
                    // The predicted angle is in degrees and counts from phi0, which is in radians:
                    // phi0 = 0.7 with a prediction of 10 degrees makes a total of about 0.875.
                    const float total = phi0 + r.phi_deg / degrees_per_radian;
                    ASSERT_EQ(rotation_matrix(c.axis, std::cos(total), std::sin(total), rot), 0);
                    vec3 pl = mul(c.recip_lab, {float(h), float(kk), float(l)});
                    vec3 turned = mul(rot, pl);
                    vec3 diff{r.s[0] - c.s0[0], r.s[1] - c.s0[1], r.s[2] - c.s0[2]};
                    expect_vec_near(diff, turned, 2e-5);
                    EXPECT_LE(std::fabs(r.phi_deg), 180.0f);
                    // The solution on the side of the point at the reference position.
                    vec3 p = mul(c.recip_g, {float(h), float(kk), float(l)});
                    // This is the point's e1 component after turning by phi0 about e2. A point
                    // crosses the sphere at two mirrored places with opposite e1 components, and
                    // the prediction must take the one with this sign; the small negative limit
                    // below admits rounding near zero.
                    float gside = p[0] * std::cos(phi0) + p[2] * std::sin(phi0);
                    EXPECT_GE(dot(diff, col(c.g.frame, 0)) * gside, -1e-9);
                    // zeta = |cos| between the axis and S x S0; 1/Lorentz = |e2 . (S x S0)| / (|S| |S0|).
                    const vec3 sxs0 = cross(r.s, c.s0);
                    const double e2s = std::fabs(dot(col(c.g.frame, 1), sxs0));
                    EXPECT_NEAR(r.zeta, e2s / len(sxs0), 2e-4);
                    EXPECT_NEAR(r.inv_lorentz, e2s / (k * k), 2e-5);
                    // The detector position taken back to the laboratory is parallel to S.
                    if (r.sd[2] * seg[0].dist > 0) {
                        // sd holds S along the segment's axes, so scaling it until its normal
                        // component equals the distance gives the point on the plane. For sd =
                        // (0.1, 0, 1) at distance 120 the offset is 12 / 0.172, about 69.8 pixels.
                        float x = seg[0].orgx + seg[0].dist * r.sd[0] / (d.qx * r.sd[2]);
                        float y = seg[0].orgy + seg[0].dist * r.sd[1] / (d.qy * r.sd[2]);
                        vec3 v;
                        for (int i = 0; i < 3; ++i) v[i] = x * seg[0].a[i] + y * seg[0].b[i] + seg[0].c[i];
                        EXPECT_LT(len(cross(v, r.s)) / (len(v) * k), 2e-5);
                    }
                }
    }
    // Keeps the test from passing without checking anything, since index triples that cannot
    // diffract are skipped above.
    EXPECT_GT(predicted, 200);
}

TEST(Reflex, PointsThatCannotDiffract)
{
    crystal_setup c;
    detector d;
    std::vector<segment_geometry_record> seg(1);
    det2lab(d.qx, d.qy, d.orgx, d.orgy, d.f, d.ed, seg);
    auto status = [&](const matrix3& recip, int h, int k, int l) {
        return predict_reflection(h, k, l, seg[0].axes, c.g.frame, recip, c.g.s0g, c.s0, 1.0f, 0.0f).status;
    };
    EXPECT_EQ(status(c.recip_g, 0, 0, 0), -1);
    EXPECT_EQ(status(c.recip_g, 90, 0, 0), -1);  // |p| = 90/40 > 2/lambda
    // A point on the rotation axis inside the blind region.
    matrix3 on_axis = identity_matrix3;
    // Element 4 is the e2 component of the second column, so 0 1 0 lies 0.05 along the rotation
    // axis. Turning does not move it, and it is not on the sphere to begin with.
    on_axis[4] = 0.05f;
    EXPECT_EQ(status(on_axis, 0, 1, 0), -1);
    goniostat_frame g = c.g;
    // Without a beam component across the axis, turning the point leaves its product with S0
    // unchanged, so no angle can bring it onto the sphere.
    g.s0g[2] = 0;
    EXPECT_EQ(predict_reflection(1, 2, 3, seg[0].axes, g.frame, c.recip_g, g.s0g, c.s0, 1.0f, 0.0f).status, -1);
}

TEST(Profsys, ReflectionFrame)
{
    vec3 s0{0.0f, 0.0f, 1.0f / 0.9f};
    vec3 s{0.3f, 0.2f, 1.0f};
    // Scales S to the length of S0, as the diffraction condition requires of a diffracted beam.
    float n = float(len(s0) / len(s));
    s = {s[0] * n, s[1] * n, s[2] * n};
    reflection_frame f = reflection_frame_of(s0, s);
    ASSERT_EQ(f.status, 0);
    EXPECT_NEAR(len(f.e1), 1.0, 1e-6);
    EXPECT_NEAR(len(f.e2), 1.0, 1e-6);
    EXPECT_NEAR(dot(f.e1, f.e2), 0.0, 1e-6);
    EXPECT_NEAR(dot(f.e1, s), 0.0, 1e-6);
    EXPECT_NEAR(dot(f.e2, s), 0.0, 1e-6);
    // The scattering angle is found separately from the scalar product; here its sine is about
    // 0.339.
    double two_theta = std::acos(dot(s, s0) / (len(s) * len(s0)));
    EXPECT_NEAR(f.sin2theta, std::sin(two_theta), 1e-6);

    // S parallel to S0 means no scattering: S x S0 vanishes and fixes no e1, so the frame is
    // refused with a zero sine.
    vec3 p{0.0f, 0.0f, 2.0f};
    f = reflection_frame_of(s0, p);
    EXPECT_EQ(f.status, -1);
    EXPECT_EQ(f.sin2theta, 0.0f);
    EXPECT_EQ(diracc(), 1);
}
