// The observations of the correction step loaded into the observation arrays of the scaling engine (data set 1 reindexed and cleared of removed
// reflections), the refinement list, and the keys and sorting that prepare the lists for the
// merged tables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "correction/companion_record.hpp"
#include "correction/observation_records.hpp"
#include "scaling/observation_lists.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group_table.hpp"

namespace qem::correction {


// A strong, well-predicted observation for the global refinement.
struct refinement_entry {
    std::int16_t h = 0, k = 0, l = 0, segment = 0;
    float xobs = 0, yobs = 0;  // pixels
    float phi = 0;             // spindle angle, degrees
};

// A reindexing matrix of twelve integers (three rows of three coefficients and an offset) with
// its divisor: h'_i = (row_i . h) / divisor + offset_i, dividing toward zero.
struct reindexing {
    std::array<std::int32_t, 12> matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::int32_t divisor = 1;

    // True unless the matrix is the divisor times the identity.
    bool changes_indices() const;
    std::array<std::int32_t, 3> apply(std::int32_t h, std::int32_t k, std::int32_t l) const;
};

struct loading_limits {
    float minimum_i_over_sigma = 3.0f;
    float maximum_error_of_spot_position = 3.0f;     // pixels
    float maximum_error_of_spindle_position = 2.0f;  // frames
    std::int32_t starting_frame = 1;
    float starting_angle = 0;     // degrees
    float oscillation_range = 0;  // degrees per frame
};

struct loaded_observations {
    scaling::observation_arrays obs;    // keys still (h, k, l, 0) until make_keys
    std::vector<std::int32_t> starts;   // first position of each data set (one or two)
    std::vector<std::int32_t> counts;   // its observations, end record excluded
    std::int32_t entries = 0;           // positions in use, end records included
    std::vector<refinement_entry> refinement;
    // The same entries with the indices of VIVOVADOD.HKL, as the integration's geometry
    // predicts them.
    std::vector<refinement_entry> refinement_as_integrated;
    // How closely the integration's batch geometries predicted the spots of the refinement
    // list: the median over the images of each image's r.m.s. distance between observed and
    // predicted position (pixels); -1 without such spots. The median is that of a batch that
    // fits its images, even where one batch has to span a sudden move.
    float integration_spot_error = -1;
};

// Whether the unique reflection of an (already reindexed) index triple of data set 1 is to be
// left out.
using removal_test = std::function<bool(std::int32_t h, std::int32_t k, std::int32_t l)>;

// Loads the observations (the reflection reader's, end records included) and keeps room for
// `usable + 1` refinement entries. Observations that do not end with an end record are
// reported and end the step.
loaded_observations load_observations(toolkit::report_sink& report, std::span<const correct_observation_record> records,
                                      std::int32_t usable, const reindexing& reindex, const removal_test& removed,
                                      const loading_limits& limits);

// Gives every observation its unique reflection key under `operators` (Friedel mates together),
// sorts each data set by key and merges the equal keys of the reference data set (the second).
// Ends the step when the last entry is then no end record.
void sort_observations(toolkit::report_sink& report, loaded_observations& data,
                       std::span<const toolkit::symmetry_operator_record> operators);

}  // namespace qem::correction
