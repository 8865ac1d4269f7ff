// The indexing of each input set: what a REIDX_ISET= matrix does to a set's cell, and the
// other indexings that the lattice of the output cell allows beyond the point group, tested
// on the data when a set does not fit the others.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "blend/blend_tables.hpp"
#include "blend/reading_stage.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group_table.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::blend {

// The toolkit's reindexing algebra, which the indexing of the sets calls unqualified.
using toolkit::compose_reindexing;
using toolkit::reindex_determinant;
using toolkit::reindexed_cell;

// One reindexing per indexing of the lattice that the symmetry operators do not reach: the
// proper rotations with entries -1, 0, 1 that keep the metric of `cell`, one for each coset
// of the point group (identity excluded), the simplest first.
std::vector<reindex_matrix> alternative_indexings(const toolkit::cell_constants& cell,
                                                  std::span<const toolkit::symmetry_operator_record> operators);

// A reindexing as the input file writes it: "REIDX_ISET= 0 1 0 0 1 0 0 0 0 0 -1 0".
std::string reidx_iset_text(const reindex_matrix& m);

// The set that fits the others only in another indexing: its number (1-based), the matrix
// that applies it in the set's own indices, and the correlations with the other sets as
// indexed and in the other indexing, over `common` reflections.
struct setting_mismatch {
    std::int32_t set = 0;
    reindex_matrix reidx_iset = identity_reindex;
    double as_indexed = 0.0, reindexed = 0.0;
    std::int32_t common = 0;
};

// Compares every set, as indexed and in every other indexing of the lattice, with the sets
// before it (the set all others are scaled to first), and names on the report and on
// standard output each set that fits only in another indexing, with the REIDX_ISET= line
// that applies it. Sets in one indexing draw nothing.
std::vector<setting_mismatch> check_index_settings(toolkit::report_sink& lp, const blend_setup& run,
                                                   const reading_result& reading);

}  // namespace qem::blend
