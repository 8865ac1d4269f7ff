// Job planning: jobs and processors of the forked steps, and the frame counts they plan with.
#include <gtest/gtest.h>

#include "control/job_planning.hpp"

using namespace qem::control;

TEST(JobPlanning, SpotFinding)
{
    struct {
        std::int32_t w, u, nodes, m, j;
        std::int32_t p, jobs;
    } cases[] = {
        {100, 8, 0, 0, 0, 8, 1},   // T' = 8: one job inside qem_par
        {100, 8, 4, 0, 0, 8, 4},   // four nodes: T' = 32
        {0, 8, 0, 0, 0, 1, 1},     // no frame to search
        {100, 8, 0, 0, 3, 8, 3},   // J = 3, M = 0
        {100, 8, 0, 2, 0, 2, 4},   // M = 2: NINT(8 / 2)
        {100, 8, 0, 2, 3, 2, 3},   // both given
        {5, 8, 0, 0, 0, 5, 1},     // T' = min(8, 5) = 5, p = 5
    };
    for (const auto& c : cases) {
        job_plan p = opt_spot(c.w, c.u, c.nodes, c.m, c.j);
        EXPECT_EQ(p.processors, c.p) << c.w << " " << c.u << " " << c.nodes << " " << c.m << " " << c.j;
        EXPECT_EQ(p.jobs, c.jobs) << c.w << " " << c.u << " " << c.nodes << " " << c.m << " " << c.j;
    }
}

TEST(JobPlanning, Integration)
{
    struct {
        std::int32_t g, h, u, nodes, m, j;
        std::int32_t p, jobs, tb;
    } cases[] = {
        {360, 10, 8, 0, 0, 0, 8, 1, 36},  // every pair wastes 0: the last wins
        {360, 10, 8, 2, 0, 0, 8, 2, 36},  // two nodes: S = 16
        {12, 5, 8, 0, 0, 5, 5, 2, 2},     // J = 5 limited by the batches
        {360, 10, 8, 0, 4, 0, 4, 2, 36},  // M = 4: j up to 2
    };
    for (const auto& c : cases) {
        job_plan p = opt_int(c.g, c.h, c.u, c.nodes, c.m, c.j);
        EXPECT_EQ(p.processors, c.p) << c.g << " " << c.h << " " << c.nodes << " " << c.m << " " << c.j;
        EXPECT_EQ(p.jobs, c.jobs) << c.g << " " << c.h << " " << c.nodes << " " << c.m << " " << c.j;
        EXPECT_EQ(p.total_batches, c.tb) << c.g << " " << c.h << " " << c.nodes << " " << c.m << " " << c.j;
    }
    EXPECT_EQ(adjust_maxcpu(4, 8), 4);
    EXPECT_EQ(adjust_maxcpu(8, 8), 8);
    EXPECT_EQ(adjust_maxcpu(0, 8), 8);
    EXPECT_EQ(adjust_maxcpu(0, 200), 99);
}

TEST(JobPlanning, FrameCounts)
{
    job_parameter_set s;
    s.data_range_first = 1;
    s.data_range_last = 100;
    s.spot_range = {{1, 10}, {5, 20}, {90, 200}};
    s.exclude_data_range = {{8, 12}};
    EXPECT_EQ(spot_frame_count(s), 20 - 5 + 11);
    s.oscillation_range = 0.5f;
    s.delphi = 5.0f;
    EXPECT_EQ(frames_per_batch(s), 10);
    s.oscillation_range = 2.0f;
    s.delphi = 5.0f;
    EXPECT_EQ(frames_per_batch(s), 3);  // NINT(2.5) rounds half away from zero
    s.oscillation_range = 0.0f;
    EXPECT_EQ(frames_per_batch(s), 1);
}
