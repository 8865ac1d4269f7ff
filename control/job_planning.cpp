// Job planning of the forked steps.
#include "control/job_planning.hpp"

#include <algorithm>
#include <climits>

namespace qem::control {

namespace {
std::int32_t clamp_jobs(std::int32_t v) { return std::clamp(v, 1, 99); }
}  // namespace

// With J given and M not, the job count is fixed first and the threads are shared out from it.
// When both are given, M fixes the threads and J only caps the jobs.
job_plan opt_spot(std::int32_t w, std::int32_t u, std::int32_t nodes, std::int32_t m, std::int32_t j)
{
    const std::int32_t nc = std::clamp(nodes, 1, 99);
    // The total of threads wanted over the nodes, at most one per frame; 9801 is 99 * 99, the
    // largest product of the two limits.
    const std::int32_t t = std::max(1, std::min(u * nc, std::min(w, 9801)));
    job_plan plan;
    if (j <= 0) {
        plan.processors = m <= 0 ? std::max(1, std::min({w, 99, u})) : std::max(1, std::min({m, w, 99, u}));
        // With u = 8, one node, w = 100 and M = 4, t is 8 and the plan is 4 threads in nint(8 / 4)
        // = 2 jobs.
        plan.jobs = clamp_jobs(nint(static_cast<float>(t) / static_cast<float>(plan.processors)));
    } else if (m <= 0) {
        plan.jobs = std::max(1, std::min({w, 99, j}));
        plan.processors = std::max(1, std::min({w / plan.jobs, 99, u}));
    } else {
        plan.processors = std::max(1, std::min({m, w, 99, u}));
        plan.jobs = std::max(1, std::min({w / plan.processors, 99, j}));
    }
    return plan;
}

job_plan opt_int(std::int32_t g, std::int32_t h, std::int32_t u, std::int32_t nodes, std::int32_t m, std::int32_t j,
                 std::int32_t jobs)
{
    const std::int32_t nc = std::clamp(nodes, 1, 99);
    const std::int32_t c = std::max(1, std::min({h, g, 99, u}));
    // Whole batches in g frames, so that no automatic plan has more jobs than batches: 100 frames
    // in batches of 5 give 20.
    const std::int32_t b = g / std::max(1, std::min(g, h));
    job_plan plan;
    plan.jobs = jobs;
    if (j >= 1) {
        plan.processors = m >= 1 ? std::min(c, m) : c;
        plan.jobs = std::max(1, std::min(b, j));
    } else {
        const std::int32_t s = std::max(1, std::min(u * nc, std::min(g, 9801)));
        // (u - 1) / p + 1 is u / p rounded up, the jobs one node takes: 8 processors and 3 threads
        // give 3.
        auto jmax = [&](std::int32_t p) { return std::min({nc * ((u - 1) / p + 1), 99, b}); };
        std::int32_t best = INT_MAX;
        auto consider = [&](std::int32_t p, std::int32_t jj) {
            // A negative waste means more threads than s and is refused. For g = 100, h = 5, u = 8
            // and one node, the pairs 1 x 8, 2 x 4 and 4 x 2 waste nothing, and the last, 4
            // threads in 2 jobs, is kept.
            std::int32_t waste = s - p * jj;
            if (waste >= 0 && waste <= best) {  // a later pair wins a tie
                best = waste;
                plan.processors = p;
                plan.jobs = jj;
            }
        };
        if (m >= 1) {
            const std::int32_t p = std::min(c, m);
            plan.processors = p;
            for (std::int32_t jj = 1; jj <= jmax(p); ++jj) consider(p, jj);
        } else {
            for (std::int32_t p = 1; p <= c; ++p)
                for (std::int32_t jj = 1; jj <= jmax(p); ++jj) consider(p, jj);
        }
    }
    // The first r jobs process q + 1 frames, the others q.
    const std::int32_t js = std::max(1, plan.jobs);
    // 103 frames in 4 jobs give q = 25 and r = 3; with h = 5 that makes 3 * 5 + 1 * 5 = 20
    // batches.
    const std::int32_t q = g / js, r = g % js;
    plan.total_batches = r * ((q + 1) / std::max(1, std::min(q + 1, h))) + (js - r) * (q / std::max(1, std::min(q, h)));
    return plan;
}

std::int32_t adjust_maxcpu(std::int32_t requested, std::int32_t processors)
{
    const std::int32_t cap = std::min(processors, 99);
    return (requested >= 1 && requested < cap) ? requested : cap;
}

// Exclusion wins over SPOT_RANGE=, overlapping ranges count a frame once, and without a
// SPOT_RANGE= the count is 0.
std::int32_t spot_frame_count(const job_parameter_set& set)
{
    std::int32_t w = 0;
    for (std::int32_t f = set.data_range_first; f <= set.data_range_last; ++f) {
        bool excluded = std::any_of(set.exclude_data_range.begin(), set.exclude_data_range.end(),
                                    [f](const frame_pair& e) { return e.first <= f && f <= e.last; });
        if (excluded) continue;
        if (std::any_of(set.spot_range.begin(), set.spot_range.end(),
                        [f](const frame_pair& e) { return e.first <= f && f <= e.last; }))
            ++w;
    }
    return w;
}

std::int32_t frames_per_batch(const job_parameter_set& set)
{
    // Written as a negation so that a NaN also gives 1; the division below needs a positive
    // divisor.
    if (!(set.oscillation_range > 0.0f)) return 1;
    return std::max(1, nint(set.delphi / set.oscillation_range));
}

}  // namespace qem::control
