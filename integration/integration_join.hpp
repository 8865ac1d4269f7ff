// The join of the integration step: the task files of all tasks turned into VIVOVADOD.LP (the
// tasks' reports, the reference-profile report, the merging table, the timing) and
// VIVOVADOD.HKL (its header from XPARM.QEM and the batches, the merged reflections).
#pragma once

#include <cstdint>
#include <string>

#include "toolkit/report_sink.hpp"

namespace qem::control {
struct job_parameter_set;
}

namespace qem::integration {

// Joins the task files of `jobs` tasks that the plan gave `images` images in `batches` batches.
// The task files are removed only once VIVOVADOD.HKL and the report are complete; every failure
// is written to the report and standard output and thrown as fatal_error (exit status 1), and
// removes a VIVOVADOD.HKL of an earlier run, which could otherwise be taken for this run's.
void joinintegrate(toolkit::report_sink& report, std::int32_t start_time, const std::string& version,
                   std::int32_t images, std::int32_t batches, std::int32_t jobs, const control::job_parameter_set& set);

}  // namespace qem::integration
