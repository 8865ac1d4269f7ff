// The refinement observation model: its predictions against the independent geometry
// routines, and its analytic derivatives against central finite differences in every slot.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "toolkit/refinement_model.hpp"
#include "toolkit/tests/refinement_fixture.hpp"

using namespace qem::toolkit;
using namespace qem::toolkit::testing;

namespace {

struct prediction {
    std::vector<derivative_record> rec;
    std::vector<std::uint8_t> flag;
};

prediction predict(const refinement_problem& p, const refinement_state& s)
{
    prediction out;
    const std::size_t n = p.obs.h.size();
    out.rec.resize(n);
    out.flag.assign(n, 1);
    model_directions d;
    EXPECT_GE(model_directions_of(p.job, p.crystal_system, s, d), 0);
    for (std::size_t i = 0; i < n; ++i) predict_observation(i, p, s, d, out.rec[i], out.flag[i]);
    return out;
}

// The state moved by t along slot `slot`, with the directions of the unmoved state.
refinement_state moved(const refinement_state& s0, const model_directions& d, int slot, double t)
{
    refinement_state s = s0;
    auto addv = [](dvec3& v, const dvec3& dv, double t) {
        for (int i = 0; i < 3; ++i) v[i] += t * dv[i];
    };
    if (slot == 1 || slot == 2) addv(s.axis, d.daxis[slot - 1], t);
    if (slot == 3 || slot == 4) addv(s.beam, d.ds0[slot - 3], t);
    if (slot >= 5 && slot <= 13)
        for (int i = 0; i < 9; ++i) s.recip[i] += t * d.daa[slot - 5][i];
    if (slot >= 14 && slot <= 16) s.origin[slot - 14] += t;
    if (slot >= 17) {
        const int a = slot - 17;
        for (segment_state& g : s.segments)
            for (int c = 0; c < 3; ++c) {
                dvec3 v{g.axes[3 * c], g.axes[3 * c + 1], g.axes[3 * c + 2]};
                dvec3 ea{};
                ea[a] = 1;
                dvec3 w{ea[1] * v[2] - ea[2] * v[1], ea[2] * v[0] - ea[0] * v[2], ea[0] * v[1] - ea[1] * v[0]};
                for (int i = 0; i < 3; ++i) g.axes[3 * c + i] += t * w[i];
            }
    }
    return s;
}

struct layout_case {
    int crystal_system;
    bool mosaic;
    bool narrow = false;  // rotation profile narrower than a frame
    bool cut = false;     // wide profiles cut at the ends of a sweep shorter than the rotation
};

class RefinementDerivatives : public ::testing::TestWithParam<layout_case> {};

}  // namespace

