// One refinement iteration: the parameter map, the weights and objective, the scaled and
// damped solution, and the application of the shifts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "toolkit/packed_solver.hpp"
#include "toolkit/refinement_step.hpp"
#include "toolkit/tests/refinement_fixture.hpp"

using namespace qem::toolkit;
using namespace qem::toolkit::testing;

namespace {

struct iteration {
    experiment e;
    refinement_problem p;
    refinement_workspace w;
    refinement_state cur, next;

    iteration(const std::string& job, refinement_mode mode, bool mosaic = false)
        : e(make_experiment(4, mosaic))
    {
        predict_with_geometry(e, 24, 2);
        make_exact(e);
        add_noise(e, 0.2f, 0.02f, 9);
        p = make_problem(e, job);
        p.mode = mode;
        p.segment_jobs.assign(e.segments.size(), std::string(80, ' '));
        w = make_refinement_workspace(e.h.size(), e.segments.size(), mode);
        cur = next = make_state(e);
    }
};

}  // namespace

TEST(Refstep, MapWeightsAndObjective)
{
    iteration it(" CELL BEAM", refinement_mode::global);
    refinement_iteration(it.p, it.w, it.cur, it.next);
    // Slots 3, 4 and 8 .. 10 (orthorhombic: three cell parameters), numbered in slot order.
    const std::vector<std::int32_t> expect{0, 0, 1, 2, 0, 0, 0, 3, 4, 5, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(it.w.map, expect);
    // First iteration of a cycle: the weights are the reciprocal sums, so each weighted sum is 1.
    EXPECT_EQ(it.cur.weight_dev, 0.0);
    EXPECT_NEAR(it.cur.objective, 3.0, 1e-12);
    EXPECT_GT(it.cur.shift, 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(it.next.axis[i], it.cur.axis[i], 1e-7);  // normalised only
    EXPECT_NE(it.next.beam, it.cur.beam);
    EXPECT_EQ(it.next.origin, it.cur.origin);
    EXPECT_NEAR(it.cur.segments[0].count, double(it.e.h.size()), 0.5);
    // Weighted sums in a second iteration from the new state move away from 1.
    refinement_state third = it.next;
    refinement_iteration(it.p, it.w, it.next, third);
    EXPECT_GT(it.next.weight_dev, 0.0);
    EXPECT_LT(it.next.objective, it.cur.objective);
}

TEST(Refstep, PositionModeLeavesTheSpindleOut)
{
    iteration it(" POSITION", refinement_mode::position);
    refinement_iteration(it.p, it.w, it.cur, it.next);
    EXPECT_EQ(it.w.weights[2], 0.0);
    EXPECT_GT(it.w.weights[0], 0.0);
    EXPECT_NEAR(it.cur.objective, 2.0, 1e-12);
    EXPECT_EQ(it.next.recip, it.cur.recip);
    EXPECT_NE(it.next.origin, it.cur.origin);
}

TEST(Refstep, SegmentBelowTheMinimumIsNotRefined)
{
    iteration it(" SEGMENT", refinement_mode::segment, true);
    it.p.segment_jobs = {" POSITION", " ORIENTATION", " POSITION ORIENTATION", " POSITION ORIENTATION"};
    it.p.min_segment_observations = 1000000;
    refinement_iteration(it.p, it.w, it.cur, it.next);
    for (std::int32_t m : it.w.map) EXPECT_EQ(m, 0);
    EXPECT_EQ(it.cur.shift, 0.0);
    for (std::size_t s = 0; s < it.cur.segments.size(); ++s) EXPECT_EQ(it.next.segments[s].offset, it.cur.segments[s].offset);

    it.p.min_segment_observations = 20;
    refinement_iteration(it.p, it.w, it.cur, it.next);
    const std::vector<std::int32_t> expect{1, 2, 3, 0, 0, 0, 0, 0, 0, 1, 2, 3, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(it.w.map, expect);
    EXPECT_NE(it.next.segments[0].offset, it.cur.segments[0].offset);
    EXPECT_EQ(it.next.segments[0].axes, it.cur.segments[0].axes);
    EXPECT_EQ(it.next.segments[1].offset, it.cur.segments[1].offset);
    EXPECT_NE(it.next.segments[1].axes, it.cur.segments[1].axes);
}

TEST(Refshft1, ScalingDampingAndFailures)
{
    experiment e = make_experiment(4, false);
    refinement_state s = make_state(e), next = s;
    model_directions d;
    ASSERT_EQ(model_directions_of(" CELL", 4, s, d), 3);
    // Two refined slots (5 and 14): the orientation slot has no influence at all.
    std::vector<std::int32_t> map(16, 0);
    map[4] = 1;
    map[13] = 2;
    std::vector<double> a{0.0, 0.0, 4.0}, b{0.0, 2.0};
    const double shift = apply_global_shifts(map, 3, d, s, next, a, b);
    // Slot 14: 2/4 scaled to 0.5/1 and damped: 0.5/1.001.
    EXPECT_NEAR(next.origin[0] - s.origin[0], 0.5 / 1.001, 1e-12);
    EXPECT_EQ(next.recip, s.recip);
    EXPECT_NEAR(shift, 0.5 / 1.001, 1e-12);

    // An orientation shift of |omega| >= 1 cannot be applied.
    std::vector<std::int32_t> map5(16, 0);
    map5[4] = 1;
    std::vector<double> a5{1.0}, b5{1.2};
    EXPECT_EQ(apply_global_shifts(map5, 0, d, s, next, a5, b5), -1.0);
    // Numbers out of slot order.
    std::vector<std::int32_t> bad(16, 0);
    bad[0] = 2;
    bad[1] = 1;
    std::vector<double> a2(3, 1.0), b2(2, 0.0);
    EXPECT_EQ(apply_global_shifts(bad, 0, d, s, next, a2, b2), -1.0);
}

TEST(Refstep, DegenerateFrameFailsTheStep)
{
    iteration it(" AXIS", refinement_mode::global);
    it.cur.axis = {it.cur.beam[0], it.cur.beam[1], it.cur.beam[2]};
    refinement_iteration(it.p, it.w, it.cur, it.next);
    EXPECT_EQ(it.cur.shift, -1.0);
    EXPECT_EQ(it.cur.objective, -1.0);
    EXPECT_EQ(it.cur.weight_dev, -1.0);
}
