// Planning of the forked jobs of spot finding and integration: how many jobs, and how many
// threads each, from the machine's processors, the cluster nodes and the user's limits.
#pragma once

#include <cstdint>

#include "control/job_parameter_set.hpp"
#include "toolkit/rounding.hpp"

namespace qem::control {

struct job_plan {
    std::int32_t processors = 1;  // p, threads per job
    std::int32_t jobs = 1;
    std::int32_t total_batches = 0;  // TB, integration only
};

// Spot finding: w frames to search, u processors, N node names, M = MAXIMUM_NUMBER_OF_PROCESSORS=,
// J = MAXIMUM_NUMBER_OF_JOBS= (0: automatic).
job_plan opt_spot(std::int32_t w, std::int32_t u, std::int32_t nodes, std::int32_t m, std::int32_t j);

// Integration: g frames, h frames per batch; `jobs` is kept only where no pair qualifies.
job_plan opt_int(std::int32_t g, std::int32_t h, std::int32_t u, std::int32_t nodes, std::int32_t m, std::int32_t j,
                 std::int32_t jobs = 1);

// The spot-finding worker's thread count: `requested` when 1 <= requested < min(processors, 99),
// else min(processors, 99).
std::int32_t adjust_maxcpu(std::int32_t requested, std::int32_t processors);

// Frames of DATA_RANGE= that lie in no EXCLUDE_DATA_RANGE= and in at least one SPOT_RANGE=.
std::int32_t spot_frame_count(const job_parameter_set& set);

// h = max(1, NINT(DELPHI= / OSCILLATION_RANGE=)), the frames per batch of integration.
std::int32_t frames_per_batch(const job_parameter_set& set);

using toolkit::nint;

}  // namespace qem::control