TEST_P(RefinementDerivatives, AgreeWithCentralDifferencesInEverySlot)
{
    const layout_case c = GetParam();
    experiment e = make_experiment(c.crystal_system, c.mosaic);
    if (c.narrow) {
        e.sigma = 0.05f;
        e.delta_phi = 0.5f;
    }
    predict_with_geometry(e, 24, 4);
    ASSERT_GT(e.h.size(), 60u);
    make_exact(e);
    refinement_problem p = make_problem(e, " AXIS BEAM ORIENTATION CELL POSITION");
    if (c.cut) {
        // Profiles 1.5 degrees wide, recorded over the middle 40 of the 60 degrees.
        p.sigma = 1.5f;
        p.first_frame = 51;
        p.last_frame = 250;
    }
    refinement_state s = make_state(e);
    model_directions d;
    const std::int32_t ncell = model_directions_of(p.job, e.crystal_system, s, d);
    ASSERT_EQ(ncell, cell_parameter_count(e.crystal_system));
    prediction base = predict(p, s);

    // Central differences at steps t and t/2, extrapolated (Richardson) to remove the
    // second-order error; a longer step for the spindle angle, whose single-precision profile
    // sums are noisy at the 1e-5 degree level.
    const double t_xy = 2e-4, t_phi = c.narrow ? 1.5e-4 : 1e-3;
    for (int slot = 1; slot <= slot::count; ++slot) {
        const bool used_cell_slot = slot < slot::cell || slot >= slot::position || slot < slot::cell + ncell;
        struct steps {
            prediction p1, m1, p2, m2;
        };
        auto run = [&](double t) {
            return steps{predict(p, moved(s, d, slot, t)), predict(p, moved(s, d, slot, -t)),
                         predict(p, moved(s, d, slot, t / 2)), predict(p, moved(s, d, slot, -t / 2))};
        };
        const steps sxy = run(t_xy), sphi = run(t_phi);
        auto ok = [&](std::size_t i) {
            for (const steps* st : {&sxy, &sphi})
                if (!st->p1.flag[i] || !st->m1.flag[i] || !st->p2.flag[i] || !st->m2.flag[i]) return false;
            return bool(base.flag[i]);
        };
        auto diff = [&](const steps& st, double t, const std::array<float, 20> derivative_record::*g, std::size_t i) {
            const double d1 = (double((st.p1.rec[i].*g)[0]) - (st.m1.rec[i].*g)[0]) / (2 * t);
            const double d2 = (double((st.p2.rec[i].*g)[0]) - (st.m2.rec[i].*g)[0]) / t;
            return (4 * d2 - d1) / 3;
        };
        // Scale of the slot's derivatives, for a tolerance relative to it.
        double scale_xy = 0, scale_phi = 0;
        std::vector<std::array<double, 3>> fd(e.h.size());
        for (std::size_t i = 0; i < e.h.size(); ++i) {
            if (!ok(i)) continue;
            fd[i] = {diff(sxy, t_xy, &derivative_record::x, i), diff(sxy, t_xy, &derivative_record::y, i),
                     diff(sphi, t_phi, &derivative_record::phi, i)};
            scale_xy = std::max({scale_xy, std::fabs(fd[i][0]), std::fabs(fd[i][1])});
            scale_phi = std::max(scale_phi, std::fabs(fd[i][2]));
        }
        if (!used_cell_slot) {
            // A cell slot beyond the system's count: no influence and a zero derivative.
            EXPECT_EQ(scale_xy, 0.0) << "slot " << slot;
            for (std::size_t i = 0; i < e.h.size(); ++i) EXPECT_EQ(base.rec[i].x[slot], 0.0f);
            continue;
        }
        if (slot < slot::position) {
            EXPECT_GT(scale_phi, 1e-3) << "slot " << slot;
        }
        EXPECT_GT(scale_xy, 1e-3) << "slot " << slot;
        int compared = 0;
        for (std::size_t i = 0; i < e.h.size(); ++i) {
            if (!ok(i)) continue;
            ++compared;
            const derivative_record& r = base.rec[i];
            EXPECT_NEAR(r.x[slot], fd[i][0], 5e-5 * scale_xy + 1e-7) << "slot " << slot << " obs " << i;
            EXPECT_NEAR(r.y[slot], fd[i][1], 5e-5 * scale_xy + 1e-7) << "slot " << slot << " obs " << i;
            // The spindle derivative treats the summed profile as complete, its width as fixed,
            // and differentiates the exact Gaussian where the residual sums the approximate
            // error function, whose slope is up to 1.5 % off: felt when the profile falls into
            // one or two frames.
            // The approximation's heavier tails show near frame centres as a small offset.
            const double rel = c.narrow ? 3e-2 : 5e-3, offset = c.narrow ? 2e-3 : 5e-4;
            EXPECT_NEAR(r.phi[slot], fd[i][2], rel * std::fabs(fd[i][2]) + offset * scale_phi + 1e-6) << "slot " << slot << " obs " << i;
        }
        EXPECT_GT(compared, 50);
    }
}

INSTANTIATE_TEST_SUITE_P(CrystalSystemsAndSegments, RefinementDerivatives,
                         ::testing::Values(layout_case{1, false}, layout_case{2, true}, layout_case{3, false},
                                           layout_case{4, true}, layout_case{5, false}, layout_case{6, true},
                                           layout_case{7, false}, layout_case{8, true}, layout_case{1, true},
                                           layout_case{1, false, true}, layout_case{5, true, true},
                                           layout_case{4, false, false, true}, layout_case{1, true, false, true}),
                         [](const auto& info) {
                             return "system" + std::to_string(info.param.crystal_system) +
                                    (info.param.mosaic ? "_four_segments" : "_one_segment") + (info.param.narrow ? "_narrow" : "") +
                                    (info.param.cut ? "_cut_at_the_sweep_ends" : "");
                         });

TEST(RefinementModel, ExactGeometryLeavesNoResidualAgainstTheGeometryRoutines)
{
    for (bool mosaic : {false, true}) {
        experiment e = make_experiment(4, mosaic);
        predict_with_geometry(e, 20, 2);
        ASSERT_GT(e.h.size(), 200u);
        refinement_problem p = make_problem(e);
        prediction r = predict(p, make_state(e));
        for (std::size_t i = 0; i < e.h.size(); ++i) {
            ASSERT_TRUE(r.flag[i]);
            EXPECT_NEAR(r.rec[i].x[0], 0.0f, 2e-3f);
            EXPECT_NEAR(r.rec[i].y[0], 0.0f, 2e-3f);
            // The profile centroid summed frame by frame lies at the diffraction angle.
            EXPECT_NEAR(r.rec[i].phi[0], 0.0f, 2e-3f);
        }
    }
}

