// The observations that carry the reflections of the correction step from the reflection
// reader to its later stages (the space-group determination, the distortion check and the
// loading into the scaling arrays), held in memory for the duration of the step.
#pragma once

#include <cstdint>
#include <vector>

namespace qem::correction {

struct correct_observation_record {
    std::int16_t h = 0, k = 0, l = 0;  // as in VIVOVADOD.HKL, not reindexed
    std::int16_t segment = 0;          // 1..segments; 0 in reference and end records
    float iobs = 0;
    float sigma = 0;  // > 0 in every observation record
    float xcal = 0, ycal = 0, zcal = 0;
    float rlp = 0;
    float peak = 0;
    float corr = 0;
    float psi = 0;
    float xobs = 0, yobs = 0, zobs = 0;

    bool is_end() const { return h == end_h; }

    static constexpr std::int16_t end_h = 32767;
    // The record that closes a data set.
    static correct_observation_record end_record()
    {
        correct_observation_record r;
        r.h = end_h;
        r.sigma = -1.0f;
        return r;
    }
    // A reflection of the reference data set: indices, intensity and its standard deviation.
    static correct_observation_record reference(std::int16_t h, std::int16_t k, std::int16_t l, float i, float sigma)
    {
        correct_observation_record r;
        r.h = h;
        r.k = k;
        r.l = l;
        r.iobs = i;
        r.sigma = sigma;
        return r;
    }
};
// Kept compact: a large data set holds millions of them until they are loaded.
static_assert(sizeof(correct_observation_record) == 56, "observation records are 56 bytes");

// The observations in file order: data set 1, its end record, and with a reference data set
// its reflections and a second end record.
using observation_records = std::vector<correct_observation_record>;

}  // namespace qem::correction
