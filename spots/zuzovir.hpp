// The job routine of the spot-finding step: task n of J scans its block of the frames to
// search, one subtask per thread, classifies every pixel and writes the task files LP_nn.tmp
// and SPOT_nn.tmp for the join.
#pragma once

#include <cstdint>
#include <vector>

#include "jobs/job_files.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::spots {

// The frames of DATA_RANGE= that lie in no EXCLUDE_DATA_RANGE= range and in at least one
// SPOT_RANGE= range (bounds inclusive), in increasing order.
std::vector<std::int32_t> spot_frame_list(const jobs::zuzovir_job& job);

// A run of positions of a frame list: the first position (from 0) and the number of frames.
struct frame_block {
    std::int32_t first = 0;
    std::int32_t count = 0;
};

// The blocks of the J tasks over m frames: L = m / J; the first J(L + 1) - m tasks take L
// frames, the others L + 1, one after the other in list order.
std::vector<frame_block> task_blocks(std::int32_t m, std::int32_t jobs);

// The blocks of the S = min(processors, m) subtasks: q = m / S; the first m - S q subtasks
// take q + 1 frames, the others q.
std::vector<frame_block> subtask_blocks(std::int32_t m, std::int32_t processors);

// Runs task `task` of job.jobs with up to `processors` threads, reading frames through
// `plugin`. Returns when LP_nn.tmp and SPOT_nn.tmp are complete; every error ends the run
// (qem::fatal_error, exit status 1) after its message.
void zuzovir(const jobs::zuzovir_job& job, std::int32_t processors, std::int32_t task, frames::data_plugin& plugin);

// The same with a data plug-in of its own, set up from job.library and closed at the end.
void zuzovir(const jobs::zuzovir_job& job, std::int32_t processors, std::int32_t task);

}  // namespace qem::spots