TEST(RefinementModel, NarrowProfileFallsIntoOneFrame)
{
    experiment e = make_experiment(1, false);
    e.sigma = 1e-4f;
    e.delta_phi = 0.5f;
    e.phi0 = -0.3f;
    predict_with_geometry(e, 15, 3);
    refinement_problem p = make_problem(e);
    prediction r = predict(p, make_state(e));
    int tested = 0;
    for (std::size_t i = 0; i < e.h.size(); ++i) {
        const double f = (e.phi[i] - e.phi0) / e.delta_phi;
        if (!r.flag[i] || std::fabs(f - std::round(f)) < 0.01) continue;  // away from frame edges
        const double centre = e.phi0 + (std::ceil(f) - 0.5) * e.delta_phi;
        EXPECT_NEAR(r.rec[i].phi[0], centre - e.phi[i], 1e-4);
        ++tested;
    }
    EXPECT_GT(tested, 20);
}

TEST(RefinementModel, AProfileCutAtAnEndOfTheSweepIsPredictedAtTheCentroidOfItsRecordedPart)
{
    // Frames of 0.01 degree under profiles of 1 degree (and frames too thin to be summed one by
    // one): the frame sum is the continuous profile, whose recorded part has the mean of a cut
    // Gaussian, of width the reflecting range over zeta.
    experiment fine = make_experiment(4, false);
    fine.sigma = 1.0f;
    fine.delta_phi = 0.01f;
    predict_with_geometry(fine, 20, 2);
    make_exact(fine);
    for (const float frame : {0.01f, 1e-6f}) {
        experiment e = fine;
        e.delta_phi = frame;
        refinement_problem p = make_problem(e);
        p.first_frame = std::int32_t(std::lround(10 / frame)) + 1;  // 10 to 50 degrees recorded
        p.last_frame = std::int32_t(std::lround(50 / frame));
        const double start = e.phi0 + (p.first_frame - 1) * double(e.delta_phi);
        const double end = e.phi0 + p.last_frame * double(e.delta_phi);
        const prediction whole = predict(make_problem(e), make_state(e));
        const prediction r = predict(p, make_state(e));
        int cut = 0, left_out = 0, inside = 0;
        for (std::size_t i = 0; i < e.h.size(); ++i) {
            ASSERT_TRUE(whole.flag[i]);
            const double zeta = zeta_at(e, i);
            const double width = e.sigma / zeta, mu = e.phi[i];
            // Nothing of it recorded, or the far tail only (the model takes no profile of which
            // less than a thousandth was recorded).
            if (mu + 5.5 * width < start || mu - 5.5 * width > end) {
                EXPECT_FALSE(r.flag[i]) << i;
                ++left_out;
                continue;
            }
            if (mu + 3 * width < start || mu - 3 * width > end) continue;
            ASSERT_TRUE(r.flag[i]) << i;
            const double centroid = cut_gaussian_mean(mu, width, start, end);
            if (mu - 4 * width < start || mu + 4 * width > end) {
                ++cut;
            } else if (mu - 6 * width > start && mu + 6 * width < end) {
                // Whole: as without the bounds.
                EXPECT_NEAR(r.rec[i].phi[0], whole.rec[i].phi[0], 1e-4f) << i;
                ++inside;
                continue;
            } else {
                continue;  // too little of it cut to tell from the whole
            }
            EXPECT_NEAR(e.phi[i] + r.rec[i].phi[0], centroid, 0.01 * std::fabs(centroid - mu) + 2e-3) << i;
            // Positions do not depend on the profile.
            EXPECT_EQ(r.rec[i].x[0], whole.rec[i].x[0]);
        }
        EXPECT_GT(cut, 40);
        EXPECT_GT(left_out, 20);
        EXPECT_GT(inside, 100);
    }
}

