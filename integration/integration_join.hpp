// The join of the integration step: the task files of all tasks turned into VIVOVADOD.LP (the
// tasks' reports, the reference-profile report, the merging table, the timing) and
// VIVOVADOD.HKL (its header from XPARM.QEM and the batches, the merged reflections).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "toolkit/report_sink.hpp"

namespace qem::control {
struct job_parameter_set;
}

namespace qem::integration {

// How the refined position errors of the batches change over the sweep: the batches in sweep
// order are cut into runs of consecutive batches (up to five, at least two batches each), and
// the errors grow when the mean of one run is at least `factor` times that of another, at
// least `floor`, and off it by more than three standard errors of the batches' own scatter
// about their run means. A small crystal's batches scatter several-fold without a trend; a
// cell or an orientation that fits only part of the sweep moves whole runs. Fewer than four
// batches show no scatter to judge against, and never grow.
struct error_growth {
    bool grown = false;
    float low = 0, high = 0;  // the smallest and the largest run mean
};
error_growth judge_error_growth(std::span<const float> errors, float factor, float floor);

// Joins the task files of `jobs` tasks that the plan gave `images` images in at most `batches`
// batches (fewer where batches grew).
// The task files are removed only once VIVOVADOD.HKL and the report are complete; every failure
// (a task file with a value that no sound task writes included) is written to the report and
// standard output and thrown as fatal_error (exit status 1), and removes a VIVOVADOD.HKL of an
// earlier run, which could otherwise be taken for this run's; so does a floating-point trap.
void join_integration_tasks(toolkit::report_sink& report, std::int32_t start_time, const std::string& version,
                            std::int32_t images, std::int32_t batches, std::int32_t jobs,
                            const control::job_parameter_set& set);

// Runs `work` (the join, or the whole step around the task and the join); when it ends with an
// error, a VIVOVADOD.HKL of an earlier run is removed, which the correction step would otherwise
// take for this run's without a word, and the error goes on. Nothing is removed before: a
// killed run keeps the file of the last complete one.
void removing_reflections_on_error(const std::function<void()>& work);

}  // namespace qem::integration
