// The join of the integration step: the task files of all tasks turned into VIVOVADOD.LP (the
// tasks' reports, the reference-profile report, the merging table, the timing) and
// VIVOVADOD.HKL (its header from XPARM.QEM and the batches, the merged reflections).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "toolkit/report_sink.hpp"

namespace qem::control {
struct job_parameter_set;
}

namespace qem::integration {

// Joins the task files of `jobs` tasks that the plan gave `images` images in `batches` batches.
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
