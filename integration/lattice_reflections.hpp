// The predicted reflections of one lattice in an integration batch, with the reciprocal basis
// that tracks them: the main lattice's, and a second lattice's whose spots the main one's
// parts leave out.
#pragma once

#include <span>

#include "integration/batch_reflections.hpp"
#include "toolkit/geometry.hpp"

namespace qem::integration {

// Empty: no reflections (for a second lattice, none in the beam).
struct lattice_reflections {
    toolkit::matrix3 basis{};  // reciprocal basis at spindle angle 0 (columns), units of 1 / wavelength
    std::span<const batch_reflection_index> index;
    std::span<const batch_reflection_geometry> geometry;
};

}  // namespace qem::integration
