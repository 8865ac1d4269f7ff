// Observation lists sorted by unique reflection, and the tables through which the scaling
// engine and the statistics walk all lists in step, one unique reflection at a time.
//
// All observations of all data sets sit in one set of parallel arrays, indexed by position
// from 0. A list (one data set) is a contiguous run of positions from its start position,
// sorted by key and closed by an end record, a record whose h is 32767 (the correction step
// writes the end key (32767, 0, 0, 0) with intensity 0, sigma -1 and a zero companion record).
// Callers describe their lists by the start position of each, as std::vector<std::int32_t>.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group_table.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::scaling {

// Observation key: h, k, l of the unique reflection and the signed number of the operator that
// maps the observation there, negative when the Friedel mate won (unique_reflection_of in 16 bits). Keys
// order field by field as signed integers.
using toolkit::hkl_record;

inline constexpr std::int16_t end_record_h = 32767;

// The per-observation arrays: keys[p], intensities[p], sigmas[p] and the companion record of
// companion_words floats at companions[p * companion_words]. The correction step carries
// XCAL, YCAL, ZCAL, RLP, PEAK, CORR, PSI (7 words), the multi-data-set program 4 words, the
// space-group test none.
struct observation_arrays {
    std::int32_t companion_words = 0;
    std::vector<hkl_record> keys;
    std::vector<float> intensities;
    std::vector<float> sigmas;
    std::vector<float> companions;
};

// Puts positions first .. first + n - 1 into ascending key order and moves intensity, sigma and
// companion record with each key; all other positions stay as they are. The sort is the
// toolkit's partition-exchange scheme, so equal keys end in the order that scheme leaves (not
// the input order), which later files show. n below 2 or above 2,000,000,000 changes nothing.
// Calls on disjoint ranges of the same arrays may run on different threads at once.
void sort_observation_range(observation_arrays& obs, std::int32_t first, std::int32_t n);

// Merges each run of equal h, k, l in the list from `first` to its end record at `last` into
// one record: the whole key of the run's first record, the inverse-variance weighted mean
// intensity sum(I/sigma^2)/sum(1/sigma^2), sigma 1/sqrt(sum(1/sigma^2)) (single-precision sums
// over the records of the run with sigma > 0; a run without one is dropped) and a zero
// companion record. The merged
// records are packed from `first` on and followed by the end record (the old end record's key,
// intensity 0, sigma -1, zero companions). Returns the new position of the end record.
std::int32_t merge_observation_runs(observation_arrays& obs, std::int32_t first, std::int32_t last);

struct list_census {
    std::int32_t unique_reflections = 0;  // over all lists
    std::int32_t max_observations = 0;    // of one unique reflection, all lists together
};

// Counts over all lists (each sorted and closed by an end record) what build_observation_tables needs to size
// its tables. No lists give zero counts.
list_census census_of_lists(std::span<const hkl_record> keys, std::span<const std::int32_t> starts);

// The tables by which every later step walks the lists, one row per unique reflection u in
// ascending (h, k, l):
// - unique[u]: h, k, l and the reflection type (-1 systematically absent, 0 acentric, 15 to
//   180 the restricted phase of a centric reflection in degrees);
// - runs[2 * lists * u + i]: the number of observations of u in list i, and
//   runs[2 * lists * u + lists + i] the position of the first of them; a list without
//   observations of u has count 0 and the position at which its walk stood (its first record
//   after u);
// - ss[u]: 1/d^2 in 1/Angstrom^2.
struct observation_tables {
    std::int32_t lists = 0;
    std::vector<hkl_record> unique;
    std::vector<std::int32_t> runs;
    std::vector<float> ss;
};

// Builds the tables of the lists that start at `starts`. `unique_count` is census_of_lists's count and
// the number of rows that must come out: more or fewer rows throw fatal_error
// " !!! ERROR !!! ASSERT VIOLATION IN \"SETCTRL\"". The types follow reflection_phase_type over `operators`;
// 1/d^2 = |h a* + k b* + l c*|^2 in single precision from the reciprocal basis
// (a*, b*, c*, each x, y, z; standard_basis of the reciprocal constants gives it).
observation_tables build_observation_tables(std::span<const toolkit::symmetry_operator_record> operators,
                                            const toolkit::cell_basis& reciprocal_basis,
                                            std::span<const hkl_record> keys, std::span<const std::int32_t> starts,
                                            std::int32_t unique_count);

}  // namespace qem::scaling
