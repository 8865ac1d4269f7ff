// The detector tables of an integration task: the spatial corrections, dark current and gain on
// the correction grid and the trusted-pixel (background) table, loaded once per task, converted
// to the units of the batch processor, with the summary values of the task report.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/correction_grid.hpp"
#include "frames/generic_data_plugin.hpp"

namespace qem::integration {

// A spatial correction above this (pixels) marks a grid point without a valid correction.
inline constexpr float largest_valid_correction = 999.0f;

// The spatial corrections of a detector in pixels on its correction grid, as the prediction and
// the tracking of reflections read them.
struct spatial_corrections {
    formats::correction_grid grid;
    std::span<const float> x, y;  // grid.size() values each

    bool valid_at(std::size_t g) const { return x[g] <= largest_valid_correction && y[g] <= largest_valid_correction; }
};

struct integration_tables {
    formats::correction_grid grid;
    std::vector<float> x_correction;  // X-CORRECTIONS.cbf / 10, pixels
    std::vector<float> y_correction;  // Y-CORRECTIONS.cbf / 10, pixels
    std::vector<std::int32_t> blank;  // BLANK.cbf as stored
    std::vector<float> gain;          // GAIN.cbf / 1000 where positive, else the stored value (<= 0)
    std::vector<std::int32_t> trusted;  // BKGPIX.cbf as stored: >= 0 trusted, negative not used
    std::int32_t ntrust = 0;          // trusted pixels
    float bkgmean = 0;                // mean background of the trusted pixels (table / 1000)
    float offset = 0;                 // mean dark current at the trusted pixels
    float gainmean = 0;               // mean of the valid gain points
    float background_scale = 0;       // 1000 once loaded: the factor of the background table

    spatial_corrections corrections() const { return {grid, x_correction, y_correction}; }
};

// Loads the five tables of an nx x ny detector from the working directory, each found without
// waiting (also compressed, expanded into `scratch`) and read as a CBF image of the expected size.
// Returns the message of the first step that fails, empty on success; the tables read up to
// that step are kept in `tables`, the summary values are 0 until all are read.
std::string load_detector_tables(frames::data_plugin& plugin, std::string_view scratch, std::int32_t nx,
                                 std::int32_t ny, integration_tables& tables);

}  // namespace qem::integration
