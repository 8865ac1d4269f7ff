// The output reflection files of the multi-data-set scaling program: merged or unmerged, with
// or without Friedel's law, each with a header that names its input data sets. The outlier
// rejection of an output is done here on copies, so that the file and its statistics (write_outputs_and_statistics)
// describe the same observations.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "blend/blend_tables.hpp"
#include "blend/block_reader.hpp"
#include "blend/reading_stage.hpp"
#include "scaling/observation_lists.hpp"
#include "scaling/outlier_rejection.hpp"
#include "scaling/scaling_problem.hpp"

namespace qem::blend {

// Everything the writer and the statistics read; nothing here is changed by them.
struct blend_output_data {
    const blend_setup* run = nullptr;
    std::span<const set_result> sets;  // per input set: wavelength, cell, kind from the header
    const scaling::observation_tables* tables = nullptr;
    const blend_observations* data = nullptr;
    std::span<const scaling::data_set_ranges> ranges;  // per input set (data_set_ranges_of); the first image
    // What the zero-dose correction leaves: whether it corrected any data, and the starting
    // dose and dose rate of every input set.
    bool dose_corrected = false;
    std::span<const std::array<float, 2>> dosefit;
    std::string date;     // DD-Mon-YYYY
    std::string version;  // 40 characters
    std::int32_t maxobs = 0;
};

// The observations of one unique reflection in one output, gathered set by set in stored
// order, as copies: I * FACTOR, SIGMA * FACTOR (negated where rejected), set (1-based), record
// and signed operator number.
struct gathered_reflection {
    std::vector<float> intensity, sigma;
    std::vector<std::int32_t> iset, record;
    std::vector<std::int16_t> sign;
    std::int32_t accepted = 0;  // observations kept over all parity classes
    std::size_t size() const { return intensity.size(); }
};

// The parity classes of an output: one class with Friedel's law, else the Friedel mates
// (minus) first, then the rest.
std::span<const scaling::friedel_half> parity_classes(std::int32_t outcode);

// The weighted means of the parity classes of one reflection, in the order of parity_classes.
struct class_means {
    std::array<scaling::weighted_mean, 2> mean{};
    std::size_t count = 0;
};

// Gathers unique reflection u of output `output` (1-based) and rejects outliers per class at
// the 1 % level with WFAC1; a class whose mean is below -3 of its standard deviations is
// rejected whole. More than maxobs observations throw fatal_error with `assert_name` in the
// message.
class_means gather_and_reject(const blend_output_data& d, std::int32_t output, std::size_t u,
                                                      const char* assert_name, gathered_reflection& g);

// The data line format: the ISET width is one more than the decimal digits of the number of
// input sets (at most 7).
std::string output_record_format(std::int32_t ninp);

struct header_result {
    bool dose = false;    // the dose block was written
    std::string message;  // blank on success
};

// Removes "<name>.Z", "<name>.z" and "<name>.gz" and writes the header of output `output` to
// `out`.
header_result blend_output_header(std::string& out, const blend_output_data& d, std::int32_t output);

struct output_counts {
    std::int32_t rejected = 0, considered = 0, written = 0;
    std::string message;  // blank on success
};

// Writes the file of output `output` (1-based); it appears under its name only when complete.
output_counts write_blend_output(const blend_output_data& d, std::int32_t output);

}  // namespace qem::blend
