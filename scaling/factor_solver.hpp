// The correction-factor solver: the factors of one factor type on the grids of all selected
// groups, by a fixed-point iteration between the mean intensity of every class of equivalent
// observations and a restrained least-squares estimate of every grid factor.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "scaling/scaling_problem.hpp"

namespace qem::scaling {

struct factor_fit {
    std::vector<float> factors;  // in the layout of make_type_table (correction_grids.hpp)
    std::vector<float> chi2;     // per selected group: chi^2 per degree of freedom
    std::vector<float> dof;      // per selected group: degrees of freedom
    std::int32_t cycles = 0;
    std::int32_t surface_cycles = 0;  // DECAY: cycles of the scale and B of the image bins
    bool converged = false;           // false: the cycles ended at their limit
    double change = 0;                // largest rms relative change of a group in the last cycle
};

// Fits the factors of `type`, starting from 1, in at most six cycles (at least three, then until
// the rms relative change of every group's factors is at most 0.001), each restrained towards
// 1, and for DECAY towards a scale and B factor per image bin fitted first in at most twelve
// cycles of their own (decay_surface.hpp); and divides the
// correction factor g of every observation of the selected groups' data sets by its
// interpolated factor where that is positive. An observation serves the fit when it is not
// rejected, its model sigma under `error_model` (a, b per data set) is positive and its
// corrected intensity I*g exceeds SNRC times sigma*g. A factor moves only when at least two
// degrees of freedom bear on it and its update ratio is positive, so factors stay positive.
//
// The sums run in parallel over problem.block_first/block_last with the process's threads, one
// slice of sums per block, combined in block order: for given blocks the result does not depend
// on the number of threads or their scheduling.
factor_fit fit_correction_factors(const scaling_problem& problem, factor_type type,
                                  std::span<const std::array<float, 2>> error_model,
                                  std::span<const std::uint8_t> rejected, std::span<float> g);

}  // namespace qem::scaling
