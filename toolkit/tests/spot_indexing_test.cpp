// Spot indexing on spots that predict_reflection predicts for a known crystal and detector: the spots
// come back with their own indices, and overlaps, misses, centring and the failure codes
// show as defined.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fp_traps.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/spot_indexing.hpp"
#include "toolkit/unit_cell.hpp"

using namespace qem::toolkit;
using qem::toolkit::testing::fp_traps;

namespace {

matrix3 rotation(const vec3& axis, float angle_deg)
{
    matrix3 r;
    rotation_matrix(axis, std::cos(angle_deg / degrees_per_radian), std::sin(angle_deg / degrees_per_radian), r);
    return r;
}

struct spot_list {
    std::vector<float> x, y, phi;
    std::vector<std::int16_t> segment;
    std::vector<miller_index> truth;
    std::size_t size() const { return x.size(); }
    void add(float xs, float ys, float ps, std::int16_t seg, const miller_index& hkl)
    {
        x.push_back(xs);
        y.push_back(ys);
        phi.push_back(ps);
        segment.push_back(seg);
        truth.push_back(hkl);
    }
};

struct indexed {
    std::vector<std::int16_t> h, k, l;
    spot_indexing_result result;
};

// An orthorhombic crystal (40, 50, 60) in a general orientation, wavelength 1, rotation
// axis along x, beam along z, a detector of 2463 x 2527 pixels of 0.172 mm at 200 mm, split
// into two segments at column 1232; the right one turned by 2 degrees about its y-axis and
// shifted, so that the segments' own origins and distances differ.
struct experiment {
    spot_indexing_setup setup;
    std::vector<segment_geometry_record> segments;

    explicit experiment(const cell_constants& direct_cell = {40, 50, 60, 90, 90, 90}, std::int32_t centring = 0)
    {
        setup.phi0 = 10.0f;
        setup.experiment.oscillation_range = 0.5f;
        setup.experiment.rotation_axis = {1, 0, 0};
        setup.experiment.incident_beam = {0, 0, 1.0f};
        setup.orientation = rotation({0.3f, -0.5f, 0.81f}, 37.0f);
        setup.reciprocal_cell = invert_cell(direct_cell).cell;
        setup.centring = centring;
        setup.mosaicity = 0.2f;
        setup.experiment.qx = setup.experiment.qy = 0.172f;
        setup.experiment.orgx = 1231.5f;
        setup.experiment.orgy = 1263.5f;
        setup.experiment.distance = 200.0f;
        setup.experiment.detector_axes = identity_matrix3;
        setup.max_position_error = 3.0f;
        setup.max_angle_error = 1.0f;
        segment_geometry_record left, right;
        left.x1 = 1;
        left.x2 = 1232;
        left.y1 = 1;
        left.y2 = 2527;
        right = left;
        right.x1 = 1233;
        right.x2 = 2463;
        right.eds = rotation({0, 1, 0}, 2.0f);
        right.orgxs = 3.0f;
        right.fs = 0.5f;
        segments = {left, right};
    }