TEST(RefinementModel, ThinFramesGiveTheContinuousProfileAtBoundedCost)
{
    // Frames a millionth of a degree and thinner spread each profile over millions of frames:
    // the model takes the continuous profile, which the frame sum of ordinary frames agrees with.
    experiment e = make_experiment(1, false);
    predict_with_geometry(e, 15, 3);
    ASSERT_GT(e.h.size(), 100u);
    const prediction ordinary = predict(make_problem(e), make_state(e));
    for (const float thin : {1e-6f, 1e-9f}) {
        experiment t = e;
        t.delta_phi = thin;
        const auto start = std::chrono::steady_clock::now();
        const prediction r = predict(make_problem(t), make_state(t));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0) << thin;
        for (std::size_t i = 0; i < e.h.size(); ++i) {
            ASSERT_EQ(r.flag[i], ordinary.flag[i]) << thin << " " << i;
            if (!r.flag[i]) continue;
            EXPECT_NEAR(r.rec[i].phi[0], 0.0f, 2e-3f) << thin << " " << i;
            for (std::size_t s = 1; s < r.rec[i].phi.size(); ++s)
                EXPECT_NEAR(r.rec[i].phi[s], ordinary.rec[i].phi[s], 1e-3f * std::fabs(ordinary.rec[i].phi[s]) + 1e-4f)
                    << thin << " " << i << " " << s;
        }
    }
}

TEST(RefinementModel, ObservationsThatCannotBePredictedLoseTheirFlag)
{
    experiment e = make_experiment(1, false);
    predict_with_geometry(e, 12, 4);
    ASSERT_GT(e.h.size(), 3u);
    refinement_state s = make_state(e);
    model_directions d;
    model_directions_of(" ORIENTATION", 1, s, d);
    auto run = [&](experiment& ex, const refinement_state& st, std::size_t i) {
        refinement_problem p = make_problem(ex);
        derivative_record rec;
        rec.x.fill(3.0f);
        std::uint8_t flag = 1;
        model_directions dd;
        model_directions_of(p.job, 1, st, dd);
        predict_observation(i, p, st, dd, rec, flag);
        return std::pair{flag, rec};
    };
    {  // Beyond the resolution limit 2/lambda.
        experiment x = e;
        x.h[0] = 200;
        auto [flag, rec] = run(x, s, 0);
        EXPECT_EQ(flag, 0);
        for (int j = 0; j < 20; ++j) EXPECT_EQ(rec.x[j], 0.0f);
    }
    {  // A point on the rotation axis.
        refinement_state a = s;
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 3; ++i) a.recip[3 * c + i] = c == 0 ? 0.02 * a.axis[i] : a.recip[3 * c + i];
        experiment x = e;
        x.h[0] = 1, x.k[0] = 0, x.l[0] = 0;
        EXPECT_EQ(run(x, a, 0).first, 0);
    }
    {  // A diffracted beam parallel to the segment plane. With the axis along x and the beam
       // along z every frame vector is exact; the reflection (1, 1, 0) lies in the plane
       // perpendicular to the axis, so its diffracted beam has no x component, and the
       // segment's normal is x.
        experiment x = e;
        x.h.assign(1, 1), x.k.assign(1, 1), x.l.assign(1, 0), x.seg.assign(1, 1);
        x.x.assign(1, 100.0f), x.y.assign(1, 100.0f), x.phi.assign(1, 10.0f);
        refinement_state a = s;
        a.axis = {1, 0, 0};
        a.beam = {0, 0, 1};
        a.recip = {0, 0.02, 0, 0, 0, 0.02, 0.02, 0, 0};
        a.segments.resize(1);
        a.segments[0].axes = {0, 1, 0, 0, 0, 1, 1, 0, 0};
        EXPECT_EQ(run(x, a, 0).first, 0);
        a.segments[0].axes = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // facing the beam: predicted
        EXPECT_EQ(run(x, a, 0).first, 1);
    }
    {  // A segment number outside the detector.
        experiment x = e;
        x.seg[2] = 5;
        EXPECT_EQ(run(x, s, 2).first, 0);
    }
    {  // A flag already cleared: the record is zeroed and nothing predicted.
        refinement_problem p = make_problem(e);
        derivative_record rec;
        rec.phi.fill(1.0f);
        std::uint8_t flag = 0;
        predict_observation(0, p, s, d, rec, flag);
        EXPECT_EQ(rec.phi[0], 0.0f);
        EXPECT_EQ(flag, 0);
    }
}

