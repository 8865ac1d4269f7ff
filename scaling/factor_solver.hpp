// The correction-factor solver: the factors of one factor type on the grids of all selected
// groups, by a fixed-point iteration between the mean intensity of every class of equivalent
// observations and a restrained least-squares estimate of every grid factor.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "scaling/decay_surface.hpp"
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
    // DECAY: the scale and B of the image bins of every data set (empty for data sets without
    // them), and per data set the change of B over the sweep with the bins of
    // decay_options::earlier added, and its standard deviation; NaN where they were not measured
    // (empty when no surface was fitted).
    std::vector<std::vector<bin_decay>> bins;
    std::vector<float> b_trend, b_trend_esd;
};

// How the DECAY factors are fitted.
struct decay_options {
    // The scale and B of the image bins that earlier fits have applied to g, by data set: the B
    // of the least damaged frames is counted on their sum with the new ones.
    std::span<const std::vector<bin_decay>> earlier;
    std::vector<bool> fixed_b;  // by data set: B of every image bin stays 0, a scale per image bin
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
                                  std::span<const std::uint8_t> rejected, std::span<float> g,
                                  const decay_options& decay = {});

// Multiplies g of every observation of the selected groups' data sets by its interpolated
// factor of `type` where that is positive (`factors` in the layout of make_type_table): undoes
// what fit_correction_factors applied with those factors.
void restore_correction_factors(const scaling_problem& problem, factor_type type, std::span<const float> factors,
                                std::span<float> g);

}  // namespace qem::scaling