    // Every reflection that diffracts within frames 1 to 180 onto a segment, away from the
    // rotation axis, at the position and spindle angle that predict_reflection predicts. Points that the
    // centring `allowed` extinguishes are left out.
    spot_list predict(std::int32_t allowed) const
    {
        std::vector<segment_geometry_record> seg = segments;
        place_segments(setup.experiment, seg);
        const goniostat_frame g = goniostat_frame_of(setup.experiment.rotation_axis, setup.experiment.incident_beam);
        const cell_basis b = standard_basis(setup.reciprocal_cell);
        const matrix3& u = setup.orientation;
        matrix3 recip_g{};
        for (int j = 0; j < 3; ++j) {
            vec3 col;
            for (int i = 0; i < 3; ++i) col[i] = u[i] * b[3 * j] + u[3 + i] * b[3 * j + 1] + u[6 + i] * b[3 * j + 2];
            for (int i = 0; i < 3; ++i)
                recip_g[3 * j + i] = g.frame[3 * i] * col[0] + g.frame[3 * i + 1] * col[1] + g.frame[3 * i + 2] * col[2];
        }
        const float phi_end = setup.phi0 + 180 * setup.experiment.oscillation_range;
        spot_list spots;
        for (int h = -20; h <= 20; ++h)
            for (int k = -20; k <= 20; ++k)
                for (int l = -20; l <= 20; ++l) {
                    if (centring_absence(allowed, {h, k, l}) != 0) continue;
                    // Both diffracting positions: from references 0 and 180 degrees.
                    for (float ref : {0.0f, 180.0f}) {
                        const float c = std::cos(ref / degrees_per_radian), s = std::sin(ref / degrees_per_radian);
                        for (std::size_t n = 0; n < seg.size(); ++n) {
                            const segment_prediction r = predict_reflection(
                                h, k, l, seg[n].axes, g.frame, recip_g, g.s0g, setup.experiment.incident_beam, c, s);
                            if (r.status != 0 || r.sd[2] <= 0 || r.zeta < 0.05f) continue;
                            float phi = ref + r.phi_deg;
                            while (phi < setup.phi0) phi += 360.0f;
                            while (phi >= setup.phi0 + 360.0f) phi -= 360.0f;
                            if (phi < setup.phi0 + 1.0f || phi > phi_end - 1.0f) continue;
                            const float x = seg[n].orgx + seg[n].dist * r.sd[0] / (setup.experiment.qx * r.sd[2]);
                            const float y = seg[n].orgy + seg[n].dist * r.sd[1] / (setup.experiment.qy * r.sd[2]);
                            if (x < seg[n].x1 || x > seg[n].x2 || y < seg[n].y1 || y > seg[n].y2) continue;
                            // Each position once (the two references may find the same one).
                            bool seen = false;
                            for (std::size_t i = spots.size(); i-- > 0 && spots.truth[i] == miller_index{h, k, l};)
                                if (std::fabs(spots.phi[i] - phi) < 1e-2f) seen = true;
                            if (!seen) spots.add(x, y, phi, static_cast<std::int16_t>(n + 1), {h, k, l});
                        }
                    }
                }
        return spots;
    }

    indexed run(const spot_list& s, const spot_indexing_setup& st) const
    {
        indexed out;
        out.h.assign(s.size(), 77);
        out.k.assign(s.size(), 77);
        out.l.assign(s.size(), 77);
        fp_traps traps;
        out.result = index_spot_list(st, segments, {s.x, s.y, s.phi, s.segment}, {out.h, out.k, out.l});
        return out;
    }
    indexed run(const spot_list& s) const { return run(s, setup); }
};

bool all_zero(const indexed& r)
{
    for (std::size_t i = 0; i < r.h.size(); ++i)
        if (r.h[i] != 0 || r.k[i] != 0 || r.l[i] != 0) return false;
    return true;
}

}  // namespace

TEST(Indix, PredictedSpotsComeBackWithTheirIndices)
{
    const experiment e;
    const spot_list spots = e.predict(0);
    ASSERT_GT(spots.size(), 1000u);
    int on_right = 0;
    for (std::int16_t s : spots.segment) on_right += s == 2;
    ASSERT_GT(on_right, 300);

    // On exact predictions a fractional index often comes out whole in single precision;
    // were its floor and ceiling offered as two candidates, the one point would pass twice and
    // the spot count as an overlap (about half of these spots).
    const indexed r = e.run(spots);
    EXPECT_EQ(r.result.status, static_cast<std::int32_t>(spots.size()));
    EXPECT_EQ(r.result.overlapped, 0);
    EXPECT_EQ(r.result.unmatched, 0);
    int wrong = 0;
    for (std::size_t i = 0; i < spots.size(); ++i)
        wrong += miller_index{r.h[i], r.k[i], r.l[i]} != spots.truth[i];
    EXPECT_EQ(wrong, 0);
    // On the predicted positions; the spindle deviation is that of the frame-binned
    // centroid from the true angle.
    EXPECT_LT(r.result.rms[0], 0.01f);
    EXPECT_LT(r.result.rms[1], 0.01f);
    EXPECT_GT(r.result.rms[2], 0.0f);
    EXPECT_LT(r.result.rms[2], 0.5f * e.setup.experiment.oscillation_range);
}

