// How well one candidate space group in one setting explains the test reflections of the
// space-group determination: unique reflections, Rmeas with its count, and the correlation of
// the merged intensities with a reference data set.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "toolkit/reindexing.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::correction {

// The toolkit's reindexing matrix read with a divisor: the first three integers of row i are
// IDXV times the coefficients of new axis i in the old axes, the fourth an index offset.
using reindexing_matrix = toolkit::reindex_matrix;

// The test reflections in file order: list 1 (the data set) from position 0, its end record,
// and optionally list 2 (the reference data set) with its end record. End records have
// h = 32767 and s2 = 0.
struct test_reflections {
    std::vector<std::array<std::int16_t, 3>> hkl;
    std::vector<float> iobs;
    std::vector<float> sigma;
    std::vector<float> s2;  // 1/d^2 in the integration cell (1/Angstrom^2)
    // The image coordinate ZCAL of each reflection, 0 outside list 1. Empty: the images are not
    // known, and the intensities are compared as they stand.
    std::vector<float> z;
};

// Which lists take part and where they lie (positions from 0, end records not counted in the
// lengths). `records` is the number of positions in use: both lists with their end records.
struct test_lists {
    std::int32_t count = 1;  // 1, or 2 with the reference data set
    std::array<std::int32_t, 2> starts{0, 0};
    std::array<std::int32_t, 2> lengths{0, 0};
    std::int32_t records = 0;
    float smax = 0;  // largest 1/d^2 of list 1; 0 when it is empty
};

namespace candidate_status {
inline constexpr std::int32_t evaluated = 0;
// The space group does not fit the cell, or the cell has no volume: nothing was measured.
inline constexpr std::int32_t lookup_failed = 1;
// A reindexed index is not an integer: REIDX does not fit the lattice of the observations.
inline constexpr std::int32_t non_integral_index = 2;
// The merge tables disagreed with the census of the lists.
inline constexpr std::int32_t inconsistent_tables = 3;
// The evaluation ended on an exception of its own (memory).
inline constexpr std::int32_t aborted = 4;
}  // namespace candidate_status

struct candidate_result {
    std::int32_t status = candidate_status::evaluated;
    std::int32_t unique = 0;
    // Percent, after a scale and a B factor per image bin have been fitted to the candidate's
    // symmetry-related reflections (as integrated when the images are not known or too few
    // reflections are compared to fit them).
    float rmeas = 0;
    float rmeas_as_integrated = 0;  // percent, of the intensities as integrated
    std::int32_t compared = 0;
    float correlation = 0;
    std::int32_t npair = 0;
};

// Radiation damage fades the reflections with the dose, so that symmetry mates recorded far apart
// in the sweep disagree more than those recorded close together; the fade would count against
// every symmetry that relates reflections of distant images. Each candidate is therefore judged
// after the intensities of list 1 have been put on one scale in its own symmetry: a factor
// exp(u - B s / 2) per image bin (s = 1/d^2), the form of the DECAY correction, with the
// observation-weighted means of u and B kept at 0. The bins are of equal width in ZCAL, one per
// `reflections_per_decay_bin` compared reflections, at most `max_decay_bins`; with fewer than
// two nothing is fitted.
inline constexpr int reflections_per_decay_bin = 300;
inline constexpr int max_decay_bins = 20;

// Evaluates one candidate on private copies of the test data; safe to call from several
// threads at once. Never throws on bad input: the status says what went wrong, and the caller
// acts on it after its parallel loop.
candidate_result evaluate_candidate(std::int32_t space_group, const toolkit::cell_constants& cell,
                                    const reindexing_matrix& reidx, std::int32_t idxv, const test_lists& lists,
                                    const test_reflections& data);

}  // namespace qem::correction
