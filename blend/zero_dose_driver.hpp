// The correction of every intensity to zero X-ray dose: decay factors per unique reflection and
// data set, how well they agree between data sets, the relative dose rates and starting doses of
// the data sets of each crystal, and the correction with its statistics and sigma factors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "blend/reading_stage.hpp"
#include "blend/zero_dose_model.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::blend {

// One unique reflection's decay factors in the data sets that accepted a decay (sets from 0,
// increasing), each already damped, with its standard deviation.
struct decay_entry {
    std::int32_t set = 0;
    float b = 0.0f;
    float sigma_b = 0.0f;
};

// Per pair of sets i <= j at toolkit::packed_index(i, j): +1 significant positive correlation of
// their decay factors, -1 significant negative, 0 otherwise.
struct decay_check {
    std::int32_t records = 0;         // records written to the scratch file
    std::vector<std::int32_t> flags;  // pair flags
};

// Fits a decay to every unique reflection in every set of a crystal, writes the reflections that
// have significant decay factors in two or more sets of crystals with two or more sets to the
// scratch file (raw records, replaced; deleted again when empty), reports the correlation of the
// decay factors of every pair of sets and returns the pair flags. Nothing happens (not even a
// report) unless some crystal has two sets. A scratch file that cannot be written stops the run.
decay_check check_common_decay(toolkit::report_sink& lp, const std::string& scratch_path, const zero_dose_inputs& in,
                               const blend_observations& data);

// The pair flag of n pairs of decay factors with correlation cc (taken about zero) at the
// one-sided level alpha.
std::int32_t pair_flag(std::int32_t n, float cc, float alpha);

// Whether the sets `members` (increasing) are all linked through chains of pairs whose flag is
// +1: only significant positive correlations connect.
bool decay_connected(std::span<const std::int32_t> flags, std::span<const std::int32_t> members);

// The records of the scratch file, in order. A file that cannot be read or ends inside a record
// stops the run.
std::vector<std::vector<decay_entry>> read_decay_records(toolkit::report_sink& lp, const std::string& scratch_path);

struct zero_dose_result {
    bool ran = false;                // false: no crystal name, no output or no observation
    std::vector<dose_pair> dosefit;  // refined (STARTING_DOSE, DOSE_RATE) per input set when ran
};

// The whole zero-dose stage on the scaled observations (FACTOR holding the absolute scale, DCY
// all 0). Changes FACTOR, SIGMA, DCY and MISFIT of data as the correction requires; nobs is the
// number of records in use. scratch_path names the decay-factor scratch file, which never
// outlives the call. threads: the thread count of the run, on which the sums of the sigma
// factors run.
zero_dose_result zero_dose_correction(toolkit::report_sink& lp, const std::string& scratch_path,
                                      const zero_dose_inputs& in, blend_observations& data, std::int32_t nobs,
                                      std::int32_t threads);

}  // namespace qem::blend