TEST(Indix, OverlapsMissesAndSkippedSegments)
{
    const experiment e;
    // Forty low-resolution spots, whose neighbouring lattice points all diffract nearby.
    const spot_list every = e.predict(0);
    spot_list spots;
    for (std::size_t i = 0; i < every.size() && spots.size() < 40; ++i) {
        const miller_index& t = every.truth[i];
        if (std::abs(t[0]) <= 6 && std::abs(t[1]) <= 6 && std::abs(t[2]) <= 6)
            spots.add(every.x[i], every.y[i], every.phi[i], every.segment[i], t);
    }
    ASSERT_EQ(spots.size(), 40u);

    // Limits so wide that neighbouring lattice points pass as well: every spot overlaps. (The
    // spots are moved a little off their predictions, so that no fractional index comes out
    // whole and all eight neighbours are distinct.)
    spot_indexing_setup wide = e.setup;
    wide.max_position_error = 1000.0f;
    wide.max_angle_error = 90.0f;
    spot_list off = spots;
    for (std::size_t i = 0; i < off.size(); ++i) {
        off.x[i] += 0.3f;
        off.y[i] -= 0.2f;
        off.phi[i] += 0.05f;
    }
    const indexed all_overlap = e.run(off, wide);
    EXPECT_EQ(all_overlap.result.status, 0);
    EXPECT_EQ(all_overlap.result.overlapped, 40);
    EXPECT_EQ(all_overlap.result.unmatched, 0);
    EXPECT_TRUE(all_zero(all_overlap));
    EXPECT_EQ(all_overlap.result.rms, (std::array<float, 3>{0, 0, 0}));
    // Asked only whether the lattice explains them, every one of those spots is indexed, with
    // one of the points it matches, a neighbour of its own at most.
    spot_indexing_setup explain = wide;
    explain.index_ambiguous = true;
    const indexed explained = e.run(off, explain);
    EXPECT_EQ(explained.result.status, 40);
    EXPECT_EQ(explained.result.overlapped, 0);
    for (std::size_t i = 0; i < off.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(std::abs(std::array<int, 3>{explained.h[i], explained.k[i], explained.l[i]}[std::size_t(c)] -
                               spots.truth[i][std::size_t(c)]),
                      1)
                << i;

    // Spots moved beyond the position limit in y only, or in x only, or off in angle; spots
    // on segment 0 or 3 are skipped and counted nowhere.
    spot_list moved = spots;
    moved.y[0] += 4.0f;
    moved.x[1] -= 4.0f;
    moved.phi[2] += 1.5f;
    moved.segment[3] = 0;
    moved.segment[4] = 3;
    const indexed r = e.run(moved);
    EXPECT_EQ(r.result.status, 35);
    EXPECT_EQ(r.result.unmatched, 3);
    EXPECT_EQ(r.result.overlapped, 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(miller_index({r.h[i], r.k[i], r.l[i]}), (miller_index{0, 0, 0})) << i;
    for (int i = 5; i < 40; ++i) EXPECT_EQ(miller_index({r.h[i], r.k[i], r.l[i]}), spots.truth[i]) << i;

    // One spot indexed: status 1, no deviations from a single spot.
    spot_list one = spots;
    for (int i = 1; i < 40; ++i) one.segment[i] = 0;
    const indexed single = e.run(one);
    EXPECT_EQ(single.result.status, 1);
    EXPECT_EQ(single.result.rms, (std::array<float, 3>{0, 0, 0}));
}

TEST(Indix, CentredLatticeOffersOnlyAllowedPoints)
{
    const experiment e({40, 50, 60, 90, 90, 90}, 4);
    // The spots of an I-centred crystal come back with their indices, all of even sum.
    const spot_list allowed = e.predict(4);
    ASSERT_GT(allowed.size(), 500u);
    const indexed r = e.run(allowed);
    EXPECT_EQ(r.result.status, static_cast<std::int32_t>(allowed.size()));
    int wrong = 0;
    for (std::size_t i = 0; i < allowed.size(); ++i)
        wrong += miller_index{r.h[i], r.k[i], r.l[i]} != allowed.truth[i];
    EXPECT_EQ(wrong, 0);

    // Spots at the predictions of the extinguished points (odd h + k + l): under centring
    // code 4 none of them is offered, so with the default limits none is indexed; without
    // centring they are.
    spot_list odd;
    const spot_list every = e.predict(0);
    for (std::size_t i = 0; i < every.size(); ++i) {
        const miller_index& t = every.truth[i];
        if ((t[0] + t[1] + t[2]) % 2 != 0)
            odd.add(every.x[i], every.y[i], every.phi[i], every.segment[i], t);
    }
    ASSERT_GT(odd.size(), 500u);
    const indexed centred = e.run(odd);
    EXPECT_EQ(centred.result.status, 0);
    EXPECT_EQ(centred.result.unmatched, static_cast<std::int32_t>(odd.size()));
    EXPECT_TRUE(all_zero(centred));
    spot_indexing_setup primitive = e.setup;
    primitive.centring = 0;
    EXPECT_EQ(e.run(odd, primitive).result.status, static_cast<std::int32_t>(odd.size()));
}

TEST(Indix, NonPositiveMosaicityUsesAPointProfile)
{
    // A zero or negative spread must not divide by zero (the traps are on): the profile is a
    // point, its centroid the middle of the frame holding the predicted angle.
    const experiment e;
    const spot_list spots = e.predict(0);
    for (float mosaicity : {0.0f, -0.1f}) {
        spot_indexing_setup s = e.setup;
        s.mosaicity = mosaicity;
        const indexed r = e.run(spots, s);
        EXPECT_EQ(r.result.status, static_cast<std::int32_t>(spots.size())) << mosaicity;
        EXPECT_LE(r.result.rms[2], 0.5f * e.setup.experiment.oscillation_range) << mosaicity;
    }
}

TEST(Indix, FailureCodes)
{
    const experiment e;
    spot_list spots = e.predict(0);
    struct failure_case {
        const char* what;
        spot_indexing_setup setup;
        std::int32_t status;
    };
    std::vector<failure_case> cases;
    auto add = [&](const char* what, std::int32_t status, auto change) {
        spot_indexing_setup s = e.setup;
        change(s);
        cases.push_back({what, s, status});
    };
    add("pixel size 0", -1, [](spot_indexing_setup& s) { s.experiment.qx = 0; });
    add("detector plane through the crystal", -1, [](spot_indexing_setup& s) { s.experiment.distance = 0; });
    add("left-handed orientation", -3, [](spot_indexing_setup& s) {
        for (int i = 0; i < 3; ++i) s.orientation[6 + i] = -s.orientation[6 + i];
    });
    add("invalid reciprocal cell", -3, [](spot_indexing_setup& s) { s.reciprocal_cell = {0, 0, 0, 0, 0, 0}; });
    add("axis along the beam", -4, [](spot_indexing_setup& s) { s.experiment.rotation_axis = {0, 0, 2}; });
    add("zero beam", -4, [](spot_indexing_setup& s) { s.experiment.incident_beam = {0, 0, 0}; });
    add("oscillation range 0", -4, [](spot_indexing_setup& s) { s.experiment.oscillation_range = 0; });
    for (const failure_case& c : cases) {
        const indexed r = e.run(spots, c.setup);
        EXPECT_EQ(r.result.status, c.status) << c.what;
        EXPECT_TRUE(all_zero(r)) << c.what;
        EXPECT_EQ(r.result.overlapped, 0) << c.what;
        EXPECT_EQ(r.result.unmatched, 0) << c.what;
    }
    // No segments: the detector description is unusable.
    indexed none;
    none.h.assign(spots.size(), 1);
    none.k.assign(spots.size(), 1);
    none.l.assign(spots.size(), 1);
    none.result = index_spot_list(e.setup, {}, {spots.x, spots.y, spots.phi, spots.segment}, {none.h, none.k, none.l});
    EXPECT_EQ(none.result.status, -1);
    EXPECT_TRUE(all_zero(none));
    // No spots: status 0.
    const spot_list empty;
    EXPECT_EQ(e.run(empty).result.status, 0);
}

TEST(Indix, EachDistinctLatticePointIsOfferedOnce)
{
    struct candidate_case {
        std::array<float, 3> fractional;
        std::int32_t centring;
        std::vector<miller_index> points;
    };
    const candidate_case cases[] = {
        {{1.2f, -0.5f, 3.7f}, 0, {{1, -1, 3}, {1, -1, 4}, {1, 0, 3}, {1, 0, 4}, {2, -1, 3}, {2, -1, 4}, {2, 0, 3}, {2, 0, 4}}},
        // A whole-numbered index gives one value, not the same point twice.
        {{2.0f, 0.5f, -1.3f}, 0, {{2, 0, -2}, {2, 0, -1}, {2, 1, -2}, {2, 1, -1}}},
        {{2.0f, 0.0f, -1.0f}, 0, {{2, 0, -1}}},
        // Centring code 4 (I) keeps the points of even index sum.
        {{1.2f, -0.5f, 3.7f}, 4, {{1, -1, 4}, {1, 0, 3}, {2, -1, 3}, {2, 0, 4}}},
        {{2.0f, 0.0f, -1.0f}, 4, {}},
        {{40000.0f, 0.5f, 0.5f}, 0, {}},  // beyond 16 bits
    };
    for (const candidate_case& c : cases) {
        const lattice_candidate_set set = lattice_candidates(c.fractional, c.centring);
        ASSERT_EQ(set.count, static_cast<int>(c.points.size()));
        for (int i = 0; i < set.count; ++i) EXPECT_EQ(set.points[i], c.points[i]);
    }
}
