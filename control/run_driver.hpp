// The run driver of qem_par: banner, writability probe, reading QEM.INP, the thread count,
// and the processing steps in their fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control/job_parameter_set.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::control {

enum class step_id { rirera, init, zuzovir, vazadu, zaruzo, rezor, vivovadod, vodidaz };
inline constexpr std::size_t step_count = 8;
inline constexpr std::array<std::string_view, step_count> step_names = {"RIRERA", "INIT",  "ZUZOVIR",   "VAZADU",
                                                                        "ZARUZO", "REZOR", "VIVOVADOD", "VODIDAZ"};

// What the driver hands a step: the parameters and the run constants.
struct run_context {
    const job_parameter_set& set;
    frames::data_plugin& plugin;
    std::string version;       // bare version text, 40 characters (job files)
    std::string full_version;  // version and build date, 40 characters (banners)
    std::string date;          // DD-Mon-YYYY of the run
    int processors = 1;        // u: processors of the machine, at most 99
    int threads = 1;           // T: MAXIMUM_NUMBER_OF_PROCESSORS= when given, else u

    const std::optional<std::string>& plugin_library() const;
};

using step_fn = std::function<void(run_context&)>;

// The step routines the driver calls, in the fixed order of step_id. qem_par binds every step;
// a step that a job names but the table leaves unbound is an internal error.
struct step_table {
    std::array<step_fn, step_count> steps;
};

// u: the processor count capped at 99; T: MAXIMUM_NUMBER_OF_PROCESSORS= when > 0, else u.
int processor_count_capped();
int thread_count(const job_parameter_set& set, int processors);

// One run: everything after the optional "-v" answer. Throws fatal_error on a fatal error.
void qem(const step_table& steps, frames::data_plugin& plugin);

// The whole program: floating-point mode, "-v", qem, and the exit status.
int main_qem(int argc, char** argv, const step_table& steps, std::string_view compiler_text,
             std::string_view options_text);

}  // namespace qem::control
