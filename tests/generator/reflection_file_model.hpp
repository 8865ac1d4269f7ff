// The observations of a synthetic VIVOVADOD.HKL: every reflection predicted with its centre in
// the sweep becomes one record whose intensity follows a known model (the formulas are stated
// in tests/generator/REFLECTION_FILES.md):
//   expected IOBS  E = f * J * D(z, s) * M(x, y) * A(z, x, y) * Q
// with J the true intensity, f = PEAK/100, D, M, A the smooth factors that the scaling of the
// correction step determines, and Q = 1/(air * sensor * polarization) the inverse of the
// factors by which the correction step re-corrects IOBS, so that its re-corrected IOBS has the
// expectation f * J * D * M * A. SIGMA is the counting error; the noise of IOBS has the
// variance a * (SIGMA^2 + b * E^2).
#pragma once

#include <cstddef>
#include <vector>

#include "tests/generator/prediction.hpp"
#include "tests/generator/reflection_file_options.hpp"

namespace qem::generator {

// The smooth factors at frame coordinate z, detector position (x, y) in pixels and
// s = 1/d^2 (1/Angstrom^2); each is 1 when its amplitudes are 0.
double decay_factor(const experiment& e, const reflection_file_options& o, double z, double s);
double modulation_factor(const experiment& e, const reflection_file_options& o, double x, double y);
double absorption_factor(const experiment& e, const reflection_file_options& o, double z, double x, double y);

// The factors by which the correction step multiplies IOBS of a reflection diffracted along
// `s` onto segment `segment` (0-based), by its own rules: air absorption and sensor efficiency
// relative to perpendicular incidence, and the polarization factor of an unpolarized beam over
// that of the actual beam. The polarization factor is 1 when the fraction of polarization lies
// within 0.01 of 0.5, as the correction step takes it.
struct recorrection_factors {
    double air = 1, sensor = 1, polarization = 1;
    double product() const { return air * sensor * polarization; }
};
recorrection_factors recorrections(const experiment& e, const reflection_file_options& o, int segment, const vec3& s);

struct synthetic_observation {
    predicted_reflection reflection;  // indices, d, calculated position, s, zeta, segment, J
    std::size_t unique = 0;           // index of its unique reflection
    double decay = 1, modulation = 1, absorption = 1;
    double physical = 1;              // Q, the inverse of the re-correction factors
    double peak = 100;                // PEAK, percent of the reflection recorded
    double expected = 0;              // E, the expectation of IOBS
    double rlp = 0;                   // 1 / (Lorentz factor * polarization factor of an unpolarized beam)
    double iobs = 0, sigma = 0;
    double xobs = 0, yobs = 0, zobs = 0;
    double alf0 = 0, bet0 = 0, alf1 = 0, bet1 = 0, psi = 0;  // degrees
    int corr = 0;
    long long maxc = 0;
    bool outlier = false;
    bool overloaded = false;          // MAXC > OVERLOAD
    bool filtered = false;            // a FILTER.HKL box holds its calculated position
    bool removed = false;             // its unique reflection is listed in REMOVE.HKL
};

struct unique_reflection {
    miller_index hkl{};               // the member of the Laue-group class largest in (h, k, l)
    double intensity = 0;             // J
    double s = 0;                     // 1/d^2
    int observations = 0;
    bool removed = false;
    double reference = 0, reference_sigma = 0;  // expected intensity and E.S.D. in the reference data set
};

// One observation per predicted reflection whose centre lies in the sweep (frame coordinate
// from STARTING_FRAME - 1 up to, not including, the end of the last frame), ordered by h, k, l
// and then z. Each random choice of a record (noise, partiality, overload, outlier, position
// errors) is drawn from its own hash of the seed and the record number, so switching one of
// them on or off leaves the others as they were.
std::vector<synthetic_observation> make_observations(const experiment& e, const reflection_file_options& o);

// The unique reflections of the observations, ascending by their indices; sets each
// observation's `unique`.
std::vector<unique_reflection> unique_reflections(const experiment& e, std::vector<synthetic_observation>& observations);

}  // namespace qem::generator
