// The expected photon counts of the frames and their pixel values.
//
// Spot model: the diffracted beam of a reflection is spread on the detector by a Gaussian of
// E.S.D. sigma_D (beam divergence) in the two angles e1.u and e2.u of the unit pixel direction u
// (e1 = S x S0 / |S x S0|, e2 = S x e1 / |S x e1|), and over the rotation by a Gaussian of
// E.S.D. sigma_M / |zeta| (reflecting range, zeta = m . e1) in the spindle angle. A pixel gets the
// Gaussian integrated over its solid angle (2 x 2 to 4 x 4 sub-pixels), a frame the rotation Gaussian
// integrated over its oscillation range, so that partials split over consecutive frames and the
// photons of the whole reflection add up to its true intensity times Lorentz and polarization
// factors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tests/generator/prediction.hpp"
#include "tests/generator/random_numbers.hpp"

namespace qem::generator {

struct spot_profile {
    int x0 = 1, y0 = 1, width = 0, height = 0;  // box of pixels (x0, y0 the first)
    std::vector<float> weight;                   // fraction of the reflection's photons, box row by row
    double trusted = 0;                          // weight on pixels of a segment outside the gaps
    double peak = 0;                             // largest weight
    bool inside = false;                         // the whole box lies on trusted pixels
    int first_frame = 0, last_frame = -1;        // 0-based indices of the frames the profile reaches
};

// The spatial profile and the frames that a reflection reaches.
spot_profile make_spot_profile(const experiment& e, const predicted_reflection& r);

// Fraction of the reflection's rotation profile inside frame `index` (0-based).
double rotation_fraction(const experiment& e, const predicted_reflection& r, int index);

// Fraction inside the whole sweep.
double sweep_fraction(const experiment& e, const predicted_reflection& r);

// Radiation damage of frame `index` (0-based) at resolution d: the factor on the zero-dose photons
// of a reflection (1 without damage).
double damage_factor(const simulation_options& o, int index, double d);

// Rings of hexagonal ice: d-spacing (Angstrom) and height relative to the strongest.
struct ice_ring {
    double d, height;
};
inline constexpr ice_ring hexagonal_ice_rings[] = {{3.897, 1.0},  {3.669, 0.55}, {3.441, 0.6},
                                                   {2.671, 0.15}, {2.249, 0.5},  {2.072, 0.35},
                                                   {1.948, 0.06}, {1.918, 0.3},  {1.883, 0.2}};
// E.S.D. of an ice ring's profile in 1/d (per Angstrom): a few pixels wide.
inline constexpr double ice_ring_width = 0.002;

// Background photons per pixel and frame (gap pixels included): proportional to the pixel's
// solid angle and the polarization factor, with an optional solvent ring and ice rings.
std::vector<double> background_image(const experiment& e);

// Adds the expected photons of the reflections active on frame `index` to `expected`.
void add_spots(const experiment& e, std::span<const predicted_reflection> reflections,
               std::span<const spot_profile> profiles, std::span<const int> active, int index,
               std::span<double> expected);

// exp(-b) of each background value b, for the Poisson draws of pixels without spots.
std::vector<double> negative_exponentials(std::span<const double> background);

// The offset of every pixel value of row y (1-based): the dark offset plus the offset of the
// row's band when module_offsets= splits the rows into equal bands.
int pedestal_of_row(const simulation_options& o, int y);

// True when the pixel values carry a pedestal (dark= or module_offsets=) or read noise: the
// data set then comes with a frame recorded without X-rays.
bool has_pedestal(const simulation_options& o);

// The frame without X-rays, as the mean of many such frames: every pixel its row's pedestal
// (the read noise averaged out), -1 in gaps. One frame of read noise would give a dark level
// that a median over a few pixels moves by a fraction of the noise, which is a sizeable share
// of a background of a few photons.
void dark_frame_values(const experiment& e, std::span<std::int32_t> image);

// Pixel values from expected photons: Poisson counts (or the rounded expectation without
// noise) times the gain plus the row's pedestal and Gaussian read noise drawn from
// `read_rng` (values kept at 0 or above), clipped at the saturation value; -1 in gaps.
// Where a pixel's expectation is its background alone, exp(-background) is taken from
// `exp_background`.
void pixel_values(const experiment& e, std::span<const double> expected, std::span<const double> background,
                  std::span<const double> exp_background, random_stream& rng, random_stream& read_rng,
                  std::span<std::int32_t> image);

}  // namespace qem::generator
