// The second moments of a three-dimensional profile, with the spread along gamma refined by a
// fit of binned Gaussians to its sections, and the printout of a profile as rows of sections.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qem::integration {

// Normalised second moments S(a, b) at index a + 3 b (from 0) over the coordinates
// x0 = i, x1 = j, x2 = k in grid steps, from the points of (2n + 1)^2 (2 n_gamma + 1) with
// mask > 0 and value > 0; all zero when there is none. S(2, 2) is then replaced by the
// square of the width whose binned Gaussian best matches the gamma sections (a width between
// 0.5 and 2 times the plain one). Spans shorter than the grid throw qem::fatal_error (exit
// status 0).
std::array<float, 9> moment(std::int32_t n, std::int32_t n_gamma, std::span<const float> profile,
                            std::span<const float> mask);

// The lines printing the first m values of a profile on a grid of 2n + 1 points along alpha
// and beta: per block two empty lines, then one line per alpha index holding the sections
// (gamma) of the block side by side, each three blanks and 2n + 1 values scaled so that the
// largest prints as 100 (or the most negative as -99), "***" when a value does not fit.
// Lines stay within 132 characters and carry no trailing blanks; nothing when one section
// does not fit a line.
std::vector<std::string> format_profiles(std::int32_t n, std::int32_t m, std::span<const float> profile);

}  // namespace qem::integration
