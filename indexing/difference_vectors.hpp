// The histogram of the difference vectors between reciprocal spot vectors and its clusters:
// differences between spots of one lattice pile up at lattice vectors, so the most frequent
// difference vectors span the reciprocal lattice even when the spot positions are rough.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/geometry.hpp"

namespace qem::indexing {

// The histogram grid: cubic cells of edge `step` centred on the origin, cell coordinates
// (i, j, k) each in -511 .. 511.
inline constexpr std::int32_t grid_half_width = 511;
inline constexpr std::int32_t grid_width = 1023;
inline constexpr std::int32_t grid_plane = 1046529;  // 1023^2

// The cell table: P entries (P prime), at most cell_limit of them occupied, so the
// open-address table is never more than half full.
inline constexpr std::int32_t histogram_table_size = 2000003;
inline constexpr std::int32_t histogram_cell_limit = 1000000;

// (i + 511) + 1023 (j + 511) + 1023^2 (k + 511) + 1: keys run from 1 to 1023^3.
constexpr std::int32_t cell_key(std::int32_t i, std::int32_t j, std::int32_t k)
{
    return (i + grid_half_width) + grid_width * (j + grid_half_width) + grid_plane * (k + grid_half_width) + 1;
}

// Entries are counted from 0 here; the slot array follows toolkit/hashing.hpp (a slot holds
// entry + 1 of the key stored there, or -(entry + 1) of the free entry that a key inserted
// there takes).
struct histogram_table {
    std::vector<std::int32_t> keys;    // 0: free entry
    std::vector<std::int16_t> counts;  // saturate at 32767; negative: absorbed by a peak
    std::vector<std::int32_t> slots;
    std::int32_t cells = 0;            // occupied entries
};

// A table of `size` entries, all free, rebuilt empty (slot s names entry s).
histogram_table make_histogram_table(std::int32_t size = histogram_table_size);

// Enters the difference (x_i - x_j) / step of every ordered pair i != j, i in the outer loop,
// into an empty table as make_histogram_table delivers it (anything else is a consistency
// error): pairs with a component beyond 511 steps and pairs not longer than
// `sep_steps` are skipped; a new cell enters with count 1 unless cell_limit cells exist
// (then the pair is dropped), an existing one counts up to 32767. The table (entry positions
// included) is the same for any number of threads.
void fill_histogram(histogram_table& table, std::span<const toolkit::vec3> x, float step, float sep_steps);

// A peak of the histogram: its position in grid units (cell coordinates + 512) and weight.
struct histogram_peak {
    std::array<float, 3> position{};
    float weight = 0;
};

// The peak search over a table whose entries are sorted by decreasing count and whose slots
// have been rebuilt since: every candidate cell (count > 0, its box of half-width r inside the
// grid) that no neighbour in its box outcounts becomes a peak at the count-weighted mean
// position of the box; neighbours it outcounts are marked absorbed (negative count) and are
// no longer candidates. Stops at max_peaks peaks. Returns 0, or -2 for a failed probe.
std::int32_t find_histogram_peaks(histogram_table& table, std::int32_t r, std::int32_t max_peaks,
                                  std::vector<histogram_peak>& peaks);

struct difference_vector_clusters {
    // >= 1: the number of clusters; 0: fewer than two spots, all spots alike, no peak or no
    // cluster with a frequency; -1: radius out of range or a failed table rebuild; -2: a
    // failed probe in the peak search; -3: peak weights out of order.
    std::int32_t count = 0;
    float automatic_step = 0;           // mean spot distance / 511, 1/Angstrom
    std::vector<toolkit::vec3> vectors;  // mean difference vector per cluster, 1/Angstrom
    std::vector<float> frequencies;      // by decreasing frequency; both empty unless count >= 1
};

// The clusters of the difference vectors of the reciprocal spot vectors x (1/Angstrom): the
// histogram step is rgrid when rgrid > 0, else the automatic step; sep is the smallest
// difference entered and radius the half-width of a cluster (both 1/Angstrom). Of two opposite
// clusters only the stronger is kept.
difference_vector_clusters cluster_difference_vectors(std::span<const toolkit::vec3> x, float rgrid, float sep,
                                                      float radius, std::int32_t max_clusters);

}  // namespace qem::indexing
