// The input stage of the multi-data-set scaling program: all input files read in parallel
// blocks through scratch files, loaded back into the observation arrays at their exact size,
// sorted per set, the reference data set collapsed to one record per reflection, and the
// unique reflections of all sets counted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "blend/blend_tables.hpp"
#include "blend/block_reader.hpp"
#include "blend/qemblend.hpp"
#include "scaling/observation_lists.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::blend {

inline constexpr std::string_view remove_file_name = "REMOVE.HKL";
inline constexpr std::int32_t geometry_words = 4;  // XD, YD, ZD, PSI per observation

// All observations of all sets; set i occupies start[i] .. start[i] + accepted, its end record
// last.
struct blend_observations {
    scaling::observation_arrays obs;  // keys, IOBS, SIGMA and the geometry words
    std::vector<float> factor;
    std::vector<float> dcy;
    std::vector<std::int8_t> misfit;
};

struct reading_result {
    std::vector<set_result> sets;
    blend_observations data;
    std::vector<std::int32_t> start;  // first record of every set, from 0
    std::int32_t nobs = 0;            // records in use, end records included
    std::int32_t nuniq = 0;
    std::int32_t maxobs = 0;
    bool quiet_end = false;  // too few records to go on: the run ends without a message
};

// Stops the run: an empty line and " !!! ERROR !!! CANNOT OPEN OR READ FILE  " + name.
[[noreturn]] void stop_unreadable(toolkit::report_sink& lp, const std::string& name);

// The reciprocal and direct bases of the output cell and the class and inverse transpose of
// REIDX=; an unusable cell or a singular REIDX= stops the run.
reading_geometry output_geometry(toolkit::report_sink& lp, const blend_setup& run);

// REMOVE.HKL in the output indexing; a missing file gives an empty list. `ignored` counts the
// distinct reflections that found no room in the table.
remove_list read_remove_list(const std::string& path, std::span<const toolkit::symmetry_operator_record> operators,
                             std::int32_t& ignored);

// Reads every block into its scratch file, prints the table of accepted data and stops the
// run at the first set that could not be read.
std::vector<set_result> read_all_blocks(toolkit::report_sink& lp, const blend_setup& run,
                                        std::span<const set_block> blocks);

// Loads the scratch file of `block` into the records from start[i] of each of its sets and
// deletes the file; 0 on success, -1 when the file cannot be opened or ends early.
std::int32_t load_block_scratch(const set_block& block, std::span<const std::int32_t> start,
                                std::span<const set_result> sets, scaling::observation_arrays& obs);

// The whole stage, on the thread count set by the caller. Scratch files never outlive it.
reading_result read_reflections(toolkit::report_sink& lp, const blend_setup& run, std::span<const set_block> blocks);

}  // namespace qem::blend
