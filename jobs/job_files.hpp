// The job files qemseek.tmp and qemband.tmp that carry a forked step's parameters to the
// workers: sequential binary records, each framed by its little-endian byte count before and
// after; record 1 is the bare version text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/job_parameter_set.hpp"

namespace qem::jobs {

using control::frame_pair;
using control::job_parameter_set;
using control::logical_true;
using control::scale_factor_entry;
using control::text512;
using control::text80;

// What a spot-finding job needs: the items of qemseek.tmp in their record order.
struct zuzovir_job {
    std::string name_template = fixed("", text512);
    std::int32_t minimum_valid_pixel_value = 0, test = 0, nbx = 0, nby = 0;
    float background_pixel = 0.0f, signal_pixel = 0.0f;
    std::int32_t seconds = 0, nx = 0, ny = 0, data_range_first = 0, data_range_last = 0;
    std::int32_t show_image_number = 0;
    std::int32_t maximum_number_of_processors = 0;  // the worker's thread limit
    std::int32_t jobs = 1;
    std::vector<frame_pair> exclude_data_range;
    std::vector<frame_pair> spot_range;
    std::vector<std::array<std::int32_t, 4>> segments;  // x1, x2, y1, y2
    std::optional<std::string> library;
};

// What an integration job needs: the items of qemband.tmp in their record order.
struct integrate_job {
    std::int32_t processors = 1, jobs = 1, frames_per_batch = 1;
    std::int32_t batches_may_grow = 0;  // 1: DELPHI= is the default, batches with too few strong reflections grow
    std::string name_template = fixed("", text512);
    std::int32_t minimum_valid_pixel_value = 0, overload = 0, seconds = 0, number_of_images_in_cache = 0;
    std::int32_t nbx = 0, nby = 0;
    float background_pixel = 0.0f, signal_pixel = 0.0f;
    float maximum_error_of_spot_position = 0.0f, maximum_error_of_spindle_position = 0.0f;
    std::string refine = fixed("", text80);
    std::int32_t profile_fitting = logical_true;
    float cut = 0.0f;
    std::int32_t profile_grid_alpha_beta = 0, profile_grid_gamma = 0;
    float relrad = 0.0f, relbet = 0.0f, beam_divergence = 0.0f, reflecting_range = 0.0f;
    float beam_divergence_esd = 0.0f, reflecting_range_esd = 0.0f, minimum_zeta = 0.0f, minpk = 0.0f;
    std::int32_t data_range_first = 0, data_range_last = 0, show_image_number = 0;
    std::vector<frame_pair> exclude_data_range;
    std::vector<scale_factor_entry> fixed_scale_factors;
    std::optional<std::string> library;
};

// The jobs' parameters from the set; `processor_limit` goes into the worker's thread limit.
zuzovir_job make_zuzovir_job(const job_parameter_set& set, const std::optional<std::string>& library,
                             std::int32_t processor_limit, std::int32_t jobs);
integrate_job make_integrate_job(const job_parameter_set& set, const std::optional<std::string>& library,
                                 std::int32_t processors, std::int32_t jobs, std::int32_t frames_per_batch);

// The bytes of a job file.
std::string encode(const zuzovir_job& job, const std::string& version);
std::string encode(const integrate_job& job, const std::string& version);

// Writes a job file under a temporary name and renames it when complete; false on failure.
bool write_job_file(const std::string& path, const std::string& bytes);

// Reading a job file as the workers do.
enum class job_read_status { ok, unreadable, version_mismatch, truncated };
struct job_file_version {
    std::string found;  // record 1, 40 characters
};
job_read_status read_job_file(const std::string& path, const std::string& version, zuzovir_job& job,
                              job_file_version* found = nullptr);
job_read_status read_job_file(const std::string& path, const std::string& version, integrate_job& job,
                              job_file_version* found = nullptr);

}  // namespace qem::jobs
