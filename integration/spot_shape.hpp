// The shape of the spots on one image: the two rotations that bring a reciprocal-lattice
// vector into diffraction, and the estimates of the reflecting range (mosaicity) from the
// offsets of the strong reflections from the middle of the image.
#pragma once

#include <cstdint>
#include <span>

#include "toolkit/geometry.hpp"

namespace qem::integration {

// The angle `rotate_in_plane_onto_ewald_sphere` reports when the vector cannot be brought onto the Ewald sphere.
inline constexpr float no_laue_solution = 1000.0f;

struct laue_solution {
    toolkit::vec3 s{};    // diffracted beam S0 + x' (1/Angstrom); S0 itself without a solution
    float epsilon = 0;    // degrees from x to x', positive outside the Ewald sphere; 1000 without a solution
};

// Rotates x (1/Angstrom) in the plane of S0 and x, keeping its length, until S0 + x' lies on
// the Ewald sphere. x = 0 gives S0 and 0; x parallel to S0, or |x| >= 2 |S0|, gives S0 and 1000.
// The arithmetic is done in double precision.
laue_solution rotate_in_plane_onto_ewald_sphere(const toolkit::vec3& s0, const toolkit::vec3& x);

struct rotation_solution {
    toolkit::vec3 s{};        // diffracted beam after the rotation (1/Angstrom)
    float psi = 0;            // degrees, right-handed about the rotation axis, from x to x'
    float zeta = 0;           // |cos| between the axis and the normal of the plane of S and S0
    std::int32_t status = -1;  // 0, or -1 without a solution
};

// Rotates x about the spindle axis into diffraction. `frame` is the goniostat frame as goniostat_frame_of
// returns it: columns e2 = axis x e3, e1 the unit rotation axis, e3 the unit part of S0
// perpendicular to the axis. Of the two rotations the one that keeps the sign of x's component
// along e2 is taken. Fails for a beam along the axis, a vector outside the limiting sphere or
// shorter than 1e-3 / Angstrom, and a vector too close to the axis to reach the sphere.
rotation_solution spindle_rotation_onto_ewald_sphere(const toolkit::matrix3& frame, const toolkit::vec3& s0,
                                                     const toolkit::vec3& x);

struct log_likelihood {
    float value = 0;          // mean log-likelihood of the used reflections
    float derivative = 0;     // its derivative with respect to sigma
    std::int32_t used = 0;    // reflections used
};

// The mean log-likelihood of reflecting-range standard deviation `sigma` (degrees) for the
// reflections with offsets delta (degrees of spindle rotation from the middle of an image of
// width `dphi`) and Lorentz coordinates zeta; a reflection with zeta <= 0 does not count.
// All zero when there is no reflection, dphi <= 0, sigma <= 0 or nothing was used.
log_likelihood reflecting_range_likelihood(std::span<const float> delta, std::span<const float> zeta, float dphi,
                                           float sigma);

struct reflecting_range {
    float sigma = 0;          // degrees
    std::int32_t rejected = 0;
};

// The reflecting-range estimate of one image from its N = delta.size() reflections (zeta of
// the same size). Images of 0.2 degree and more: the maximum-likelihood sigma in at most five
// passes, each rejecting the reflections that lie too far from the image (their zeta made
// negative). Finer slicing: the root-mean-square of the smallest squared angular distances
// (delta zeta)^2, of which at least nine tenths are kept; delta is overwritten by those
// squares in ascending order. No reflection or dphi < 0 gives 0 and 0.
reflecting_range mosaicity(float dphi, std::span<float> delta, std::span<float> zeta);

}  // namespace qem::integration
