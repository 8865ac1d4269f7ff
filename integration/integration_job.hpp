// One job of the integration step, task n of J: the geometry of XPARM.QEM checked and set up,
// the detector tables, the nine profile positions, the task's share of the images cut into
// batches, the frame cache, the batches one after another, and the task files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frames/generic_data_plugin.hpp"
#include "integration/batch_plan.hpp"

namespace qem::control {
struct job_parameter_set;
}

namespace qem::integration {

struct integration_job {
    std::int32_t processors = 1;       // NCPU
    std::int32_t task = 1, tasks = 1;  // n of J
    std::int32_t images_per_batch = 1; // max(1, nint(DELPHI= / OSCILLATION_RANGE=))
    std::int32_t cache_images = 0;     // NUMBER_OF_IMAGES_IN_CACHE= as the run driver planned it
    // The strong-reflection pass of each batch runs alongside the integration of the batch
    // before; the records are the same either way.
    bool look_ahead = true;
    // DELPHI= left at its default: a batch with too few strong reflections grows; a given
    // DELPHI= is kept, and such a batch is named with the DELPHI= that would serve.
    bool batches_may_grow = false;
};

// The name template and the frame-format word of NAME_TEMPLATE_OF_DATA_FRAMES=: the first word,
// and the second when it has 2 to 10 characters (blank otherwise, padded to 10 characters).
struct frame_template {
    std::string name;
    std::string format;
};
frame_template split_frame_template(std::string_view text);

// The first frame and the number of images of task n of J over `images` frames from `first`:
// the first tasks get the smaller shares.
struct image_share {
    std::int32_t first = 0, count = 0;
};
image_share task_share(std::int32_t first, std::int32_t images, std::int32_t task, std::int32_t tasks);

// Runs the task in the working directory: LP_nn.tmp, bin1_nn.tmp and bin2_nn.tmp are its
// result. Every error is written to LP_nn.tmp (once it exists) and standard output and thrown
// as fatal_error (already reported, exit status 1).
void integrate(const control::job_parameter_set& parameters, const integration_job& job, frames::data_plugin& plugin);

}  // namespace qem::integration
