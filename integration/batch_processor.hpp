// One batch of an integration task from its frames to its records: the strong reflections
// and spot shape of its images, the refinement of the geometry on them, the prediction of
// every reflection, the reference profiles learned from a thinned selection of the strong
// reflections, the integration of every reflection on every image, the batch report, and
// the batch's records in the task files. The pixel work runs in short image groups (the
// integration image by image), handed out one at a time to the threads; the next batch's strong
// reflections are searched in the same pass as this batch's integration.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "integration/batch_frames.hpp"
#include "integration/batch_plan.hpp"
#include "integration/group_integration.hpp"
#include "integration/profile_collection.hpp"
#include "integration/integration_tables.hpp"
#include "integration/strong_reflections.hpp"
#include "integration/task_files.hpp"
#include "pixels/strong_pixels.hpp"
#include "toolkit/refinement.hpp"

namespace qem::control {
struct job_parameter_set;
}

namespace qem::integration {

// What the job routine holds for the batches of one task. The geometry is updated by every
// batch whose refinement succeeds; everything else is read only.
struct integration_task {
    std::int32_t task = 1;           // 1..99; task 1 copies its report lines to standard output
    std::int32_t processors = 1;     // NCPU
    const control::job_parameter_set* parameters = nullptr;
    const frame_source* source = nullptr;
    const integration_tables* tables = nullptr;
    const pixels::background_summary* background = nullptr;  // of the trusted-pixel table
    float high_resolution = 0;       // the detector's high-resolution limit (Angstrom)

    toolkit::refinement_geometry geometry;  // updated batch by batch
    toolkit::cell_basis initial_axes{};     // the cell axes of XPARM.QEM, one per row
    std::int32_t space_group = 0, crystal_system = 0, centring = 0;
    // B2 = B T of a second lattice whose spots are left out of the main lattice's reflections
    // (B the batch's reciprocal basis); none without one.
    std::optional<toolkit::matrix3> second_lattice;

    // The nine profile positions (pixels) and their Gaussian widths (pixels^2).
    std::vector<float> position_x, position_y;
    float wx = 1, wy = 1;

    formats::task_file_writer* files = nullptr;   // the task report and the two record files
    std::mt19937 thinning{20061215u};    // the uniform generator of the thinning, a fixed start

    // The strong-reflection pass of the next batch, when it ran alongside this batch's
    // integration (it needs only the geometry this batch refined).
    std::shared_ptr<struct strong_pass> ahead;

    // The images of the task's batches so far that were read and that could not be read
    // (excluded images are neither).
    std::int64_t images_read = 0, images_unread = 0;

    // The work buffers of the threads, one per thread, kept from batch to batch so that the
    // frame-sized buffers are allocated once per task.
    std::vector<strong_search_workspace> strong_work;
    std::vector<profile_collection_workspace> profile_work;
    std::vector<integration_workspace> integration_work;
};

// The most reflections each of the nine profile positions keeps, on average, for learning.
using learning_limits = std::array<std::int64_t, 9>;

// The limits for the strong reflections that teach the profiles (their profile positions 1..9,
// in list order; `reach`, the image groups each will hold a copy of its profile in): position
// k keeps on average at most budget div (2 points times the mean reach of its reflections),
// so that the copies of its profiles, 2 points values each, hold on average at most `budget`
// values. A position whose reflections reach no group keeps all of them. When every reflection
// reaches all G groups this is budget div (2 points G).
learning_limits profile_learning_limits(std::span<const std::int32_t> position, std::span<const std::int32_t> reach,
                                        std::int64_t points, std::int64_t budget);

// Thins the strong reflections that teach the profiles (their profile positions 1..9, in list
// order): a position with more than limit[k] of them keeps each with probability
// limit[k] / count, one uniform draw per reflection in list order. Returns the indices kept,
// in order.
std::vector<std::size_t> thin_learning_list(std::span<const std::int32_t> position, const learning_limits& limit,
                                            std::mt19937& generator);

// The unreadable images beyond which a task whose images are mostly missing stops: more than
// this many, and more than it has read.
inline constexpr std::int64_t most_unread_images = 1000;

// Whether a task that has read `read` images and failed to read `unread` (not excluded) ones
// stops: its data range then names mostly frames that do not exist, each of which would still
// cost a batch's records.
bool too_many_unread_images(std::int64_t read, std::int64_t unread);

// The names of the scratch files of group g (1..99) of task n.
group_files group_scratch_files(std::int32_t task, std::int32_t group);

// Processes the next batch of `plan` and takes its images from the plan: its planned images,
// or more where the plan lets a batch grow and the planned images hold too few indexed strong
// reflections (the batch report says so, and standard output when the images after it are
// planned anew); a batch left with too few is named, with the DELPHI= that would serve where
// DELPHI= was given. With `look_ahead` the strong-reflection pass of the batch after it runs
// in this batch's integration pass, on the threads the integration leaves idle, and the next
// process_batch takes it from `task`. Fatal errors are written to the task report and to
// standard output and thrown as fatal_error (already reported); an error of the pass that ran
// ahead is reported by the batch it belongs to. A batch after which the task has too many
// unreadable images ends the task.
void process_batch(integration_task& task, batch_plan& plan, bool look_ahead = true);

}  // namespace qem::integration
