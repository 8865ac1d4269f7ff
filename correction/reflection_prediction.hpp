// Where one reflection of a rotating crystal meets the diffraction condition, seen from a given
// spindle position, with its geometric factors and the azimuth PSI of a lattice direction about
// the scattering vector. Single precision throughout.
#pragma once

#include <array>
#include <cstdint>

#include "toolkit/geometry.hpp"

namespace qem::correction {

struct bragg_result {
    float rotation = 0;     // from the given spindle position to diffraction, degrees, (-180, 180]
    float zeta = 0;         // |cos| between the rotation axis and the diffraction-plane normal
    float inv_lp = 0;       // 2 zeta sin(2theta) / (1 + cos^2(2theta))
    toolkit::vec3 s1{};     // diffracted beam, laboratory frame (1/Angstrom)
    toolkit::vec3 normal{}; // unit normal of the diffraction plane, laboratory frame
    toolkit::vec3 m{};      // unit normal x S1 / |normal x S1|, laboratory frame
    float psi = 0;          // degrees, (-180, 180]
    // 0, or -1 when no diffraction position exists (beam along the axis, blind region,
    // beyond the resolution limit, or a diffracted beam straight back along the incident one);
    // the other fields are then left at their defaults.
    std::int32_t status = -1;
};

// `frame` holds e1, e2 (the rotation axis) and e3 (the beam made perpendicular to the axis) as
// its columns in laboratory coordinates; `reciprocal` holds a*, b*, c* in that frame one after
// the other; `axes` holds the direct axes in that frame by component (element 3*i + j is
// component i of axis j); `s0` is the incident wave vector in the frame (first component 0).
bragg_result bragg(std::int32_t h, std::int32_t k, std::int32_t l, float cos_phi, float sin_phi,
                   const toolkit::matrix3& frame, const toolkit::cell_basis& reciprocal,
                   const std::array<float, 9>& axes, const toolkit::vec3& s0);

}  // namespace qem::correction
