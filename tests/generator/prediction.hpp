// Reflections of a synthetic data set: which reflections diffract in the sweep, where their
// centres fall on the detector, and their true intensities.
#pragma once

#include <vector>

#include "tests/generator/experiment.hpp"

namespace qem::generator {

// Reflections closer than this to the rotation axis (|zeta| below it) cross the Ewald sphere
// too slowly to be recorded as spots and are left out.
inline constexpr double minimum_zeta = 0.02;

struct predicted_reflection {
    miller_index hkl{};
    double d = 0;            // resolution, Angstrom
    double intensity = 0;    // true intensity (the scale of Lorentz- and polarization-corrected data)
    double lp = 0;           // polarization factor times Lorentz factor
    double phi = 0;          // spindle angle at the centre of the rotation profile, degrees
    double x = 0, y = 0, z = 0;  // detector position (pixels) and frame coordinate of the centre
    int segment = 0;         // 0-based
    vec3 s{};                // diffracted beam wave vector at phi (1/Angstrom)
    double zeta = 0;         // rotation axis . unit(S x S0)
    double sigma_phi = 0;    // E.S.D. of the rotation profile, degrees
    bool centric = false;
    int epsilon = 1;

    double total() const { return intensity * lp; }  // expected photons of the whole profile
};

// Every reflection, to the experiment's resolution limit and not systematically absent, whose
// rotation profile (to 5 E.S.D.) reaches into the sweep and whose centre lies on a segment;
// ordered by spindle angle.
std::vector<predicted_reflection> predict_reflections(const experiment& e);

// The true intensity of a reflection: drawn from Wilson's distribution (acentric or centric)
// with mean  mean_intensity * epsilon * exp(-B / (2 d^2)), the same for all reflections that
// are equivalent under the Laue group, and fixed by the seed. A reflection weakened by the
// pseudo-translation has its intensity divided by pseudo_weakness.
double true_intensity(const simulation_options& o, const reflection_symmetry& sym, const miller_index& h, double d);

// Whether h.t of the pseudo-translation t is not a whole number.
bool weakened_by_pseudo_translation(const simulation_options& o, const miller_index& h);

// Polarization factor of a diffracted beam along `s` (any length).
double polarization_factor(const experiment& e, const vec3& s);

}  // namespace qem::generator
