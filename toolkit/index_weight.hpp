// The weight of a fractional index triple: how nearly integral it is and how small, the
// measure by which the lattice-basis search scores bases and links spots, and by which the
// brass-plate calibration links neighbouring holes.
#pragma once

#include <array>
#include <cstdint>

namespace qem::toolkit {

using fractional_indices = std::array<float, 3>;

struct index_weight {
    std::array<std::int32_t, 3> nearest{};  // nint of each component, halves away from zero
    float weight = 0;                       // in [0, 1]
};

// Per-axis factors that leave every axis alike.
inline constexpr std::array<float, 3> equal_axes = {1, 1, 1};

// S = sum over the components of [max(0, |t - nint(t)| - tol) / tol]^2 + [max(0, |g t| - imax)]^2;
// the weight is exp(-2 S), exactly 0 when S > 6.9. A tolerance <= 0 accepts only exact integers.
index_weight integer_closeness_weight(std::int32_t imax, float tol, const std::array<float, 3>& g,
                                      const fractional_indices& t);

}  // namespace qem::toolkit
