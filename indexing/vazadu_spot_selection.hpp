// The spots of SPOT.QEM that the VAZADU step indexes: the selection by trusted region, spot
// range and resolution, and the ordering by resolution that puts the low-resolution spots
// first.
#pragma once

#include <cstddef>
#include <span>

#include "indexing/vazadu.hpp"
#include "indexing/vazadu_solution.hpp"
#include "formats/spot_file.hpp"

namespace qem::indexing {

struct spot_selection {
    vazadu_spots spots;    // stored spots, key = NINT(3200 |p|) with p the reciprocal-lattice vector
    std::size_t read = 0;  // spots read from the list (all of `list`)
};

// Stores the spots of the list that lie within TRUSTED_REGION=, in some SPOT_RANGE= entry and
// within the resolution limits, in list order.
spot_selection select_indexing_spots(const formats::spot_list& list, const vazadu_arguments& args,
                                     const vazadu_geometry& g);

// Every spot of the list, in list order, with its intensity as the key.
vazadu_spots all_spots(const formats::spot_list& list, const vazadu_geometry& g);

// Sorts the spots by increasing key with a non-recursive quicksort (middle element as pivot, a
// stack of 32 intervals, the smaller part partitioned first); x, y, phi and the segment move
// with their keys, equal keys keep no particular order. Nothing happens for fewer than two
// spots.
void sort_by_resolution(vazadu_spots& spots);

// Population standard deviation of the spindle angles (degrees).
double spindle_spread(std::span<const float> phi);

}  // namespace qem::indexing
