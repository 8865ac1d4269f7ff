// The companion record of an observation in the correction step: the geometry values that the
// sorting of the observation lists carries along with each observation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qem::correction::companion {

inline constexpr std::size_t xcal = 0, ycal = 1, zcal = 2, rlp = 3, peak = 4, corr = 5, psi = 6;
inline constexpr std::int32_t words = 7;

}  // namespace qem::correction::companion