TEST(RefinementModel, AnglesWrapAndIndicesAreReindexed)
{
    experiment e = make_experiment(1, false);
    predict_with_geometry(e, 15, 3);
    ASSERT_GT(e.h.size(), 10u);
    const refinement_state s = make_state(e);
    prediction base = predict(make_problem(e), s);

    // A turn added to the observed angles: the calculated angle is brought next to them.
    experiment turned = e;
    for (float& v : turned.phi) v += 360.0f;
    turned.phi0 += 360.0f;
    prediction t = predict(make_problem(turned), s);
    for (std::size_t i = 0; i < e.h.size(); ++i) {
        ASSERT_EQ(t.flag[i], base.flag[i]);
        EXPECT_NEAR(t.rec[i].phi[0], base.rec[i].phi[0], 1e-3);
        EXPECT_NEAR(t.rec[i].x[0], base.rec[i].x[0], 1e-5);
    }
    // 359 degrees calculated against 1 degree observed counts as -2 degrees of residual.
    experiment late = e;
    for (std::size_t i = 0; i < e.h.size(); ++i) late.phi[i] = e.phi[i] - 2.0f + 360.0f;
    late.phi0 = e.phi0 + 360.0f;
    prediction lt = predict(make_problem(late), s);
    for (std::size_t i = 0; i < e.h.size(); ++i)
        if (lt.flag[i]) {
            EXPECT_NEAR(lt.rec[i].phi[0], base.rec[i].phi[0] + 2.0f, 2e-3);
        }

    // Indices given as (k, -h, l + 1) with the reindexing that takes them back.
    experiment re = e;
    for (std::size_t i = 0; i < e.h.size(); ++i) {
        re.h[i] = e.k[i];
        re.k[i] = std::int16_t(-e.h[i]);
        re.l[i] = std::int16_t(e.l[i] + 1);
    }
    refinement_problem rp = make_problem(re);
    rp.reidx = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, -1};
    prediction r = predict(rp, s);
    for (std::size_t i = 0; i < e.h.size(); ++i) {
        EXPECT_EQ(r.rec[i].x[0], base.rec[i].x[0]);
        EXPECT_EQ(r.rec[i].phi[5], base.rec[i].phi[5]);
    }
}

TEST(RefinementModel, CellDirectionsKeepTheConstraints)
{
    // Rhombohedral: D1 changes the angle and keeps the lengths equal, D2 scales the basis.
    experiment e = make_experiment(6, false);
    refinement_state s = make_state(e);
    model_directions d;
    ASSERT_EQ(model_directions_of(" CELL", 6, s, d), 2);
    cell_basis old;
    for (int i = 0; i < 9; ++i) old[i] = float(s.recip[i]);
    const basis_metric before = metric(old);
    for (int which = 0; which < 2; ++which) {
        refinement_state m = s;
        for (int i = 0; i < 9; ++i) m.recip[i] += 0.01 * d.daa[3 + which][i];
        cell_basis b;
        for (int i = 0; i < 9; ++i) b[i] = float(m.recip[i]);
        const basis_metric after = metric(b);
        ASSERT_EQ(after.status, 0);
        // Still rhombohedral: equal lengths and equal angles.
        EXPECT_NEAR(after.cell[0], after.cell[1], 1e-6);
        EXPECT_NEAR(after.cell[1], after.cell[2], 1e-6);
        EXPECT_NEAR(after.cell[3], after.cell[4], 1e-3);
        EXPECT_NEAR(after.cell[4], after.cell[5], 1e-3);
        EXPECT_GT(std::fabs(after.cell[3] - before.cell[3]), 0.05f);
        // D1 keeps the three-fold vector a* + b* + c*; D2 moves every axis along it alone.
        for (int i = 0; i < 3; ++i) {
            const double sum_old = s.recip[i] + s.recip[3 + i] + s.recip[6 + i];
            const double sum_new = m.recip[i] + m.recip[3 + i] + m.recip[6 + i];
            if (which == 0) {
                EXPECT_NEAR(sum_new, sum_old, 1e-12);
            } else {
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.recip[3 * c + i] - s.recip[3 * c + i], 0.01 * sum_old / 3, 1e-12);
            }
        }
    }
    // Without CELL in the job text there is no cell direction.
    EXPECT_EQ(model_directions_of(" ORIENTATION", 6, s, d), 0);
    EXPECT_EQ(model_directions_of(" CELL", 0, s, d), 0);
    EXPECT_EQ(model_directions_of(" CELL", 9, s, d), 0);
    // A degenerate frame: the axis along the beam, or a zero axis.
    refinement_state bad = s;
    bad.axis = {bad.beam[0] * 2, bad.beam[1] * 2, bad.beam[2] * 2};
    EXPECT_EQ(model_directions_of(" CELL", 6, bad, d), -1);
    bad.axis = {0, 0, 0};
    EXPECT_EQ(model_directions_of(" CELL", 6, bad, d), -1);
}
