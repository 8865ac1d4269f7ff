// The reference profiles of all batches of a run: their run averages, the spot shape and
// strong-reflection counts behind every profile, the size of the integration domains and the
// correlations between the profiles, as the profile section of the integration report.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qem::integration {

// What the report needs besides the profiles and the strong-reflection counts.
struct profile_report_setup {
    std::int32_t batches = 0;    // nbatch
    std::int32_t n = 0;          // grid points -n ... n along alpha and beta
    std::int32_t n_gamma = 0;    // grid points -n_gamma ... n_gamma along gamma
    float relrad = 0;            // RELRAD=
    float relbet = 0;            // RELBET=
    float cut = 0;               // CUT= (percent of the maximum of a run-averaged profile)
    std::span<const float> delta_b;     // per batch: half-width of the profile box along alpha/beta (degrees)
    std::span<const float> delta_r;     // per batch: half-width of the profile box along gamma (degrees)
    std::span<const float> position_x;  // the nine profile positions on the detector (pixels)
    std::span<const float> position_y;
};

// The e.s.d.s of beam divergence and reflecting range (degrees) of the run.
struct spot_shape_esd {
    float sigma_b = 0;
    float sigma_r = 0;
};

// The profile section of the integration report, one line per element without line ends.
//
// `profiles` holds 9 (batches + 1) columns of 2 m reals, m = (2n + 1)^2 (2 n_gamma + 1): m values,
// then m mask values (a point belongs to the integration domain when its mask is >= 0.5).
// Column 9 (b - 1) + r - 1 (from 0) is profile position r of batch b; the last nine columns
// are overwritten with the run-averaged profiles: per point the mean over the batches whose
// mask there exceeds 0.5, scaled so that the largest mean is 100, and masked out (value and
// mask 0) where no batch contributes or the scaled value is below `cut`. `counts` holds the
// strong reflections per column in the same order; its last nine entries are overwritten with
// the sums over the batches.
//
// `esd` comes in as the run's means of the batches' spot-shape e.s.d.s; each is replaced by
// the mean of the positive values derived from the second moments of the batch profiles, and
// kept where there is none.
//
// Spans shorter than these sizes, or negative n, n_gamma or batches, throw qem::fatal_error.
std::vector<std::string> profcor(const profile_report_setup& setup, std::span<float> profiles,
                                 std::span<float> counts, spot_shape_esd& esd);

// The correlation coefficient of two profiles of m values each over the points where both
// masks are >= 0.5; 0 when there is no such point or either side is constant there.
float profile_correlation(std::span<const float> x, std::span<const float> x_mask, std::span<const float> y,
                          std::span<const float> y_mask);

}  // namespace qem::integration
